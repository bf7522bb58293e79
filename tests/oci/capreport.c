/* Stands in for the monitor behind the launcher: prints the capability and
 * no_new_privs lines of /proc/self/status, as the kernel sees the process
 * the launcher became, and exits with status 0. */
#include <stdio.h>
#include <string.h>

int main(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) {
        perror("capreport: /proc/self/status");
        return 2;
    }
    char line[256];
    while (fgets(line, sizeof(line), f))
        if (!strncmp(line, "Cap", 3) || !strncmp(line, "NoNewPrivs:", 11))
            fputs(line, stdout);
    fclose(f);
    return 0;
}
