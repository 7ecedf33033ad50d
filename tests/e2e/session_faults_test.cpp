// A session manager that misbehaves, or none where NSM_URL says: a malformed
// NSM_URL, no answer, the announce refused, no open; messages from elsewhere,
// not OSC, of unknown paths or wrong types, a second open; the manager gone;
// a server that cannot be joined, or that goes while it is joined; the
// wiring slowed; a signal during the wait, quiet or flooded, or while
// joining; a flood once joined, and one that holds none of the window's
// work; descriptors the manager leaks into the program.
#include "fault_injection.h"
#include "session_fixture.h"
#include "startup_calls.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <jack/jack.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

namespace {

using Lines = std::vector<std::string>;
const std::string USAGE = "usage: ./tunorak gleam_client \n";

// "/nsm/client/save", which the program answers when it comes from the
// manager: with an /error before the open, with a /reply after it.
const std::string SAVE("/nsm/client/save\0\0\0\0,\0\0\0", 24);

// A datagram sent over and over from one socket to the program's address
// (copied as it stands: the manager's next receive sets its own again), by
// two threads, so that the flood outruns the program's answers, until
// stopped.
class DatagramFlood {
  public:
    DatagramFlood(int from, const sockaddr_in &to, const std::string &bytes, bool on = true)
        : from_(from), to_(to), bytes_(bytes), on_(on) {
        for (std::thread &t : senders_)
            t = std::thread([this] { send_on(); });
    }
    ~DatagramFlood() { stop(); }
    void stop() {
        on_.store(false);
        for (std::thread &t : senders_)
            if (t.joinable()) t.join();
    }

  private:
    void send_on() {
        // Never waiting for room, so that stop() always ends it.
        while (on_.load())
            sendto(from_, bytes_.data(), bytes_.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&to_), sizeof to_);
    }
    int from_;
    sockaddr_in to_;
    std::string bytes_;
    std::atomic<bool> on_;
    std::thread senders_[2];
};

// What the manager does with the announce, in the cases where the program
// goes on as without one.
enum class Answer { none, refuse, reply_only };

struct WithoutCase {
    const char *name;
    std::string url;  // NSM_URL; MANAGER: the test manager's
    Answer answer;    // the test manager's
    std::string line; // on standard error, before the usage line; {url} stands for NSM_URL
};
const char *const MANAGER = "the test manager";
void PrintTo(const WithoutCase &c, std::ostream *os) { *os << c.name; }

class GoesOnWithout : public SessionTest, public ::testing::WithParamInterface<WithoutCase> {};

// NSM_URL malformed, or a manager that does not answer, turns the program
// away or never opens it: one line says why, and the program goes on as
// without a session manager, here with no name on its command line.
TEST_P(GoesOnWithout, SaysWhyThenAsWithoutOne) {
    const WithoutCase &c = GetParam();
    bool managed = c.url == MANAGER;
    std::string url = managed ? manager.url() : c.url;
    std::string line = c.line;
    if (size_t at = line.find("{url}"); at != std::string::npos) line.replace(at, 5, url);
    prog = spawn({program()}, {nsm_url_env(url)});
    if (managed) {
        ASSERT_TRUE(manager.receive(announce, prog)) << prog.err;
        if (c.answer == Answer::refuse)
            manager.send("/error", {"/nsm/server/announce", -2, "incompatible API"});
        if (c.answer == Answer::reply_only)
            manager.send("/reply", {"/nsm/server/announce", "welcome", "test manager", ":"});
    }
    ASSERT_TRUE(wait_exit(prog, 20s));
    EXPECT_TRUE(exited_with(prog, 1));
    EXPECT_EQ(prog.err, line + "\n" + USAGE);
}

const std::string MALFORMED = "NSM_URL \"{url}\" is not a session manager's address (";

