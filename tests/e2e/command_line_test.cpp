// End to end: the command line's own options (--help, --version) with and
// without a display and a server, unknown options refused, "--", and what a
// failed client open says.
#include "fault_injection.h"
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using OpenFailure = ProgramTest;

// Counts the clients that join the server.
void count_joined(const char *, int registered, void *arg) {
    if (registered) static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

// Opens a marker client and waits for its arrival to be told: notices come
// in order, so by then that of any client the program had opened would
// have been told too. How many clients joined, the marker included.
int joined_by_marker_time(const std::atomic<int> &joined) {
    int before = joined.load();
    jack_client_t *marker = open_test_client("marker");
    if (!marker) return -1;
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         joined.load() == before && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    close_test_client(marker);
    return joined.load();
}

// A server, and a client of the test's own that counts the clients that
// join it.
class CommandLine : public ProgramTest {
  protected:
    std::atomic<int> joined{0};

    void start_watched_server() {
        start_server();
        watcher = open_test_client("watcher");
        ASSERT_NE(watcher, nullptr);
        jack_set_client_registration_callback(watcher, count_joined, &joined);
        jack_activate(watcher);
    }
};
// The same with the injector watching the program's calls (the suite's name
// labels it faults).
using CommandLineFaults = CommandLine;

// Waits for the end of a child that should end by itself; one that runs on
// is stopped, and the wait has failed.
bool ends_by_itself(Child &c) {
    if (wait_exit(c, 10s)) return true;
    stop(c, SIGKILL);
    return false;
}

// What each option writes on standard output, whole or in part.
struct OwnOption {
    const char *arg;
    bool help;
};
const OwnOption OWN_OPTIONS[] = {
    {"--help", true}, {"-h", true}, {"--version", false}, {"-V", false}};

void expect_answer(const OwnOption &o, const Child &c) {
    EXPECT_EQ(c.err, "");
    if (!o.help) {
        EXPECT_EQ(c.out, "tunorak " TUNORAK_VERSION "\n");
        return;
    }
    EXPECT_EQ(c.out.rfind("usage: tunorak [--] CLIENT_NAME", 0), 0u) << c.out;
    for (const char *part : {"--help", "--version", "-h,", "-V,", "full-scale sine (0 dBFS)",
                             "every physical playback", "See tunorak(1).\n"})
        EXPECT_NE(c.out.find(part), std::string::npos) << part << " missing from\n" << c.out;
}

// With a display and a server there, the options are answered all the
// same: status 0, nothing on standard error, no client joins and no window
// shows. The injector, preloaded, writes down any call into the toolkit or
// the JACK library (its first call, the error reporter, and gtk_init) as a
// kill point met with no server to kill.
TEST_F(CommandLineFaults, OwnOptionsWithADisplayAndAServer) {
    ASSERT_NO_FATAL_FAILURE(start_watched_server());
    for (const OwnOption &o : OWN_OPTIONS) {
        for (const char *first_call : {"jack_set_error_function:1", "gtk_init:1"}) {
            SCOPED_TRACE(std::string(o.arg) + ", looking for " + first_call);
            std::string log = fresh_fault_log();
            std::vector<std::string> env = injector_env(log);
            env.push_back(std::string("TUNORAK_TEST_KILL_AT=") + first_call);
            Child c = spawn({program(), o.arg}, env);
            ASSERT_TRUE(wait_exit(c, 10s));
            EXPECT_EQ(exit_code(c), 0);
            expect_answer(o, c);
            EXPECT_EQ(fault_lines(log), Lines{}) << "a call into the toolkit or the JACK library";
        }
    }
    EXPECT_EQ(find_window("Glimmerbox", 0ms), 0u);
    EXPECT_EQ(joined_by_marker_time(joined), 1) << "a client other than the marker joined";
}

// No display (DISPLAY unset) and no server: the same answers.
TEST(CommandLineAlone, OwnOptionsWithNoDisplayAndNoServer) {
    std::vector<std::string> env = no_server_env();
    env.push_back("DISPLAY");
    for (const OwnOption &o : OWN_OPTIONS) {
        SCOPED_TRACE(o.arg);
        Child c = spawn({program(), o.arg}, env);
        ASSERT_TRUE(wait_exit(c, 10s));
        EXPECT_EQ(exit_code(c), 0);
        expect_answer(o, c);
    }
}

// The answer not written: standard output full, or closed. One line on
// standard error says so, and the status is 1. (The suite's name labels it
// faults.)
TEST(CommandLineAloneFaults, OwnOptionsWithStandardOutputUnwritable) {
    const struct {
        const char *redirection;
        const char *error;
    } outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto &o : outputs)
        for (const OwnOption &option : OWN_OPTIONS) {
            SCOPED_TRACE(std::string(option.arg) + " " + o.redirection);
            Child c = spawn({"/bin/sh", "-c", std::string("exec \"$0\" \"$1\" ") + o.redirection,
                             program(), option.arg},
                            no_server_env());
            ASSERT_TRUE(ends_by_itself(c));
            EXPECT_EQ(exit_code(c), 1);
            EXPECT_EQ(c.err, std::string("tunorak: the ") + (option.help ? "help" : "version") +
                                 " could not be written to standard output: " + o.error + "\n");
        }
}

