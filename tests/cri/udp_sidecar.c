/* An ordinary sidecar for a unikernel's pod: it listens on the UDP port of
 * its argument in the pod's namespace, answers the first datagram with the
 * same bytes, prints them and exits with status 0. */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
    if (s < 0 || bind(s, (struct sockaddr *)&at, sizeof(at)) != 0) {
        perror("udp_sidecar");
        return 1;
    }
    printf("listening on %s\n", argv[1]);
    fflush(stdout);
    char buf[2048];
    struct sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len);
    if (n < 0) {
        perror("udp_sidecar");
        return 1;
    }
    sendto(s, buf, (size_t)n, 0, (struct sockaddr *)&from, len);
    printf("got %.*s\n", (int)n, buf);
    return 0;
}
