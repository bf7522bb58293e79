/*
 * Fuzz target for the launcher's command line. An input is an argument
 * vector, the arguments separated by NUL bytes. quib_launch_parse must end as
 * a model of the documented option loop says (the same fields, or the same
 * one-line message, or the usage text), and an accepted command line must
 * give the monitor an argument vector in which the guest's words follow "--"
 * verbatim, with the network words, when there is a network, right after the
 * kernel. The network is drawn from the input's own bytes.
 */
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quib_launch.h"
#include "quib_oci.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &input)
{
    fprintf(stderr, "launch_args target: %s\n  input: %s\n", what, quib_utf8_shown(input).c_str());
    abort();
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            fail(#cond, input);                                                                                        \
    } while (0)

struct model {
    quib_launch_parsed outcome;
    std::string why;
    quib_launch_options o;
};

// What the documented loop says, written from its description: --mem= takes
// decimal digits whose value is 1 to ULONG_MAX, --net= takes auto or none, any
// other argument that begins with '-' is invalid; the first other argument is
// the monitor, and a kernel must follow it once a memory size was given.
model expect(const std::vector<std::string> &args)
{
    model m{QUIB_LAUNCH_OK, "", {}};
    size_t i = 0;
    while (i < args.size() && args[i].size() > 0 && args[i][0] == '-') {
        const std::string &a = args[i++];
        if (a.compare(0, 6, "--mem=") == 0) {
            std::string v = a.substr(6);
            unsigned __int128 n = 0;
            bool ok = !v.empty();
            for (char c : v) {
                ok = ok && c >= '0' && c <= '9';
                if (ok)
                    n = n * 10 + static_cast<unsigned>(c - '0');
                ok = ok && n <= static_cast<unsigned __int128>(~0ul);
            }
            if (!ok || n == 0) {
                m.outcome = QUIB_LAUNCH_ERROR;
                m.why = "Malformed argument to --mem: " + quib_utf8_shown(v);
                return m;
            }
            m.o.mem_mib = static_cast<unsigned long>(n);
        } else if (a == "--net=auto" || a == "--net=none") {
            m.o.want_net = a == "--net=auto";
        } else {
            m.outcome = QUIB_LAUNCH_USAGE;
            m.why = "Invalid option: `" + quib_utf8_shown(a) + "'";
            return m;
        }
    }
    if (args.size() < i + 2 || m.o.mem_mib == 0) {
        m.outcome = QUIB_LAUNCH_USAGE;
        return m;
    }
    m.o.monitor = args[i];
    m.o.guest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    return m;
}

uint32_t mix(const std::string &s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> args;
    for (size_t at = 0; !input.empty() && at <= input.size() && args.size() < 64;) {
        size_t nul = input.find('\0', at);
        if (nul == std::string::npos)
            nul = input.size();
        args.push_back(input.substr(at, nul - at));
        at = nul + 1;
    }

    quib_launch_options o;
    std::string why;
    quib_launch_parsed got = quib_launch_parse(args, &o, &why);
    model m = expect(args);
    CHECK(got == m.outcome);
    CHECK(why == m.why);
    CHECK(why.find('\n') == std::string::npos);
    if (got != QUIB_LAUNCH_OK)
        return 0;
    CHECK(o.mem_mib == m.o.mem_mib && o.want_net == m.o.want_net);
    CHECK(o.monitor == m.o.monitor && o.guest == m.o.guest);
    CHECK(!o.guest.empty());

    uint32_t h = mix(input);
    quib_launch_net net;
    for (int k = 0; k < 6; k++)
        net.mac[k] = static_cast<uint8_t>(h >> (k * 5));
    net.addr = htonl(h);
    net.prefix = static_cast<int>(h % 33);
    net.has_gateway = h & 1;
    net.gateway = htonl(h * 2654435761u);
    const quib_launch_net *with = o.want_net && (h & 2) ? &net : nullptr;
    std::vector<std::string> v = quib_launch_argv(o.monitor, o.mem_mib, 7, with, o.guest);

    size_t head = with ? 5 : 4; // monitor, --mem, --net, [--net-mac], --
    size_t words = with ? (net.has_gateway ? 2 : 1) : 0;
    CHECK(v.size() == head + words + o.guest.size());
    CHECK(v[0] == o.monitor);
    CHECK(v[1] == "--mem=" + std::to_string(o.mem_mib));
    CHECK(v[2] == "--net=@7");
    CHECK(v[head - 1] == "--");
    CHECK(v[head] == o.guest[0]);
    for (size_t k = 1; k < o.guest.size(); k++)
        CHECK(v[head + words + k] == o.guest[k]);
    if (with) {
        char mac[32];
        snprintf(mac, sizeof(mac), "--net-mac=%02x:%02x:%02x:%02x:%02x:%02x", net.mac[0], net.mac[1], net.mac[2],
                 net.mac[3], net.mac[4], net.mac[5]);
        CHECK(v[3] == mac);
        unsigned a, b, c, d;
        int prefix;
        char end;
        CHECK(sscanf(v[head + 1].c_str(), "ip=%u.%u.%u.%u/%d%c", &a, &b, &c, &d, &prefix, &end) == 5);
        CHECK(((a << 24) | (b << 16) | (c << 8) | d) == h && prefix == net.prefix);
        if (net.has_gateway) {
            CHECK(sscanf(v[head + 2].c_str(), "gw=%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4);
            CHECK(htonl((a << 24) | (b << 16) | (c << 8) | d) == net.gateway);
        }
    }
    return 0;
}
