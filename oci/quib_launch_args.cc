/* Pure parts of the launcher: its own command line, the gateway lookup and the monitor's command line. */
#include "quib_launch.h"
#include "quib_oci.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <linux/route.h>

namespace {

// Takes the address in network order, as inet_ntop reads its bytes in memory order; the buffer
// holds the longest IPv4 text and its terminator.
std::string dotted(uint32_t a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

// Digits only: strtoul would also take blanks, a sign and "-1" as ULONG_MAX.
bool parse_mib(const std::string &s, unsigned long *v)
{
    if (s.empty())
        return false;
    unsigned long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        // Both builtins return true on overflow, so a number too large is refused instead of
        // wrapping to a small one. "64" goes 0, 6, 6 * 10 + 4 = 64.
        if (__builtin_mul_overflow(n, 10ul, &n) || __builtin_add_overflow(n, static_cast<unsigned long>(c - '0'), &n))
            return false;
    }
    *v = n;
    return n != 0;
}

} // namespace

quib_launch_parsed quib_launch_parse(const std::vector<std::string> &args, quib_launch_options *o, std::string *why)
{
    *o = {};
    why->clear();
    size_t i = 0;
    // Stops at the first argument that is empty or lacks a leading '-', so dashes among the
    // guest's arguments are left alone. A repeated option overrides the earlier one.
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; i++) {
        const std::string &a = args[i];
        if (a.starts_with("--mem=")) {
            if (!parse_mib(a.substr(6), &o->mem_mib)) {
                *why = "Malformed argument to --mem: " + quib_utf8_shown(a.substr(6));
                return QUIB_LAUNCH_ERROR;
            }
        } else if (a == "--net=auto") {
            o->want_net = true;
        } else if (a == "--net=none") {
            o->want_net = false;
        } else {
            *why = "Invalid option: `" + quib_utf8_shown(a) + "'";
            return QUIB_LAUNCH_USAGE;
        }
    }
    // i never passes args.size(), so the subtraction cannot wrap. A mem_mib of 0 means --mem was
    // not given, since parse_mib refuses zero; *why stays empty and main prints the usage text
    // alone.
    if (args.size() - i < 2 || o->mem_mib == 0)
        return QUIB_LAUNCH_USAGE;
    o->monitor = args[i++];
    o->guest.assign(args.begin() + static_cast<long>(i), args.end());
    return QUIB_LAUNCH_OK;
}

bool quib_route_gateway(const std::string &route, const std::string &ifname, uint32_t *gateway)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses as
    // the hexadecimal of the raw, network-ordered word.
    size_t pos = route.find('\n'); // the header line
    while (pos != std::string::npos && pos + 1 < route.size()) {
        size_t end = route.find('\n', pos + 1);
        std::string line = route.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        // Advance before the checks below, or a skipped line would be parsed forever; npos after
        // the last line ends the loop.
        pos = end;
        char name[64];
        unsigned dest, gw, flags, refcnt, use, metric, mask;
        if (sscanf(line.c_str(), "%63s %x %x %x %u %u %u %x", name, &dest, &gw, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            continue;
        // Destination and mask both 0 mark a default route; RTF_GATEWAY leaves out one that has no
        // next hop. The first match wins.
        if (ifname == name && dest == 0 && mask == 0 && (flags & RTF_UP) && (flags & RTF_GATEWAY)) {
            *gateway = gw;
            return true;
        }
    }
    return false;
}

std::vector<std::string> quib_launch_argv(const std::string &monitor, unsigned long mem_mib, int netfd,
                                          const quib_launch_net *net, const std::vector<std::string> &guest)
{
    // The monitor gets the descriptor by number, so netfd must stay open across execv.
    std::vector<std::string> v = {monitor, "--mem=" + std::to_string(mem_mib), "--net=@" + std::to_string(netfd)};
    if (net) {
        char mac[32];
        snprintf(mac, sizeof(mac), "--net-mac=%02x:%02x:%02x:%02x:%02x:%02x", net->mac[0], net->mac[1], net->mac[2],
                 net->mac[3], net->mac[4], net->mac[5]);
        v.emplace_back(mac);
    }
    // "--" keeps a kernel path that begins with '-' from being read as an option.
    v.emplace_back("--");
    if (guest.empty())
        return v;
    v.push_back(guest[0]);
    if (net) {
        v.push_back("ip=" + dotted(net->addr) + "/" + std::to_string(net->prefix));
        if (net->has_gateway)
            v.push_back("gw=" + dotted(net->gateway));
    }
    // guest[0], the kernel, is already in place.
    v.insert(v.end(), guest.begin() + 1, guest.end());
    return v;
}