// A first argument (once the toolkit has taken its own) that begins with
// '-' and is none of the program's own options: a mistyped option, refused
// before any window or client.
struct Mistyped {
    std::vector<std::string> args;
    const char *named;
};
const Mistyped MISTYPED[] = {
    {{"-v"}, "-v"},
    {{"--verbose"}, "--verbose"},
    {{"--HELP"}, "--HELP"},
    {{"-help", "e2e"}, "-help"},
    {{"--sync", "-x"}, "-x"}, // after an option of the toolkit's
    {{"-"}, "-"},
    {{"-a\nb"}, "-a?b"}, // on one line
};

std::string refusal(const char *option) {
    return std::string("tunorak: unknown option '") + option +
           "': see tunorak --help (a client name that begins with '-' goes after '--')\n";
}

std::vector<std::string> program_with(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// With a display and a server: one line naming the option, status 1,
// nothing on standard output, and neither the toolkit's start (the
// injector writes it down as a kill point met) nor a client.
TEST_F(CommandLineFaults, UnknownOptionRefusedWithADisplayAndAServer) {
    ASSERT_NO_FATAL_FAILURE(start_watched_server());
    for (const Mistyped &m : MISTYPED) {
        SCOPED_TRACE(testing::PrintToString(m.args));
        std::string log = fresh_fault_log();
        std::vector<std::string> env = injector_env(log);
        env.push_back("TUNORAK_TEST_KILL_AT=gtk_init:1");
        Child c = spawn(program_with(m.args), env);
        ASSERT_TRUE(ends_by_itself(c)) << "still running: " << c.err;
        EXPECT_EQ(exit_code(c), 1);
        EXPECT_EQ(c.err, refusal(m.named));
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(fault_lines(log), Lines{}) << "the toolkit started";
    }
    EXPECT_EQ(joined_by_marker_time(joined), 1) << "a client other than the marker joined";
}

// No display (DISPLAY unset) and no server: the same line, not the
// toolkit's missing display.
TEST(CommandLineAlone, UnknownOptionRefusedWithNoDisplay) {
    std::vector<std::string> env = no_server_env();
    env.push_back("DISPLAY");
    for (const Mistyped &m : MISTYPED) {
        SCOPED_TRACE(testing::PrintToString(m.args));
        Child c = spawn(program_with(m.args), env);
        ASSERT_TRUE(ends_by_itself(c));
        EXPECT_EQ(exit_code(c), 1);
        EXPECT_EQ(c.err, refusal(m.named));
        EXPECT_EQ(c.out, "");
    }
}

// Anywhere but first on the line as typed, the program's own options are
// not special: the first argument left by the toolkit is the client name,
// even one of them. After "--" any name is taken, one that begins with '-'
// too.
TEST_F(CommandLine, OwnOptionsLaterAndNamesAfterDoubleDashAreClientNames) {
    const struct {
        std::vector<std::string> args;
        std::string client;
    } cases[] = {
        {{NAME, "--help"}, NAME},
        {{NAME, "-V"}, NAME},
        {{"--sync", "--version"}, "--version"}, // GTK takes --sync; --version is the name
        {{"--", "-odd"}, "-odd"},
        {{"--sync", "--", "--help"}, "--help"},
        {{"--", NAME}, NAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        start_graph({}, 1, false);
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        prog = spawn(argv);
        ASSERT_TRUE(wait_for_output(prog, "engine sample rate: 48000\n")) << prog.err;
        ASSERT_NE(find_port(watcher, c.client + ":output", 20s), nullptr) << prog.err;
        EXPECT_EQ(prog.out.find("usage: tunorak"), std::string::npos) << prog.out;
        EXPECT_EQ(prog.out.find("tunorak " TUNORAK_VERSION), std::string::npos) << prog.out;
        unsigned long w = find_window("Glimmerbox");
        ASSERT_NE(w, 0u);
        close_window(w);
        ASSERT_TRUE(wait_exit(prog));
        EXPECT_EQ(exit_code(prog), 0) << prog.err;
        EXPECT_EQ(without_leaving_noise(prog.err), "");
        TearDown();
    }
}

// The line after the program's own "jack server not running?", the last it
// writes, says why.
void expect_reason(const Child &c, const std::string &reason) {
    EXPECT_EQ(exit_code(c), 1);
    Lines err = lines(c.err);
    ASSERT_GE(err.size(), 2u) << c.err;
    EXPECT_EQ(Lines(err.end() - 2, err.end()), (Lines{"jack server not running?", reason}))
        << c.err;
}

// What jackd's library is told where PipeWire runs (what each library is
// told where none runs at all, PipeWire's where none answers, is the server
// record's no_server_reason).
const char NOT_THROUGH_PW_JACK[] =
    "PipeWire runs here, but the program was started with another JACK library: start it "
    "through pw-jack (or install PipeWire's JACK library as the system's), or else start a JACK "
    "server (for instance jackd -d alsa)";
// No server and no PipeWire socket, with this run's library (PipeWire's in
// the PipeWire run).
TEST(OpenFailureAlone, NoServerSaysHowToStartOne) {
    Child c = spawn({program(), "e2e"}, no_server_env());
    ASSERT_TRUE(wait_exit(c));
    expect_reason(c, server().no_server_reason);
    EXPECT_EQ(c.out, "");
}

// Where PipeWire's socket is there: the program started with jackd's
// library (not through pw-jack) finds no jackd, and the reason says that
// PipeWire runs and how to start the program for it before it mentions
// jackd; started with PipeWire's library on a socket nobody answers (left by
// a PipeWire that crashed), it says to start PipeWire.
TEST_F(OpenFailure, NoServerWherePipeWireRunsSaysHowToReachIt) {
    if (!server().joined_by_pipewire_socket)
        GTEST_SKIP() << server().title << " runs no PipeWire, whose socket the case needs";
    start_server();
    const std::string dead = "/tmp/" + server_name() + "-dead-pipewire";
    std::remove(dead.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dead.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(listener); // the socket's file stays, and nobody answers on it
    const struct {
        const char *library;
        std::vector<std::string> env;
        const char *reason;
    } cases[] = {
        // Without pw-jack's library path the system's JACK library, jackd's,
        // is loaded; it finds no jackd of that name.
        {"jackd's",
         {"LD_LIBRARY_PATH", "JACK_DEFAULT_SERVER=" + server_name() + "-none"},
         NOT_THROUGH_PW_JACK},
        {"PipeWire's", {"PIPEWIRE_REMOTE=" + dead}, server().no_server_reason},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.library) + " library");
        std::vector<std::string> env = k.env;
        env.push_back("JACK_NO_START_SERVER=1");
        Child c = spawn({program(), "e2e"}, env);
        ASSERT_TRUE(ends_by_itself(c));
        expect_reason(c, k.reason);
        EXPECT_EQ(c.out, "");
    }
    std::remove(dead.c_str());
}

// A name one byte longer than the server takes, in single-byte characters
// and in two-byte ones (half as many characters as the limit): jackd's
// library takes one byte less than its size for the terminating null,
// JACK1's the whole size less the null.
TEST_F(OpenFailure, NameTooLongSaysTheLimitInBytes) {
    if (!server().refuses_long_names)
        GTEST_SKIP() << server().title
                     << " takes long names, and its library (0.3) crashes on a name it cannot take";
    start_graph({}, 1, false);
    const int longest = jack_client_name_size() - server().name_size_margin;
    std::string two_byte;
    for (int i = 0; i < longest / 2 + 1; ++i)
        two_byte += "\u00e9"; // é
    for (const std::string &name : {std::string(static_cast<size_t>(longest) + 1, 'n'), two_byte}) {
        SCOPED_TRACE(name);
        Child c = spawn({program(), name});
        ASSERT_TRUE(ends_by_itself(c));
        expect_reason(c, "the client name is longer than the server allows: at most " +
                             std::to_string(longest) + " bytes");
        EXPECT_EQ(c.out, "");
    }
}

} // namespace
