// Faults for the end-to-end tests, preloaded into the program under test:
// the test's server killed right before the N-th call of a libjack function
// or in the period that takes a chosen Note On, or an allocation of the
// program's own failed after a chosen call; and an account of what the
// program's period callback took from its MIDI input.
//
// Driven by the test's environment (never read by the program itself):
//   TUNORAK_TEST_KILL_AT=FUNCTION:N   kill right before the N-th call;
//       FUNCTION "note_on": in the period callback whose input holds a
//       Note On whose note | velocity << 7 is N, as it takes its input
//       buffer. Once the server is gone the call (or the
//       period) is held until the program's shutdown notification has run,
//       for a second at most (PipeWire sends none before activation)
//   TUNORAK_TEST_KILL_PID=PID         the server's process
//   TUNORAK_TEST_KILL_SIGNAL=SIGNAL   9 or 15 (default 9)
//   TUNORAK_TEST_RAISE_AT=FUNCTION:N:SIGNAL
//       raise SIGNAL in the program right before the N-th call; every
//       wrapped call of the program's own after it is written to the log
//       as "after the signal: FUNCTION"
//   TUNORAK_TEST_NOTIFY_AT=FUNCTION:N
//       run the program's shutdown notification right before the N-th
//       call, the server still there, as JACK1's library now and then does
//       from within jack_client_close (its thread finds the graph torn
//       down under it as the client leaves)
//   TUNORAK_TEST_FAIL_ALLOC=FUNCTION:N:M
//       after the N-th call of FUNCTION returns, fail the M-th allocation
//       that the program's own code makes on its main thread before its
//       next wrapped call; FUNCTION "retune_line" is g_print of the
//       "el valor és" line
//   TUNORAK_TEST_HOLD_ALLOC=FUNCTION:N
//       once the N-th call of FUNCTION has returned, hold every allocation
//       the main thread makes, whoever's code asks, for as long as the
//       process lives (as an allocator lock that a cancelled library
//       thread left taken holds it), written down as "held an allocation"
//   TUNORAK_TEST_NOTES=PATH           a file of NotesSeen (notes_seen.h),
//       made by the test, where the injector marks every Note On in the
//       input buffer of a period callback, counts the callbacks, and those
//       that left the program's audio output silent
//   TUNORAK_TEST_LOG_CALLS=1          every wrapped call of the program's
//       own outside the period callback is written to the log as
//       "call FUNCTION:N"
//   TUNORAK_TEST_LOG_CLIENTS=1        each client the program's own code
//       opens is written to the log as "client opened", each close it
//       makes as "client closed" or "client close failed" (first of all:
//       "watching the clients")
//   TUNORAK_TEST_HOLD_AT=FUNCTION:N   hold the N-th call for as long as the
//       process lives (a call that never comes back), written down as
//       "held FUNCTION:N"
//   TUNORAK_TEST_DELAY_AT=FUNCTION:N[,FUNCTION:N...] with
//   TUNORAK_TEST_DELAY_MS=MS          hold each of these calls MS
//       milliseconds before making it (a slow server)
//   TUNORAK_TEST_TIME_CALLS=1         every wrapped call of the program's
//       own outside the period callback is written to the log with how long
//       it took, as "took FUNCTION:N MICROSECONDS"
//   TUNORAK_TEST_FAULT_LOG=PATH       where what was done is written, a line
//       each; once the program has had its shutdown notification, or a call
//       of its own whose failure it looks at has failed with the server
//       gone (TUNORAK_TEST_KILL_PID names the server), every wrapped call
//       made outside the period callback is written there as "after the
//       end: FUNCTION"
// The wrapped functions forward to the real ones found after this library.
// Each is counted under its row in the table of start-up calls
// (startup_calls.h); a wrapped call with no row there aborts.
#include "notes_seen.h"
#include "startup_calls.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <initializer_list>
#include <link.h>
#include <new>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

