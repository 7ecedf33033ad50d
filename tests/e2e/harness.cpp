// Test harness for the end-to-end tests: child processes, the private X
// display and JACK server, and the test's own JACK clients.
#include "harness.h"

#include <jack/midiport.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs child processes with captured output, a private X display and sound server, and JACK
// clients that inject MIDI and record audio, then checks the recording sample by sample against
// sine tables. The server and display come first: starting them sets environment variables through
// which both this process and its later children find them. Waits on captured children go through
// read_until(), which empties their pipes while it waits. MIDI passes from send_midi() through a
// lock-free ring to midi_process(), and audio from record_process() into arrays sized beforehand.
// Frame times stored by both callbacks tie a message to its place in the recording and reveal
// cycles the recorder missed.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The environment of this process with the given entries set or removed.
std::vector<std::string> child_environment(const std::vector<std::string> &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string &change : changes) {
        std::string key = change.substr(0, change.find('='));
        // The key is compared together with its '=', so a change to PATH leaves PATHX alone. A
        // change without '=' only removes the entry.
        for (auto it = env.begin(); it != env.end();)
            it = it->compare(0, key.size() + 1, key + "=") == 0 ? env.erase(it) : it + 1;
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The pointers lead into the strings of v, which must outlive them unchanged until exec; the null
// at the end is what exec stops at.
std::vector<char *> c_strings(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void silent(const char *) {}

void reap(Child &c, bool block) {
    // A pid that has been waited for may be given to another process, so a child marked as ended
    // is never waited for again.
    if (c.ended || c.pid <= 0) return;
    int status;
    pid_t r = waitpid(c.pid, &status, block ? 0 : WNOHANG);
    if (r == c.pid) {
        c.status = status;
        c.ended = true;
    }
}

// Reads what is there on one descriptor; closes it at end of file.
void drain(int &fd, std::string &into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        // An empty pipe leaves the descriptor open for the next call. End of file or another error
        // closes it and sets -1, the mark read_until() and wait_exit() take for finished output.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(fd);
        fd = -1;
        return;
    }
}

pid_t xvfb_pid = -1;
// Holds the PipeWire daemon's pid too when that is the server, so kill_server() and server_pid()
// serve both kinds.
pid_t jackd_pid = -1;
std::string jackd_name;
std::string pipewire_dir;

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs(text.c_str(), f);
    fclose(f);
}

// Ready once a client can join and, for PipeWire, the sink is shown.
void wait_ready(const char *port) {
    // Opening a client fails repeatedly while the server comes up; without these handlers the
    // library would print each failure.
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    for (int i = 0; i < 500; ++i) {
        jack_client_t *probe = jack_client_open("ready", JackNoStartServer, nullptr);
        if (probe) {
            // With no port named, being able to join is enough. The probe is closed before the
            // next try, so none stays in the graph.
            bool ready = !port || jack_port_by_name(probe, port);
            jack_client_close(probe);
            if (ready) return;
        }
        std::this_thread::sleep_for(10ms);
    }
    fprintf(stderr, "the server did not start\n");
    abort();
}

const char *PIPEWIRE_OBJECTS = R"(context.objects = [
    { factory = adapter
      args = {
        factory.name = support.null-audio-sink
        node.name = "dummy-sink"
        media.class = "Audio/Sink"
        audio.position = [ FL FR ]
        audio.rate = 48000
        object.linger = true
        monitor.channel-volumes = true
        monitor.passthrough = true
        adapter.auto-port-config = { mode = dsp monitor = true position = preserve }
      }
    }
    { factory = metadata args = { metadata.name = default } }
]
)";

// Makes the default sink's ports appear under the client name "system", which start_pipewire()
// waits for as system:playback_2.
const char *PIPEWIRE_JACK = R"(jack.properties = {
    jack.show-monitor = false
    jack.default-as-system = true
}
)";

