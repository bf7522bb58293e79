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

/* Redirects every frame arriving on interface a to b and back; -1 with errno and *step. */
int quib_tc_join(int a, int b, const char **step);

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
