// A running program under test, with the test's MIDI source and recorder
// around it, on a private server.
#include "fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>

namespace {

// The program wires itself through a second client named "a2j" (or, when
// that name is taken, a name the server makes from it), which it closes
// once every connection is made: its leaving marks the end of the wiring.
void count_wiring_clients_gone(const char *name, int registered, void *arg) {
    if (!registered && std::strncmp(name, "a2j", 3) == 0)
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

} // namespace

bool ProgramTest::ports_shown(const std::vector<std::string> &ports,
                              std::chrono::milliseconds timeout) {
    auto shown = [&] {
        for (const std::string &port : ports)
            if (!jack_port_by_name(watcher, port.c_str())) return false;
        return true;
    };
    for (auto deadline = std::chrono::steady_clock::now() + timeout; !shown();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void ProgramTest::TearDown() {
    stop(prog);
    close_probes(midi, rec, watcher);
    stop_server();
}

void ProgramTest::start_graph(const ServerOptions &options, double record_seconds, bool with_midi) {
    wiring_clients_gone.store(0); // a test may build its graph more than once
    start_server(options);
    watcher = open_test_client("watcher");
    ASSERT_NE(watcher, nullptr);
    jack_set_client_registration_callback(watcher, count_wiring_clients_gone, &wiring_clients_gone);
    jack_activate(watcher);
    if (with_midi) midi = start_midi_source();
    rec = start_recorder(record_seconds);
}

void ProgramTest::start_program(const std::vector<std::string> &args,
                                const std::vector<std::string> &env) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    prog = spawn(argv, env);
    // Joined once its first line is out, wired once its wiring client has
    // come and gone.
    ASSERT_TRUE(wait_for_output(prog, "engine sample rate:")) << prog.err;
    ASSERT_TRUE(wait_wired()) << "the wiring never ended; " << prog.err;
}

bool ProgramTest::wait_wired(std::chrono::milliseconds timeout) {
    auto wired = [&] { return wiring_clients_gone.load() > 0; };
    return read_until(prog, wired, timeout);
}

::testing::AssertionResult ProgramTest::recorded(size_t frames, std::chrono::milliseconds timeout) {
    if (wait_recorded(rec, frames, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << frames << " frames not recorded within " << timeout.count()
           << " ms: " << recorder_state(rec) << "\n"
           << server_log_tail();
}

void ProgramTest::connect_probes() {
    std::string out = client_name + ":output", in = client_name + ":in";
    // PipeWire from 1.0 hides a client's ports while the graph is arranged
    // for one that joins, longer on a loaded machine: a link made then
    // finds no port.
    std::vector<std::string> ports = {out, jack_port_name(rec->port)};
    if (midi) ports.insert(ports.end(), {jack_port_name(midi->port), in});
    ASSERT_TRUE(ports_shown(ports, 10s)) << "the ports to link were not all shown within 10 s\n"
                                         << prog.err;
    if (midi) {
        ASSERT_EQ(link_ports(watcher, "midisrc:out", in), 0)
            << "midisrc:out could not be linked to " << in << "\n"
            << prog.err;
    }
    ASSERT_EQ(record_from(watcher, rec, out), 0) << out << " could not be linked to the recorder\n"
                                                 << prog.err;
    // Some servers make links live a cycle or two after they are reported:
    // wait for the sound to arrive, and a few periods more.
    ASSERT_TRUE(read_until(
        prog, [&] { return sound_heard(rec); }, 20s))
        << "no sound from the program: " << recorder_state(rec) << "; " << out << " linked to "
        << testing::PrintToString(connections(out)) << "\n"
        << prog.err << server_log_tail();
    ASSERT_TRUE(recorded(rec->recorded.load() + 8 * jack_get_buffer_size(watcher)));
    if (!midi) return;
    // The same for MIDI.
    ASSERT_NO_FATAL_FAILURE(sync());
    settled_at = rec->recorded.load();
}

void ProgramTest::sync() {
    if (prog.pid != synced) { // another program: its output starts afresh
        synced = prog.pid;
        sync_end = 0;
        next_sync = 1;
    }
    uint8_t seen = sync_midi(midi, prog, next_sync);
    ASSERT_NE(seen, 0) << "MIDI does not reach the program\n" << prog.err;
    next_sync = seen + 1;
    std::string sync = sync_lines(seen);
    sync_end = prog.out.find(sync, sync_end) + sync.size();
}

std::vector<std::string> ProgramTest::out_lines() {
    keep_reading(prog, 50ms);
    return lines(prog.out.substr(sync_end));
}

std::vector<std::string> ProgramTest::connections(const std::string &port) {
    std::vector<std::string> out;
    jack_port_t *p = find_port(watcher, port);
    if (!p) return out;
    const char **list = jack_port_get_all_connections(watcher, p);
    for (const char **c = list; list && *c; ++c)
        out.emplace_back(*c);
    jack_free(list);
    std::sort(out.begin(), out.end());
    return out;
}

// Asked of the server's list: JACK1's jack_port_by_name goes on finding a
// port that has gone for a client that looked it up before.
bool ProgramTest::port_exists(const std::string &port) {
    std::string pattern = "^";
    for (char c : port) {
        if (std::strchr(".[]{}()\\*+?^$|", c)) pattern += '\\';
        pattern += c;
    }
    const char **found = jack_get_ports(watcher, (pattern + "$").c_str(), nullptr, 0);
    bool exists = found && found[0];
    jack_free(found);
    return exists;
}

ProgramTest::HeldRedraw ProgramTest::hold_a_redraw() {
    HeldRedraw r;
    r.window = find_window("Glimmerbox");
    if (!r.window) return r;
    r.held = hold_display();
    if (!r.held.display) return r;
    send_midi(midi, {0xB0, 7, 50});
    r.moved = wait_for_lines({"Missatge CC", "7", "50", "el valor és 312"});
    r.asleep = r.moved && wait_asleep(prog); // its requests sent, and held
    return r;
}

bool ProgramTest::wait_for_lines(const std::vector<std::string> &expected,
                                 std::chrono::milliseconds timeout) {
    std::string text;
    for (const std::string &l : expected)
        text += l + "\n";
    return read_until(
        prog, [&] { return prog.out.find(text, sync_end) != std::string::npos; }, timeout);
}

std::vector<std::string> from_line(const std::vector<std::string> &all, const std::string &first) {
    auto it = std::find(all.begin(), all.end(), first);
    return std::vector<std::string>(it, all.end());
}

std::streamoff server_log_size() {
    std::ifstream log(server_log_path(), std::ios::ate);
    return log ? static_cast<std::streamoff>(log.tellg()) : 0;
}

void expect_a_clean_leave(std::streamoff log_from, const std::string &fault_log) {
    std::vector<std::string> faults = file_lines(fault_log);
    EXPECT_EQ(faults.empty() ? "" : faults[0], "watching the clients")
        << "the program was not started with leave_watch_env()";
    long opened = std::count(faults.begin(), faults.end(), "client opened");
    EXPECT_EQ(std::count(faults.begin(), faults.end(), "client closed"), opened)
        << "clients opened and left without a close: " << ::testing::PrintToString(faults);
    if (!server().logs_lost_clients) return;
    std::ifstream log(server_log_path());
    log.seekg(log_from);
    for (const std::string &line : lines(std::string(std::istreambuf_iterator<char>(log), {})))
        EXPECT_EQ(line.find("e2e"), std::string::npos) << "the server says: " << line;
}

namespace {

::testing::AssertionResult ended_otherwise(const Child &c) {
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (!c.ended)
        failure << "still running";
    else if (WIFSIGNALED(c.status))
        failure << "ended by signal " << WTERMSIG(c.status);
    else
        failure << "exited with status " << exit_code(c);
    return failure << "; its standard error:\n" << c.err;
}

} // namespace

::testing::AssertionResult exited_with(const Child &c, int status) {
    if (c.ended && WIFEXITED(c.status) && WEXITSTATUS(c.status) == status)
        return ::testing::AssertionSuccess();
    return ended_otherwise(c) << "(expected an exit with status " << status << ")";
}

::testing::AssertionResult ended_by_signal(const Child &c, int sig) {
    if (c.ended && WIFSIGNALED(c.status) && WTERMSIG(c.status) == sig)
        return ::testing::AssertionSuccess();
    return ended_otherwise(c) << "(expected an end by signal " << sig << ")";
}
