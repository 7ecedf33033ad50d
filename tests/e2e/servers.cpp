// The private JACK server of a test: jackd with the dummy backend, or a
// headless PipeWire daemon, and the test's own clients joining it.
#include "servers.h"

#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void silent(const char *) {}

pid_t jackd_pid = -1;
std::string jackd_name;
std::string pipewire_dir;

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs(text.c_str(), f);
    fclose(f);
}

// Whether a client can join and, when a port is named, that port is shown
// as a physical one.
bool server_answers(const char *port) {
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_client_t *probe = jack_client_open("ready", JackNoStartServer, nullptr);
    if (!probe) return false;
    jack_port_t *p = port ? jack_port_by_name(probe, port) : nullptr;
    bool ready = !port || (p && (jack_port_flags(p) & JackPortIsPhysical));
    jack_client_close(probe);
    return ready;
}

// Runs a short command to its end; true if it exited with status 0.
bool succeeds(const std::vector<std::string> &argv) {
    Child c = spawn(argv);
    return wait_exit(c, 5s) && exit_code(c) == 0;
}

// Waits a bounded time for the condition; false once the server has ended
// or the time is up.
bool wait_for_server(const std::function<bool()> &ready, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (waitpid(jackd_pid, nullptr, WNOHANG) == jackd_pid) {
            jackd_pid = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A server that did not come up fails the test at once, saying what it
// lacked and what the server wrote.
[[noreturn]] void not_started(const std::string &what, const std::string &log) {
    fprintf(stderr, "the server did not start: %s\n", what.c_str());
    if (FILE *f = fopen(log.c_str(), "r")) {
        fprintf(stderr, "---- %s\n", log.c_str());
        char line[512];
        while (fgets(line, sizeof line, f))
            fputs(line, stderr);
        fclose(f);
    }
    if (jackd_pid > 0) kill(jackd_pid, SIGKILL);
    abort();
}

// The sound card, under PipeWire 0.3: PipeWire's null sink, a port per
// channel from the adapter's automatic set-up.
const char *NULL_SINK = R"(context.objects = [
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

// The sound card, under PipeWire 1: an ALSA sink on alsa-lib's "null"
// device, which takes any format and drops the samples, paced by PipeWire's
// own timer. PipeWire 1.4 no longer marks a null sink's ports physical, and
// the program wires itself to physical playback ports.
const char *ALSA_NULL_SINK = R"(context.objects = [
    { factory = adapter
      args = {
        factory.name = api.alsa.pcm.sink
        api.alsa.path = "null"
        node.name = "dummy-sink"
        media.class = "Audio/Sink"
        audio.channels = 2
        audio.position = [ FL FR ]
        audio.rate = 48000
        object.linger = true
      }
    }
    { factory = metadata args = { metadata.name = default } }
]
)";

// Its ports, a port per channel, are asked for once the sink is there. Not
// left to the automatic set-up (adapter.auto-port-config): PipeWire 1.4
// reads the format the device offers there before settling the choices in
// it, so an open choice of sample format reads as none, the converter
// refuses the set-up, and the sink keeps one port that JACK clients do not
// see. Here the format is given whole.
const char *ALSA_NULL_SINK_PORTS = "{ direction: Input, mode: dsp, monitor: true, format: { "
                                   "mediaType: audio, mediaSubtype: raw, format: F32LE, rate: "
                                   "48000, channels: 2, position: [ FL, FR ] } }";

const char *PIPEWIRE_JACK = R"(jack.properties = {
    jack.show-monitor = false
    jack.default-as-system = true
}
)";