INSTANTIATE_TEST_SUITE_P(
    Cases, GoesOnWithout,
    ::testing::Values(
        WithoutCase{"NotAUrl", "tunorak", Answer::none,
                    MALFORMED + "not a URL); going on without one"},
        WithoutCase{"Empty", "", Answer::none, MALFORMED + "not a URL); going on without one"},
        WithoutCase{"AnotherProtocol", "osc.tcp://127.0.0.1:7/", Answer::none,
                    MALFORMED + "another protocol than osc.udp); going on without one"},
        WithoutCase{"NoPort", "osc.udp://127.0.0.1/", Answer::none,
                    MALFORMED + "no port); going on without one"},
        WithoutCase{"PortOutOfRange", "osc.udp://127.0.0.1:65536/", Answer::none,
                    MALFORMED + "the port is not a number from 1 to 65535); going on without one"},
        WithoutCase{"NoHost", "osc.udp://:7/", Answer::none,
                    MALFORMED + "no host); going on without one"},
        WithoutCase{"NoAnswer", MANAGER, Answer::none,
                    "the session manager at {url} did not answer within 5 s; going on without one"},
        WithoutCase{"AnnounceRefused", MANAGER, Answer::refuse,
                    "the session manager at {url} turned the program away (-2: incompatible API); "
                    "going on without one"},
        WithoutCase{"NeverOpened", MANAGER, Answer::reply_only,
                    "the session manager at {url} did not open the program within 5 s; going on "
                    "without one"}),
    [](const ::testing::TestParamInfo<WithoutCase> &info) { return std::string(info.param.name); });

// No answer, but a name on the command line: after the line, the program
// joins under that name as without a session manager.
TEST_F(SessionTest, NoAnswerJoinsUnderTheCommandLineName) {
    start_graph();
    ASSERT_NO_FATAL_FAILURE(start_in_session({NAME}));
    ASSERT_TRUE(wait_for_output(prog, "engine sample rate:", 20s)) << prog.err;
    ASSERT_TRUE(wait_wired()) << prog.err;
    ASSERT_NO_FATAL_FAILURE(connect_probes());
    EXPECT_EQ(prog.err, "the session manager at " + manager.url() +
                            " did not answer within 5 s; going on without one\n");
}

