/*
 * The backend's entry points, in the order the launcher calls them
 * (quib_kvm.cc, quib_kvm_x86_64.cc): what lies behind them is the backend's
 * own (quib_kvm.h).
 */
#ifndef QUIB_BACKEND_H
#define QUIB_BACKEND_H

#include <cstddef>

#include "quib_abi.h"

struct quib;

void quib_mem_size(size_t *mem_size);
struct quib *quib_init(size_t mem_size);
void quib_vcpu_init(struct quib *quib, quib_gpa_t gpa_ep, quib_gpa_t gpa_kend, char **cmdline);
void quib_drop_privileges(void);
int quib_vcpu_loop(struct quib *quib);

#endif /* QUIB_BACKEND_H */
