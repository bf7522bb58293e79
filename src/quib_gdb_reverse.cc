/*
 * The gdb stub's history of the run: checkpoints, the hypercalls' answers,
 * and moves backwards (and, at a fault, forwards) through them.
 *
 * Memory is kept as undo records against one copy of guest memory (the
 * shadow) as it stood at the latest checkpoint: taking a checkpoint saves,
 * for each page written since the one before, the shadow's page (its
 * contents then) into that one, and brings the shadow up to date. Restoring
 * checkpoint i puts the shadow's pages back over those written since the
 * latest, then applies the records from the latest down to i; the later
 * checkpoints are dropped, and re-execution takes them again.
 *
 * Positions: the hypercalls served since the guest's first instruction and
 * the single-steps since the last of them. A stop reached by running freely
 * (a breakpoint, Ctrl-C) has no known step count; it is found again by its
 * registers, stepping from the latest checkpoint.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <array>
#include <utility>

#include "quib_gdb_reverse.h"
#include "quib_gdb_session.h"
#include "quib_guest_mem.h"
#include "quib_hooks.h"
#include "quib_kvm_vcpu.h"
#include "quib_replay.h"
#include "quib_report.h"

/* Linked only into a monitor with the replay module. */
bool quib_replay_active(void) __attribute__((weak));
uint64_t quib_replay_position(void) __attribute__((weak));
void quib_replay_seek(uint64_t position) __attribute__((weak));

