/* Freestanding code without the kit: nothing to call, nowhere to return. */
void _start(void)
{
    for (;;)
        __asm__ __volatile__("hlt");
}