// While the program runs, what the manager or others send that it must not
// obey: each gets its answer or its line, and the program plays on. Only an
// open or a save is answered: a manager takes any answer for the one it
// waits for.
TEST_F(SessionTest, MisbehavingMessagesAnsweredOrIgnored) {
    start_graph();
    ASSERT_NO_FATAL_FAILURE(start_in_session());
    // An open from another sender than the manager, before the manager's
    // own: it is not the one taken.
    manager.send_from_elsewhere("/nsm/client/open", {instance_path(), "song", "tunorak.FOREIGN"});
    open_as("tunorak.nMISB");
    ASSERT_NO_FATAL_FAILURE(expect_joined("tunorak.nMISB"));

    auto second_open = [&] {
        manager.send("/nsm/client/open", {instance_path(), "song", "tunorak.nOTHR"});
    };
    auto unasked_error = [&] { manager.send("/error", {"/nsm/client/save", -1, "what"}); };
    auto unasked_reply = [&] { manager.send("/reply", {"/nsm/server/announce", "again"}); };
    const struct {
        const char *what;
        std::function<void()> send;
        Lines answer;     // path and arguments; empty: nothing comes
        std::string line; // on standard error
    } steps[] = {
        {"a save from elsewhere", [&] { manager.send_from_elsewhere("/nsm/client/save"); }, {}, ""},
        {"not OSC",
         [&] { manager.send_bytes(std::string("\x01\x02garbage", 9)); },
         {},
         "a message from the session manager that is not OSC was ignored\n"},
        {"an unknown path",
         [&] { manager.send("/nsm/client/dance", {1}); },
         {},
         "the session manager sent /nsm/client/dance, which tunorak does not know; ignored\n"},
        {"a manager's window shows the optional window",
         [&] { manager.send("/nsm/client/show_optional_gui"); },
         {},
         ""},
        {"and hides it", [&] { manager.send("/nsm/client/hide_optional_gui"); }, {}, ""},
        {"a save with an argument",
         [&] { manager.send("/nsm/client/save", {"now"}); },
         {"/error", "/nsm/client/save", "-1", "expected no arguments"},
         ""},
        {"an open of the wrong types",
         [&] { manager.send("/nsm/client/open", {3}); },
         {"/error", "/nsm/client/open", "-1",
          "expected three strings: the instance's path, display name, client id"},
         ""},
        {"a second open",
         second_open,
         {"/error", "/nsm/client/open", "-1",
          "tunorak is open as tunorak.nMISB already and cannot switch"},
         ""},
        {"an error not asked for",
         unasked_error,
         {},
         "the session manager sent an error that was not asked for; ignored\n"},
        {"a reply not asked for",
         unasked_reply,
         {},
         "the session manager sent a reply that was not asked for; ignored\n"},
    };
    std::string err;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.send();
        // A save of the manager's own after each step: its reply is the next
        // message unless the step brought one of its own first.
        manager.send("/nsm/client/save");
        Lines save = {"/reply", "/nsm/client/save", "tunorak keeps nothing: nothing to save"};
        OscMessage m;
        ASSERT_TRUE(manager.receive(m, prog)) << prog.err;
        Lines got = {m.path};
        got.insert(got.end(), m.args.begin(), m.args.end());
        if (!step.answer.empty()) {
            EXPECT_EQ(got, step.answer);
            ASSERT_TRUE(manager.receive(m, prog)) << prog.err;
            got = {m.path};
            got.insert(got.end(), m.args.begin(), m.args.end());
        }
        EXPECT_EQ(got, save);
        err += step.line;
        EXPECT_EQ(prog.err, err);
    }
    EXPECT_TRUE(port_exists("tunorak.nMISB:output"));
    EXPECT_FALSE(port_exists("tunorak.nOTHR:output"));
    EXPECT_FALSE(port_exists("tunorak.FOREIGN:output"));
    send_midi(midi, {0xB0, 7, 20});
    EXPECT_TRUE(wait_for_lines({"Missatge CC", "7", "20", "el valor és 282"})) << prog.out;
    EXPECT_FALSE(prog.ended) << prog.err;
}

// The manager killed once the program runs: the program plays on, its main
// loop asleep, MIDI reported, until SIGTERM ends it as ever.
TEST_F(SessionTest, ManagerGonePlaysOn) {
    start_graph();
    ASSERT_NO_FATAL_FAILURE(start_in_session());
    open_as("tunorak.nGONE");
    ASSERT_NO_FATAL_FAILURE(expect_joined("tunorak.nGONE"));
    manager.send("/nsm/client/save");
    manager.close_socket(); // the reply finds no one
    EXPECT_TRUE(wait_asleep(prog)) << "the main loop does not rest";
    send_midi(midi, {0x90, 40, 41});
    EXPECT_TRUE(wait_for_lines({"Note on", "40", "41"})) << prog.out;
    EXPECT_TRUE(wait_asleep(prog)) << "the main loop does not rest";
    kill(prog.pid, SIGTERM);
    ASSERT_TRUE(wait_exit(prog));
    EXPECT_TRUE(ended_by_signal(prog, SIGTERM));
    EXPECT_EQ(without_leaving_noise(prog.err), "");
}