extern "C" {
void gtk_init(int *argc, char ***argv);
void gtk_main(void);
void g_print(const char *format, ...);
#ifndef TUNORAK_FAULTS_NO_ALLOC
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
#endif
}

namespace {

// What the test asked for, read once at load.
char kill_function[64];
long kill_call = 0;
pid_t kill_pid = 0;
int kill_signal = SIGKILL;
char raise_function[64];
long raise_call = 0;
long raise_signal = 0;
char notify_function[64];
long notify_call = 0;
char alloc_function[64];
long alloc_call = 0;
long alloc_nth = 0;
char log_path[512];
bool log_calls = false;
bool log_clients = false;
bool time_calls = false;
char hold_function[64];
long hold_call = 0;
char hold_alloc_function[64];
long hold_alloc_call = 0;
std::atomic<bool> allocations_held{false};
long delay_ms = 0;

// The open window of the allocation fault: allocations of the program's own
// still to let through before the one that fails; 0 when closed.
std::atomic<long> alloc_left{0};

// The program's own shutdown and period callbacks, which the library calls
// through the ones here.
JackShutdownCallback program_shutdown = nullptr;
void *program_shutdown_arg = nullptr;
JackProcessCallback program_process = nullptr;
void *program_process_arg = nullptr;
jack_port_t *midi_input = nullptr;   // the program's MIDI input, looked at in each period
jack_port_t *audio_output = nullptr; // its audio output, looked at after each period
// The program's MIDI input as it stood when the period callback took it.
size_t midi_buffer_size = 0;
alignas(64) unsigned char input_copy[1 << 16];
std::atomic<bool> notified{false}; // the program's shutdown notification has run
std::atomic<bool> killed{false};
std::atomic<bool> raised{false};
std::atomic<bool> failed_gone{false}; // a call failed with the server gone
thread_local bool in_period = false;
thread_local bool in_notification = false; // within the program's shutdown notification

NotesSeen *notes = nullptr;
// This callback's Note Ons and frame time, and the last callback's, for
// telling a repeated frame time with new input (the real-time thread's).
constexpr int KEYS_KEPT = 64;
struct CallbackInput {
    uint32_t keys[KEYS_KEPT];
    int count = 0;
    bool read_frame = false;
    jack_nframes_t frame = 0;
    const float *out = nullptr; // the audio output as the program took it
};
CallbackInput this_callback, last_callback;
bool any_callback = false;

// Where the program's own code lies: its executable segments.
struct Range {
    uintptr_t begin, end;
};
Range program_code[8];
int program_ranges = 0;

void note(const char *format, ...) {
    if (!log_path[0]) return;
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
}

// "NAME:N[:M]" into its parts; false when it is not that.
bool parse_point(const char *text, char *name, long &call, long *nth) {
    if (!text || !*text) return false;
    const char *colon = strchr(text, ':');
    if (!colon || colon - text >= 63) return false;
    memcpy(name, text, static_cast<size_t>(colon - text));
    name[colon - text] = '\0';
    char *rest = nullptr;
    call = strtol(colon + 1, &rest, 10);
    if (nth) *nth = *rest == ':' ? strtol(rest + 1, nullptr, 10) : 1;
    return call > 0;
}

// The rows of the table of start-up calls to delay, by their place in it.
constexpr size_t STARTUP_ROWS = sizeof STARTUP_CALLS / sizeof STARTUP_CALLS[0];
bool delayed_rows[STARTUP_ROWS];

// "FUNCTION:N,FUNCTION:N..." into the rows they name.
void read_delayed_rows(const char *list) {
    for (const char *at = list; at && *at;) {
        const char *comma = strchr(at, ',');
        size_t size = comma ? static_cast<size_t>(comma - at) : strlen(at);
        char point[96], name[64];
        long nth = 0;
        snprintf(point, sizeof point, "%.*s", static_cast<int>(size), at);
        if (parse_point(point, name, nth, nullptr))
            for (size_t i = 0; i < STARTUP_ROWS; ++i)
                if (strcmp(STARTUP_CALLS[i].call, name) == 0 && STARTUP_CALLS[i].nth == nth)
                    delayed_rows[i] = true;
        at = comma ? comma + 1 : nullptr;
    }
}

int find_program(dl_phdr_info *info, size_t, void *) {
    // The first object listed is the executable itself.
    for (int i = 0; i < info->dlpi_phnum && program_ranges < 8; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        program_code[program_ranges++] = {begin, begin + ph.p_memsz};
    }
    return 1;
}

__attribute__((constructor)) void read_settings() {
    const char *path = getenv("TUNORAK_TEST_FAULT_LOG");
    if (path) snprintf(log_path, sizeof log_path, "%s", path);
    log_calls = getenv("TUNORAK_TEST_LOG_CALLS") != nullptr;
    log_clients = getenv("TUNORAK_TEST_LOG_CLIENTS") != nullptr;
    if (log_clients) note("watching the clients");
    if (!parse_point(getenv("TUNORAK_TEST_KILL_AT"), kill_function, kill_call, nullptr))
        kill_call = -1;
    if (const char *pid = getenv("TUNORAK_TEST_KILL_PID")) kill_pid = atoi(pid);
    if (const char *sig = getenv("TUNORAK_TEST_KILL_SIGNAL")) kill_signal = atoi(sig);
    if (!parse_point(getenv("TUNORAK_TEST_RAISE_AT"), raise_function, raise_call, &raise_signal))
        raise_call = 0;
    if (!parse_point(getenv("TUNORAK_TEST_NOTIFY_AT"), notify_function, notify_call, nullptr))
        notify_call = 0;
    if (!parse_point(getenv("TUNORAK_TEST_FAIL_ALLOC"), alloc_function, alloc_call, &alloc_nth))
        alloc_call = 0;
    if (!parse_point(getenv("TUNORAK_TEST_HOLD_AT"), hold_function, hold_call, nullptr))
        hold_call = 0;
    if (!parse_point(getenv("TUNORAK_TEST_HOLD_ALLOC"), hold_alloc_function, hold_alloc_call,
                     nullptr))
        hold_alloc_call = 0;
    time_calls = getenv("TUNORAK_TEST_TIME_CALLS") != nullptr;
    if (const char *ms = getenv("TUNORAK_TEST_DELAY_MS")) delay_ms = atol(ms);
    read_delayed_rows(getenv("TUNORAK_TEST_DELAY_AT"));
    if (const char *path = getenv("TUNORAK_TEST_NOTES")) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        void *map =
            fd < 0 ? MAP_FAILED
                   : mmap(nullptr, sizeof(NotesSeen), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd >= 0) close(fd);
        if (map != MAP_FAILED) notes = static_cast<NotesSeen *>(map);
    }
    dl_iterate_phdr(find_program, nullptr);
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

bool in_program(const void *caller) {
    uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < program_ranges; ++i)
        if (at >= program_code[i].begin && at < program_code[i].end) return true;
    return false;
}