// A daemon of its own: private runtime and configuration directories, no
// session manager, no D-Bus.
void start_pipewire(const ServerOptions &o) {
    char dir[] = "/tmp/tunorak-pw-XXXXXX";
    if (!mkdtemp(dir)) abort();
    pipewire_dir = dir;
    std::string run = pipewire_dir + "/run", conf = pipewire_dir + "/conf";
    for (const std::string &d : {run, conf, conf + "/pipewire", conf + "/pipewire/pipewire.conf.d",
                                 conf + "/pipewire/jack.conf.d"})
        mkdir(d.c_str(), 0700);
    bool null_sink = pipewire_major() == 0;
    write_file(conf + "/pipewire/pipewire.conf.d/dummy-sink.conf",
               null_sink ? NULL_SINK : ALSA_NULL_SINK);
    write_file(conf + "/pipewire/jack.conf.d/system.conf", PIPEWIRE_JACK);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("PIPEWIRE_QUANTUM", (std::to_string(o.period) + "/48000").c_str(), 1);

    std::string log = server_log_path();
    jackd_pid = spawn({"pipewire"}, {}, false, log).pid;
    std::string socket = run + "/pipewire-0";
    if (!wait_for_server([&] { return access(socket.c_str(), F_OK) == 0; }, 20s))
        not_started("no socket " + socket + " within 20 s", log);
    // The default sink, which a session manager would normally set; the
    // metadata object may not be there the moment the socket is.
    bool set = wait_for_server(
        [] {
            return succeeds({"pw-metadata", "0", "default.audio.sink", R"({"name":"dummy-sink"})",
                             "Spa:String:JSON"});
        },
        20s);
    if (!set) not_started("pw-metadata could not set the default sink within 20 s", log);
    if (!null_sink &&
        !succeeds({"pw-cli", "set-param", "dummy-sink", "PortConfig", ALSA_NULL_SINK_PORTS}))
        not_started("pw-cli could not give the sink its ports", log);
    if (!wait_for_server([] { return server_answers("system:playback_2"); }, 20s))
        not_started("the sink not shown as physical ports system:playback_1 and _2 within 20 s",
                    log);
}

} // namespace

// The major version of the PipeWire daemon, from "pipewire --version".
int pipewire_major() {
    static int major = -1;
    if (major >= 0) return major;
    Child c = spawn({"pipewire", "--version"});
    if (!wait_exit(c, 5s)) abort();
    size_t at = c.out.find("libpipewire ");
    major = at == std::string::npos ? 1 : std::atoi(c.out.c_str() + at + 12);
    return major;
}

bool under_pipewire() {
    const char *kind = getenv("TUNORAK_E2E_SERVER_KIND");
    return kind && std::strcmp(kind, "pipewire") == 0;
}

bool under_jack1() {
    const char *kind = getenv("TUNORAK_E2E_SERVER_KIND");
    return kind && std::strcmp(kind, "jack1") == 0;
}

std::string without_leaving_noise(const std::string &err) {
    if (!under_jack1()) return err;
    std::string rest = err;
    for (const char *line :
         {"JACK error: cannot complete execution of the processing graph (Resource temporarily "
          "unavailable)\n",
          "JACK error: graph error - calling shutdown handler\n"}) {
        size_t at = rest.find(line);
        if (at != std::string::npos) rest.erase(at, std::strlen(line));
    }
    return rest;
}

std::string server_name() {
    const char *name = getenv("TUNORAK_E2E_SERVER");
    return name && *name ? name : "tunorak-e2e";
}

void start_server(const ServerOptions &o) {
    if (under_pipewire()) return start_pipewire(o);
    jackd_name = server_name();
    setenv("JACK_DEFAULT_SERVER", jackd_name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    std::vector<std::string> args = {"jackd", "-n", jackd_name};
    // JACK1's server, running in real time, gives a client one period to
    // finish and then runs the graph on without it, the client's buffers
    // half written, and soon throws it out ("zombified"): on a loaded
    // machine of two cores that ends a test's program for the machine's
    // lateness. Given two seconds, it waits for a late client instead, and
    // the cycles lost meanwhile are counted as under jackd2.
    if (under_jack1()) args.insert(args.end(), {"-t", "2000"});
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    for (const char *a : {"-d", "dummy", "-r", "48000"})
        args.emplace_back(a);
    args.insert(args.end(), {"-p", std::to_string(o.period), "-C", std::to_string(o.capture), "-P",
                             std::to_string(o.playback)});
    std::string log = server_log_path();
    std::ofstream(log, std::ios::trunc); // this server's lines only
    jackd_pid = spawn(args, {}, false, log).pid;
    if (!wait_for_server([] { return server_answers(nullptr); }, 20s))
        not_started("no client could join " + jackd_name + " within 20 s", log);
}

void kill_server(int sig) {
    if (jackd_pid <= 0) return;
    kill(jackd_pid, sig);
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

std::string server_log_path() {
    return under_pipewire() ? pipewire_dir + "/pipewire.log" : "/tmp/" + server_name() + ".log";
}

std::string server_log_tail(size_t lines) {
    std::string path = server_log_path();
    std::vector<std::string> all = file_lines(path);
    std::string text = "---- the end of " + path + "\n";
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += all[i] + "\n";
    return text;
}

jack_client_t *open_test_client(const char *name) {
    return jack_client_open(name, JackNoStartServer, nullptr);
}

// The test's MIDI source ------------------------------------------------