// The open answered with an error that carries the reason, and the
// program ends with status 1: no server to join under the session's name,
// or a client id as long as a datagram holds, far longer than a server
// takes (named cut short in the answer, which else would not fit one).
TEST_F(SessionTest, ServerNotJoinedRefusesTheOpen) {
    start_graph({}, 1, false);
    // An open with it just fits a datagram; an answer with it whole does not.
    const std::string huge(65400 - instance_path().size(), 'n');
    const int longest = jack_client_name_size() - server().name_size_margin;
    const struct {
        const char *what;
        std::string id;
        std::vector<std::string> env;
        std::string text;
    } cases[] = {
        {"no server", "tunorak.nNOSV", no_server_env(),
         std::string("tunorak could not join the JACK server as tunorak.nNOSV: jack server not "
                     "running?: ") +
             server().no_server_reason},
        {"a huge id",
         huge,
         {},
         "tunorak could not join the JACK server as " + huge.substr(0, 200) +
             ": jack server not running?: the client name is longer than the server allows: at "
             "most " +
             std::to_string(longest) + " bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.id == huge && !server().refuses_long_names) continue; // its library crashes
        ASSERT_NO_FATAL_FAILURE(start_in_session({}, c.env));
        open_as(c.id);
        OscMessage m;
        ASSERT_TRUE(manager.receive(m, prog, 20s)) << prog.err;
        EXPECT_EQ(m.path, "/error");
        EXPECT_EQ(m.args, (Lines{"/nsm/client/open", "-1", c.text}));
        ASSERT_TRUE(wait_exit(prog));
        EXPECT_TRUE(exited_with(prog, 1));
    }
}

// The calls of the main client's start-up after its open that bring no
// line of the program's own when the server goes under them.
std::vector<StartupCall> silent_joined_calls() {
    std::vector<StartupCall> calls;
    for (const StartupCall &call : STARTUP_CALLS)
        if (call.kill_point && call.stage == JOINED && !call.message) calls.push_back(call);
    return calls;
}

class ServerGoneInSession : public SessionTest,
                            public ::testing::WithParamInterface<StartupCall> {};

// The server killed while the program joins it under the session's name,
// at a step with no line of its own: the open is still answered with an
// error and a reason, the program ends with status 1 and makes no call
// into the library after the end.
TEST_P(ServerGoneInSession, RefusesTheOpen) {
    const StartupCall &point = GetParam();
    start_server();
    std::string log = fresh_fault_log();
    ASSERT_NO_FATAL_FAILURE(start_in_session({}, kill_env(point.call, point.nth, SIGKILL, log)));
    open_as("tunorak.nKILL");
    OscMessage m;
    ASSERT_TRUE(manager.receive(m, prog, 20s)) << "the open was not answered; " << prog.err;
    EXPECT_EQ(m.path, "/error");
    // Why is the library's line, a step's that found the server gone, or
    // else the program's own, whichever comes first.
    ASSERT_EQ(m.args.size(), 3u);
    EXPECT_EQ(m.args[0], "/nsm/client/open");
    EXPECT_EQ(m.args[1], "-1");
    EXPECT_EQ(m.args[2].rfind("tunorak could not join the JACK server as tunorak.nKILL: ", 0), 0u)
        << m.args[2];
    ASSERT_TRUE(wait_exit(prog, 10s)) << prog.err;
    EXPECT_TRUE(exited_with(prog, 1));
    expect_no_call_after_the_end(log);
}

INSTANTIATE_TEST_SUITE_P(SilentSteps, ServerGoneInSession,
                         ::testing::ValuesIn(silent_joined_calls()),
                         [](const ::testing::TestParamInfo<StartupCall> &info) {
                             return row_name(info.param);
                         });

// The main client's open held for good under the session's name: as the
// start-up watch ends the program, the open is answered with an error too.
TEST_F(SessionTest, HeldOpenRefusesTheOpen) {
    if (std::string why = start_up_bound_untested(); !why.empty()) GTEST_SKIP() << why;
    start_server();
    std::string log = fresh_fault_log();
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_HOLD_AT=jack_client_open:1");
    ASSERT_NO_FATAL_FAILURE(start_in_session({}, env));
    open_as("tunorak.nHELD");
    OscMessage m;
    auto bound = std::chrono::seconds(STARTUP_CALL_BOUND_SECONDS + 4);
    ASSERT_TRUE(manager.receive(m, prog, bound)) << "the open was not answered; " << prog.err;
    EXPECT_TRUE(fault_logged(log, "held jack_client_open:1"));
    EXPECT_EQ(m.path, "/error");
    EXPECT_EQ(m.args, (Lines{"/nsm/client/open", "-1",
                             "tunorak could not join the JACK server as tunorak.nHELD: the server "
                             "did not answer in time"}));
    ASSERT_TRUE(wait_exit(prog, 10s)) << prog.err;
    EXPECT_TRUE(exited_with(prog, 1));
}

// The main client's open failed, and from then on every allocation of the
// main thread held for good, as behind an allocator lock that a library
// thread cancelled inside it left taken: the answer to the open, which
// allocates, is bounded as any ending is, and the program ends with status
// 1 within the ending's grace.
TEST_F(SessionTest, HeldAllocatorAfterAFailedOpenStillEnds) {
    std::string log = fresh_fault_log();
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_HOLD_ALLOC=jack_client_open:1");
    for (const std::string &e : no_server_env())
        env.push_back(e);
    ASSERT_NO_FATAL_FAILURE(start_in_session({}, env));
    open_as("tunorak.nALOC");
    ASSERT_TRUE(wait_logged(prog, log, "held an allocation")) << prog.err;
    ASSERT_TRUE(wait_exit(prog, 8s)) << "still running with the allocator held; " << prog.err;
    EXPECT_TRUE(exited_with(prog, 1));
}

// SIGTERM while the program waits for the manager, quiet or flooding the
// program's socket with messages it answers: it ends by the signal at once,
// not at the end of the wait or of the flood, nor by the safety exit's
// three seconds.
TEST_F(SessionTest, SignalDuringTheWaitEndsAtOnce) {
    for (bool flooded : {false, true}) {
        SCOPED_TRACE(flooded ? "flooded" : "quiet");
        ASSERT_NO_FATAL_FAILURE(start_in_session({NAME}));
        // From the manager's socket to where the announce came from.
        DatagramFlood flood(manager.sock, manager.client, SAVE, flooded);
        OscMessage m;
        if (flooded) {
            EXPECT_TRUE(manager.receive(m, prog)) << "the flood is not read";
        }
        kill(prog.pid, SIGTERM);
        bool ended = wait_exit(prog, 2s);
        flood.stop();
        ASSERT_TRUE(ended) << "still waiting for the manager";
        EXPECT_TRUE(ended_by_signal(prog, SIGTERM));
    }
}

// A signal while the program joins the server under the session's name, at
// a step that stops short for it (a port's registration, the playback
// connections) and at one that does not (the main client's open): the
// signal decides the ending, by itself, as without a session. The manager
// that sent it closes the client and hears no refusal of the open, whose
// reason would be whatever line came last.
TEST_F(SessionTest, SignalWhileJoiningEndsByItWithoutARefusal) {
    start_graph({}, 1, false);
    const struct {
        const char *call;
        int nth, sig;
    } points[] = {{"jack_client_open", 1, SIGTERM},
                  {"jack_port_register", 1, SIGTERM},
                  {"jack_connect", 1, SIGINT}};
    for (const auto &point : points) {
        SCOPED_TRACE(point.call);
        std::string log = fresh_fault_log();
        std::vector<std::string> env = injector_env(log);
        env.push_back("TUNORAK_TEST_RAISE_AT=" + std::string(point.call) + ":" +
                      std::to_string(point.nth) + ":" + std::to_string(point.sig));
        ASSERT_NO_FATAL_FAILURE(start_in_session({}, env));
        // A line of the wait's own comes last on standard error before the signal.
        manager.send_bytes(std::string("\x01\x02garbage", 9));
        open_as("tunorak.nSIGN");
        ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after the signal";
        EXPECT_TRUE(fault_logged(log, "signal " + std::to_string(point.sig) + " before " +
                                          point.call + ":" + std::to_string(point.nth)));
        EXPECT_TRUE(ended_by_signal(prog, point.sig));
        OscMessage m;
        EXPECT_FALSE(manager.receive(m, prog, 200ms))
            << m.path << " " << testing::PrintToString(m.args);
    }
}

// Once joined, a flood from the manager on the program's socket (each
// message answered) is read a share at a time, as during the wait: a
// Control Change is still reported, and SIGTERM ends the program by the
// signal at once, not by the safety exit's three seconds. (A flood from
// another sender, dropped unread, costs the program no more than its
// senders: it cannot be made to outrun the reads.)
TEST_F(SessionTest, FloodOnceJoinedHoldsNeitherMidiNorASignal) {
    start_graph();
    ASSERT_NO_FATAL_FAILURE(start_in_session());
    open_as("tunorak.nFLUD");
    ASSERT_NO_FATAL_FAILURE(expect_joined("tunorak.nFLUD"));
    DatagramFlood flood(manager.sock, manager.client, SAVE);
    send_midi(midi, {0xB0, 7, 20});
    EXPECT_TRUE(wait_for_lines({"Missatge CC", "7", "20"}, 10s)) << "no report during the flood";
    kill(prog.pid, SIGTERM);
    bool ended = wait_exit(prog, 2s);
    flood.stop();
    ASSERT_TRUE(ended) << "still held by the flood";
    EXPECT_TRUE(ended_by_signal(prog, SIGTERM));
}

// The window's icon as the window manager reads it (_NET_WM_ICON), once
// the toolkit has set it; empty before.
std::vector<long> window_icon(Display *d, unsigned long w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *bytes = nullptr;
    XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL,
                       &type, &format, &count, &after, &bytes);
    std::vector<long> icon;
    if (bytes && type == XA_CARDINAL && format == 32)
        icon.assign(reinterpret_cast<long *>(bytes), reinterpret_cast<long *>(bytes) + count);
    if (bytes) XFree(bytes);
    return icon;
}

