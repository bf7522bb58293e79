/*
 * Joins the container's interface to the guest's TAP device with traffic
 * control: on each side an ingress qdisc and a filter that matches every
 * frame and redirects it, unchanged, to the other side's egress. Unlike a
 * bridge this learns nothing and needs no address of its own, so the guest
 * keeps the interface's MAC, and the container's own stack never sees a frame.
 * u32 is the classifier: it is present wherever tc is, where matchall may not be.
 *
 * The TAP side goes with the TAP device; the interface's side stays when the
 * monitor ends, redirecting to no device and so dropping all that arrives.
 * The launcher has become the monitor by then, so the runtime takes it away
 * when the container is deleted (quib_tc_release): each redirect carries a
 * cookie that marks it as ours.
 */
#include "quib_launch.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <vector>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/tc_act/tc_mirred.h>
#include <net/ethernet.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The mirred action's cookie on every redirect the launcher makes.
constexpr uint8_t COOKIE[] = {'d', 'r', 'a', 'v', 'o', '-', 'q', 'u', 'i', 'b'};
static_assert(sizeof(COOKIE) <= TC_COOKIE_MAX_SIZE);

// The ingress qdisc's handle, ffff:, which is its filters' parent too.
constexpr uint32_t INGRESS_HANDLE = TC_H_MAKE(TC_H_INGRESS, 0);

struct nl_msg {
    alignas(NLMSG_ALIGNTO) uint8_t buf[1024];
    nlmsghdr *hdr()
    {
        return reinterpret_cast<nlmsghdr *>(buf);
    }
};

void *tail(nl_msg *m)
{
    return m->buf + NLMSG_ALIGN(m->hdr()->nlmsg_len);
}

// Appends one attribute; returns it so that nested ones can be closed later.
rtattr *put(nl_msg *m, unsigned short type, const void *data, size_t len)
{
    rtattr *a = static_cast<rtattr *>(tail(m));
    size_t need = NLMSG_ALIGN(m->hdr()->nlmsg_len) + RTA_SPACE(len);
    if (need > sizeof(m->buf))
        return nullptr;
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    if (len)
        memcpy(RTA_DATA(a), data, len);
    m->hdr()->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(m->hdr()->nlmsg_len) + RTA_ALIGN(a->rta_len));
    return a;
}

rtattr *put_str(nl_msg *m, unsigned short type, const char *s)
{
    return put(m, type, s, strlen(s) + 1);
}

void close_nest(nl_msg *m, rtattr *a)
{
    a->rta_len = static_cast<unsigned short>(static_cast<uint8_t *>(tail(m)) - reinterpret_cast<uint8_t *>(a));
}

tcmsg *start(nl_msg *m, uint16_t type, int ifindex, uint32_t parent)
{
    memset(m->buf, 0, sizeof(m->buf));
    nlmsghdr *h = m->hdr();
    h->nlmsg_len = NLMSG_LENGTH(sizeof(tcmsg));
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    tcmsg *t = static_cast<tcmsg *>(NLMSG_DATA(h));
    t->tcm_family = AF_UNSPEC;
    t->tcm_ifindex = ifindex;
    t->tcm_parent = parent;
    return t;
}

// Sends one request and waits for its acknowledgement; -1 with errno on refusal.
int transact(int fd, nl_msg *m, uint32_t seq)
{
    m->hdr()->nlmsg_seq = seq;
    if (send(fd, m->buf, m->hdr()->nlmsg_len, 0) < 0)
        return -1;
    alignas(NLMSG_ALIGNTO) uint8_t reply[4096];
    for (;;) {
        ssize_t n = recv(fd, reply, sizeof(reply), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        size_t left = static_cast<size_t>(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq || h->nlmsg_type != NLMSG_ERROR)
                continue;
            const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
            if (e->error == 0)
                return 0;
            errno = -e->error;
            return -1;
        }
    }
}

// An earlier launch in the same namespace (a restarted container in its pod's
// namespace) left its qdisc behind, redirecting to a TAP device that is gone;
// deleting the qdisc deletes its filters with it.
int drop_ingress(int fd, int ifindex, uint32_t seq)
{
    nl_msg m;
    tcmsg *t = start(&m, RTM_DELQDISC, ifindex, TC_H_INGRESS);
    m.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    t->tcm_handle = INGRESS_HANDLE;
    return transact(fd, &m, seq);
}

