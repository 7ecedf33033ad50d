// End-to-end figures for the program against a real jackd (dummy backend)
// and Xvfb, beside jack_simple_client measured in the same run: each
// thread's use when idle, Control Change to new pitch, start-up, a MIDI load,
// the server killed at random moments of start-up, and (under PipeWire's
// JACK) closing the window to the exit. Prints a table of medians and
// counts; nothing here passes or fails. --short takes each figure once, in a
// few seconds.
#include "competing_load.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int runs = 3;
int idle_seconds = 10;
int cc_count = 120;
int startup_runs = 10;
int load_seconds = 10;
int close_runs = 10;
bool short_mode = false; // every figure once, in a few seconds
int kill_rounds = 500;
int load_threads = 8;
int kill_window_ms = 300;
int kill_workers = 1;
int kill_minutes = 0; // no bound
int rt_load_threads = 0;
bool kill_peer = false;  // jack_simple_client in the program's place
bool shared_shm = false; // the rounds in the /dev/shm of this process

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// CPU time of one thread so far, in nanoseconds.
uint64_t thread_cpu_ns(pid_t pid, pid_t tid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    f >> ns;
    return ns;
}

// The process's real-time thread: the one scheduled SCHED_FIFO or SCHED_RR,
// or else the busiest thread other than the main one.
pid_t realtime_thread(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    pid_t best = 0;
    uint64_t best_ns = 0;
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t tid = atoi(e->d_name);
        if (tid <= 0 || tid == pid) continue;
        std::ifstream f(dir + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), {});
        int policy = fields.size() > 38 ? std::stoi(fields[38]) : 0; // field 41 of stat
        uint64_t ns = thread_cpu_ns(pid, tid);
        if (policy == 1 || policy == 2) {
            closedir(d);
            return tid;
        }
        if (ns >= best_ns) best = tid, best_ns = ns;
    }
    if (d) closedir(d);
    return best;
}

std::vector<std::string> program_args(const char *name) { return {program(), name}; }

// ---- idle cost -------------------------------------------------------------

// What each thread of a process has used so far, by a name that holds from
// run to run: "main" and "real-time", else the name the thread gave itself,
// or "library N" for the unnamed ones (the server library's), N by thread
// id.
struct ThreadUse {
    double cpu_ms = 0;
    double runs = 0; // times it was scheduled in: its wake-ups, near enough
};
std::map<std::string, ThreadUse> thread_use(pid_t pid, pid_t rt) {
    std::map<std::string, ThreadUse> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::vector<pid_t> tids;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (atoi(e->d_name) > 0) tids.push_back(atoi(e->d_name));
    if (d) closedir(d);
    std::sort(tids.begin(), tids.end());
    std::string process_name;
    std::getline(std::ifstream(dir + "/" + std::to_string(pid) + "/comm"), process_name);
    int unnamed = 0;
    for (pid_t tid : tids) {
        std::string name;
        std::getline(std::ifstream(dir + "/" + std::to_string(tid) + "/comm"), name);
        if (tid == pid)
            name = "main";
        else if (tid == rt)
            name = "real-time";
        else if (name == process_name)
            name = "library " + std::to_string(++unnamed);
        std::ifstream f(dir + "/" + std::to_string(tid) + "/schedstat");
        uint64_t ns = 0, waited = 0, runs = 0;
        f >> ns >> waited >> runs;
        out[name] = {ns / 1e6, static_cast<double>(runs)};
    }
    return out;
}

// Each thread's use over the idle time, a list of them for each run.
using IdleUse = std::map<std::string, std::vector<ThreadUse>>;

void add_use(IdleUse &to, const std::map<std::string, ThreadUse> &before,
             const std::map<std::string, ThreadUse> &after) {
    for (const auto &[name, end] : after) {
        auto begin = before.find(name);
        if (begin == before.end()) continue;
        to[name].push_back({end.cpu_ms - begin->second.cpu_ms, end.runs - begin->second.runs});
    }
}

ThreadUse median_use(const std::vector<ThreadUse> &uses) {
    std::vector<double> cpu, runs;
    for (const ThreadUse &u : uses)
        cpu.push_back(u.cpu_ms), runs.push_back(u.runs);
    return {median(cpu), median(runs)};
}