// A flood from the manager on the program's socket (each message answered)
// from before the main loop runs holds none of the main loop's other work:
// what it does when nothing more pressing waits, as setting the window's
// icon (and, as the toolkit does, redrawing the window), is still done
// while the flood goes on.
TEST_F(SessionTest, FloodFromTheManagerHoldsNoneOfTheMainLoopsWork) {
    char made[] = "/tmp/tunorak-icons-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::filesystem::path data = made, apps = data / "icons/hicolor/scalable/apps";
    std::filesystem::create_directories(apps);
    std::filesystem::copy_file(TUNORAK_ICON, apps / "tunorak.svg");
    start_graph();
    ASSERT_NO_FATAL_FAILURE(
        start_in_session({}, {"XDG_DATA_DIRS=" + data.string() + ":/usr/local/share:/usr/share"}));
    open_as("tunorak.nSTAR");
    // From before the main loop runs, so that the icon is still to be set;
    // the saves wait while the program joins, and the open's answer comes
    // before theirs.
    DatagramFlood flood(manager.sock, manager.client, SAVE);
    OscMessage m;
    ASSERT_TRUE(manager.receive(m, prog, 20s)) << "the open was not answered; " << prog.err;
    EXPECT_EQ(m.path, "/reply") << testing::PrintToString(m.args);
    unsigned long w = find_window("Glimmerbox");
    Display *d = w ? XOpenDisplay(nullptr) : nullptr;
    bool icon_set = d && retry_until([&] { return !window_icon(d, w).empty(); }, 10s);
    bool running = !prog.ended;
    flood.stop();
    if (d) XCloseDisplay(d);
    std::filesystem::remove_all(data);
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(icon_set) << "the icon was never set during the flood";
    EXPECT_TRUE(running) << prog.err;
}

