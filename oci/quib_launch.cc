/*
 * quib-launch: the process of a unikernel container. It gives the guest the
 * container's network, when there is one, and then becomes the monitor, so
 * the monitor is the container's process: its console is the container's
 * output, its exit status the container's, and the engine's signals reach it.
 *
 *   quib-launch --mem=MIB --net=auto|none MONITOR KERNEL [ ARGS ]
 *
 * With --net=auto and an interface with an IPv4 address, it creates a TAP
 * device, joins it to that interface (quib_tc.cc) and runs the monitor on it
 * with the interface's MAC; the address, prefix and gateway go ahead of ARGS
 * on the guest's command line. Otherwise the guest gets a descriptor that
 * never becomes readable.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "quib_launch.h"
#include "quib_report.h"

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: %s --mem=MIB --net=auto|none MONITOR KERNEL [ ARGS ]\n", quib_prog);
    quib_exit(1);
}

int prefix_len(uint32_t mask_be)
{
    return __builtin_popcount(mask_be);
}

// The first interface other than loopback that has an IPv4 address.
bool find_interface(quib_launch_net *net)
{
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        quib_die_errno("getifaddrs failed");
    bool found = false;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        net->ifname = i->ifa_name;
        net->addr = reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        net->prefix =
            i->ifa_netmask ? prefix_len(reinterpret_cast<struct sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr) : 32;
        found = true;
        break;
    }
    freeifaddrs(list);
    return found;
}

void read_interface(int s, quib_launch_net *net)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, net->ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFHWADDR, &ifr) != 0)
        quib_die_errno("Could not read the MAC address of %s", net->ifname.c_str());
    memcpy(net->mac, ifr.ifr_hwaddr.sa_data, 6);
    if (ioctl(s, SIOCGIFMTU, &ifr) != 0)
        quib_die_errno("Could not read the MTU of %s", net->ifname.c_str());
    net->mtu = ifr.ifr_mtu;
    net->ifindex = static_cast<int>(if_nametoindex(net->ifname.c_str()));
    if (net->ifindex == 0)
        quib_die_errno("Could not find interface %s", net->ifname.c_str());

    char route[16384];
    int fd = open("/proc/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // no /proc: no gateway to hand on
    ssize_t n = read(fd, route, sizeof(route) - 1);
    close(fd);
    if (n > 0)
        net->has_gateway = quib_route_gateway(std::string(route, static_cast<size_t>(n)), net->ifname, &net->gateway);
}

// A TAP device for the monitor, inherited by it; gone when the monitor ends.
int make_tap(int s, const quib_launch_net &net)
{
    int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0)
        quib_die_errno("Could not open /dev/net/tun");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, "quibtap%d", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0)
        quib_die_errno("Could not create a TAP device");
    ifr.ifr_mtu = net.mtu;
    if (ioctl(s, SIOCSIFMTU, &ifr) != 0)
        quib_die_errno("Could not set the MTU of %s", ifr.ifr_name);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        quib_die_errno("Could not read the flags of %s", ifr.ifr_name);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
        quib_die_errno("Could not bring %s up", ifr.ifr_name);
    int tap_index = static_cast<int>(if_nametoindex(ifr.ifr_name));
    if (tap_index == 0)
        quib_die_errno("Could not find interface %s", ifr.ifr_name);
    const char *step;
    if (quib_tc_join(net.ifindex, tap_index, &step) != 0)
        quib_die_errno("Could not join %s to %s (%s)", ifr.ifr_name, net.ifname.c_str(), step);
    return fd;
}

// A read end that never becomes readable: its write end is inherited by the
// monitor too, so it never sees end-of-file, and nobody writes to it.
int quiet_descriptor()
{
    int p[2];
    if (pipe(p) != 0)
        quib_die_errno("Could not create a pipe");
    return p[0];
}

// The monitor needs no capability; CAP_NET_ADMIN was for the network set-up.
// Emptying the sets is not enough for a launcher running as uid 0: exec
// gives root back its bounding set. So the bounding set goes too, which
// takes CAP_SETPCAP (the runtime grants it for this); where it is missing,
// no_new_privs keeps exec from granting anything the launcher no longer
// has. What is left is read back before the monitor runs.
void drop_capabilities()
{
    for (int cap = 0; cap < 64; cap++)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL)
            break; // past the kernel's last capability; EPERM: no CAP_SETPCAP
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        quib_die_errno("Could not set no_new_privs");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        quib_die_errno("Could not clear the ambient capabilities");
    struct __user_cap_header_struct h = {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    struct __user_cap_data_struct d[2] = {};
    if (syscall(SYS_capset, &h, d) != 0)
        quib_die_errno("Could not drop capabilities");
    if (syscall(SYS_capget, &h, d) != 0)
        quib_die_errno("Could not read back capabilities");
    for (const auto &w : d)
        if (w.effective || w.permitted || w.inheritable)
            quib_die("Refusing to run the monitor: capabilities remain after dropping them");
    for (int cap = 0; cap < 64; cap++) {
        int r = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (r < 0)
            break;
        if (r > 0)
            quib_die("Refusing to run the monitor: ambient capabilities remain after dropping them");
    }
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)
        quib_die("Refusing to run the monitor: no_new_privs is not set");
}

// As the container's first process, the launcher gets from the engine only
// the signals it handles: until the monitor installs its own handlers, a stop
// request ends the start here, as the monitor would end the run.
void stop_on_signal(int signo)
{
    const char *m = signo == SIGINT ? "quib-launch: Exiting on signal 2\n" : "quib-launch: Exiting on signal 15\n";
    ssize_t ignored = write(2, m, strlen(m));
    (void)ignored;
    _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    struct sigaction sa = {};
    sa.sa_handler = stop_on_signal;
    sigfillset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0)
        quib_die_errno("Could not install signal handler");
    quib_launch_options opt;
    std::string why;
    switch (quib_launch_parse(std::vector<std::string>(argv + 1, argv + argc), &opt, &why)) {
    case QUIB_LAUNCH_OK:
        break;
    case QUIB_LAUNCH_USAGE:
        if (!why.empty())
            quib_warn("%s", why.c_str());
        usage();
    case QUIB_LAUNCH_ERROR:
        quib_die("%s", why.c_str());
    }
    const std::string &monitor = opt.monitor;

    quib_launch_net net;
    bool have_net = opt.want_net && find_interface(&net);
    int netfd;
    if (have_net) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            quib_die_errno("Could not create a socket");
        read_interface(s, &net);
        netfd = make_tap(s, net);
        close(s);
    } else {
        netfd = quiet_descriptor();
    }
    drop_capabilities();

    std::vector<std::string> args = quib_launch_argv(monitor, opt.mem_mib, netfd, have_net ? &net : nullptr, opt.guest);
    std::vector<char *> cargs;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(monitor.c_str(), cargs.data());
    quib_die_errno("Could not run %s", monitor.c_str());
}