// A killed child of the test stays a zombie until the test reaps it, but it
// has let go of everything by then: that counts as gone.
bool server_gone(pid_t pid) {
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return true;
    stat[n] = '\0';
    const char *end = strrchr(stat, ')');
    return !end || end[1] == '\0' || end[2] == 'Z' || end[2] == 'X';
}

bool server_is_gone() { return kill_pid > 0 && server_gone(kill_pid); }

void kill_server() {
    if (kill_pid <= 0) {
        note("no server to kill");
        return;
    }
    kill(kill_pid, kill_signal);
    killed.store(true);
    note("killed %s:%ld with signal %d", kill_function, kill_call, kill_signal);
    for (int i = 0; i < 1000; ++i) {
        if (server_gone(kill_pid)) {
            note("server gone");
            break;
        }
        usleep(5000);
    }
    if (!server_gone(kill_pid)) note("server still there");
    // Held until the program has heard: what it does from then on is what
    // it does once it knows. JACK1 brings the news on the thread that runs
    // the period callback, so a period held here waits in vain.
    if (!program_shutdown) return;
    for (int i = 0; i < 200 && !notified.load(); ++i)
        usleep(5000);
    note(notified.load() ? "held until the shutdown notification" : "no shutdown notification");
}

// The program has heard once its own notification has returned: only then
// is a held call let go, and only a call made after that is after the end.
// (Marked before it, a held call could go on before the program knew.) A
// call the notification makes itself is after the end too.
void on_shutdown(void *) {
    in_notification = true;
    if (program_shutdown) program_shutdown(program_shutdown_arg);
    in_notification = false;
    notified.store(true);
    note("shutdown notified");
}