// The wiring's playback connections slowed: the open is answered only once
// the wiring is done, its connections made (shown in the graph where the
// server shows them at once) and its client closed.
TEST_F(SessionTest, SlowWiringAnsweredOnceWired) {
    start_graph();
    std::string log = fresh_fault_log();
    std::vector<std::string> env = injector_env(log);
    env.push_back("TUNORAK_TEST_DELAY_AT=jack_connect:1,jack_connect:2");
    env.push_back("TUNORAK_TEST_DELAY_MS=500");
    env.push_back("TUNORAK_TEST_TIME_CALLS=1");
    ASSERT_NO_FATAL_FAILURE(start_in_session({}, env));
    open_as("tunorak.nSLOW");
    OscMessage m;
    ASSERT_TRUE(manager.receive(m, prog, 20s)) << "the open was not answered; " << prog.err;
    // What was done when the answer came, looked at before anything else.
    Lines done = fault_lines(log);
    Lines playback;
    if (server().shows_connections_at_once) playback = connections("tunorak.nSLOW:output");
    EXPECT_EQ(m.path, "/reply") << testing::PrintToString(m.args);
    auto returned = [&](const std::string &call) {
        for (const std::string &line : done)
            if (line.rfind("took " + call + " ", 0) == 0) return true;
        return false;
    };
    // The wiring client's close is the last call of the wiring.
    for (const char *call : {"jack_connect:1", "jack_connect:2", "jack_client_close:1"})
        EXPECT_TRUE(returned(call)) << call << " had not returned when the open was answered";
    if (server().shows_connections_at_once) {
        EXPECT_EQ(playback, (Lines{"system:playback_1", "system:playback_2"}))
            << "answered before it was wired";
    }
    EXPECT_NE(std::find(done.begin(), done.end(), "delayed jack_connect:2"), done.end())
        << "not slowed";
}

