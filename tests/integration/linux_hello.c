/* A Linux program, as a newcomer builds one by mistake for the monitor. */
#include <stdio.h>

int main(void)
{
    puts("hello from Linux");
    return 0;
}
