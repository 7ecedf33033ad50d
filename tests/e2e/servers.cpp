// The private JACK server of a test: jackd with the dummy backend, or a
// headless PipeWire daemon, and the test's own clients joining it.
#include "servers.h"

#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Ready once a client can join and, for PipeWire, the sink is shown.
void wait_ready(const char *port) {
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
        jack_client_t *probe = jack_client_open("ready", JackNoStartServer, nullptr);
        if (probe) {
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
    write_file(conf + "/pipewire/pipewire.conf.d/dummy-sink.conf", PIPEWIRE_OBJECTS);
    write_file(conf + "/pipewire/jack.conf.d/system.conf", PIPEWIRE_JACK);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("PIPEWIRE_QUANTUM", (std::to_string(o.period) + "/48000").c_str(), 1);

    jackd_pid = spawn({"pipewire"}, {}, false).pid;
    std::string socket = run + "/pipewire-0";
    for (int i = 0; i < 2000 && access(socket.c_str(), F_OK) != 0; ++i)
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

bool under_jack1() {
    const char *kind = getenv("TUNORAK_E2E_SERVER_KIND");
    return kind && std::strcmp(kind, "jack1") == 0;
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