namespace {

constexpr uint8_t OUT_DX_EAX = 0xef; /* the one form a hypercall's 32-bit OUT to port 0x500 + n takes */

struct pos {
    uint64_t h; /* hypercalls served */
    uint64_t s; /* single-steps since the last of them */
};

bool before(pos a, pos b)
{
    return a.h < b.h || (a.h == b.h && a.s < b.s);
}

bool same(pos a, pos b)
{
    return a.h == b.h && a.s == b.s;
}

struct checkpoint {
    pos at;
    uint64_t replay_at;
    struct kvm_regs r;
    struct kvm_sregs s;
    struct kvm_fpu f;
    /* The contents here of the pages written before the next checkpoint. */
    uint32_t *pages;
    uint8_t *data;
    size_t npages, cap;
};

/* One hypercall's answer: the bytes of guest memory it wrote, one or two ranges. */
struct answer {
    uint64_t gpa[2], len[2];
    uint8_t *bytes;
};

struct {
    bool on;
    struct quib *vm;
    size_t budget, used;
    size_t npages; /* of guest memory */
    uint8_t *shadow;
    uint64_t *dirty, *written; /* one bit per page: KVM's log, and the monitor's writes */
    struct checkpoint *ring;   /* oldest at head */
    size_t head, count, cap;
    struct answer *answers; /* answers[skip + i] is hypercall first_answer + i */
    uint64_t first_answer, nanswers, answers_cap, skip;
    pos now;
    bool now_known; /* false after running freely: the step count is lost */
    bool wrapped;
    uint64_t io_end_rip; /* where the guest goes on after the hypercall just served */
    quib_hypercall_fn_t handlers[QUIB_HYPERCALL_MAX];
} h;

bool replaying(void)
{
    return quib_replay_active && quib_replay_active();
}

struct checkpoint &ck(size_t i)
{
    return h.ring[(h.head + i) % h.cap];
}

void *alloc_or_die(void *p, size_t n)
{
    void *q = realloc(p, n);
    if (!q && n)
        quib_die_errno("gdb: history of %zu bytes", n);
    return q;
}

void mark(uint64_t *map, uint64_t gpa, uint64_t len)
{
    if (!len || gpa >= h.vm->mem_size)
        return;
    uint64_t last = (gpa + len - 1) >> QUIB_PAGE_SHIFT;
    for (uint64_t p = gpa >> QUIB_PAGE_SHIFT; p <= last && p < h.npages; p++)
        map[p / 64] |= 1ull << (p % 64);
}

/* Pages written since the last call: KVM's log and the monitor's own, merged into h.dirty. */
void collect_dirty(void)
{
    if (!quib_vm_dirty_pages(h.vm, h.dirty))
        quib_die_errno("KVM: ioctl (GET_DIRTY_LOG) failed");
    size_t words = (h.npages + 63) / 64;
    for (size_t i = 0; i < words; i++) {
        h.dirty[i] |= h.written[i];
        h.written[i] = 0;
    }
}

/* Its pages go; the checkpoint itself stays counted until it is dropped. */
/*
 * Guest memory into the shadow, but for the pages it does not hold yet: a
 * read of one would give it a page of its own. The process's page map tells,
 * without touching them, which pages are in memory or swapped out; where it
 * cannot be read, every page is copied.
 */
void copy_pages_held(struct quib *quib)
{
    constexpr uint64_t PRESENT = 1ull << 63, SWAPPED = 1ull << 62;
    int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    uint64_t entries[512];
    for (size_t p = 0; p < h.npages; p += 512) {
        size_t n = h.npages - p < 512 ? h.npages - p : 512;
        off_t at = static_cast<off_t>((reinterpret_cast<uintptr_t>(quib->mem) / QUIB_PAGE_SIZE + p) * 8);
        bool known = fd >= 0 && pread(fd, entries, n * 8, at) == static_cast<ssize_t>(n * 8);
        for (size_t i = 0; i < n; i++)
            if (!known || (entries[i] & (PRESENT | SWAPPED)))
                memcpy(h.shadow + (p + i) * QUIB_PAGE_SIZE, quib->mem + (p + i) * QUIB_PAGE_SIZE, QUIB_PAGE_SIZE);
    }
    if (fd >= 0)
        close(fd);
}

/* The first page from p on marked in h.dirty, or h.npages. */
size_t next_dirty(size_t p)
{
    size_t words = (h.npages + 63) / 64;
    for (size_t w = p / 64; w < words; w++) {
        uint64_t bits = h.dirty[w] & (w == p / 64 ? ~0ull << (p % 64) : ~0ull);
        if (bits) {
            size_t at = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
            return at < h.npages ? at : h.npages;
        }
    }
    return h.npages;
}

void free_pages(struct checkpoint &c)
{
    h.used -= c.npages * (QUIB_PAGE_SIZE + sizeof(uint32_t));
    free(c.pages);
    free(c.data);
    c.pages = nullptr;
    c.data = nullptr;
    c.npages = c.cap = 0;
}

void drop_answers_before(uint64_t hcall)
{
    uint64_t n = 0;
    while (n < h.nanswers && h.first_answer + n < hcall) {
        struct answer &a = h.answers[h.skip + n];
        h.used -= sizeof(a) + a.len[0] + a.len[1];
        free(a.bytes);
        n++;
    }
    if (!n)
        return;
    /* Moved down only when that frees half the array, so that dropping stays cheap. */
    h.skip += n;
    h.nanswers -= n;
    if (h.skip > h.nanswers) {
        memmove(h.answers, h.answers + h.skip, h.nanswers * sizeof(struct answer));
        h.skip = 0;
    }
    h.first_answer += n;
}

/* Over budget: the oldest checkpoints go, and the answers only they needed; the latest stays. */
void keep_within_budget(void)
{
    while (h.used > h.budget && h.count > 1) {
        free_pages(ck(0));
        h.used -= sizeof(struct checkpoint);
        h.head = (h.head + 1) % h.cap;
        h.count--;
        drop_answers_before(ck(0).at.h);
    }
}

/* A checkpoint of the VM as it stands, at position at; regs as they are to be restored. */
void take_checkpoint(const struct kvm_regs *regs)
{
    collect_dirty();
    if (h.count) {
        struct checkpoint &last = ck(h.count - 1);
        for (size_t p = next_dirty(0); p < h.npages; p = next_dirty(p + 1)) {
            if (last.npages == last.cap) {
                last.cap = last.cap ? 2 * last.cap : 16;
                last.pages = static_cast<uint32_t *>(alloc_or_die(last.pages, last.cap * sizeof(uint32_t)));
                last.data = static_cast<uint8_t *>(alloc_or_die(last.data, last.cap * QUIB_PAGE_SIZE));
            }
            uint8_t *page = h.shadow + p * QUIB_PAGE_SIZE;
            last.pages[last.npages] = static_cast<uint32_t>(p);
            memcpy(last.data + last.npages * QUIB_PAGE_SIZE, page, QUIB_PAGE_SIZE);
            last.npages++;
            h.used += QUIB_PAGE_SIZE + sizeof(uint32_t);
            memcpy(page, h.vm->mem + p * QUIB_PAGE_SIZE, QUIB_PAGE_SIZE);
        }
    }
    memset(h.dirty, 0, (h.npages + 63) / 64 * sizeof(uint64_t));
    if (h.count == h.cap) {
        size_t cap = h.cap ? 2 * h.cap : 64;
        auto *ring = static_cast<struct checkpoint *>(alloc_or_die(nullptr, cap * sizeof(struct checkpoint)));
        for (size_t i = 0; i < h.count; i++)
            ring[i] = ck(i);
        free(h.ring);
        h.ring = ring;
        h.cap = cap;
        h.head = 0;
    }
    struct checkpoint &c = ck(h.count);
    memset(&c, 0, sizeof(c));
    c.at = h.now;
    c.replay_at = replaying() ? quib_replay_position() : 0;
    c.r = *regs;
    if (!quib_vcpu_get_sregs(h.vm, &c.s) || !quib_vcpu_get_fpu(h.vm, &c.f))
        quib_die_errno("KVM: ioctl (GET_SREGS) failed for a checkpoint");
    h.count++;
    h.used += sizeof(c);
    keep_within_budget();
}

void checkpoint_here(void)
{
    struct kvm_regs regs;
    if (!quib_vcpu_get_regs(h.vm, &regs))
        quib_die_errno("KVM: ioctl (GET_REGS) failed for a checkpoint");
    take_checkpoint(&regs);
}

/* Back to checkpoint i: memory, registers, position and the log's; the later checkpoints go. */
void restore(size_t i)
{
    collect_dirty();
    for (size_t p = next_dirty(0); p < h.npages; p = next_dirty(p + 1))
        memcpy(h.vm->mem + p * QUIB_PAGE_SIZE, h.shadow + p * QUIB_PAGE_SIZE, QUIB_PAGE_SIZE);
    memset(h.dirty, 0, (h.npages + 63) / 64 * sizeof(uint64_t));
    for (size_t j = h.count; j-- > i;) {
        struct checkpoint &c = ck(j);
        for (size_t k = 0; k < c.npages; k++) {
            size_t p = c.pages[k];
            memcpy(h.vm->mem + p * QUIB_PAGE_SIZE, c.data + k * QUIB_PAGE_SIZE, QUIB_PAGE_SIZE);
            memcpy(h.shadow + p * QUIB_PAGE_SIZE, c.data + k * QUIB_PAGE_SIZE, QUIB_PAGE_SIZE);
        }
        free_pages(c);
        if (j > i) {
            h.used -= sizeof(c);
            h.count--;
        }
    }
    struct checkpoint &c = ck(i);
    if (!quib_vcpu_set_sregs(h.vm, &c.s) || !quib_vcpu_set_fpu(h.vm, &c.f) || !quib_vcpu_set_regs(h.vm, &c.r))
        quib_die_errno("KVM: ioctl (SET_REGS) failed restoring a checkpoint");
    if (replaying())
        quib_replay_seek(c.replay_at);
    h.now = c.at;
    h.now_known = true;
}

/* The latest checkpoint before (or, with at_or_before, not after) p; -1 when none. */
long latest_checkpoint(pos p, bool at_or_before)
{
    for (size_t i = h.count; i-- > 0;)
        if (before(ck(i).at, p) || (at_or_before && same(ck(i).at, p)))
            return static_cast<long>(i);
    return -1;
}

/* ---- Hypercalls ---------------------------------------------------------- */

/* The guest memory hypercall nr writes, from its record (in fields only, read before the call). */
int written_ranges(struct quib *quib, int nr, quib_gpa_t gpa, uint64_t at[2], uint64_t len[2])
{
    static const uint64_t record_size[QUIB_HYPERCALL_MAX] = {
        0,
        sizeof(struct quib_walltime),
        0,
        sizeof(struct quib_poll),
        sizeof(struct quib_blkinfo),
        sizeof(struct quib_blkwrite),
        sizeof(struct quib_blkread),
        sizeof(struct quib_netinfo),
        sizeof(struct quib_netwrite),
        sizeof(struct quib_netread),
        0,
    };
    int n = 0;
    if (!record_size[nr] || !quib_raw_gpa_p(quib, gpa, record_size[nr]))
        return 0;
    at[n] = gpa, len[n++] = record_size[nr];
    const void *rec = quib->mem + gpa;
    if (nr == QUIB_HYPERCALL_BLKREAD)
        at[n] = QUIB_REC_GET(rec, quib_blkread, data), len[n] = QUIB_REC_GET(rec, quib_blkread, len);
    else if (nr == QUIB_HYPERCALL_NETREAD)
        at[n] = QUIB_REC_GET(rec, quib_netread, data), len[n] = QUIB_REC_GET(rec, quib_netread, len);
    else
        return n;
    return quib_raw_gpa_p(quib, at[n], len[n]) ? n + 1 : n;
}

/*
 * Every hypercall goes through here once the history is on: answered as
 * before when the guest is re-executed in a live run, else by its handler
 * (the log's in a replay) and its answer kept; then the position moves on
 * and a checkpoint is taken just past the OUT.
 */
void serve(struct quib *quib, int nr, quib_gpa_t gpa)
{
    uint64_t at[2] = {}, len[2] = {};
    int n = written_ranges(quib, nr, gpa, at, len);
    uint64_t index = h.now.h;
    bool again = !replaying() && index >= h.first_answer && index < h.first_answer + h.nanswers;
    if (again) {
        const struct answer &a = h.answers[h.skip + index - h.first_answer];
        size_t off = 0;
        for (int i = 0; i < 2; i++) {
            if (i < n && a.len[i] == len[i] && a.gpa[i] == at[i])
                memcpy(quib->mem + at[i], a.bytes + off, len[i]);
            off += a.len[i];
        }
    } else {
        h.handlers[nr](quib, gpa);
        if (!replaying()) {
            if (h.skip + h.nanswers == h.answers_cap) {
                h.answers_cap = h.answers_cap ? 2 * h.answers_cap : 256;
                h.answers =
                    static_cast<struct answer *>(alloc_or_die(h.answers, h.answers_cap * sizeof(struct answer)));
            }
            if (!h.nanswers)
                h.first_answer = index;
            struct answer &a = h.answers[h.skip + h.nanswers++];
            a = {.gpa = {at[0], at[1]}, .len = {len[0], n > 1 ? len[1] : 0}, .bytes = nullptr};
            if (n < 2)
                a.gpa[1] = 0;
            a.bytes = static_cast<uint8_t *>(alloc_or_die(nullptr, a.len[0] + a.len[1]));
            if (n > 0)
                memcpy(a.bytes, quib->mem + at[0], a.len[0]);
            if (n > 1)
                memcpy(a.bytes + a.len[0], quib->mem + at[1], a.len[1]);
            h.used += sizeof(a) + a.len[0] + a.len[1];
        }
    }
    for (int i = 0; i < n; i++)
        mark(h.written, at[i], len[i]);
    h.now = {.h = index + 1, .s = 0};
    h.now_known = true;
    /* KVM moves rip past the OUT when the guest next runs; a checkpoint is restored where that has happened. */
    struct kvm_regs regs;
    struct kvm_sregs sregs;
    if (!quib_vcpu_get_regs(quib, &regs) || !quib_vcpu_get_sregs(quib, &sregs))
        quib_die_errno("KVM: ioctl (GET_REGS) failed for a checkpoint");
    uint64_t insn = regs.rip, in_page;
    if (sregs.cr0 & (1ull << 31))
        quib_gdb_page_walk(quib, sregs.cr3, regs.rip, &insn, &in_page);
    const uint8_t *code = static_cast<const uint8_t *>(quib_raw_gpa_p(quib, insn, 1));
    if (code && *code == OUT_DX_EAX)
        regs.rip++;
    h.io_end_rip = regs.rip;
    take_checkpoint(&regs);
}

template <int NR>
void answered(struct quib *quib, quib_gpa_t gpa)
{
    serve(quib, NR, gpa);
}

template <size_t... NR>
constexpr auto make_wrappers(std::index_sequence<NR...>)
{
    return std::array<quib_hypercall_fn_t, sizeof...(NR)>{answered<static_cast<int>(NR)>...};
}

void wrap_hypercalls(void)
{
    static constexpr auto wrappers = make_wrappers(std::make_index_sequence<QUIB_HYPERCALL_MAX>());
    for (int nr = 0; nr < QUIB_HYPERCALL_MAX; nr++) {
        h.handlers[nr] = quib_core_hypercalls[nr];
        if (h.handlers[nr] && nr != QUIB_HYPERCALL_HALT)
            quib_core_hypercalls[nr] = wrappers[static_cast<size_t>(nr)];
    }
    h.wrapped = true;
}

/* ---- Stepping ------------------------------------------------------------ */

enum step_end { STEPPED, AT_HALT, STUCK };

uint64_t step_cr3; /* the page tables exception frames are read through */

/*
 * A step that raised an exception pushed the trap flag KVM sets for
 * stepping with the guest's rflags: the guest did not set it, and a run
 * without the debugger would not have seen it there. The frame holds the
 * stepped instruction's rip and rsp, with or without an error code.
 */
void clear_pushed_trap_flag(struct quib *quib, const struct kvm_regs &was, const struct kvm_regs &now)
{
    constexpr uint64_t TF = 0x100;
    if ((was.rflags & TF) || (now.rsp <= was.rsp ? was.rsp - now.rsp : now.rsp - was.rsp) < 40)
        return;
    for (uint64_t at : {now.rsp, now.rsp + 8}) {
        uint64_t gpa, in_page;
        if (!quib_gdb_page_walk(quib, step_cr3, at, &gpa, &in_page) || in_page < 32)
            continue;
        auto *f = static_cast<uint8_t *>(quib_raw_gpa_w(quib, gpa, 32)); /* rip, cs, rflags, rsp */
        if (!f)
            continue;
        uint64_t rip, rflags, rsp;
        memcpy(&rip, f, 8), memcpy(&rflags, f + 16, 8), memcpy(&rsp, f + 24, 8);
        if (rip == was.rip && rsp == was.rsp && (rflags & TF)) {
            rflags &= ~TF;
            memcpy(f + 16, &rflags, 8);
            mark(h.written, gpa + 16, 8);
            return;
        }
    }
}

/*
 * One instruction under single-stepping, the hypercall it makes served on
 * the way; regs are read after it. The halt's OUT is not served: the run
 * would end.
 */
enum step_end step(struct quib *quib, struct kvm_regs *regs)
{
    bool served = false;
    const struct kvm_regs was = *regs;
    for (;;) {
        if (!quib_vcpu_run(quib)) {
            if (errno == EINTR)
                continue;
            quib_die_errno("KVM: ioctl (RUN) failed");
        }
        const struct kvm_run *run = quib_vcpu_exit(quib);
        if (run->exit_reason == KVM_EXIT_IO && run->io.direction == KVM_EXIT_IO_OUT && run->io.size == 4 &&
            run->io.port >= QUIB_HYPERCALL_PORT_BASE && run->io.port < QUIB_HYPERCALL_PORT_BASE + QUIB_HYPERCALL_MAX) {
            int nr = run->io.port - QUIB_HYPERCALL_PORT_BASE;
            if (nr == QUIB_HYPERCALL_HALT || !quib_core_hypercalls[nr])
                return AT_HALT;
            uint32_t value;
            memcpy(&value, reinterpret_cast<const uint8_t *>(run) + run->io.data_offset, sizeof(value));
            quib_core_hypercalls[nr](quib, value);
            served = true;
            continue;
        }
        if (run->exit_reason != KVM_EXIT_DEBUG)
            return STUCK;
        if (!quib_vcpu_get_regs(quib, regs))
            quib_die_errno("KVM: ioctl (GET_REGS) failed for the debugger");
        clear_pushed_trap_flag(quib, was, *regs);
        /* After a hypercall the step ends as KVM moves past the OUT, or one instruction later. */
        if (served && regs->rip != h.io_end_rip)
            h.now.s++;
        else if (!served)
            h.now.s++;
        if (h.now.s % QUIB_GDB_STEPS_PER_CHECKPOINT == 0 && h.now.s)
            take_checkpoint(regs);
        return STEPPED;
    }
}

bool same_regs(const struct kvm_regs &a, const struct kvm_regs &b)
{
    return a.rip == b.rip && a.rax == b.rax && a.rbx == b.rbx && a.rcx == b.rcx && a.rdx == b.rdx && a.rsi == b.rsi &&
           a.rdi == b.rdi && a.rbp == b.rbp && a.rsp == b.rsp && a.r8 == b.r8 && a.r9 == b.r9 && a.r10 == b.r10 &&
           a.r11 == b.r11 && a.r12 == b.r12 && a.r13 == b.r13 && a.r14 == b.r14 && a.r15 == b.r15;
}

/* What a move looks for: the session's breakpoints and write watchpoints, by guest-physical address. */
struct seeker {
    bool any; /* every instruction is a hit: a step */
    uint64_t code[QUIB_GDB_DEBUG_REGS];
    int ncode;
    struct {
        uint64_t va, gpa, len;
        uint8_t seen[8];
    } data[QUIB_GDB_DEBUG_REGS + QUIB_GDB_STEP_WATCHES];
    int ndata;
};

void add_watch(struct quib *quib, const struct quib_gdb_session *s, struct seeker *k, uint64_t va, uint64_t len)
{
    uint64_t gpa = va, in_page;
    if ((s->regs.s.cr0 & (1ull << 31)) && !quib_gdb_page_walk(quib, s->regs.s.cr3, va, &gpa, &in_page))
        return;
    if (!quib_raw_gpa_p(quib, gpa, len) || len > 8)
        return;
    k->data[k->ndata].va = va, k->data[k->ndata].gpa = gpa, k->data[k->ndata].len = len;
    k->ndata++;
}

void make_seeker(struct quib *quib, const struct quib_gdb_session *s, bool step, struct seeker *k)
{
    memset(k, 0, sizeof(*k));
    k->any = step;
    if (step)
        return;
    for (const quib_gdb_breakpoint &b : s->bps) {
        if (b.used && b.type <= 1)
            k->code[k->ncode++] = b.addr;
        else if (b.used && (b.type == 2 || b.type == 4)) /* reads are not seen by stepping */
            add_watch(quib, s, k, b.addr, b.len);
    }
    for (const quib_gdb_step_watch &w : s->watches)
        if (w.used)
            add_watch(quib, s, k, w.addr, w.len);
}

void note_watched(struct quib *quib, struct seeker *k)
{
    for (int i = 0; i < k->ndata; i++)
        memcpy(k->data[i].seen, quib->mem + k->data[i].gpa, k->data[i].len);
}

/* The first watched range whose bytes differ from those noted, or -1. */
int changed_watch(struct quib *quib, const struct seeker *k)
{
    for (int i = 0; i < k->ndata; i++)
        if (memcmp(k->data[i].seen, quib->mem + k->data[i].gpa, k->data[i].len) != 0)
            return i;
    return -1;
}

bool at_breakpoint(const struct seeker *k, const struct kvm_regs &r)
{
    for (int i = 0; i < k->ncode; i++)
        if (k->code[i] == r.rip)
            return true;
    return false;
}

/* Where a pass stops: a known position, or the state with these registers. */
struct goal {
    bool by_pos;
    pos at;
    struct kvm_regs regs;
    uint64_t max_h;   /* a pass past this many hypercalls has lost its way */
    bool before_halt; /* the goal lies somewhere before the halt the VCPU waits at */
};

struct hit {
    bool found;
    pos at;
    int watch; /* -1: a breakpoint or a step */
};

struct pass_end {
    bool reached; /* the goal, at position end */
    pos end;
    struct hit last; /* the last hit before the goal, or before bound */
    bool lost;
};

/*
 * From checkpoint i, restored, single-steps until the goal or the bound
 * (a position not reached), noting the last hit before either.
 */
struct pass_end pass(struct quib *quib, size_t i, const struct goal &g, const pos *bound, struct seeker *k)
{
    restore(i);
    struct pass_end e = {.reached = false, .end = {}, .last = {.found = false, .at = {}, .watch = -1}, .lost = false};
    struct kvm_regs regs = ck(i).r;
    note_watched(quib, k);
    for (;;) {
        if (g.by_pos ? same(h.now, g.at) : same_regs(regs, g.regs)) {
            e.reached = true;
            e.end = h.now;
            return e;
        }
        if (bound && !before(h.now, *bound))
            return e;
        if (h.now.h > g.max_h) {
            e.lost = true;
            return e;
        }
        if (k->any || at_breakpoint(k, regs))
            e.last = {.found = true, .at = h.now, .watch = -1};
        pos was = h.now;
        if (step(quib, &regs) != STEPPED) {
            e.lost = !bound && !g.before_halt;
            return e;
        }
        int w = changed_watch(quib, k);
        if (w >= 0) {
            e.last = {.found = true, .at = was, .watch = w};
            note_watched(quib, k);
        }
    }
}

/* To position p, known to lie in the history. */
void go_to(struct quib *quib, pos p)
{
    long i = latest_checkpoint(p, true);
    QUIB_ASSERT(i >= 0);
    struct seeker none = {};
    struct goal g = {.by_pos = true, .at = p, .regs = {}, .max_h = p.h, .before_halt = false};
    struct pass_end e = pass(quib, static_cast<size_t>(i), g, nullptr, &none);
    QUIB_ASSERT(e.reached || e.lost);
}

void set_stepping(struct quib *quib)
{
    struct kvm_sregs sregs;
    if (!quib_vcpu_get_sregs(quib, &sregs))
        quib_die_errno("KVM: ioctl (GET_SREGS) failed for the debugger");
    step_cr3 = sregs.cr3;
    struct kvm_guest_debug d = {};
    d.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
    if (!quib_vcpu_set_guest_debug(quib, &d))
        quib_die_errno("KVM: ioctl (SET_GUEST_DEBUG) failed");
}

void describe(const struct hit &x, const struct seeker &k, char *stop, size_t n)
{
    if (k.any)
        snprintf(stop, n, "T05thread:01;");
    else if (x.watch >= 0)
        snprintf(stop, n, "T05watch:%llx;thread:01;", static_cast<unsigned long long>(k.data[x.watch].va));
    else
        snprintf(stop, n, "T05hwbreak:;thread:01;");
}

enum quib_gdb_moved backwards(struct quib *quib, struct quib_gdb_session *s, bool step_only,
                              const struct kvm_regs *fault, char *stop, size_t n)
{
    struct seeker k;
    make_seeker(quib, s, step_only, &k);
    struct goal g = {.by_pos = h.now_known && !fault,
                     .at = h.now,
                     .regs = fault ? *fault : s->regs.r,
                     .max_h = h.now.h,
                     .before_halt = fault != nullptr};
    bool reached = false;
    bool have_bound = false;
    pos bound = {};
    for (;;) {
        long i = have_bound ? latest_checkpoint(bound, false) : static_cast<long>(h.count) - 1;
        if (i < 0) {
            restore(0);
            snprintf(stop, n, "T05replaylog:begin;");
            return QUIB_GDB_MOVED_BEGIN;
        }
        pos start = ck(static_cast<size_t>(i)).at;
        struct pass_end e = pass(quib, static_cast<size_t>(i), g, have_bound ? &bound : nullptr, &k);
        if (e.lost)
            return QUIB_GDB_MOVED_LOST;
        if (!reached && e.reached) {
            reached = true;
            g.by_pos = true;
            g.at = e.end;
            g.max_h = e.end.h;
        }
        if (reached && e.last.found) {
            go_to(quib, e.last.at);
            describe(e.last, k, stop, n);
            return QUIB_GDB_MOVED_STOP;
        }
        have_bound = true;
        bound = start;
    }
}

/* Forwards from a stop behind a fault: up to the next hit, or to the fault. */
enum quib_gdb_moved forwards(struct quib *quib, struct quib_gdb_session *s, bool step_only,
                             const struct kvm_regs *fault, char *stop, size_t n)
{
    struct seeker k;
    make_seeker(quib, s, false, &k);
    struct kvm_regs regs = s->regs.r;
    note_watched(quib, &k);
    for (bool first = true;; first = false) {
        if (same_regs(regs, *fault))
            return QUIB_GDB_MOVED_FAULT;
        if (!first && (step_only || at_breakpoint(&k, regs))) {
            describe({.found = true, .at = h.now, .watch = -1}, k, stop, n);
            return QUIB_GDB_MOVED_STOP;
        }
        if (step(quib, &regs) != STEPPED)
            return QUIB_GDB_MOVED_FAULT;
        int w = changed_watch(quib, &k);
        if (w >= 0 && !same_regs(regs, *fault)) {
            describe({.found = true, .at = h.now, .watch = w}, k, stop, n);
            return QUIB_GDB_MOVED_STOP;
        }
    }
}

} // namespace

