/*
 * What exceptions need of the kit beyond libsupc++ and the unwinder: the
 * unwind tables registered before any constructor may throw, and a
 * terminate handler that reports the uncaught exception on one line and
 * halts with QUIB_KIT_FAILED.
 *
 * The tables are the image's .eh_frame, which guest-eh.ld keeps (the kit's
 * own script discards it) between __quib_eh_frame_start and a zero word.
 */
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

#include "quib_kit.h"

extern "C" {
void __register_frame_info(const void *begin, void *object);
extern const char __quib_eh_frame_start[];
}

namespace {

/* libgcc's struct object, which the unwinder fills in; larger than it needs. */
void *frame_object[16];

__attribute__((constructor(101))) void register_frames()
{
    __register_frame_info(__quib_eh_frame_start, frame_object);
}

} // namespace

/* Linked in through this name when exceptions are on (--undefined). */
extern "C" void quib_cxx_eh_register(void) {}

namespace __gnu_cxx {

/* The standard's std::terminate for an exception nothing caught: its type as
 * the compiler names it (mangled, there being no demangler in a guest) and,
 * for a std::exception, its what(). */
void __verbose_terminate_handler()
{
    std::type_info *type = abi::__cxa_current_exception_type();
    if (!type)
        quib_kit_fail("terminate called without an active exception");
    try {
        throw;
    } catch (const std::exception &e) {
        quib_kit_fail("uncaught C++ exception %s: %s", type->name(), e.what());
    } catch (...) {
        quib_kit_fail("uncaught C++ exception %s", type->name());
    }
}

} // namespace __gnu_cxx