bool same_keys(const CallbackInput &a, const CallbackInput &b) {
    if (a.count != b.count) return false;
    for (int i = 0; i < a.count && i < KEYS_KEPT; ++i)
        if (a.keys[i] != b.keys[i]) return false;
    return true;
}

// An event in the input buffer of a period callback: a Note On is marked,
// and the server killed at the one asked for.
void in_buffer(const jack_midi_event_t *event) {
    if (!in_period || event->size < 3 || (event->buffer[0] & 0xF0) != 0x90) return;
    uint32_t key = event->buffer[1] | static_cast<uint32_t>(event->buffer[2]) << 7;
    if (this_callback.count < KEYS_KEPT) this_callback.keys[this_callback.count] = key;
    ++this_callback.count;
    if (notes) notes->seen[key & (NOTE_KEYS - 1)].store(1);
    if (kill_call == static_cast<long>(key) && !killed.load() &&
        strcmp(kill_function, "note_on") == 0)
        kill_server();
}

int on_period(jack_nframes_t nframes, void *) {
    in_period = true;
    this_callback.count = 0;
    this_callback.read_frame = false;
    this_callback.out = nullptr;
    int status = program_process(nframes, program_process_arg);
    if (notes) {
        notes->callbacks.fetch_add(1);
        // A callback that never took its output wrote nothing to it either.
        const float *out = this_callback.out;
        if (nframes > 0 &&
            (!out || std::all_of(out, out + nframes, [](float v) { return v == 0; }))) {
            notes->silent_callbacks.fetch_add(1);
            notes->last_silent_frame.store(this_callback.frame);
        }
        if (any_callback && this_callback.read_frame && last_callback.read_frame &&
            this_callback.frame == last_callback.frame) {
            notes->repeats.fetch_add(1);
            if (!same_keys(this_callback, last_callback))
                notes->repeats_with_new_input.fetch_add(1);
        }
    }
    if (this_callback.read_frame) {
        last_callback = this_callback;
        any_callback = true;
    }
    in_period = false;
    return status;
}

// Every wrapped function passes here on the way in and out. The counts are
// per function name, over all threads: one for each name of the table of
// start-up calls (at its first row) and of the calls after start-up.
constexpr size_t LATER_ROWS = sizeof LATER_CALLS / sizeof LATER_CALLS[0];
std::atomic<long> counters[STARTUP_ROWS + LATER_ROWS];

std::atomic<long> *counter_for(const char *name) {
    for (size_t i = 0; i < STARTUP_ROWS; ++i)
        if (strcmp(STARTUP_CALLS[i].call, name) == 0) return &counters[i];
    for (size_t i = 0; i < LATER_ROWS; ++i)
        if (strcmp(LATER_CALLS[i], name) == 0) return &counters[STARTUP_ROWS + i];
    return nullptr;
}