// Descriptors that whoever starts the program leaves open without
// close-on-exec, as nsmd leaves its UDP socket and the session's lock file.
struct Leaked {
    int socket_fd = -1, file_fd = -1;
    std::set<std::pair<dev_t, ino_t>> files;

    explicit Leaked(const std::string &lock) {
        unsigned port = 0;
        socket_fd = loopback_udp_socket(port, 0); // no close-on-exec: leaked
        // Well above the next free number, as a leaked one can be.
        int opened = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
        file_fd = opened < 0 ? -1 : fcntl(opened, F_DUPFD, 40);
        if (opened < 0 || file_fd < 0) abort();
        close(opened);
        for (int fd : {socket_fd, file_fd}) {
            struct stat st;
            fstat(fd, &st);
            files.insert({st.st_dev, st.st_ino});
        }
    }
    ~Leaked() { close_them(); }
    // The test's own copies.
    void close_them() {
        for (int *fd : {&socket_fd, &file_fd})
            if (*fd >= 0) close(*fd);
        socket_fd = file_fd = -1;
    }
    // How many of them the process holds.
    size_t held_by(pid_t pid) const {
        std::set<std::pair<dev_t, ino_t>> held;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                struct stat st;
                if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
                    files.count({st.st_dev, st.st_ino}))
                    held.insert({st.st_dev, st.st_ino});
            }
            closedir(d);
        }
        return held.size();
    }
};

// The leaked descriptors: under a session manager none is held once the
// program has joined; started without NSM_URL, the program keeps them as
// it was given them.
TEST_F(SessionTest, LeakedDescriptorsClosedUnderASessionOnly) {
    start_graph();
    const std::string lock = "/tmp/" + server_name() + "-session.lock";
    for (bool in_session : {true, false}) {
        SCOPED_TRACE(in_session ? "in a session" : "without NSM_URL");
        wiring_clients_gone.store(0); // this program's wiring, not the last one's
        Leaked leaked(lock);
        if (in_session) {
            ASSERT_NO_FATAL_FAILURE(start_in_session());
            open_as("tunorak.nLEAK");
            ASSERT_NO_FATAL_FAILURE(expect_joined("tunorak.nLEAK"));
        } else {
            ASSERT_NO_FATAL_FAILURE(start_program({NAME}, {"NSM_URL"}));
        }
        leaked.close_them();
        EXPECT_EQ(leaked.held_by(prog.pid), in_session ? 0u : 2u);
        stop(prog);
    }
    std::remove(lock.c_str());
}

} // namespace