void quib_gdb_history_start(struct quib *quib, size_t budget)
{
    h.vm = quib;
    h.budget = budget;
    h.npages = (quib->mem_size + QUIB_PAGE_SIZE - 1) / QUIB_PAGE_SIZE;
    size_t words = (h.npages + 63) / 64;
    /* Mapped, not allocated: pages of guest memory that hold only zeros are left untouched in the copy too. */
    void *shadow =
        mmap(nullptr, quib->mem_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (shadow == MAP_FAILED)
        quib_die_errno("gdb: history's copy of %zu bytes of guest memory", quib->mem_size);
    h.shadow = static_cast<uint8_t *>(shadow);
    h.dirty = static_cast<uint64_t *>(calloc(words, sizeof(uint64_t)));
    h.written = static_cast<uint64_t *>(calloc(words, sizeof(uint64_t)));
    if (!h.dirty || !h.written)
        quib_die_errno("gdb: history of %zu pages", h.npages);
    if (!quib_vm_log_dirty(quib))
        quib_die_errno("KVM: ioctl (SET_USER_MEMORY_REGION) failed logging dirty pages");
    copy_pages_held(quib);
    h.now = {.h = 0, .s = 0};
    h.now_known = true;
    h.on = true;
    checkpoint_here();
}

bool quib_gdb_history_on(void)
{
    return h.on;
}

void quib_gdb_history_exit(struct quib *quib, bool stepped)
{
    if (!h.on)
        return;
    if (!h.wrapped)
        wrap_hypercalls();
    const struct kvm_run *run = quib_vcpu_exit(quib);
    if (run->exit_reason != KVM_EXIT_DEBUG)
        return;
    if (!stepped || !h.now_known) {
        h.now_known = false;
        return;
    }
    struct kvm_regs regs;
    if (!quib_vcpu_get_regs(quib, &regs))
        quib_die_errno("KVM: ioctl (GET_REGS) failed for the debugger");
    /* The step that made a hypercall ends as KVM moves past its OUT: no further instruction ran. */
    if (h.now.s == 0 && regs.rip == h.io_end_rip && h.now.h > 0)
        return;
    h.now.s++;
    if (h.now.s % QUIB_GDB_STEPS_PER_CHECKPOINT == 0)
        take_checkpoint(&regs);
}

void quib_gdb_history_wrote(uint64_t gpa, uint64_t len)
{
    if (h.on)
        mark(h.written, gpa, len);
}

enum quib_gdb_moved quib_gdb_history_move(struct quib *quib, struct quib_gdb_session *s, bool backwards_,
                                          bool step_only, const struct kvm_regs *fault, char *stop, size_t stop_size)
{
    if (!h.wrapped)
        wrap_hypercalls();
    set_stepping(quib);
    if (backwards_)
        return backwards(quib, s, step_only, fault, stop, stop_size);
    return forwards(quib, s, step_only, fault, stop, stop_size);
}

void quib_gdb_history_to_halt(struct quib *quib)
{
    set_stepping(quib);
    struct kvm_regs regs;
    if (!quib_vcpu_get_regs(quib, &regs))
        quib_die_errno("KVM: ioctl (GET_REGS) failed for the debugger");
    while (step(quib, &regs) == STEPPED)
        ;
}

struct quib_gdb_history_use quib_gdb_history_usage(void)
{
    struct quib_gdb_history_use u = {
        .checkpoints = h.count, .pages = 0, .bytes = h.used, .budget = h.budget, .shadow_bytes = 0};
    for (size_t i = 0; i < h.count; i++)
        u.pages += ck(i).npages;
    if (h.on)
        u.shadow_bytes = h.vm->mem_size;
    return u;
}
