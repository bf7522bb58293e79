// A fake guest memory as the monitor maps it: one shared anonymous mapping,
// here between inaccessible guard pages so that any stray access or
// protection change outside it shows. No GoogleTest: harnesses use it too.
#ifndef QUIB_TESTS_GUEST_MEM_H
#define QUIB_TESTS_GUEST_MEM_H

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace quibtest {

constexpr size_t HOST_PAGE = 4096;

struct guest_mem {
    uint8_t *reservation = nullptr;
    size_t reservation_size = 0;
    uint8_t *mem = nullptr; // nullptr when the mapping failed (errno says why)
    size_t mem_size = 0;
};

inline guest_mem map_guest_mem(size_t mem_size, size_t guard = HOST_PAGE)
{
    guest_mem g;
    size_t size = mem_size + 2 * guard;
    void *r = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED)
        return {};
    uint8_t *at = static_cast<uint8_t *>(r) + guard;
    if (mmap(at, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        munmap(r, size);
        return {};
    }
    g.reservation = static_cast<uint8_t *>(r);
    g.reservation_size = size;
    g.mem = at;
    g.mem_size = mem_size;
    return g;
}

inline void unmap_guest_mem(guest_mem *g)
{
    if (g->reservation)
        munmap(g->reservation, g->reservation_size);
    *g = {};
}

} // namespace quibtest

#endif