void idle_cost() {
    IdleUse ours, simple;
    for (int run = 0; run < runs; ++run) {
        start_server({64, 2, 2, {}});
        Child p = spawn(program_args("bench"));
        Child s = spawn({"jack_simple_client"});
        std::this_thread::sleep_for(1500ms);
        pid_t p_rt = realtime_thread(p.pid), s_rt = realtime_thread(s.pid);
        auto p0 = thread_use(p.pid, p_rt), s0 = thread_use(s.pid, s_rt);
        // Output read all along, as a terminal would.
        keep_reading(p, std::chrono::seconds(idle_seconds));
        add_use(ours, p0, thread_use(p.pid, p_rt));
        add_use(simple, s0, thread_use(s.pid, s_rt));
        stop(p);
        stop(s);
        stop_server();
    }
    for (const auto &[name, uses] : ours) {
        ThreadUse u = median_use(uses);
        std::string beside = "asleep: 0, run 0 times";
        if (simple.count(name)) {
            ThreadUse peer = median_use(simple[name]);
            char text[160];
            snprintf(text, sizeof text, "jack_simple_client's: %.2f ms, run %.0f times",
                     peer.cpu_ms, peer.runs);
            beside = text;
            if (name == "real-time" && peer.cpu_ms > 0) {
                snprintf(text, sizeof text, " (ratio %.2f, target <= 1.05)",
                         u.cpu_ms / peer.cpu_ms);
                beside += text;
            }
        }
        if (name == "main") beside += " (target <= 10 ms)";
        printf("| idle, %d s at 64 frames: %s thread%s | %.2f ms CPU, run %.0f times | %s |\n",
               idle_seconds, name.c_str(), name == "main" ? " (GUI)" : "", u.cpu_ms, u.runs,
               beside.c_str());
    }
}

// ---- Control Change to new pitch ------------------------------------------

void cc_latency() {
    std::vector<double> latency;
    const int count = cc_count;
    for (int run = 0; run < std::max(1, runs / 3); ++run) {
        start_server({256, 2, 2, {}});
        MidiSource *midi = start_midi_source();
        Recorder *rec = start_recorder(count * 0.06 + 3);
        jack_client_t *w = open_test_client("watcher");
        Child p = spawn(program_args("bench"));
        auto joined = [&] { return jack_port_by_name(w, "bench:in") != nullptr; };
        read_until(p, joined, 5s);
        std::this_thread::sleep_for(300ms);
        link_ports(w, "midisrc:out", "bench:in");
        record_from(w, rec, "bench:output");
        std::this_thread::sleep_for(300ms);
        std::vector<std::vector<float>> tables = {expected_table(48000, 262)};
        std::vector<jack_nframes_t> sent;
        for (int i = 0; i < count; ++i) {
            uint8_t v = i % 2 ? 60 : 10; // 322 Hz and 272 Hz: every one a new table
            tables.push_back(expected_table(48000, 262 + v));
            sent.push_back(wait_sent(midi, send_midi(midi, {0xB0, 7, v})));
            keep_reading(p, 50ms);
        }
        ToneCheck t = follow_tone(rec, tables);
        for (size_t i = 0; i < t.switches.size() && i < sent.size(); ++i) {
            size_t at = recorded_index(rec, sent[i]);
            if (at != SIZE_MAX && t.switches[i] >= at)
                latency.push_back((t.switches[i] - at) / 256.0);
        }
        if (!t.ok) fprintf(stderr, "tone check: %s\n", t.failure.c_str());
        stop(p);
        jack_client_close(w);
        close_recorder(rec);
        close_midi_source(midi);
        stop_server();
    }
    printf("| Control Change to new pitch, 256 frames (%zu CCs) | median %.0f, p99 %.0f periods | "
           "target median 1, p99 <= 2 |\n",
           latency.size(), median(latency), percentile(latency, 0.99));
}

// ---- start-up --------------------------------------------------------------