// `caller`: where the call came from. Only the program's own calls count
// as calls after the end: a library may call its own functions on its way
// out.
long enter(const char *name, const void *caller) {
    std::atomic<long> *counter = counter_for(name);
    if (!counter) {
        // A wrapper without a row would never see its kill point come.
        note("no row for %s in the table of start-up calls (tests/faults/startup_calls.h)", name);
        abort();
    }
    long call = ++*counter;
    if (log_calls && !in_period && in_program(caller)) note("call %s:%ld", name, call);
    if ((notified.load() || in_notification || failed_gone.load()) && !in_period &&
        in_program(caller))
        note("after the end: %s", name);
    if (raised.load() && !in_period && in_program(caller)) note("after the signal: %s", name);
    if (on_main_thread()) alloc_left.store(0); // the window ends at the next wrapped call
    if (kill_call == call && strcmp(kill_function, name) == 0) kill_server();
    if (notify_call == call && strcmp(notify_function, name) == 0) {
        note("shutdown notification within %s:%ld", name, call);
        on_shutdown(nullptr);
    }
    if (raise_call == call && strcmp(raise_function, name) == 0) {
        note("signal %ld before %s:%ld", raise_signal, name, call);
        raised.store(true);
        raise(static_cast<int>(raise_signal)); // handled on this thread before it returns
    }
    if (hold_call == call && strcmp(hold_function, name) == 0) {
        note("held %s:%ld", name, call);
        for (;;)
            pause();
    }
    if (delay_ms > 0 && in_program(caller))
        for (size_t i = 0; i < STARTUP_ROWS; ++i)
            if (delayed_rows[i] && STARTUP_CALLS[i].nth == call &&
                strcmp(STARTUP_CALLS[i].call, name) == 0) {
                timespec left{delay_ms / 1000, (delay_ms % 1000) * 1000000};
                while (nanosleep(&left, &left) != 0 && errno == EINTR) {
                }
                note("delayed %s:%ld", name, call);
            }
    return call;
}

// The calls whose failure the program looks at: failed with the server
// gone, they are the program's news of its end, as the shutdown
// notification is.
bool failure_means_an_end(const char *name) {
    for (const char *looked_at : {"jack_client_open", "jack_port_register", "jack_activate",
                                  "jack_get_ports", "jack_client_close"})
        if (strcmp(name, looked_at) == 0) return true;
    return false;
}

template <typename R> bool failed(R result) {
    if constexpr (std::is_pointer_v<R>)
        return result == nullptr;
    else
        return result != 0;
}

void leave(const char *name, long call) {
    if (hold_alloc_call == call && strcmp(hold_alloc_function, name) == 0) {
        note("allocations held after %s:%ld", name, call);
        allocations_held.store(true);
    }
    if (alloc_call == call && strcmp(alloc_function, name) == 0) {
        note("allocation window opened after %s:%ld", name, call);
        alloc_left.store(alloc_nth);
    }
}

// A client's open or close by the program's own code, as it returned.
void note_client(const char *name, bool refused) {
    if (strcmp(name, "jack_client_open") == 0 && !refused) note("client opened");
    if (strcmp(name, "jack_client_close") == 0)
        note(refused ? "client close failed" : "client closed");
}

template <typename F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Counts the call of `name`, makes it through `next`, and only then lets its
// return open an allocation fault; works for calls that return nothing too.
template <typename F, typename... Args>
auto pass_on(const char *name, const void *caller, F next, Args... args) {
    struct Leaving {
        const char *name;
        const void *caller;
        long call;
        timespec began;
        ~Leaving() {
            if (time_calls && !in_period && in_program(caller)) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                long us =
                    (now.tv_sec - began.tv_sec) * 1000000 + (now.tv_nsec - began.tv_nsec) / 1000;
                note("took %s:%ld %ld", name, call, us);
            }
            leave(name, call);
        }
    } leaving{name, caller, enter(name, caller), {}};
    clock_gettime(CLOCK_MONOTONIC, &leaving.began);
    using Result = decltype(next(args...));
    if constexpr (std::is_void_v<Result>) {
        return next(args...);
    } else {
        Result result = next(args...);
        if (log_clients && in_program(caller)) note_client(name, failed(result));
        if (failure_means_an_end(name) && failed(result) && in_program(caller) &&
            server_is_gone() && !failed_gone.exchange(true))
            note("failed with the server gone: %s:%ld", name, leaving.call);
        return result;
    }
}

#ifndef TUNORAK_FAULTS_NO_ALLOC

