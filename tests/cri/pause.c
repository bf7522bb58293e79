/* The pods' sandbox ("pause") process: it holds the pod's namespaces open and
 * waits for a signal, reaping whatever it inherits meanwhile. Nothing can be
 * pulled here, so the tests build and import their own. */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

static void stop(int sig)
{
    (void)sig;
    _exit(0);
}

static void reap(int sig)
{
    (void)sig;
    while (waitpid(-1, 0, WNOHANG) > 0)
        ;
}

int main(void)
{
    signal(SIGTERM, stop);
    signal(SIGINT, stop);
    signal(SIGCHLD, reap);
    for (;;)
        pause();
}