// The dynamic loader's own account of the cycles it spent relocating before
// main, from a run that stops at the usage line.
double relocation_cycles(const std::string &binary) {
    Child c = spawn({binary}, {"LD_DEBUG=statistics"});
    wait_exit(c, 10s);
    stop(c);
    const std::string key = "time needed for relocation:";
    size_t at = c.err.find(key);
    return at == std::string::npos ? 0 : std::stod(c.err.substr(at + key.size()));
}

std::atomic<int64_t> connected_at{0};
std::string watched_client;
jack_client_t *watcher_client = nullptr;

void on_connect(jack_port_id_t a, jack_port_id_t b, int connect, void *) {
    if (!connect) return;
    jack_port_t *pa = jack_port_by_id(watcher_client, a), *pb = jack_port_by_id(watcher_client, b);
    if (!pa || !pb) return;
    std::string na = jack_port_name(pa), nb = jack_port_name(pb);
    bool ours = na.rfind(watched_client + ":", 0) == 0 || nb.rfind(watched_client + ":", 0) == 0;
    if (ours && (na == "system:playback_2" || nb == "system:playback_2"))
        connected_at.store(Clock::now().time_since_epoch().count());
}

double start_once(const std::vector<std::string> &argv, const std::string &client) {
    watched_client = client;
    connected_at.store(0);
    auto t0 = Clock::now();
    Child c = spawn(argv);
    auto connected = [] { return connected_at.load() != 0; };
    read_until(c, connected, 10s);
    double ms =
        connected_at.load() ? (connected_at.load() - t0.time_since_epoch().count()) / 1e6 : -1;
    stop(c);
    std::this_thread::sleep_for(100ms);
    return ms;
}

// The window alone: exec to the usage line, which the program writes once
// its window is on the display and before it would join a server.
double window_once() {
    auto t0 = Clock::now();
    Child c = spawn({program()});
    auto usage_written = [&] { return c.err.find("usage:") != std::string::npos; };
    read_until(c, usage_written, 10s);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    stop(c);
    return ms;
}

void startup() {
    start_server({256, 2, 2, {}});
    watcher_client = open_test_client("watcher");
    jack_set_port_connect_callback(watcher_client, on_connect, nullptr);
    jack_activate(watcher_client);
    std::vector<double> ours, simple, lazy, window;
    for (int i = 0; i < startup_runs; ++i) {
        ours.push_back(start_once(program_args("bench"), "bench"));
        simple.push_back(start_once({"jack_simple_client"}, "jack_simple_client"));
        lazy.push_back(start_once({TUNORAK_LAZY_BIN, "bench"}, "bench"));
        window.push_back(window_once());
    }
    jack_client_close(watcher_client);
    stop_server();
    // The serial floor: what the window and the joining cost one after the
    // other, as start-up does them in that order.
    double floor = median(window) + median(simple);
    printf("| start-up, exec to output connected (median of %d) | %.1f ms | serial floor %.1f ms: "
           "the window alone %.1f + jack_simple_client %.1f (ratio %.2f) |\n",
           startup_runs, median(ours), floor, median(window), median(simple), median(ours) / floor);
    std::vector<double> now_cycles, lazy_cycles;
    for (int i = 0; i < startup_runs; ++i) {
        now_cycles.push_back(relocation_cycles(program()));
        lazy_cycles.push_back(relocation_cycles(TUNORAK_LAZY_BIN));
    }
    printf("| start-up bound at load (-z now) beside the same program bound lazily (median of %d) "
           "| %.1f ms, relocation %.2f Mcycles | lazily: %.1f ms, relocation %.2f Mcycles |\n",
           startup_runs, median(ours), median(now_cycles) / 1e6, median(lazy),
           median(lazy_cycles) / 1e6);
}

// ---- MIDI load -------------------------------------------------------------

