/* The launcher's pieces: network discovery, the TAP join, the monitor's command line. */
#ifndef QUIB_LAUNCH_H
#define QUIB_LAUNCH_H

#include <cstdint>
#include <string>
#include <vector>

/* The container's interface as the guest takes it over. Addresses in network order. */
struct quib_launch_net {
    std::string ifname;
    int ifindex = 0;
    int mtu = 0;
    uint8_t mac[6] = {};
    uint32_t addr = 0;
    int prefix = 0;
    bool has_gateway = false;
    uint32_t gateway = 0;
};

/* What the launcher's command line asks for. */
struct quib_launch_options {
    unsigned long mem_mib = 0;
    bool want_net = false;
    std::string monitor;
    std::vector<std::string> guest; // KERNEL [ ARGS ]
};

enum quib_launch_parsed {
    QUIB_LAUNCH_OK,
    QUIB_LAUNCH_USAGE, // the usage text, after the warning in *why when there is one
    QUIB_LAUNCH_ERROR, // the one-line message in *why
};

/*
 * Reads --mem=MIB (decimal digits, not 0) and --net=auto|none up to the first
 * argument that does not begin with '-', then MONITOR and KERNEL [ ARGS ].
 * args are the arguments after the program name; the messages show an
 * argument as quib_utf8_shown does, so each stays one line.
 */
quib_launch_parsed quib_launch_parse(const std::vector<std::string> &args, quib_launch_options *o, std::string *why);

/* Redirects every frame arriving on interface a to b and back; -1 with errno and *step. */
int quib_tc_join(int a, int b, const char **step);

/*
 * Removes, on every interface of the calling thread's network namespace, the
 * redirects quib_tc_join made towards a device that is gone (its TAP, once
 * the monitor ended), and the ingress qdisc with them where nothing else is on
 * it; live redirects and filters of others stay. The number of interfaces
 * released, or -1 with errno and *step.
 */
int quib_tc_release(const char **step);

/* The default route's gateway on ifname, from the text of /proc/net/route. */
bool quib_route_gateway(const std::string &route, const std::string &ifname, uint32_t *gateway);

/*
 * The monitor's argument vector; net is null for a guest without a network.
 * A networked guest's command line starts with "ip=ADDRESS/PREFIX", then
 * "gw=ADDRESS" when there is a default route, then the container's arguments.
 */
std::vector<std::string> quib_launch_argv(const std::string &monitor, unsigned long mem_mib, int netfd,
                                          const quib_launch_net *net, const std::vector<std::string> &guest);

#endif