int add_ingress(int fd, int ifindex, uint32_t seq)
{
    nl_msg m;
    tcmsg *t = start(&m, RTM_NEWQDISC, ifindex, TC_H_INGRESS);
    t->tcm_handle = INGRESS_HANDLE;
    put_str(&m, TCA_KIND, "ingress");
    return transact(fd, &m, seq);
}

int add_redirect(int fd, int from, int to, uint32_t seq)
{
    nl_msg m;
    tcmsg *t = start(&m, RTM_NEWTFILTER, from, INGRESS_HANDLE);
    t->tcm_info = TC_H_MAKE(1u << 16, htons(ETH_P_ALL));
    put_str(&m, TCA_KIND, "u32");
    rtattr *opts = put(&m, TCA_OPTIONS, nullptr, 0);
    // One key with mask 0 matches every frame.
    uint8_t sel[sizeof(tc_u32_sel) + sizeof(tc_u32_key)] = {};
    tc_u32_sel head;
    memset(&head, 0, sizeof(head));
    head.flags = TC_U32_TERMINAL;
    head.nkeys = 1;
    memcpy(sel, &head, sizeof(head));
    put(&m, TCA_U32_SEL, sel, sizeof(sel));
    rtattr *acts = put(&m, TCA_U32_ACT, nullptr, 0);
    rtattr *act = put(&m, 1, nullptr, 0); // the first action in order
    put_str(&m, TCA_ACT_KIND, "mirred");
    put(&m, TCA_ACT_COOKIE, COOKIE, sizeof(COOKIE));
    rtattr *aopts = put(&m, TCA_ACT_OPTIONS, nullptr, 0);
    tc_mirred p;
    memset(&p, 0, sizeof(p));
    p.action = TC_ACT_STOLEN;
    p.eaction = TCA_EGRESS_REDIR;
    p.ifindex = static_cast<uint32_t>(to);
    if (!put(&m, TCA_MIRRED_PARMS, &p, sizeof(p))) {
        errno = EMSGSIZE;
        return -1;
    }
    close_nest(&m, aopts);
    close_nest(&m, act);
    close_nest(&m, acts);
    close_nest(&m, opts);
    return transact(fd, &m, seq);
}

// The attribute of the given type among those in [data, data + len), or null.
const rtattr *find_attr(const void *data, size_t len, unsigned short type)
{
    const rtattr *a = static_cast<const rtattr *>(data);
    for (size_t left = len; RTA_OK(a, left); a = RTA_NEXT(a, left))
        if ((a->rta_type & NLA_TYPE_MASK) == type)
            return a;
    return nullptr;
}

const rtattr *find_in(const rtattr *nest, unsigned short type)
{
    return nest ? find_attr(RTA_DATA(nest), RTA_PAYLOAD(nest), type) : nullptr;
}

// What one dumped filter is to the release.
enum filter_kind {
    FILTER_NONE,  // u32's own structure (its tables): no frame is matched by it
    FILTER_STALE, // a redirect of ours to a device that is gone
    FILTER_OTHER, // anything else: a live redirect of ours, or someone else's filter
};

filter_kind classify(const nlmsghdr *h)
{
    const tcmsg *t = static_cast<const tcmsg *>(NLMSG_DATA(h));
    const void *attrs = reinterpret_cast<const uint8_t *>(t) + NLMSG_ALIGN(sizeof(tcmsg));
    size_t len = h->nlmsg_len - NLMSG_LENGTH(sizeof(tcmsg));
    const rtattr *kind = find_attr(attrs, len, TCA_KIND);
    if (!kind || strncmp(static_cast<const char *>(RTA_DATA(kind)), "u32", RTA_PAYLOAD(kind)) != 0)
        return FILTER_OTHER;
    const rtattr *opts = find_attr(attrs, len, TCA_OPTIONS);
    if (!find_in(opts, TCA_U32_SEL))
        return FILTER_NONE;
    const rtattr *acts = find_in(opts, TCA_U32_ACT);
    const rtattr *act = find_in(acts, 1);
    if (!act || find_in(acts, 2))
        return FILTER_OTHER; // ours have exactly one action
    const rtattr *cookie = find_in(act, TCA_ACT_COOKIE);
    const rtattr *parms = find_in(find_in(act, TCA_ACT_OPTIONS), TCA_MIRRED_PARMS);
    if (!cookie || RTA_PAYLOAD(cookie) != sizeof(COOKIE) || memcmp(RTA_DATA(cookie), COOKIE, sizeof(COOKIE)) != 0 ||
        !parms || RTA_PAYLOAD(parms) < sizeof(tc_mirred))
        return FILTER_OTHER;
    tc_mirred p;
    memcpy(&p, RTA_DATA(parms), sizeof(p));
    // The kernel shows a redirect whose device went away with no device;
    // an index that names nothing here is gone just the same.
    char name[IF_NAMESIZE];
    if (p.ifindex != 0 && if_indextoname(p.ifindex, name))
        return FILTER_OTHER;
    return FILTER_STALE;
}

