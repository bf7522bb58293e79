// A C++ unikernel: static objects with destructors, virtual classes, new and delete.
#include "quib_guest.h"

namespace {

// Keeps only the pointer, so the text must outlive the object; the string literals used here do.
struct announcer {
    const char *name;
    explicit announcer(const char *n) : name(n)
    {
        quib_printf("hello from %s\n", name);
    }
    ~announcer()
    {
        quib_printf("goodbye from %s\n", name);
    }
};

announcer early("a static object");

// The virtual destructor is what lets delete through an animal pointer run the cat destructor.
struct animal {
    virtual ~animal() = default;
    virtual const char *sound() const = 0;
};

struct cat : animal {
    const char *sound() const override
    {
        return "meow";
    }
    ~cat() override
    {
        quib_printf("a cat leaves\n");
    }
};

struct dog : animal {
    const char *sound() const override
    {
        return "woof";
    }
};

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    // Constructed when control first gets here, after early. Static objects are destroyed in
    // reverse order, so its goodbye comes first.
    static announcer late("a function-local static");
    animal *pets[] = {new cat, new dog, new cat};
    for (animal *a : pets)
        quib_printf("%s ", a->sound());
    quib_printf("\n");
    for (animal *a : pets)
        delete a;
    int *squares = new int[10];
    for (int i = 0; i < 10; i++)
        squares[i] = i * i;
    quib_printf("squares up to %d, command line \"%s\"\n", squares[9], cmdline);
    // Memory from new[] needs delete[], unlike the single objects above.
    delete[] squares;
    return 0;
}
