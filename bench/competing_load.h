// The competing load of the kill lottery and of the repeat runs: threads
// spinning at normal priority, and real-time ones that keep their CPU for a
// few milliseconds in every eight. Test-side threads only; nothing here runs
// in the program.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

struct Load {
    std::atomic<bool> on{true};
    std::vector<std::thread> threads;
};

// Starts `spinning` threads that never sleep, and `real_time` SCHED_FIFO
// ones busy `busy_ms` of every 8 ms: above every normal thread while busy,
// so each takes that share of a CPU from whatever runs there, and below
// the servers' priority. Where real time is refused they run at normal
// priority, and the first one says so on standard error.
inline void start_load(Load &load, int spinning, int real_time, int busy_ms = 2) {
    for (int i = 0; i < spinning; ++i)
        load.threads.emplace_back([&] {
            volatile uint64_t spin = 0;
            while (load.on.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    for (int i = 0; i < real_time; ++i)
        load.threads.emplace_back([&, i, busy_ms] {
            sched_param p{};
            p.sched_priority = 1;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0 && i == 0)
                fprintf(stderr, "the real-time load runs at normal priority here\n");
            while (load.on.load(std::memory_order_relaxed)) {
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
                volatile uint64_t spin = 0;
                while (std::chrono::steady_clock::now() < until)
                    spin = spin + 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(8 - busy_ms));
            }
        });
}

// On the thread that started it.
inline void stop_load(Load &load) {
    load.on.store(false);
    for (std::thread &t : load.threads)
        t.join();
    load.threads.clear();
}
