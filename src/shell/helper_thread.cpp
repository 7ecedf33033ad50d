// The program's own helper threads: detached, named, deaf to its signals.
#include "helper_thread.h"

#include <pthread.h>
#include <signal.h>

bool start_helper_thread(const char *name, void *(*run)(void *)) {
    // A new thread inherits the mask of the one that makes it: block
    // everything for the moment of its making.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attr, run, nullptr) == 0;
        if (started) pthread_setname_np(thread, name);
        pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}