// A daemon of its own: private runtime and configuration directories, no
// session manager, no D-Bus.
void start_pipewire(const ServerOptions &o) {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/tunorak-pw-XXXXXX";
    if (!mkdtemp(dir)) abort();
    pipewire_dir = dir;
    std::string run = pipewire_dir + "/run", conf = pipewire_dir + "/conf";
    // mkdir() makes one level at a time, so parents stand ahead of their children in this list.
    for (const std::string &d : {run, conf, conf + "/pipewire", conf + "/pipewire/pipewire.conf.d",
                                 conf + "/pipewire/jack.conf.d"})
        mkdir(d.c_str(), 0700);
    write_file(conf + "/pipewire/pipewire.conf.d/dummy-sink.conf", PIPEWIRE_OBJECTS);
    write_file(conf + "/pipewire/jack.conf.d/system.conf", PIPEWIRE_JACK);
    // Set in this process rather than passed to one child: the test's own JACK clients need the
    // same daemon, and spawn() copies this environment to later children.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A period of 64 frames gives "64/48000".
    setenv("PIPEWIRE_QUANTUM", (std::to_string(o.period) + "/48000").c_str(), 1);

    jackd_pid = spawn({"pipewire"}, {}, false).pid;
    std::string socket = run + "/pipewire-0";
    for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The default sink, which a session manager would normally set.
    for (int i = 0; i < 100; ++i) {
        Child c = spawn({"pw-metadata", "0", "default.audio.sink", R"({"name":"dummy-sink"})",
                         "Spa:String:JSON"});
        if (wait_exit(c, 5s) && exit_code(c) == 0) break;
        std::this_thread::sleep_for(20ms);
    }
    wait_ready("system:playback_2");
}

} // namespace

bool under_pipewire() {
    const char *kind = getenv("TUNORAK_E2E_SERVER_KIND");
    return kind && std::strcmp(kind, "pipewire") == 0;
}

Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool capture,
            const std::string &log) {
    Child c;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children, where a stray write end would
    // hold off the end of file. The copies dup2() makes in this child lose the flag and stay open.
    if (capture && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) abort();
    // Built before the fork so that the child need not allocate: JACK clients run threads in this
    // process, and a lock one of them held at the fork would stay held in the child.
    std::vector<std::string> args = argv, envs = child_environment(env);
    std::vector<char *> cargs = c_strings(args), cenv = c_strings(envs);
    c.pid = fork();
    if (c.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        // Appending keeps what earlier servers logged, so a reader interested in one run has to
        // remember where the log ended before it.
        int sink = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(capture ? out[1] : sink, 1);
        dup2(capture ? err[1] : sink, 2);
        execvpe(cargs[0], cargs.data(), cenv.data());
        // Reached only when exec fails. _exit() skips the exit handlers and stdio buffers
        // inherited from the test process.
        _exit(127);
    }
    if (capture) {
        // While the parent held a write end, the pipe would never report end of file, and
        // wait_exit() would run to its timeout.
        close(out[1]);
        close(err[1]);
        c.out_fd = out[0];
        c.err_fd = err[0];
        // drain() reads until nothing is left, which on a blocking descriptor would hang as soon
        // as the child paused.
        fcntl(c.out_fd, F_SETFL, O_NONBLOCK);
        fcntl(c.err_fd, F_SETFL, O_NONBLOCK);
    }
    return c;
}

bool read_until(Child &c, const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so a zero timeout still looks once and output drained in the
        // last round still counts.
        if (pred()) return true;
        // The child is reaped only after both pipes have closed, so for a captured child seen here
        // as ended, the output is already complete.
        if (c.out_fd < 0 && c.err_fd < 0) reap(c, false);
        if (Clock::now() >= deadline) return false;
        pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The predicate may depend on something other than the pipes, such as a counter set by a
        // JACK callback, so it is retried at least every 20 ms or so. With 300 ms left the wait is
        // 20, with 5 left it is 5. The lower bound of 1 keeps a passed deadline from giving poll()
        // a negative timeout, which would wait forever.
        int wait = static_cast<int>(std::min<long>(20, std::max<long>(1, left.count())));
        if (c.out_fd < 0 && c.err_fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        else
            poll(fds, 2, wait);
        if (c.out_fd >= 0) drain(c.out_fd, c.out);
        if (c.err_fd >= 0) drain(c.err_fd, c.err);
    }
}

