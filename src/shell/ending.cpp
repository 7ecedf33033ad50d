// How the program ends: the one place that decides it, and the safety exit
// that ends the process should the main thread not get there in time.
#include "ending.h"

#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "../tone/table_swap.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

namespace {

std::atomic<bool> gone{false};

// How long the main thread gets to write out its lines once an ending has
// begun (it may be stuck writing to a standard output nobody reads, or in a
// call into a server library that lost its server).
constexpr time_t SAFETY_GRACE_SECONDS = 3;

sem_t armed;
bool safety_started = false;

void *safety_exit(void *) {
    while (sem_wait(&armed) != 0 && errno == EINTR) {
    }
    timespec left{SAFETY_GRACE_SECONDS, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    _exit(1);
}

void arm_safety_exit() {
    if (safety_started) sem_post(&armed); // async-signal-safe
}

} // namespace

void start_safety_exit() {
    if (sem_init(&armed, 0, 0) != 0) return;
    // Signals go to the other threads; this one only waits and ends.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        // Without it the program runs the same; only the bound on a stuck
        // ending is lost.
        safety_started = pthread_create(&thread, &attr, safety_exit, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void note_server_gone() {
    gone.store(true);
    wake_gui();
    arm_safety_exit();
}

bool server_gone() { return gone.load(); }

void end_with_failure() {
    arm_safety_exit();
    write_reports();
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

void end_after_window_closed(jack_client_t *client) {
    jack_client_close(client); // stops the period callback
    release_tables();
    handover_free();
    exit(0);
}