void midi_load() {
    start_server({64, 2, 2, {}});
    MidiSource *midi = start_midi_source();
    Recorder *rec = start_recorder(load_seconds + 1);
    rec->armed.store(true); // silence, for the server's frame times
    midi->mixed_flood.store(true);
    std::this_thread::sleep_for(std::chrono::seconds(load_seconds));
    midi->mixed_flood.store(false);
    unsigned without = lost_cycles(rec);
    close_recorder(rec);

    rec = start_recorder(load_seconds + 1);
    jack_client_t *w = open_test_client("watcher");
    Child p = spawn(program_args("bench"));
    auto joined = [&] { return jack_port_by_name(w, "bench:in") != nullptr; };
    read_until(p, joined, 5s);
    link_ports(w, "midisrc:out", "bench:in");
    record_from(w, rec, "bench:output");
    std::this_thread::sleep_for(200ms);
    Flood flood = run_mixed_flood(midi, p, std::chrono::seconds(load_seconds));
    unsigned with = lost_cycles(rec);
    // The flood's own reports: the Note Ons that mark its end come after them.
    size_t reports = 0;
    for (const std::string &l : lines(p.out.substr(0, flood.out_end)))
        if (l == "Note on" || l == "Missatge CC") ++reports;
    bool dropped = p.err.find("dropped") != std::string::npos;
    printf(
        "| MIDI load, 64 messages a period at 64 frames for %d s | %zu of %u reports written%s | "
        "lost cycles: %u with the program, %u without |\n",
        load_seconds, reports, flood.periods * 32, dropped ? " (drop count reported)" : "", with,
        without);
    stop(p);
    jack_client_close(w);
    close_recorder(rec);
    close_midi_source(midi);
    stop_server();
}

// ---- the server gone at random moments of start-up -------------------------

// The server stopped (SIGTERM) or killed (SIGKILL), in turn, at a random
// moment 0 to 300 ms (--window) after the program's exec, in --workers
// processes at once (each with a server of its own), while threads of this
// process compete for the CPUs: --load spinning at normal priority, and
// --rt-load real-time (SCHED_FIFO) ones busy 2 ms in every 8 (pre-empting
// every normal thread on their CPU meanwhile: the program's start-up runs on
// its main thread). Each round should end with status 1 by the program's
// own exit, "jack server not running?" and why last where it had not joined; a round
// still running 20 s after the kill is a hang (the program's own bound on a
// start-up call that never comes back is 10 s, and its lines may take the
// grace of an ending after it). --minutes bounds the run:
// no round starts after it. --peer puts jack_simple_client in the program's
// place, under the same lottery. --shared-shm runs every round in this
// process's /dev/shm (see private_shm), where the workers' servers meet. The tests hold the same
// faults one call at a time; this counts what a lottery over them finds.

// One round, as a worker writes it down for the sum.
struct KillRound {
    int joined = 0, wired = 0, hang = 0, crash = 0, other_status = 0, unsaid = 0;
    int watched = 0;   // ended by the program's start-up watch (a call that never came back)
    int no_server = 0; // the server did not come up: the round did not run
    int stuck = 0;     // the round's own process did not end within 2 minutes
    double exit_ms = -1;
};

