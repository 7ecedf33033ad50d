// End to end: the command line's own options (--help, --version) with and
// without a display and a server, and what a failed client open says.
#include "fault_injection.h"
#include "fixture.h"

#include <thread>

namespace {

using Lines = std::vector<std::string>;
using CommandLine = ProgramTest;
using OpenFailure = ProgramTest;

// Counts the clients that join the server.
void count_joined(const char *, int registered, void *arg) {
    if (registered) static_cast<std::atomic<int> *>(arg)->fetch_add(1);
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
    EXPECT_EQ(c.out.rfind("usage: tunorak CLIENT_NAME", 0), 0u) << c.out;
    for (const char *part : {"--help", "--version", "-h,", "-V,", "full-scale sine (0 dBFS)",
                             "every physical playback", "See tunorak(1).\n"})
        EXPECT_NE(c.out.find(part), std::string::npos) << part << " missing from\n" << c.out;
}

// With a display and a server there, the options are answered all the
// same: status 0, nothing on standard error, no client joins and no window
// shows. The injector, preloaded, writes down any call into the toolkit or
// the JACK library (its first call, the error reporter, and gtk_init) as a
// kill point met with no server to kill.
TEST_F(CommandLine, OwnOptionsWithADisplayAndAServer) {
    start_server();
    watcher = open_test_client("watcher");
    ASSERT_NE(watcher, nullptr);
    std::atomic<int> joined{0};
    jack_set_client_registration_callback(watcher, count_joined, &joined);
    jack_activate(watcher);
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
    // Notices come in order: once the marker's arrival is told, so would
    // that of any client the program had opened.
    jack_client_t *marker = open_test_client("marker");
    ASSERT_NE(marker, nullptr);
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         joined.load() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    jack_client_close(marker);
    EXPECT_EQ(joined.load(), 1) << "a client other than the marker joined";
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

// Anywhere but first on the line as typed, they are not special: the first
// argument left by the toolkit is the client name, even one of them.
TEST_F(CommandLine, OwnOptionsLaterOnTheLineAreNotSpecial) {
    const struct {
        std::vector<std::string> args;
        std::string client;
    } cases[] = {
        {{NAME, "--help"}, NAME},
        {{NAME, "-V"}, NAME},
        {{"--sync", "--version"}, "--version"}, // GTK takes --sync; --version is the name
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

TEST(OpenFailureAlone, NoServerSaysHowToStartOne) {
    Child c = spawn({program(), "e2e"}, no_server_env());
    ASSERT_TRUE(wait_exit(c));
    expect_reason(c, "no JACK server is running: start one (for instance jackd -d alsa), or run "
                     "the program through PipeWire's pw-jack");
    EXPECT_EQ(c.out, "");
}

// A name one character longer than the server takes: jackd's library takes
// one less than its size for the terminating null, JACK1's the whole size
// less the null.
TEST_F(OpenFailure, NameTooLongSaysTheLimit) {
    if (!server().refuses_long_names)
        GTEST_SKIP() << server().title
                     << " takes long names, and its library (0.3) crashes on a name it cannot take";
    start_graph({}, 1, false);
    const int longest = jack_client_name_size() - server().name_size_margin;
    const std::string name(static_cast<size_t>(longest) + 1, 'n');
    Child c = spawn({program(), name});
    ASSERT_TRUE(wait_exit(c));
    expect_reason(c, "the client name is longer than the server allows: at most " +
                         std::to_string(longest) + " characters");
    EXPECT_EQ(c.out, "");
}

} // namespace
