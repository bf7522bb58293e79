/* libgcc's target header for x86-64. */
#include "config/i386/value-unwind.h"