// Lasts the full time even if the child ends early. Besides collecting output, this keeps a
// talkative child from blocking on a full pipe.
void keep_reading(Child &c, std::chrono::milliseconds time) {
    read_until(
        c, [] { return false; }, time);
}

uint32_t run_mixed_flood(MidiSource *s, Child &c, std::chrono::milliseconds time) {
    // The counter runs on from one flood to the next, so the number of periods is a difference.
    uint32_t first = s->mixed_periods.load();
    s->mixed_flood.store(true);
    keep_reading(c, time);
    s->mixed_flood.store(false);
    uint32_t periods = s->mixed_periods.load() - first;
    keep_reading(c, 1s); // what is still on its way
    return periods;
}

bool wait_for_output(Child &c, const std::string &text, std::chrono::milliseconds timeout) {
    return read_until(
        c, [&] { return c.out.find(text) != std::string::npos; }, timeout);
}

bool wait_exit(Child &c, std::chrono::milliseconds timeout) {
    // Without pipes there is no end of file for read_until() to go by, so the process itself is
    // polled; otherwise both the exit and the end of the output are awaited.
    if (c.out_fd < 0 && c.err_fd < 0 && !c.ended) {
        // Output not captured: poll the process alone.
        auto deadline = Clock::now() + timeout;
        while (!c.ended && Clock::now() < deadline) {
            reap(c, false);
            if (!c.ended) std::this_thread::sleep_for(10ms);
        }
        return c.ended;
    }
    return read_until(
        c, [&] { return c.ended && c.out_fd < 0 && c.err_fd < 0; }, timeout);
}

void stop(Child &c, int sig) {
    // Also keeps kill() from a failed fork's -1, which would signal every process this user may
    // signal.
    if (c.pid <= 0) return;
    if (!c.ended) {
        kill(c.pid, sig);
        // Waiting through wait_exit() goes on reading, so a child busy writing can still finish.
        // SIGKILL cannot be caught, so the blocking wait after it ends.
        if (!wait_exit(c, 5s)) {
            kill(c.pid, SIGKILL);
            reap(c, true);
        }
    }
    if (c.out_fd >= 0) close(c.out_fd);
    if (c.err_fd >= 0) close(c.err_fd);
    // With the descriptors at -1 and the child marked as ended, stopping it again does nothing,
    // which teardown relies on when a test has already stopped its program.
    c.out_fd = c.err_fd = -1;
}