// True for the allocation that is to fail: the program's own code, on the
// main thread, the M-th since the window opened. Never returns for one the
// main thread makes while allocations are held.
bool fail_this(const void *caller, size_t size) {
    if (allocations_held.load(std::memory_order_relaxed) && on_main_thread()) {
        note("held an allocation");
        for (;;)
            pause();
    }
    if (alloc_left.load(std::memory_order_relaxed) <= 0) return false;
    if (!on_main_thread() || !in_program(caller)) return false;
    if (alloc_left.fetch_sub(1) != 1) return false;
    note("failed allocation of %zu bytes", size);
    return true;
}

void *allocate_or_throw(size_t size, const void *caller) {
    if (fail_this(caller, size)) throw std::bad_alloc();
    for (;;) {
        if (void *p = __libc_malloc(size ? size : 1)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void *allocate_or_null(size_t size, const void *caller) {
    if (fail_this(caller, size)) return nullptr;
    return __libc_malloc(size ? size : 1);
}
#endif

} // namespace

#ifndef TUNORAK_FAULTS_NO_ALLOC
extern "C" void *malloc(size_t size) {
    if (fail_this(__builtin_return_address(0), size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) {
    if (fail_this(__builtin_return_address(0), count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size) {
    if (fail_this(__builtin_return_address(0), size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}

void *operator new(size_t size) { return allocate_or_throw(size, __builtin_return_address(0)); }
void *operator new[](size_t size) { return allocate_or_throw(size, __builtin_return_address(0)); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, __builtin_return_address(0));
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, __builtin_return_address(0));
}
#endif

// ---- the wrapped calls ------------------------------------------------------

extern "C" {

void jack_set_error_function(void (*func)(const char *)) {
    static auto next = real<void (*)(void (*)(const char *))>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, func);
}

jack_client_t *jack_client_open(const char *name, jack_options_t options, jack_status_t *status,
                                ...) {
    // The program passes no server name, so no variable argument is forwarded.
    static auto next =
        real<jack_client_t *(*)(const char *, jack_options_t, jack_status_t *, ...)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, name, options, status);
}

int jack_set_process_callback(jack_client_t *client, JackProcessCallback callback, void *arg) {
    static auto next = real<int (*)(jack_client_t *, JackProcessCallback, void *)>(__func__);
    program_process = callback;
    program_process_arg = arg;
    return pass_on(__func__, __builtin_return_address(0), next, client, on_period, nullptr);
}

int jack_set_sample_rate_callback(jack_client_t *client, JackSampleRateCallback callback,
                                  void *arg) {
    static auto next = real<int (*)(jack_client_t *, JackSampleRateCallback, void *)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, client, callback, arg);
}

void jack_on_shutdown(jack_client_t *client, JackShutdownCallback callback, void *arg) {
    static auto next = real<void (*)(jack_client_t *, JackShutdownCallback, void *)>(__func__);
    program_shutdown = callback;
    program_shutdown_arg = arg;
    return pass_on(__func__, __builtin_return_address(0), next, client, on_shutdown, nullptr);
}

jack_nframes_t jack_get_sample_rate(jack_client_t *client) {
    static auto next = real<jack_nframes_t (*)(jack_client_t *)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, client);
}

jack_port_t *jack_port_register(jack_client_t *client, const char *name, const char *type,
                                unsigned long flags, unsigned long size) {
    static auto next = real<jack_port_t *(*)(jack_client_t *, const char *, const char *,
                                             unsigned long, unsigned long)>(__func__);
    jack_port_t *port =
        pass_on(__func__, __builtin_return_address(0), next, client, name, type, flags, size);
    if (port && (flags & JackPortIsInput) && strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0) {
        midi_input = port;
        midi_buffer_size = jack_port_type_get_buffer_size(client, JACK_DEFAULT_MIDI_TYPE);
    }
    if (port && (flags & JackPortIsOutput) && strcmp(type, JACK_DEFAULT_AUDIO_TYPE) == 0)
        audio_output = port;
    return port;
}

int jack_activate(jack_client_t *client) {
    static auto next = real<int (*)(jack_client_t *)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, client);
}

const char **jack_get_ports(jack_client_t *client, const char *name, const char *type,
                            unsigned long flags) {
    static auto next =
        real<const char **(*)(jack_client_t *, const char *, const char *, unsigned long)>(
            __func__);
    return pass_on(__func__, __builtin_return_address(0), next, client, name, type, flags);
}

const char *jack_port_name(const jack_port_t *port) {
    static auto next = real<const char *(*)(const jack_port_t *)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, port);
}

int jack_connect(jack_client_t *client, const char *source, const char *destination) {
    static auto next = real<int (*)(jack_client_t *, const char *, const char *)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, client, source, destination);
}