struct ingress_scan {
    std::vector<tcmsg> stale; // to delete one by one when others share the qdisc
    bool others = false;
};

// Reads every filter on the ingress qdisc of ifindex; -1 with errno on failure.
int scan_ingress(int fd, int ifindex, uint32_t seq, ingress_scan *scan)
{
    nl_msg m;
    start(&m, RTM_GETTFILTER, ifindex, INGRESS_HANDLE);
    m.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    m.hdr()->nlmsg_seq = seq;
    if (send(fd, m.buf, m.hdr()->nlmsg_len, 0) < 0)
        return -1;
    // A dump's messages are as large as the buffer they are read into allows.
    std::vector<uint8_t> reply(65536);
    for (;;) {
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        size_t left = static_cast<size_t>(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(reply.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (e->error == 0)
                    return 0;
                errno = -e->error;
                return -1;
            }
            if (h->nlmsg_type != RTM_NEWTFILTER || h->nlmsg_len < NLMSG_LENGTH(sizeof(tcmsg)))
                continue;
            switch (classify(h)) {
            case FILTER_NONE:
                break;
            case FILTER_STALE:
                scan->stale.push_back(*static_cast<const tcmsg *>(NLMSG_DATA(h)));
                break;
            case FILTER_OTHER:
                scan->others = true;
                break;
            }
        }
    }
}

int drop_filter(int fd, int ifindex, const tcmsg &f, uint32_t seq)
{
    nl_msg m;
    tcmsg *t = start(&m, RTM_DELTFILTER, ifindex, f.tcm_parent);
    m.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    t->tcm_handle = f.tcm_handle;
    t->tcm_info = f.tcm_info;
    put_str(&m, TCA_KIND, "u32");
    return transact(fd, &m, seq);
}

// Takes the stale redirects off one interface: with its ingress qdisc when
// nothing else is on it, as the launcher found the interface; 1 when any went.
int release_interface(int fd, int ifindex, uint32_t *seq, const char **step)
{
    ingress_scan scan;
    if (scan_ingress(fd, ifindex, ++*seq, &scan) != 0) {
        *step = "filter dump";
        return -1;
    }
    if (scan.stale.empty())
        return 0;
    if (!scan.others) {
        if (drop_ingress(fd, ifindex, ++*seq) != 0 && errno != ENOENT && errno != EINVAL) {
            *step = "ingress qdisc";
            return -1;
        }
        return 1;
    }
    for (const tcmsg &f : scan.stale)
        if (drop_filter(fd, ifindex, f, ++*seq) != 0 && errno != ENOENT) {
            *step = "redirect filter";
            return -1;
        }
    return 1;
}

} // namespace

int quib_tc_join(int a, int b, const char **step)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *step = "netlink socket";
        return -1;
    }
    int rc = 0;
    drop_ingress(fd, a, 5); // none there is the usual case
    if (add_ingress(fd, a, 1) != 0 || add_ingress(fd, b, 2) != 0)
        *step = "ingress qdisc", rc = -1;
    else if (add_redirect(fd, a, b, 3) != 0 || add_redirect(fd, b, a, 4) != 0)
        *step = "redirect filter", rc = -1;
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

int quib_tc_release(const char **step)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *step = "netlink socket";
        return -1;
    }
    struct if_nameindex *ifs = if_nameindex();
    if (!ifs) {
        int e = errno;
        close(fd);
        errno = e;
        *step = "interface list";
        return -1;
    }
    int released = 0, rc = 0;
    uint32_t seq = 0;
    for (struct if_nameindex *i = ifs; i->if_index != 0 && rc == 0; i++) {
        int r = release_interface(fd, static_cast<int>(i->if_index), &seq, step);
        if (r < 0)
            rc = -1;
        else
            released += r;
    }
    int e = errno;
    if_freenameindex(ifs);
    close(fd);
    errno = e;
    return rc < 0 ? -1 : released;
}