// Where a hung program stands: every thread's stack, for the report.
void show_stacks(pid_t pid) {
    Child gdb = spawn({"gdb", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"});
    if (!wait_exit(gdb, 60s)) stop(gdb, SIGKILL);
    fprintf(stderr, "---- its threads:\n%s\n", gdb.out.c_str());
}

int cores_kept = 0; // by this worker

// One round: the server started, the program started, the server stopped
// or killed `after_ms` later, the program's end awaited. Failures are
// written to standard error with what reproduces them; a crash's core file
// (from the working directory) is kept as core.ROUND.
KillRound kill_round(int round, int sig, unsigned after_ms) {
    start_server({256, 4, 2, {}});
    std::vector<std::string> argv =
        kill_peer ? std::vector<std::string>{"jack_simple_client"} : program_args("bench");
    Child c = spawn(argv);
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    kill_server(sig); // returns once it is reaped
    auto gone = Clock::now();
    KillRound r;
    auto say = [&](const std::string &what) {
        fprintf(stderr,
                "server %s, round %d: %s, the server %s %u ms after exec; the program wrote:\n"
                "%s---- and on standard error:\n%s\n",
                server_name().c_str(), round, what.c_str(), sig == SIGKILL ? "killed" : "stopped",
                after_ms, c.out.c_str(), c.err.c_str());
    };
    if (!wait_exit(c, 20s)) {
        r.hang = 1;
        say("a hang, still running 20 s after the server's end");
        show_stacks(c.pid);
        stop(c, SIGKILL);
        return r;
    }
    r.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - gone).count();
    r.joined = c.out.find("engine sample rate:") != std::string::npos ||
               c.out.find("the sample rate is now") != std::string::npos;
    r.wired = c.out.find("system:capture_4\n") != std::string::npos;
    std::vector<std::string> err = lines(c.err);
    r.crash = !WIFEXITED(c.status);
    r.watched = c.err.find("the server did not answer within") != std::string::npos ||
                c.err.find("the library did not come back") != std::string::npos;
    r.other_status = !r.crash && exit_code(c) != 1;
    // The line before the last: the last says why.
    r.unsaid = !kill_peer && !r.crash && !r.joined &&
               (err.size() < 2 || err[err.size() - 2] != "jack server not running?");
    if (r.crash) {
        // The first few cores of each worker are kept: each is some 250 MB.
        std::string core = "core." + std::to_string(round);
        bool kept = ++cores_kept <= 3 && rename("core", core.c_str()) == 0;
        if (!kept) unlink("core");
        char cwd[4096];
        say("a crash, by signal " + std::to_string(WTERMSIG(c.status)) +
            (kept ? std::string(", core file ") + (getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" +
                        core + " of " + argv[0]
                  : std::string()));
    } else if (r.other_status) {
        say("exit status " + std::to_string(exit_code(c)));
    } else if (r.unsaid) {
        say("no \"jack server not running?\" at the end");
    } else if (r.exit_ms > 1000 || r.watched) { // what it had written, to see where it stood
        say(std::string(r.watched ? "ended by the start-up watch" : "a slow exit") + " (" +
            std::to_string(static_cast<int>(r.exit_ms)) + " ms)");
    }
    return r;
}

// The round's own /dev/shm, in mount and IPC namespaces of its own (as
// root): jackd2 keeps there both its registry of servers, eight for the
// whole machine, and the library's metadata database, whose lock a process
// killed at the wrong moment can leave held, so that every later client of
// the machine hangs in jack_client_open. Neither then outlives the round.
void private_shm() {
    static bool said = false;
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0)
        return;
    if (!said) fprintf(stderr, "the rounds share the machine's /dev/shm: %s\n", strerror(errno));
    said = true;
}

// A worker's rounds, each in a process of its own (a server that does not
// come up under the load ends that process, and so that round alone), each
// written to `out` as it ends. The rounds of worker w of n are w, w + n, ...
// with the moments drawn from a generator seeded 7 + w.
void kill_worker(int worker, Clock::time_point deadline, FILE *out) {
    std::mt19937 random(7 + worker);
    int done = 0;
    for (int round = worker; round < kill_rounds && Clock::now() < deadline;
         round += kill_workers) {
        int sig = round % 2 ? SIGKILL : SIGTERM;
        unsigned after_ms = random() % (kill_window_ms + 1);
        int link[2];
        if (pipe(link) != 0) return perror("pipe");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(link[0]);
            // Its own abort (a server that did not come up) leaves no core
            // where the program's would go; the program is dumpable again
            // from its exec.
            prctl(PR_SET_DUMPABLE, 0);
            if (!shared_shm) private_shm();
            KillRound r = kill_round(round, sig, after_ms);
            if (write(link[1], &r, sizeof r) != sizeof r) _exit(1);
            fflush(nullptr);
            _exit(0);
        }
        close(link[1]);
        // Its result, within two minutes (the server's start, the program's
        // end and a hung program's stacks are each bounded within that);
        // none where the harness ended it (the server did not come up). The
        // server and the program end with it: they are killed when the
        // process that started them ends.
        KillRound r;
        pollfd answer{link[0], POLLIN, 0};
        if (pid < 0) {
            r.no_server = 1;
        } else if (poll(&answer, 1, 120000) != 1) {
            fprintf(stderr, "worker %d, round %d: stuck for 2 minutes, ended\n", worker, round);
            kill(pid, SIGKILL);
            r.stuck = 1;
        } else if (read(link[0], &r, sizeof r) != sizeof r) {
            r = KillRound{};
            r.no_server = 1;
        }
        close(link[0]);
        if (pid > 0) waitpid(pid, nullptr, 0);
        cores_kept += r.crash;
        fprintf(out, "%d %d %d %d %d %d %d %d %d %.3f\n", r.joined, r.wired, r.hang, r.crash,
                r.other_status, r.unsaid, r.watched, r.no_server, r.stuck, r.exit_ms);
        fflush(out);
        if (++done % 500 == 0) fprintf(stderr, "worker %d: %d rounds\n", worker, done);
    }
}

