// The network demo unikernel: answers ARP and ping for its IPv4 address and
// echoes UDP datagrams on one port. Command line: IPV4-ADDRESS [UDP-PORT], or,
// in a container, the launcher's ip=ADDRESS/PREFIX [gw=ADDRESS] and then [UDP-PORT].
#include "quib_guest.h"
#include "quib_inet.h"

namespace {

constexpr size_t ETH_HLEN = 14;
constexpr size_t ETH_ZLEN = 60; // shortest frame on the wire, without FCS
constexpr size_t FRAME_MAX = 2048;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint8_t IPPROTO_ICMP_ = 1;
constexpr uint8_t IPPROTO_UDP_ = 17;
constexpr size_t IP_HLEN = 20; // replies carry no options

// Between frames the monitor sleeps in poll; the timeout only bounds one wait.
constexpr uint64_t IDLE_WAIT_NSECS = 60ull * 1000 * 1000 * 1000;

uint8_t mac[6];
uint8_t ip[4];
uint16_t udp_port = 7;
uint8_t rx[FRAME_MAX];
uint8_t tx[FRAME_MAX];

// Pseudo-header of the UDP checksum.
uint32_t pseudo_sum(const uint8_t *src, const uint8_t *dst, uint8_t proto, size_t len)
{
    uint32_t sum = quib_sum16(src, 4, 0);
    sum = quib_sum16(dst, 4, sum);
    return sum + proto + static_cast<uint32_t>(len);
}

// A whole number in the kit's form, no larger than max.
bool parse_at_most(const char *w, uint64_t max, uint64_t *out)
{
    return quib_parse_u64(w, out) && *out <= max;
}

// The address as four numbers between dots.
bool parse_ipv4(const char *w)
{
    for (int i = 0; i < 4; i++) {
        char part[24];
        size_t n = 0;
        while (*w && *w != '.' && n + 1 < sizeof(part))
            part[n++] = *w++;
        part[n] = '\0';
        uint64_t v;
        if (!parse_at_most(part, 255, &v) || *w != (i < 3 ? '.' : '\0'))
            return false;
        ip[i] = static_cast<uint8_t>(v);
        if (i < 3)
            w++;
    }
    return true;
}

bool parse_cmdline(const char *s)
{
    // The launcher's "ip=A.B.C.D/P gw=..." words come first when a container runs the demo.
    struct quib_netconf conf;
    s = quib_netconf_parse(s, &conf);
    static char w[QUIB_CMDLINE_AREA_SIZE]; // a word is never cut
    if (conf.has_ip)
        memcpy(ip, conf.ip, 4);
    else if (!parse_ipv4(quib_next_word(&s, w, sizeof(w)) ? w : ""))
        return false;
    if (quib_next_word(&s, w, sizeof(w))) {
        uint64_t v;
        if (!parse_at_most(w, 65535, &v) || v == 0)
            return false;
        udp_port = static_cast<uint16_t>(v);
    }
    return !quib_next_word(&s, w, sizeof(w));
}

// Whether the host took the reply. One it dropped is lost like any frame on a
// busy link: the asker's retry gets a fresh one.
bool send(size_t len)
{
    if (len < ETH_ZLEN) {
        memset(tx + len, 0, ETH_ZLEN - len);
        len = ETH_ZLEN;
    }
    return quib_netwrite(tx, len) == 0;
}

const char *dropped(bool sent)
{
    return sent ? "" : " (dropped by the host)";
}

// The reply's Ethernet header goes back to whoever sent the request.
void reply_eth_header(uint16_t ethertype)
{
    memcpy(tx, rx + 6, 6);
    memcpy(tx + 6, mac, 6);
    quib_put16(tx + 12, ethertype);
}

void handle_arp(size_t len)
{
    const uint8_t *a = rx + ETH_HLEN;
    if (len < ETH_HLEN + 28)
        return;
    if (quib_get16(a) != 1 || quib_get16(a + 2) != ETHERTYPE_IPV4 || a[4] != 6 || a[5] != 4 || quib_get16(a + 6) != 1)
        return;
    if (memcmp(a + 24, ip, 4) != 0)
        return;
    reply_eth_header(ETHERTYPE_ARP);
    uint8_t *r = tx + ETH_HLEN;
    memcpy(r, a, 6);      // hardware and protocol types and sizes
    quib_put16(r + 6, 2); // reply
    memcpy(r + 8, mac, 6);
    memcpy(r + 14, ip, 4);
    memcpy(r + 18, a + 8, 10); // the asker's hardware and protocol address
    bool sent = send(ETH_HLEN + 28);
    quib_printf("netdemo: ARP reply to %u.%u.%u.%u%s\n", a[14], a[15], a[16], a[17], dropped(sent));
}

// Fills in the reply's IPv4 header for a payload of len bytes, back to the asker.
void reply_ip_header(const uint8_t *req, uint8_t proto, size_t len)
{
    uint8_t *h = tx + ETH_HLEN;
    h[0] = 0x45;
    h[1] = req[1];
    quib_put16(h + 2, static_cast<uint16_t>(IP_HLEN + len));
    memcpy(h + 4, req + 4, 2); // identification
    quib_put16(h + 6, 0);
    h[8] = 64;
    h[9] = proto;
    quib_put16(h + 10, 0);
    memcpy(h + 12, ip, 4);
    memcpy(h + 16, req + 12, 4);
    quib_put16(h + 10, quib_inet_checksum(h, IP_HLEN));
}

void handle_icmp(const uint8_t *req, const uint8_t *m, size_t len)
{
    if (len < 8 || m[0] != 8 || m[1] != 0 || quib_inet_checksum(m, len) != 0)
        return;
    reply_eth_header(ETHERTYPE_IPV4);
    reply_ip_header(req, IPPROTO_ICMP_, len);
    uint8_t *r = tx + ETH_HLEN + IP_HLEN;
    memcpy(r, m, len);
    r[0] = 0; // echo reply
    quib_put16(r + 2, 0);
    quib_put16(r + 2, quib_inet_checksum(r, len));
    bool sent = send(ETH_HLEN + IP_HLEN + len);
    quib_printf("netdemo: ICMP echo reply to %u.%u.%u.%u, seq %u, %zu bytes%s\n", req[12], req[13], req[14], req[15],
                quib_get16(m + 6), len, dropped(sent));
}

void handle_udp(const uint8_t *req, const uint8_t *u, size_t len)
{
    if (len < 8)
        return;
    size_t ulen = quib_get16(u + 4);
    if (ulen < 8 || ulen > len || quib_get16(u + 2) != udp_port)
        return;
    if (quib_get16(u + 6) != 0 &&
        quib_fold(quib_sum16(u, ulen, pseudo_sum(req + 12, req + 16, IPPROTO_UDP_, ulen))) != 0)
        return;
    reply_eth_header(ETHERTYPE_IPV4);
    reply_ip_header(req, IPPROTO_UDP_, ulen);
    uint8_t *r = tx + ETH_HLEN + IP_HLEN;
    memcpy(r, u + 2, 2); // ports swapped
    memcpy(r + 2, u, 2);
    quib_put16(r + 4, static_cast<uint16_t>(ulen));
    quib_put16(r + 6, 0);
    memcpy(r + 8, u + 8, ulen - 8);
    uint16_t c = quib_fold(quib_sum16(r, ulen, pseudo_sum(ip, req + 12, IPPROTO_UDP_, ulen)));
    quib_put16(r + 6, c ? c : 0xffff); // 0 would mean "no checksum"
    bool sent = send(ETH_HLEN + IP_HLEN + ulen);
    quib_printf("netdemo: UDP echo to %u.%u.%u.%u:%u, %zu bytes%s\n", req[12], req[13], req[14], req[15], quib_get16(u),
                ulen - 8, dropped(sent));
}

void handle_ipv4(size_t len)
{
    const uint8_t *h = rx + ETH_HLEN;
    if (len < ETH_HLEN + IP_HLEN || h[0] >> 4 != 4)
        return;
    size_t hlen = (h[0] & 0xf) * 4u;
    size_t total = quib_get16(h + 2);
    if (hlen < IP_HLEN || total < hlen || total > len - ETH_HLEN)
        return;
    if (quib_inet_checksum(h, hlen) != 0 || memcmp(h + 16, ip, 4) != 0)
        return;
    if (quib_get16(h + 6) & 0x3fff) // a fragment: not reassembled
        return;
    if (h[9] == IPPROTO_ICMP_)
        handle_icmp(h, h + hlen, total - hlen);
    else if (h[9] == IPPROTO_UDP_)
        handle_udp(h, h + hlen, total - hlen);
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    if (!parse_cmdline(cmdline)) {
        quib_printf("usage: netdemo IPV4-ADDRESS [UDP-PORT]\n");
        return 2;
    }
    quib_netinfo(mac);
    quib_printf("netdemo: MAC %02x:%02x:%02x:%02x:%02x:%02x, IPv4 %u.%u.%u.%u, UDP echo port %u\n", mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5], ip[0], ip[1], ip[2], ip[3], udp_port);
    for (;;) {
        size_t len;
        while ((len = quib_netread(rx, sizeof(rx))) != 0) {
            if (len < ETH_HLEN)
                continue;
            uint16_t ethertype = quib_get16(rx + 12);
            if (ethertype == ETHERTYPE_ARP)
                handle_arp(len);
            else if (ethertype == ETHERTYPE_IPV4)
                handle_ipv4(len);
        }
        quib_poll(IDLE_WAIT_NSECS);
    }
}
