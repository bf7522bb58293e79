/*
 * Where the C++ standard library would throw. Guests are built without
 * exceptions, so nothing could catch one: each hook prints the exception's
 * class and what() text on one line and halts with QUIB_KIT_FAILED, as the
 * kit's own failures do.
 */
#include <bits/functexcept.h>
#include <stdarg.h>

#include "quib_kit.h"

namespace {

[[noreturn]] void fail(const char *type, const char *what)
{
    quib_kit_fail("C++ exception std::%s: %s", type, what);
}

} // namespace

namespace std {

void __throw_bad_exception()
{
    fail("bad_exception", "std::bad_exception");
}
void __throw_bad_alloc()
{
    fail("bad_alloc", "std::bad_alloc");
}
void __throw_bad_array_new_length()
{
    fail("bad_array_new_length", "std::bad_array_new_length");
}
void __throw_bad_cast()
{
    fail("bad_cast", "std::bad_cast");
}
void __throw_bad_typeid()
{
    fail("bad_typeid", "std::bad_typeid");
}
void __throw_bad_function_call()
{
    fail("bad_function_call", "bad_function_call");
}
void __throw_logic_error(const char *s)
{
    fail("logic_error", s);
}
void __throw_domain_error(const char *s)
{
    fail("domain_error", s);
}
void __throw_invalid_argument(const char *s)
{
    fail("invalid_argument", s);
}
void __throw_length_error(const char *s)
{
    fail("length_error", s);
}
void __throw_out_of_range(const char *s)
{
    fail("out_of_range", s);
}
void __throw_runtime_error(const char *s)
{
    fail("runtime_error", s);
}
void __throw_range_error(const char *s)
{
    fail("range_error", s);
}
void __throw_overflow_error(const char *s)
{
    fail("overflow_error", s);
}
void __throw_underflow_error(const char *s)
{
    fail("underflow_error", s);
}
void __throw_ios_failure(const char *s)
{
    fail("ios_base::failure", s);
}
void __throw_ios_failure(const char *s, int)
{
    fail("ios_base::failure", s);
}
void __throw_system_error(int e)
{
    quib_kit_fail("C++ exception std::system_error: error %d", e);
}
void __throw_future_error(int e)
{
    quib_kit_fail("C++ exception std::future_error: error %d", e);
}

/* The library's formats hold only %s, %zu and %%, which the kit's
 * formatter reads the same way. */
void __throw_out_of_range_fmt(const char *fmt, ...)
{
    char what[200];
    va_list ap;
    va_start(ap, fmt);
    quib_vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    fail("out_of_range", what);
}

} // namespace std