void startup_kills() {
    auto started = Clock::now();
    auto deadline =
        kill_minutes > 0 ? started + std::chrono::minutes(kill_minutes) : Clock::time_point::max();
    // Core files of the program, should it crash.
    rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
    // The workers are forked before the load's threads start.
    std::vector<pid_t> workers;
    std::vector<FILE *> tallies;
    std::string base = server_name();
    for (int w = 0; w < kill_workers; ++w) {
        FILE *tally = tmpfile();
        if (!tally) return perror("tmpfile");
        tallies.push_back(tally);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (kill_workers > 1)
                setenv("TUNORAK_E2E_SERVER", (base + "-" + std::to_string(w)).c_str(), 1);
            // A directory of its own, where a crashing program leaves its core.
            std::string dir = "/tmp/" + server_name() + "-cores";
            mkdir(dir.c_str(), 0755);
            if (chdir(dir.c_str()) != 0) perror(dir.c_str());
            kill_worker(w, deadline, tally);
            rmdir(dir.c_str()); // unless a core is kept there
            stop_server();
            fflush(nullptr);
            _exit(0);
        }
        workers.push_back(pid);
    }
    Load load;
    start_load(load, load_threads, rt_load_threads);
    for (pid_t pid : workers)
        waitpid(pid, nullptr, 0);
    stop_load(load);

    KillRound sum;
    int rounds = 0;
    std::vector<double> exit_ms;
    for (FILE *tally : tallies) {
        rewind(tally);
        KillRound r;
        while (fscanf(tally, "%d %d %d %d %d %d %d %d %d %lf", &r.joined, &r.wired, &r.hang,
                      &r.crash, &r.other_status, &r.unsaid, &r.watched, &r.no_server, &r.stuck,
                      &r.exit_ms) == 10) {
            sum.no_server += r.no_server, sum.stuck += r.stuck;
            if (r.no_server || r.stuck) continue;
            ++rounds;
            sum.joined += r.joined, sum.wired += r.wired, sum.hang += r.hang;
            sum.crash += r.crash, sum.other_status += r.other_status, sum.unsaid += r.unsaid;
            sum.watched += r.watched;
            if (r.exit_ms >= 0) exit_ms.push_back(r.exit_ms);
        }
        fclose(tally);
    }
    double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;
    printf("| %s: server stopped or killed 0-%d ms after exec, %d at once, %d threads spinning, %d "
           "real-time (%d rounds in %.0f min: %d joined, %d wired) | %d hangs, %d crashes, %d "
           "other statuses, %d without \"jack server not running?\", %d ended by the start-up "
           "watch | exit after the server's "
           "end: median %.0f ms, p99 %.0f ms, max %.0f ms, %d after more than 1 s; not run: %d "
           "rounds whose server was not up within 20 s, %d stuck before the kill |\n",
           kill_peer ? "jack_simple_client" : "tunorak", kill_window_ms, kill_workers, load_threads,
           rt_load_threads, rounds, minutes, sum.joined, sum.wired, sum.hang, sum.crash,
           sum.other_status, sum.unsaid, sum.watched, median(exit_ms), percentile(exit_ms, 0.99),
           percentile(exit_ms, 1.0),
           static_cast<int>(
               std::count_if(exit_ms.begin(), exit_ms.end(), [](double ms) { return ms > 1000; })),
           sum.no_server, sum.stuck);
}

// ---- closing the window under PipeWire's JACK -----------------------------