void jack_free(void *block) {
    static auto next = real<void (*)(void *)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, block);
}

int jack_client_close(jack_client_t *client) {
    static auto next = real<int (*)(jack_client_t *)>(__func__);
    return pass_on(__func__, __builtin_return_address(0), next, client);
}

// Called by the period callback alone: its audio output is kept, to be looked
// at once the callback has filled it; what the program's input holds is
// looked at as the program takes it, whatever it then does with it. The
// program is handed a copy: a period that starts late under jackd runs
// while its source already writes the next cycle into the same buffer, and
// the copy makes what is looked at here exactly what the program reads.
void *jack_port_get_buffer(jack_port_t *port, jack_nframes_t nframes) {
    static auto next = real<void *(*)(jack_port_t *, jack_nframes_t)>(__func__);
    static auto count = real<uint32_t (*)(void *)>("jack_midi_get_event_count");
    static auto get = real<int (*)(jack_midi_event_t *, void *, uint32_t)>("jack_midi_event_get");
    void *buffer = next(port, nframes);
    if (in_period && buffer && port == audio_output)
        this_callback.out = static_cast<const float *>(buffer);
    if (!in_period || !buffer || port != midi_input) return buffer;
    if (midi_buffer_size > 0 && midi_buffer_size <= sizeof input_copy) {
        memcpy(input_copy, buffer, midi_buffer_size);
        buffer = input_copy;
    }
    for (uint32_t i = 0, n = count(buffer); i < n; ++i) {
        jack_midi_event_t event;
        if (get(&event, buffer, i) == 0) in_buffer(&event);
    }
    return buffer;
}

jack_nframes_t jack_last_frame_time(const jack_client_t *client) {
    static auto next = real<jack_nframes_t (*)(const jack_client_t *)>(__func__);
    jack_nframes_t frame = next(client);
    if (in_period) {
        this_callback.frame = frame;
        this_callback.read_frame = true;
    }
    return frame;
}

// The toolkit's start, the first step of the program's own: a signal raised
// here comes before the program has any queue to write out.
void gtk_init(int *argc, char ***argv) {
    static auto next = real<void (*)(int *, char ***)>(__func__);
    pass_on(__func__, __builtin_return_address(0), next, argc, argv);
}

// "gtk_main_return:1" kills the server as the main loop has ended, the
// window closed, before the program ends.
void gtk_main(void) {
    static auto next = real<void (*)(void)>(__func__);
    pass_on(__func__, __builtin_return_address(0), next);
    if (kill_call == 1 && strcmp(kill_function, "gtk_main_return") == 0) kill_server();
}

// g_print has no variant taking a va_list: the text is formatted here and
// handed on whole.
void g_print(const char *format, ...) {
    static auto next = real<void (*)(const char *, ...)>(__func__);
    static const char retune[] = "el valor \xc3\xa9s";
    bool retune_line = strncmp(format, retune, sizeof retune - 1) == 0;
    long call = retune_line ? enter("retune_line", __builtin_return_address(0)) : 0;
    char *text = nullptr;
    va_list args;
    va_start(args, format);
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n >= 0) {
        next("%s", text);
        free(text);
    }
    if (retune_line) leave("retune_line", call);
}

} // extern "C"
