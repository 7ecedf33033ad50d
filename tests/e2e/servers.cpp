// The servers the tests run under, what each can and cannot do, and the
// private server of a test: jackd with the dummy backend, or a headless
// PipeWire daemon, and the test's own clients joining it.
#include "servers.h"

#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void silent(const char *) {}

pid_t jackd_pid = -1;      // the server: jackd, or the PipeWire daemon
pid_t server_end_pid = -1; // the child whose end is the server's: jackd, or PipeWire's script
std::string jackd_name;
std::string pipewire_dir;

// Whether a client can join and, when a port is named, that port is shown
// as a physical one.
bool server_answers(const char *port) {
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_client_t *probe = open_test_client("ready");
    if (!probe) return false;
    jack_port_t *p = port ? jack_port_by_name(probe, port) : nullptr;
    bool ready = !port || (p && (jack_port_flags(p) & JackPortIsPhysical));
    close_test_client(probe);
    return ready;
}

// Waits a bounded time for the condition; false once the server has ended
// or the time is up.
bool wait_for_server(const std::function<bool()> &ready, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (waitpid(server_end_pid, nullptr, WNOHANG) == server_end_pid) {
            jackd_pid = server_end_pid = -1;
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
    // The script stops its server on SIGTERM; waited for, so that the next
    // test does not find the server still there under the same name.
    if (server_end_pid > 0 && server_end_pid != jackd_pid)
        end_and_reap(server_end_pid, SIGTERM, server_end_pid);
    else if (jackd_pid > 0)
        kill(jackd_pid, SIGKILL);
    abort();
}

// A daemon of its own, set up by scripts/private-pipewire as the scripts
// set up theirs: private runtime and configuration directories, no session
// manager, no D-Bus, a sink that drops the samples shown as
// system:playback_1 and _2. The script runs as long as the daemon and ends
// after it: its end is the daemon's.
void start_pipewire(const ServerOptions &o) {
    char dir[] = "/tmp/tunorak-pw-XXXXXX";
    if (!mkdtemp(dir)) abort();
    pipewire_dir = dir;
    setenv("XDG_RUNTIME_DIR", (pipewire_dir + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (pipewire_dir + "/conf").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("PIPEWIRE_QUANTUM", (std::to_string(o.period) + "/48000").c_str(), 1);

    std::string log = server_log_path();
    server_end_pid = spawn({"bash", TUNORAK_PRIVATE_PIPEWIRE, pipewire_dir}, {}, false, log).pid;
    std::string ready = pipewire_dir + "/ready";
    if (!wait_for_server([&] { return access(ready.c_str(), F_OK) == 0; }, 60s))
        not_started("the daemon not set up within 60 s", log);
    std::ifstream(ready) >> jackd_pid;
    if (!wait_for_server([] { return server_answers("system:playback_2"); }, 20s))
        not_started("the sink not shown as physical ports system:playback_1 and _2 within 20 s",
                    log);
}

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

} // namespace

// The servers the tests run under, each told by how it differs from jackd2
// (Server's defaults). Adding one: a row here, its start in start_server(),
// its leg in tests/CMakeLists.txt, and its section in docs/servers.md.
const std::vector<Server> &server_table() {
    static const std::vector<Server> table = [] {
        Server jackd;

        Server pipewire;
        pipewire.name = "pipewire";
        pipewire.title = "PipeWire";
        pipewire.kind = ServerKind::pipewire;
        pipewire.launcher = "pw-jack";
        pipewire.joined_by_pipewire_socket = true;
        // Its headless sink loses cycles at small periods, for every client
        // alike: the tests that need unbroken sound use 1024 there.
        pipewire.default_period = 1024;
        pipewire.drops_cycles_below = 1024;
        // With more its libjack drops the period's whole buffer.
        pipewire.midi_events_per_period = 1300;
        pipewire.has_capture_ports = false;   // here: the daemon has a sink alone
        pipewire.sets_playback_ports = false; // the sink has two
        pipewire.limits_ports = false;
        pipewire.refuses_connections = false;
        pipewire.renames_taken_names = false; // two clients share the name
        // It takes one of 70 bytes; 0.3's library crashes on one it cannot take.
        pipewire.refuses_long_names = false;
        pipewire.reports_velocity_0_note_on = false;    // passed on as the Note Off it means
        pipewire.masks_data_bytes = true;               // from 1.0 (server() says)
        pipewire.hides_ports_of_stopped_clients = true; // from 1.0 (server() says)
        pipewire.runs_start_up_bound_tests = false;     // jackd's run has them
        pipewire.shows_connections_at_once = false;     // a little later
        pipewire.says_why_no_server = false;
        pipewire.no_server_reason =
            "PipeWire's JACK library found no PipeWire to join: start PipeWire (for instance "
            "systemctl --user start pipewire), or, to join a jackd, start the program without "
            "pw-jack";
        pipewire.logs_lost_clients = false;
        pipewire.may_abort_closing_after_a_killed_server = true;
        pipewire.changes_rate_under_clients = true; // jackd's dummy backend keeps its rate
        pipewire.moves_clients_between_drivers = true;
        pipewire.late_periods_read_the_next_frame_time = false;

        Server jack1;
        jack1.name = "jack1";
        jack1.title = "JACK1";
        jack1.kind = ServerKind::jack1;
        jack1.midi_events_per_period = 250;
        jack1.extra_port_room = 1;
        jack1.refuses_connections = false; // its jackd has no -a
        jack1.name_size_margin = 1;        // the whole size less the null: 32 bytes
        jack1.late_periods_read_the_next_frame_time = false;
        jack1.graph_errors_as_clients_leave = true;
        jack1.killed_server_reason =
            "the server could not be talked to, or it turned the client away";
        jack1.runs_start_up_bound_tests = false;

        // jackd2's net backend, its master a jackd with netmanager, in
        // namespaces of the netjack2 leg's own: jackd2 as above.
        Server netjack;
        netjack.name = "netjack";
        netjack.title = "the netjack2 slave";
        netjack.kind = ServerKind::netjack_slave;

        return std::vector<Server>{jackd, pipewire, jack1, netjack};
    }();
    return table;
}

const Server &server_named(const std::string &name) {
    for (const Server &s : server_table())
        if (name == s.name) return s;
    fprintf(stderr, "no server is named \"%s\" (TUNORAK_E2E_SERVER_KIND)\n", name.c_str());
    abort();
}

const Server &server() {
    static const Server chosen = [] {
        const char *kind = getenv("TUNORAK_E2E_SERVER_KIND");
        Server s = server_named(kind && *kind ? kind : "jackd");
        // PipeWire 0.3 passes a data byte on whole and shows every port.
        if (s.kind == ServerKind::pipewire && pipewire_major() == 0)
            s.masks_data_bytes = s.hides_ports_of_stopped_clients = false;
        return s;
    }();
    return chosen;
}

std::string without_leaving_noise(const std::string &err) {
    if (!server().graph_errors_as_clients_leave) return err;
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

std::vector<std::string> no_server_env() {
    std::string none = server_name() + "-none";
    return {"JACK_DEFAULT_SERVER=" + none, "PIPEWIRE_REMOTE=" + none, "JACK_NO_START_SERVER=1"};
}

void start_server(const ServerOptions &o) {
    if (server().kind == ServerKind::pipewire) return start_pipewire(o);
    jackd_name = server_name();
    setenv("JACK_DEFAULT_SERVER", jackd_name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    // jackd with the dummy backend, started by scripts/private-jackd as the
    // scripts start theirs; the script runs as long as jackd and ends after
    // it: its end is the server's.
    char dir[] = "/tmp/tunorak-jackd-XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::vector<std::string> args = {"bash", TUNORAK_PRIVATE_JACKD, dir};
    // JACK1's server, running in real time, gives a client one period to
    // finish and then runs the graph on without it, the client's buffers
    // half written, and soon throws it out ("zombified"): on a loaded
    // machine of two cores that ends a test's program for the machine's
    // lateness. Given two seconds, it waits for a late client instead, and
    // the cycles lost meanwhile are counted as under jackd2.
    if (server().kind == ServerKind::jack1) args.insert(args.end(), {"-t", "2000"});
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    args.insert(args.end(), {"--", "-p", std::to_string(o.period), "-C", std::to_string(o.capture),
                             "-P", std::to_string(o.playback)});
    std::string log = server_log_path();
    std::ofstream(log, std::ios::trunc); // this server's lines only
    server_end_pid = spawn(args, {"TUNORAK_JACK_READY=" TUNORAK_JACK_READY}, false, log).pid;
    std::string ready = std::string(dir) + "/ready";
    bool up = wait_for_server([&] { return access(ready.c_str(), F_OK) == 0; }, 20s);
    if (up) std::ifstream(ready) >> jackd_pid;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored); // the script is done with it
    if (!up) not_started("no client could join " + jackd_name + " within 20 s", log);
}

void kill_server(int sig) {
    if (jackd_pid <= 0) return;
    end_and_reap(jackd_pid, sig, server_end_pid);
    jackd_pid = server_end_pid = -1;
    if (!pipewire_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(pipewire_dir, ignored);
        pipewire_dir.clear();
    }
}

void stop_server() { kill_server(SIGTERM); }

pid_t server_pid() { return jackd_pid; }

std::string server_log_path() {
    return server().kind == ServerKind::pipewire ? pipewire_dir + "/pipewire.log"
                                                 : "/tmp/" + server_name() + ".log";
}

std::string server_log_tail(size_t lines) { return log_tail(server_log_path(), lines); }

std::string log_tail(const std::string &path, size_t lines) {
    std::vector<std::string> all = file_lines(path);
    std::string text = "---- the end of " + path + "\n";
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += all[i] + "\n";
    return text;
}

jack_client_t *open_test_client(const char *name) {
    return jack_client_open(name, JackNoStartServer, nullptr);
}

void close_test_client(jack_client_t *client) {
    if (client) jack_client_close(client);
}

// The test's MIDI source ------------------------------------------------