int exit_code(const Child &c) {
    // Real exit statuses are 0 to 255, so -1 is free to mean still running or ended by a signal.
    return c.ended && WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string program() { return TUNORAK_BIN; }

void start_display() {
    int fds[2];
    // Plain pipe() without close-on-exec, because Xvfb must inherit the write end to report its
    // display number on it.
    if (pipe(fds) != 0) abort();
    xvfb_pid = fork();
    if (xvfb_pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        // With -displayfd the server picks a free display number and writes it once it is up.
        // -noreset keeps it from resetting when its last client leaves, as happens when
        // find_window() closes a lone connection.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "640x480x24", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Lets the read below see end of file if Xvfb dies without writing a number; otherwise it
    // would block forever.
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    close(fds[0]);
    if (number.empty()) {
        fprintf(stderr, "Xvfb did not start\n");
        abort();
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
}

void stop_display() {
    if (xvfb_pid <= 0) return;
    kill(xvfb_pid, SIGTERM);
    waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = -1;
}

std::string server_name() {
    const char *name = getenv("TUNORAK_E2E_SERVER");
    return name && *name ? name : "tunorak-e2e";
}

void start_server(const ServerOptions &o) {
    if (under_pipewire()) return start_pipewire(o);
    jackd_name = server_name();
    // open_test_client() names no server, so this variable is what leads it, and the program, to
    // the private one.
    setenv("JACK_DEFAULT_SERVER", jackd_name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    std::vector<std::string> args = {"jackd", "-n", jackd_name};
    // These must precede -d, since jackd hands what follows the driver's name to the driver: -p is
    // the size of the port table here but the period length after -d dummy.
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    for (const char *a : {"-d", "dummy", "-r", "48000"})
        args.emplace_back(a);
    args.insert(args.end(), {"-p", std::to_string(o.period), "-C", std::to_string(o.capture), "-P",
                             std::to_string(o.playback)});
    jackd_pid = spawn(args, {}, false, "/tmp/" + jackd_name + ".log").pid;
    wait_ready(nullptr);
}

void kill_server(int sig) {
    if (jackd_pid <= 0) return;
    kill(jackd_pid, sig);
    // The daemon has to be gone before its directory is removed, or it could still be using the
    // files there.
    waitpid(jackd_pid, nullptr, 0);
    jackd_pid = -1;
    if (!pipewire_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(pipewire_dir, ignored);
        pipewire_dir.clear();
    }
}

void stop_server() { kill_server(SIGTERM); }

pid_t server_pid() { return jackd_pid; }

jack_client_t *open_test_client(const char *name) {
    return jack_client_open(name, JackNoStartServer, nullptr);
}

// The test's MIDI source ------------------------------------------------

namespace {

// Records have one fixed size, so the ring is read and written in whole messages; frame is an
// offset into the period that sends it.
struct Queued {
    uint32_t frame;
    uint8_t size;
    uint8_t bytes[16];
};

int midi_process(jack_nframes_t nframes, void *arg) {
    MidiSource *s = static_cast<MidiSource *>(arg);
    void *buf = jack_port_get_buffer(s->port, nframes);
    // JACK requires the buffer to be cleared in each cycle before events are written, or those of
    // an earlier cycle could remain.
    jack_midi_clear_buffer(buf);
    Queued q;
    bool sent = false;
    while (jack_ringbuffer_read_space(s->queue) >= sizeof q) {
        jack_ringbuffer_read(s->queue, reinterpret_cast<char *>(&q), sizeof q);
        // A frame beyond the period is moved to its last one: 70 becomes 63 in a period of 64.
        // Events within a period must be written in frame order, so messages queued together
        // should have frames that do not decrease.
        jack_midi_event_write(buf, q.frame < nframes ? q.frame : nframes - 1, q.bytes, q.size);
        s->queued_sent.fetch_add(1);
        sent = true;
    }
    // The start of this cycle on the server's clock, the same value record_process() stores for
    // the cycle, so recorded_index() can look for an exact match.
    if (sent) s->last_sent_at.store(jack_last_frame_time(s->client));
    if (s->mixed_flood.load()) {
        uint32_t p = s->mixed_periods.load();
        for (uint8_t slot = 0; slot < 64; ++slot) {
            uint8_t msg[16];
            size_t size = 3;
            // Slots cycle through a Note On, a Control Change, a system exclusive message and a
            // mix of other kinds. The first two carry the low seven bits of the period and the
            // slot, so that lost or repeated reports show. Slot 5 of period 130 is B5 02 05.
            switch (slot % 4) {
            case 0:
                msg[0] = 0x90 | (slot & 0x0F), msg[1] = p & 0x7F, msg[2] = slot;
                break;
            case 1:
                msg[0] = 0xB0 | (slot & 0x0F), msg[1] = p & 0x7F, msg[2] = slot;
                break;
            case 2:
                // Sizes run up to 16, the whole of msg: slot 38 gives 4 + 12. The filler bytes
                // then reach 14, well below 0x80, where status bytes begin.
                size = 4 + slot % 13;
                msg[0] = 0xF0;
                for (size_t i = 1; i + 1 < size; ++i)
                    msg[i] = static_cast<uint8_t>(i);
                msg[size - 1] = 0xF7;
                break;
            default: {
                const uint8_t kinds[4][3] = {{0xF8}, {0xC0, 5}, {0x80, 60, 0}, {0xE0, 0, 64}};
                const size_t sizes[4] = {1, 2, 3, 3};
                // Slots 3, 7, 11 and 15 take rows 0 to 3, and then the rows repeat. The sizes are
                // listed apart because shorter rows are padded with zeros that must not be sent.
                size = sizes[(slot / 4) % 4];
                std::memcpy(msg, kinds[(slot / 4) % 4], size);
            }
            }
            // Spreads the slots evenly and in order over the period: at 256 frames, slot 5 lands
            // on frame 20.
            if (jack_midi_event_write(buf, slot * nframes / 64, msg, size) != 0)
                s->unsent.fetch_add(1);
        }
        s->mixed_periods.store(p + 1);
    }
    unsigned flood = s->flood_per_period.load();
    for (unsigned i = 0; i < flood; ++i) {
        uint32_t n = s->flood_sent.load();
        // The running number is split into note, velocity and channel, lowest bits first: 300
        // gives note 44, velocity 2, channel 0. Numbers repeat after 2^18 messages.
        uint8_t msg[3] = {static_cast<uint8_t>(0x90 | ((n >> 14) & 0x0F)),
                          static_cast<uint8_t>(n & 0x7F), static_cast<uint8_t>((n >> 7) & 0x7F)};
        // A full buffer ends this period's share without advancing the number, so the same message
        // is tried first in the next period and the sequence has no gap.
        if (jack_midi_event_write(buf, i * nframes / flood, msg, 3) != 0) break;
        s->flood_sent.store(n + 1);
    }
    return 0;
}

int record_process(jack_nframes_t nframes, void *arg) {
    Recorder *r = static_cast<Recorder *>(arg);
    const float *in = static_cast<const float *>(jack_port_get_buffer(r->port, nframes));
    jack_nframes_t now = jack_last_frame_time(r->client);
    size_t at = r->recorded.load(), period = r->periods.load();
    // A period that does not fit is left out whole, and recording stops there instead of wrapping
    // round, so what was recorded first stays intact.
    if (at + nframes <= r->samples.size() && period < r->period_frames.size()) {
        std::memcpy(r->samples.data() + at, in, nframes * sizeof(float));
        r->period_frames[period] = now;
        r->periods.store(period + 1);
        // Stored last: a thread that sees the new count finds the samples and the period's frame
        // time already in place.
        r->recorded.store(at + nframes);
    }
    return 0;
}

} // namespace

MidiSource *start_midi_source(const char *name) {
    MidiSource *s = new MidiSource;
    s->client = open_test_client(name);
    if (!s->client) abort();
    // The ring takes one writing and one reading thread without a lock, so send_midi() should be
    // called from one thread only. It and the port must exist before activation, after which the
    // callback uses them.
    s->queue = jack_ringbuffer_create(4096 * sizeof(Queued));
    s->port = jack_port_register(s->client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(s->client, midi_process, s);
    jack_activate(s->client);
    return s;
}

// A message may have at most 16 bytes, the room in a record. The result counts messages from 1 and
// is what wait_sent() takes.
uint32_t send_midi(MidiSource *s, std::vector<uint8_t> bytes, uint32_t frame) {
    Queued q{};
    q.frame = frame;
    q.size = static_cast<uint8_t>(bytes.size());
    std::memcpy(q.bytes, bytes.data(), bytes.size());
    jack_ringbuffer_write(s->queue, reinterpret_cast<const char *>(&q), sizeof q);
    return ++s->queued;
}

jack_nframes_t wait_sent(MidiSource *s, uint32_t count) {
    // Gives up after 500 rounds of 5 ms, about 2.5 s, so a source that no longer runs cannot hang
    // the test.
    for (int i = 0; i < 500 && s->queued_sent.load() < count; ++i)
        std::this_thread::sleep_for(5ms);
    return s->last_sent_at.load();
}

void close_midi_source(MidiSource *s) {
    if (!s) return;
    // Closing the client ends its callbacks, which use the ring and the source itself, so both are
    // freed only afterwards.
    jack_client_close(s->client);
    jack_ringbuffer_free(s->queue);
    delete s;
}

Recorder *start_recorder(double seconds, const char *name) {
    Recorder *r = new Recorder;
    r->client = open_test_client(name);
    if (!r->client) abort();
    // Sized before activation and not resized afterwards, so the callback never allocates or sees
    // the storage move. Three seconds give 148096 samples and room for 4628 periods, enough for
    // periods down to 32 frames.
    r->samples.assign(static_cast<size_t>(seconds * 48000) + 4096, 0.0f);
    r->period_frames.assign(r->samples.size() / 32, 0);
    r->port = jack_port_register(r->client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(r->client, record_process, r);
    jack_activate(r->client);
    return r;
}

bool wait_recorded(Recorder *r, size_t frames, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // A count beyond the recorder's capacity is never reached, so such a wait ends in false at the
    // timeout.
    while (r->recorded.load() < frames) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

unsigned lost_cycles(const Recorder *r) {
    unsigned lost = 0;
    size_t periods = r->periods.load();
    // Relies on the period staying the same throughout the recording. Frame times 1000 and 1768
    // with a period of 256 are three periods apart, so two cycles were lost. The unsigned
    // difference also holds when the frame counter wraps.
    size_t period = periods ? r->recorded.load() / periods : 1;
    for (size_t p = 1; p < periods; ++p)
        lost += (r->period_frames[p] - r->period_frames[p - 1]) / period - 1;
    return lost;
}

// Gives the first sample of the period that began at this frame: the third period of 256 gives
// 512. SIZE_MAX means no recorded period began there.
size_t recorded_index(const Recorder *r, jack_nframes_t frame) {
    size_t periods = r->periods.load();
    size_t period = periods ? r->recorded.load() / periods : 0;
    for (size_t p = 0; p < periods; ++p)
        if (r->period_frames[p] == frame) return p * period;
    return SIZE_MAX;
}

void close_recorder(Recorder *r) {
    if (!r) return;
    jack_client_close(r->client);
    delete r;
}

// Checking the sound ----------------------------------------------------

std::vector<float> expected_table(uint32_t rate, int tone) {
    // Whole division sets the length: 48000 / 262 gives 183 entries. Samples are compared for
    // exact equality, so the 6.28, the step rounded to float and the product taken in double all
    // matter to the last bit.
    uint32_t n = rate / static_cast<uint32_t>(tone);
    float step = static_cast<float>(6.28 / n);
    std::vector<float> t(n);
    for (uint32_t i = 0; i < n; ++i)
        t[i] = static_cast<float>(std::sin(static_cast<double>(i) * step));
    return t;
}

namespace {

bool matches_from(const std::vector<float> &s, size_t from, size_t to, const std::vector<float> &t,
                  size_t pos) {
    // The table is read as a ring, so a run may be longer than the table. pos must be a valid
    // entry, and an empty range matches.
    for (size_t i = from; i < to; ++i, pos = (pos + 1) % t.size())
        if (s[i] != t[pos]) return false;
    return true;
}

// A cycle the server lost (a gap in its frame time) at or next to period p.
bool near_lost_cycle(const Recorder *rec, size_t p, size_t periods, size_t period) {
    // For period 5 this looks at the steps into periods 4, 5 and 6. Period 0 has no step into it,
    // so the search starts at 1 at the earliest.
    for (size_t q = p > 1 ? p - 1 : 1; q <= p + 1 && q < periods; ++q)
        if (rec->period_frames[q] - rec->period_frames[q - 1] != period) return true;
    return false;
}

} // namespace

// Follows the tone one sample at a time through the tables in the order given, changing table only
// at a period's start. Success means that each sample was explained, not that all tables were
// reached; callers look at switches for that.
ToneCheck follow_tone(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                      size_t from, bool allow_resync) {
    ToneCheck r;
    const std::vector<float> &samples = rec->samples;
    const size_t count = rec->recorded.load(), periods = rec->periods.load();
    if (periods == 0) {
        r.failure = "nothing recorded";
        return r;
    }
    const size_t period = count / periods;
    size_t s = from;
    while (s < count && samples[s] == 0.0f)
        ++s;
    if (s == count) {
        r.failure = "nothing but silence";
        return r;
    }
    const std::vector<float> *t = &tables[0];
    // The starting entry is sought with the rest of the period the sound begins in: from sample
    // 300 with periods of 256, that is up to 512. A single sample could fit several entries.
    size_t probe_end = std::min(count, s - s % period + period);
    size_t pos = t->size();
    for (size_t k = 0; k < t->size(); ++k)
        if (matches_from(samples, s, probe_end, *t, k)) {
            pos = k;
            break;
        }
    if (pos == t->size()) {
        r.failure = "sample " + std::to_string(s) + " starts no run of the first table";
        return r;
    }
    r.start = s;
    auto near_gap = [&](size_t p) { return near_lost_cycle(rec, p, periods, period); };
    // A switch goes round the loop again at the same sample, so skipped_at keeps a period's gap
    // from being handled twice.
    size_t ti = 0, last_switch = s, skipped_at = 0;
    for (size_t i = s; i < count;) {
        // A cycle the recorder was not run in: the program's callback was
        // either skipped with it (the tone goes on where it was) or run
        // (the tone has moved on by the frames missed).
        if (i % period == 0 && i > s && skipped_at != i) {
            size_t p = i / period;
            size_t gap = rec->period_frames[p] - rec->period_frames[p - 1] - period;
            skipped_at = i;
            if (gap != 0) {
                r.lost += static_cast<unsigned>(gap / period);
                // With 183 entries, position 10 and 256 frames missed, the tone would be at entry
                // 83. It is moved there only if the old position does not fit and the whole period
                // does fit the new one.
                size_t moved = (pos + gap) % t->size();
                if (samples[i] != (*t)[pos] && samples[i] == (*t)[moved] &&
                    matches_from(samples, i, std::min(count, i + period), *t, moved))
                    pos = moved;
            }
        }
        if (samples[i] == (*t)[pos]) {
            pos = (pos + 1) % t->size();
            ++i;
            continue;
        }
        // Another table may have taken over at the start of this period
        // (its first samples can equal the old table's).
        size_t b = i - i % period;
        if (ti + 1 < tables.size() && b >= last_switch && b >= s) {
            size_t back = i - b;
            // Steps the position back to the period's start, adding whole turns first so that the
            // unsigned value stays above zero: entry 5 of 183, 200 samples back, is 5 + 366 - 200
            // = 171.
            size_t pos_b = (pos + t->size() * (back / t->size() + 1) - back) % t->size();
            const std::vector<float> &next = tables[ti + 1];
            // A new table goes on from the old position if it has such an entry and otherwise
            // starts at 0: in a table of 132 entries, 100 stays 100 but 150 becomes 0.
            size_t carried = pos_b < next.size() ? pos_b : 0;
            if (matches_from(samples, b, i + 1, next, carried)) {
                ++ti;
                t = &next;
                pos = (carried + (i - b)) % t->size();
                last_switch = b;
                r.switches.push_back(b);
                continue;
            }
        }
        // Next to a cycle the server lost, or on a server that drops and
        // repeats cycles without a word: the period must still be silence or
        // one unbroken run of the table.
        if ((allow_resync || near_gap(i / period)) && i % period == 0 && i + period <= count) {
            bool silent = true;
            for (size_t j = i; j < i + period; ++j)
                silent = silent && samples[j] == 0.0f;
            size_t k = silent ? 0 : t->size();
            for (size_t c = 0; !silent && c < t->size(); ++c)
                if (matches_from(samples, i, i + period, *t, c)) k = c;
            if (k < t->size()) {
                ++r.resyncs;
                // A silent period leaves the position alone, as the tone may resume where it
                // stopped; a run sets it to the entry after its last sample.
                pos = silent ? pos : (k + period) % t->size();
                i += period;
                continue;
            }
        }
        std::ostringstream why;
        why << "sample " << i << " is " << samples[i] << ", expected " << (*t)[pos] << " (entry "
            << pos << " of the table of " << t->size() << ")";
        // Adds to the message where in the current table the next 64 samples would fit, which
        // tells a jump in position from a wrong waveform.
        for (size_t k = 0; k < t->size(); ++k)
            if (matches_from(samples, i, std::min(count, i + 64), *t, k))
                why << "; it goes on from entry " << k;

        r.failure = why.str();
        r.end = i;
        return r;
    }
    r.end = count;
    r.ok = true;
    return r;
}

// Checks whole periods against tables that may come in any order and recur, unlike follow_tone().
// Each period must be one run of a single table, so a change in mid-period fails.
ToneCheck follow_any(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                     size_t from) {
    ToneCheck r;
    const std::vector<float> &samples = rec->samples;
    const size_t count = rec->recorded.load(), periods = rec->periods.load();
    if (periods == 0) return r;
    const size_t period = count / periods;
    size_t first = from - from % period;
    while (first < count && samples[first + period - 1] == 0.0f)
        first += period; // silence before the connection
    const std::vector<float> *t = nullptr;
    size_t pos = 0;
    for (size_t b = first; b + period <= count; b += period) {
        // The current table is tried first, so a period that simply continues it is not taken for
        // a switch to another table that happens to match.
        if (t && matches_from(samples, b, b + period, *t, pos)) {
            pos = (pos + period) % t->size();
            continue;
        }
        // The first period may start anywhere, and so may one next to a
        // cycle the server lost; the others carry the position.
        bool gap = near_lost_cycle(rec, b / period, periods, period);
        const std::vector<float> *found = nullptr;
        size_t start = 0;
        for (const std::vector<float> &c : tables) {
            for (size_t k = 0; k < c.size() && !found; ++k) {
                // Away from a lost cycle only one entry is allowed: the carried position, or 0
                // where the table is too short for it. This is what catches a tone that jumps.
                if (t && !gap && k != (pos < c.size() ? pos : 0)) continue;
                if (matches_from(samples, b, b + period, c, k)) found = &c, start = k;
            }
            if (found) break;
        }
        if (found && t && gap && (start != (pos < found->size() ? pos : 0))) ++r.resyncs;
        if (!found) {
            r.failure = "period at sample " + std::to_string(b) + " is no run of any table" +
                        (t ? " from the carried position " + std::to_string(pos) : "");
            r.end = b;
            return r;
        }
        if (t) r.switches.push_back(b);
        t = found;
        pos = (start + period) % t->size();
    }
    r.start = first;
    r.end = count;
    // Stays false when no period was matched, so a silent recording does not pass.
    r.ok = t != nullptr;
    if (!t) r.failure = "nothing but silence";
    return r;
}

// The X display ---------------------------------------------------------

namespace {

// Searches depth first for an exact title and returns 0 if there is none. The name and the list of
// children are allocated by Xlib and have to be freed with XFree().
Window find_named(Display *d, Window w, const char *title) {
    char *name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool same = std::strcmp(name, title) == 0;
        XFree(name);
        if (same) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i)
            found = find_named(d, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

} // namespace

unsigned long find_window(const char *title, std::chrono::milliseconds timeout) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return 0;
    auto deadline = Clock::now() + timeout;
    Window w = 0;
    // The tree is searched at least once whatever the timeout. 0 stands both for no such window
    // and for a display that cannot be opened.
    while (!(w = find_named(d, DefaultRootWindow(d), title)) && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    XCloseDisplay(d);
    return w;
}

void close_window(unsigned long window) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // Sends the close request a window manager would send, leaving the program to shut down by
    // itself. With an empty event mask the event goes to the client that created the window.
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

int xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = spawn(argv);
    // A run still going after 10 s is killed, and exit_code() then gives -1, as for any end by a
    // signal.
    if (!wait_exit(c, 10s)) stop(c, SIGKILL);
    return exit_code(c);
}
