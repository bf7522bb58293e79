// The container test guest: reports its memory, the network words the
// launcher gave it and the rest of its command line, then halts with the
// status that a word "exit=N" names (0 without one). A word "poll" first
// waits 200 ms for network input and reports how many descriptors had some.
#include "quib_guest.h"

int quib_main(const struct quib_boot_info *boot, const char *cmdline)
{
    struct quib_netconf nc;
    const char *rest = quib_netconf_parse(cmdline, &nc);
    quib_printf("mem=%lu MiB\n", boot->mem_size >> 20);
    if (nc.has_ip)
        quib_printf("ip=%u.%u.%u.%u/%u\n", nc.ip[0], nc.ip[1], nc.ip[2], nc.ip[3], nc.prefix);
    else
        quib_printf("ip=none\n");
    if (nc.has_gw)
        quib_printf("gw=%u.%u.%u.%u\n", nc.gw[0], nc.gw[1], nc.gw[2], nc.gw[3]);
    else
        quib_printf("gw=none\n");
    quib_printf("rest=\"%s\"\n", rest);
    uint64_t status = 0;
    char word[32];
    for (const char *p = rest; quib_next_word(&p, word, sizeof(word));)
        if (strncmp(word, "exit=", 5) == 0)
            quib_parse_u64(word + 5, &status);
        else if (strcmp(word, "poll") == 0)
            quib_printf("poll=%d\n", quib_poll(200ull * 1000 * 1000));
    return static_cast<int>(status);
}
