// A VM handle over an ordinary buffer: all the core and the modules' handlers
// need of a VM, for tests that call them without KVM.
#ifndef QUIB_TESTS_FAKE_VM_H
#define QUIB_TESTS_FAKE_VM_H

#include <cstdint>
#include <vector>

#include "quib_vm.h"

namespace quibtest {

struct fake_vm {
    std::vector<uint8_t> buf;
    struct quib q;
};

// Guest memory of mem_size bytes, filled with 0x5a so that what a handler writes shows.
inline void init_vm(fake_vm *vm, size_t mem_size = 0x10000)
{
    vm->buf.assign(mem_size, 0x5a);
    vm->q = {.mem = vm->buf.data(), .mem_size = mem_size, .b = nullptr};
}

} // namespace quibtest

#endif
