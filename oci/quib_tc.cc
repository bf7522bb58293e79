/*
 * Joins the container's interface to the guest's TAP device with traffic
 * control: on each side an ingress qdisc and a filter that matches every
 * frame and redirects it, unchanged, to the other side's egress. Unlike a
 * bridge this learns nothing and needs no address of its own, so the guest
 * keeps the interface's MAC, and the container's own stack never sees a frame.
 * u32 is the classifier: it is present wherever tc is, where matchall may not be.
 */
#include "quib_launch.h"

#include <cerrno>
#include <cstring>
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
void drop_ingress(int fd, int ifindex, uint32_t seq)
{
    nl_msg m;
    tcmsg *t = start(&m, RTM_DELQDISC, ifindex, TC_H_INGRESS);
    m.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    t->tcm_handle = TC_H_MAKE(TC_H_INGRESS, 0);
    transact(fd, &m, seq); // none there is the usual case
}

int add_ingress(int fd, int ifindex, uint32_t seq)
{
    nl_msg m;
    tcmsg *t = start(&m, RTM_NEWQDISC, ifindex, TC_H_INGRESS);
    t->tcm_handle = TC_H_MAKE(TC_H_INGRESS, 0);
    put_str(&m, TCA_KIND, "ingress");
    return transact(fd, &m, seq);
}

int add_redirect(int fd, int from, int to, uint32_t seq)
{
    nl_msg m;
    tcmsg *t = start(&m, RTM_NEWTFILTER, from, TC_H_MAKE(TC_H_INGRESS, 0));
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

} // namespace

int quib_tc_join(int a, int b, const char **step)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *step = "netlink socket";
        return -1;
    }
    int rc = 0;
    drop_ingress(fd, a, 5);
    if (add_ingress(fd, a, 1) != 0 || add_ingress(fd, b, 2) != 0)
        *step = "ingress qdisc", rc = -1;
    else if (add_redirect(fd, a, b, 3) != 0 || add_redirect(fd, b, a, 4) != 0)
        *step = "redirect filter", rc = -1;
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}
