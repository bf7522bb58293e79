/* Puts a process in the state runc leaves the container's process in, then
 * execs it, so the kernel's own exec rules decide what it starts with:
 *
 *   capstart [--userns=UID:GID] [--uid=UID:GID] --bnd=HEX --prm=HEX --eff=HEX
 *            --inh=HEX --amb=HEX [--nnp] PROGRAM [ ARGS ]
 *
 * In runc's order: a user namespace, made by UID:GID and whose root it is, the
 * bounding set, the user (keeping the permitted set across the change), the
 * effective, permitted and inheritable sets, the ambient set, no_new_privs.
 * Sets are masks of capability numbers. Any failed step exits with 2. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static void fail(const char *what)
{
    fprintf(stderr, "capstart: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) || close(fd) != 0)
        fail(path);
}

static void ids(const char *s, long *uid, long *gid)
{
    if (sscanf(s, "%ld:%ld", uid, gid) != 2 || *uid < 0 || *gid < 0) {
        fprintf(stderr, "capstart: malformed UID:GID %s\n", s);
        exit(2);
    }
}

int main(int argc, char **argv)
{
    unsigned long long bnd = 0, prm = 0, eff = 0, inh = 0, amb = 0;
    long ns_uid = -1, ns_gid = -1, uid = -1, gid = -1;
    int nnp = 0, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (!strncmp(a, "--bnd=", 6))
            bnd = strtoull(a + 6, NULL, 16);
        else if (!strncmp(a, "--prm=", 6))
            prm = strtoull(a + 6, NULL, 16);
        else if (!strncmp(a, "--eff=", 6))
            eff = strtoull(a + 6, NULL, 16);
        else if (!strncmp(a, "--inh=", 6))
            inh = strtoull(a + 6, NULL, 16);
        else if (!strncmp(a, "--amb=", 6))
            amb = strtoull(a + 6, NULL, 16);
        else if (!strncmp(a, "--userns=", 9))
            ids(a + 9, &ns_uid, &ns_gid);
        else if (!strncmp(a, "--uid=", 6))
            ids(a + 6, &uid, &gid);
        else if (!strcmp(a, "--nnp"))
            nnp = 1;
        else {
            fprintf(stderr, "capstart: unknown option %s\n", a);
            return 2;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "capstart: no program\n");
        return 2;
    }
    if (ns_uid >= 0) {
        // As that user, the way a rootless engine makes its namespace.
        char map[64];
        if (setgroups(0, NULL) != 0 || setresgid(ns_gid, ns_gid, ns_gid) != 0 || setresuid(ns_uid, ns_uid, ns_uid) != 0)
            fail("becoming the namespace's owner");
        // The change of user made /proc/self root's: it is ours again.
        if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
            fail("PR_SET_DUMPABLE");
        if (unshare(CLONE_NEWUSER) != 0)
            fail("unshare(CLONE_NEWUSER)");
        write_file("/proc/self/setgroups", "deny");
        snprintf(map, sizeof(map), "0 %ld 1", ns_uid);
        write_file("/proc/self/uid_map", map);
        snprintf(map, sizeof(map), "0 %ld 1", ns_gid);
        write_file("/proc/self/gid_map", map);
    }
    for (int cap = 0; cap < 64; cap++)
        if (!(bnd >> cap & 1) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EINVAL)
                break;
            fail("PR_CAPBSET_DROP");
        }
    if (uid >= 0) {
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
            fail("PR_SET_KEEPCAPS");
        if (setgroups(0, NULL) != 0)
            fail("setgroups");
        if (setresgid(gid, gid, gid) != 0)
            fail("setresgid");
        if (setresuid(uid, uid, uid) != 0)
            fail("setresuid");
        if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
            fail("PR_SET_KEEPCAPS");
    }
    struct __user_cap_header_struct h = {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    struct __user_cap_data_struct d[2] = {
        {.effective = (__u32)eff, .permitted = (__u32)prm, .inheritable = (__u32)inh},
        {.effective = (__u32)(eff >> 32), .permitted = (__u32)(prm >> 32), .inheritable = (__u32)(inh >> 32)},
    };
    if (syscall(SYS_capset, &h, d) != 0)
        fail("capset");
    for (int cap = 0; cap < 64; cap++)
        if ((amb >> cap & 1) && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            fail("PR_CAP_AMBIENT_RAISE");
    if (nnp && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail("PR_SET_NO_NEW_PRIVS");
    execv(argv[i], argv + i);
    fail(argv[i]);
    return 2;
}
