/* The kit header's inline hypercalls, as functions Rust can call. */
#include "quib_guest.h"

void hello_puts(const void *data, size_t len)
{
    quib_puts(data, len);
}

void hello_halt(int status)
{
    quib_halt(status);
}
