/* An ordinary static Linux program, for the runtime's pass-through path:
 * prints its arguments and exits with status 3. */
#include <stdio.h>

int main(int argc, char **argv)
{
    printf("plain hello:");
    for (int i = 1; i < argc; i++)
        printf(" %s", argv[i]);
    printf("\n");
    return 3;
}
