// A pure virtual call, from the constructor of an abstract class. Built at
// -O0, where it reaches the vtable's slot (optimizers may bind the call to
// the object's final type); it is also where the runtime's trap must link.
#include "quib_guest.h"

namespace {

struct calls_pure {
    calls_pure()
    {
        quib_printf("sides: %d\n", announce());
    }
    virtual ~calls_pure() {}
    int announce() const
    {
        return sides();
    } // dynamic type: still calls_pure
    virtual int sides() const = 0;
};

struct concrete : calls_pure {
    int sides() const override
    {
        return 3;
    }
};

} // namespace

int run_pure()
{
    concrete c;
    return c.sides();
}
