/*
 * The monitor's internal interface in one include: the VM handle and the
 * modules (quib_vm.h), the core's hook tables (quib_hooks.h), guest memory
 * (quib_guest_mem.h), the loader (quib_elf.h), the backend's entry points
 * (quib_backend.h), the launcher's (quib_main.h), reporting (quib_report.h)
 * and the guest interface (quib_abi.h). A file that needs one of them
 * includes that header alone.
 */
#ifndef QUIB_H
#define QUIB_H

#include "quib_abi.h"
#include "quib_backend.h"
#include "quib_elf.h"
#include "quib_guest_mem.h"
#include "quib_hooks.h"
#include "quib_main.h"
#include "quib_report.h"
#include "quib_vm.h"

#endif /* QUIB_H */
