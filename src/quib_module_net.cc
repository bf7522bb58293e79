/*
 * The "net" module: one Ethernet interface backed by a host TAP device or a
 * descriptor inherited from the parent, and its three hypercalls.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quib.h"

namespace {

const char *netiface; /* last --net= value; points into argv */
/*
 * Whether the descriptor of the last "--net=@NN" was open when it was parsed,
 * which is before the monitor opens anything: a number that was not handed
 * over must not adopt one of the monitor's own descriptors.
 */
bool netfd_inherited;
int netfd = -1; /* non-blocking: reads never wait */
/* A socket: written with send(), so that a vanished peer cannot raise SIGPIPE. */
bool netsock;
struct quib_netinfo netinfo;
int cmdline_mac;

const char *usage(void)
{
    return "--net=TAP (host tap device for guest network interface or @NN tap fd)\n"
           "    [ --net-mac=HWADDR ] (guest MAC address)";
}

int handle_cmdarg(char *cmdarg)
{
    if (strncmp(cmdarg, "--net=", 6) == 0) {
        netiface = cmdarg + 6;
        if (netiface[0] == '@')
            netfd_inherited = fcntl(atoi(netiface + 1), F_GETFD) != -1;
        return 0;
    }
    if (strncmp(cmdarg, "--net-mac=", 10) == 0) {
        const char *macptr = cmdarg + 10;
        uint8_t mac[6];
        int rc = sscanf(macptr, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &mac[0], &mac[1], &mac[2], &mac[3],
                        &mac[4], &mac[5]);
        if (rc != 6) {
            quib_warn("Malformed mac address: %s", macptr);
            return -1;
        }
        memcpy(netinfo.mac_address, mac, sizeof(mac));
        cmdline_mac = 1;
        return 0;
    }
    return -1;
}

/* Returns the attached descriptor, or -1 with errno set. */
int tap_attach(const char *ifname)
{
    if (ifname[0] == '@') {
        /* Lenient on purpose: "@", "@x" and "@ 3" are what atoi makes of them. */
        int fd = atoi(ifname + 1);
        if (!netfd_inherited) {
            errno = EBADF;
            return -1;
        }
        if (fcntl(fd, F_SETFL, O_NONBLOCK) == -1)
            return -1;
        return fd;
    }

    struct ifaddrs *ifa_list;
    if (getifaddrs(&ifa_list) == -1)
        return -1;
    struct ifaddrs *ifa = ifa_list;
    while (ifa && strcmp(ifa->ifa_name, ifname) != 0)
        ifa = ifa->ifa_next;
    if (!ifa) {
        freeifaddrs(ifa_list);
        errno = ENOENT;
        return -1;
    }
    unsigned flags = ifa->ifa_flags;
    freeifaddrs(ifa_list);
    if (!(flags & (IFF_UP | IFF_RUNNING))) {
        errno = ENETDOWN;
        return -1;
    }

    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd == -1)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (strlen(ifname) > IFNAMSIZ) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
    if (ioctl(fd, TUNSETIFF, &ifr) == -1) {
        int errnum = errno;
        close(fd);
        errno = errnum;
        return -1;
    }
    if (strncmp(ifr.ifr_name, ifname, IFNAMSIZ) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

void hypercall_netinfo(struct quib *quib, quib_gpa_t gpa)
{
    void *info = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_netinfo));
    memcpy(info, netinfo.mac_address, sizeof(netinfo.mac_address));
}

/*
 * A frame the host cannot take now is dropped, as a NIC drops on a full queue:
 * the descriptor is non-blocking, and waiting could deadlock two guests wired
 * to each other. A socket whose peer has gone drops every frame the same way.
 */
bool frame_dropped(int errnum)
{
    if (errnum == EAGAIN || errnum == ENOBUFS)
        return true;
    return netsock && (errnum == EPIPE || errnum == ECONNRESET || errnum == ECONNREFUSED || errnum == ENOTCONN);
}

void hypercall_netwrite(struct quib *quib, quib_gpa_t gpa)
{
    void *wr = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_netwrite));
    quib_gpa_t data = QUIB_REC_GET(wr, quib_netwrite, data);
    size_t len = QUIB_REC_GET(wr, quib_netwrite, len);
    const void *frame = QUIB_CHECKED_GPA_P(quib, data, len);
    /* Not SIGPIPE ignored process-wide: the console keeps its usual end on a closed pipe. */
    ssize_t ret = netsock ? send(netfd, frame, len, MSG_NOSIGNAL) : write(netfd, frame, len);
    if (ret < 0 && frame_dropped(errno)) {
        QUIB_REC_SET(wr, quib_netwrite, ret, -1);
        return;
    }
    if (ret < 0)
        quib_die_errno("netwrite: write failed");
    if (static_cast<size_t>(ret) != len)
        quib_die("netwrite: short write (%zd of %zu bytes)", ret, len);
    QUIB_REC_SET(wr, quib_netwrite, ret, 0);
}

void hypercall_netread(struct quib *quib, quib_gpa_t gpa)
{
    void *rd = QUIB_CHECKED_GPA_W(quib, gpa, sizeof(struct quib_netread));
    quib_gpa_t data = QUIB_REC_GET(rd, quib_netread, data);
    size_t len = QUIB_REC_GET(rd, quib_netread, len);
    /* read() itself refuses a buffer the guest left read-only, with EFAULT. */
    void *buf = QUIB_CHECKED_GPA_P(quib, data, len);
    ssize_t ret = read(netfd, buf, len);
    /* 0 is also the end of a socket whose peer has gone; a reset is that end too. */
    if (ret == 0 || (ret < 0 && (errno == EAGAIN || (netsock && errno == ECONNRESET)))) {
        QUIB_REC_SET(rd, quib_netread, ret, -1);
        return;
    }
    if (ret < 0)
        quib_die_errno("netread: read failed");
    QUIB_REC_SET(rd, quib_netread, ret, 0);
    QUIB_REC_SET(rd, quib_netread, len, static_cast<size_t>(ret));
}

int setup(struct quib *)
{
    if (quib_core_replaying)
        return 0;
    if (!netiface)
        return -1;
    netfd = tap_attach(netiface);
    if (netfd < 0)
        quib_die_errno("Could not attach interface: %s", netiface);
    struct stat st;
    netsock = fstat(netfd, &st) == 0 && S_ISSOCK(st.st_mode);

    if (!cmdline_mac) {
        uint8_t guest_mac[6];
        int rfd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (rfd == -1)
            quib_die_errno("Could not open /dev/urandom");
        ssize_t ret = read(rfd, guest_mac, sizeof(guest_mac));
        if (ret != sizeof(guest_mac))
            quib_die("Could not read 6 random bytes from /dev/urandom");
        close(rfd);
        /* Unicast and locally administered. */
        guest_mac[0] = static_cast<uint8_t>((guest_mac[0] & 0xfe) | 0x02);
        memcpy(netinfo.mac_address, guest_mac, sizeof(guest_mac));
    }

    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_NETINFO, hypercall_netinfo) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_NETWRITE, hypercall_netwrite) == 0);
    QUIB_ASSERT(quib_core_register_hypercall(QUIB_HYPERCALL_NETREAD, hypercall_netread) == 0);
    QUIB_ASSERT(quib_core_register_pollfd(netfd) == 0);
    return 0;
}

} // namespace

struct quib_module quib_module_net = {
    .name = "net",
    .setup = setup,
    .handle_cmdarg = handle_cmdarg,
    .usage = usage,
};