// From the window's close (as a window manager asks it) to the program's
// exit, under PipeWire's JACK, whose libjack stops its threads on close. This
// process and the program must both load PipeWire's libjack, so the figure is
// taken by a second run of this benchmark under pw-jack.
void close_to_exit() {
    const Server &pipewire = server_named("pipewire");
    if (server().kind != pipewire.kind) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        self[n] = '\0';
        std::vector<std::string> argv = {pipewire.launcher, self, "close"};
        if (short_mode) argv.emplace_back("--short");
        Child inner = spawn(argv, {std::string("TUNORAK_E2E_SERVER_KIND=") + pipewire.name});
        if (!wait_exit(inner, 300s)) stop(inner);
        fputs(inner.out.c_str(), stdout);
        if (exit_code(inner) != 0) fputs(inner.err.c_str(), stderr);
        return;
    }
    std::vector<double> ms;
    for (int run = 0; run < close_runs; ++run) {
        start_server({1024, 0, 2, {}});
        MidiSource *midi = start_midi_source();
        jack_client_t *w = open_test_client("watcher");
        Child p = spawn(program_args("bench"));
        auto joined = [&] { return jack_port_by_name(w, "bench:in") != nullptr; };
        read_until(p, joined, 5s);
        link_ports(w, "midisrc:out", "bench:in");
        // In its main loop, with a retune behind it.
        for (int i = 0; i < 100 && p.out.find("el valor és 272\n") == std::string::npos; ++i) {
            wait_sent(midi, send_midi(midi, {0xB0, 7, 10}));
            keep_reading(p, 50ms);
        }
        unsigned long window = find_window("Glimmerbox");
        auto closed = Clock::now();
        close_window(window);
        // Its output ends with the process.
        auto all_read = [&] { return p.out_fd < 0 && p.err_fd < 0; };
        bool ended = read_until(p, all_read, 10s);
        if (ended && window)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
        stop(p);
        jack_client_close(w);
        close_midi_source(midi);
        stop_server();
    }
    printf("| window closed to exit, PipeWire's JACK at 1024 frames (%zu of %d runs) | median %.1f "
           "ms, max %.1f ms | |\n",
           ms.size(), close_runs, median(ms), percentile(ms, 1.0));
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> only;
    // Short: every figure once, in a few seconds; the options given set
    // what they name over it.
    for (int i = 1; i < argc; ++i)
        if (!strcmp(argv[i], "--short")) {
            short_mode = true;
            runs = 1, idle_seconds = 1, cc_count = 10, startup_runs = 2, load_seconds = 1;
            close_runs = 2, kill_rounds = 4, load_threads = 2, kill_window_ms = 100;
        }
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
            idle_seconds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            kill_rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--load") && i + 1 < argc)
            load_threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--window") && i + 1 < argc)
            kill_window_ms = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--workers") && i + 1 < argc)
            kill_workers = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--minutes") && i + 1 < argc)
            kill_minutes = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rt-load") && i + 1 < argc)
            rt_load_threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--peer"))
            kill_peer = true;
        else if (!strcmp(argv[i], "--shared-shm"))
            shared_shm = true;
        else if (!strcmp(argv[i], "--short"))
            ; // taken above
        else
            only.emplace_back(argv[i]);
    }
    auto wanted = [&](const char *name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    // A server name of its own, so a test run beside it does not meet it.
    setenv("TUNORAK_E2E_SERVER", "tunorak-bench", 0);
    start_display();
    // The table's head once, in the outer run.
    if (server().kind != ServerKind::pipewire)
        printf("| figure | tunorak | beside |\n|---|---|---|\n");
    fflush(stdout);
    // The kills first: their rounds are forked from this process, each into
    // a /dev/shm of its own, and the server library keeps what it mapped of
    // the servers' shared memory for the life of the process: a round forked
    // once a client of this process has joined a server would not find its
    // own.
    if (wanted("kills")) startup_kills();
    fflush(stdout);
    if (wanted("idle")) idle_cost();
    fflush(stdout);
    if (wanted("cc")) cc_latency();
    fflush(stdout);
    if (wanted("startup")) startup();
    fflush(stdout);
    if (wanted("midi")) midi_load();
    fflush(stdout);
    if (wanted("close")) close_to_exit();
    stop_display();
    return 0;
}
