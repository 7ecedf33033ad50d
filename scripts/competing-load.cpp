// The kill lottery's competing load as a process of its own, for the
// scripts: competing-load SPINNING REAL_TIME [BUSY_MS] runs that many
// spinning threads and real-time ones busy BUSY_MS (default 2) of every
// 8 ms, on whichever CPUs it was given (taskset), until a TERM, INT or HUP.
#include "../bench/competing_load.h"

#include <csignal>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: competing-load SPINNING REAL_TIME [BUSY_MS]\n");
        return 2;
    }
    int busy = argc == 4 ? atoi(argv[3]) : 2;
    if (busy < 1 || busy > 7) {
        fprintf(stderr, "competing-load: BUSY_MS is 1 to 7\n");
        return 2;
    }
    // Blocked before the threads start, so that they inherit the mask and
    // the signal is taken here.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    Load load;
    start_load(load, atoi(argv[1]), atoi(argv[2]), busy);
    int sig = 0;
    sigwait(&ending, &sig);
    stop_load(load);
    return 0;
}
