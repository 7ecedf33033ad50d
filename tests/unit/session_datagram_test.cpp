// The session's handling of one datagram from the manager, no socket read:
// which messages are answered and how, which are ignored and with what line,
// in each stage, the answers caught by a manager's socket on loopback.
#include "error_line.h"
#include "osc_datagram.h"
#include "session.h"
#include "session_transport.h"

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// A message as path and arguments, each as text.
Strings parsed(char *data, size_t size) {
    int result = 0;
    lo_message m = lo_message_deserialise(data, size, &result);
    if (!m) return {"(not OSC)"};
    Strings out = {lo_get_path(data, static_cast<ssize_t>(size))};
    std::string types = lo_message_get_types(m);
    lo_arg **argv = lo_message_get_argv(m);
    for (size_t i = 0; i < types.size(); ++i) {
        int32_t value = 0;
        if (types[i] == 'i') std::memcpy(&value, argv[i], sizeof value);
        out.push_back(types[i] == 's'   ? std::string(reinterpret_cast<char *>(argv[i]))
                      : types[i] == 'i' ? std::to_string(value)
                                        : std::string("(type ") + types[i] + ")");
    }
    lo_message_free(m);
    return out;
}

// One datagram given to the session in a stage.
struct Given {
    SessionStage stage;
    std::string bytes;
};
constexpr SessionStage WAITING = SessionStage::waiting;
constexpr SessionStage RUNNING = SessionStage::running;

const Strings SAVED = {"/reply", "/nsm/client/save", "tunorak keeps nothing: nothing to save"};

// The manager's socket on loopback, the session's transport towards it, and
// standard error on a pipe of the test's own.
class SessionDatagram : public ::testing::Test {
  protected:
    int manager = -1;
    int err = -1, saved_err = -1;

    void SetUp() override {
        unsigned port = 0;
        manager = loopback_udp_socket(port, SOCK_CLOEXEC);
        ASSERT_EQ(open_transport(loopback_url(port).c_str()), "");
        session_start_over();
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
        fflush(stderr);
        saved_err = dup(2);
        dup2(pipe_ends[1], 2);
        close(pipe_ends[1]);
        err = pipe_ends[0];
    }
    void TearDown() override {
        if (saved_err >= 0) dup2(saved_err, 2), close(saved_err);
        if (err >= 0) close(err);
        close_transport();
        if (manager >= 0) close(manager);
    }

    // Given in an unaligned place, as a datagram may lie anywhere.
    void give(const Given &g) {
        std::vector<char> room(g.bytes.size() + 1);
        std::memcpy(room.data() + 1, g.bytes.data(), g.bytes.size());
        session_take_datagram(room.data() + 1, g.bytes.size(), g.stage);
    }

    // What the manager got since the last look, up to the answer to a save
    // given now as a mark (left out): everything the session sent before
    // it, in order.
    std::vector<Strings> answers() {
        give({RUNNING, osc_datagram("/nsm/client/save")});
        std::vector<Strings> got;
        for (;;) {
            pollfd p{manager, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                ADD_FAILURE() << "the mark's answer never came";
                return got;
            }
            char data[65536];
            ssize_t n = recv(manager, data, sizeof data, 0);
            if (n <= 0) continue;
            Strings m = parsed(data, static_cast<size_t>(n));
            if (m == SAVED) return got;
            got.push_back(m);
        }
    }

    // The lines written to standard error so far: the session writes each
    // before it returns.
    std::string lines() {
        std::string text;
        char data[4096];
        ssize_t n;
        while ((n = read(err, data, sizeof data)) > 0)
            text.append(data, static_cast<size_t>(n));
        return text;
    }
};

const std::string OPEN =
    osc_datagram("/nsm/client/open", {"/tmp/song/tunorak.nTEST", "song", "tunorak.nTEST"});

TEST_F(SessionDatagram, AnsweredOnlyWhereTheSessionAnswers) {
    const std::string open_error = "/error", open_path = "/nsm/client/open";
    const struct {
        const char *what;
        std::vector<Given> given;
        std::vector<Strings> answers;
        std::string line; // on standard error, whole; empty: none
    } cases[] = {
        {"an open taken, a second one refused",
         {{WAITING, OPEN},
          {WAITING, osc_datagram("/nsm/client/open", {"/tmp/song/x", "song", "tunorak.nSECO"})}},
         {{"/error", "/nsm/client/open", "-1",
           "tunorak is open as tunorak.nTEST already and cannot switch"}},
         ""},
        {"an open once running",
         {{WAITING, OPEN}, {RUNNING, OPEN}},
         {{"/error", "/nsm/client/open", "-1",
           "tunorak is open as tunorak.nTEST already and cannot switch"}},
         ""},
        {"an open with an empty client id",
         {{WAITING, osc_datagram("/nsm/client/open", {"/tmp/song/x", "song", ""})}},
         {{"/error", "/nsm/client/open", "-1", "an empty client id"}},
         ""},
        {"an open of other types, in each stage",
         {{WAITING, osc_datagram("/nsm/client/open", {"/tmp/song/x", "song", 7})},
          {RUNNING, osc_datagram("/nsm/client/open", {3})},
          {WAITING,
           osc_datagram("/nsm/client/open", {"/tmp/song/x", "song", "tunorak.nMORE", "x"})}},
         {{"/error", "/nsm/client/open", "-1",
           "expected three strings: the instance's path, display name, client id"},
          {"/error", "/nsm/client/open", "-1",
           "expected three strings: the instance's path, display name, client id"},
          {"/error", "/nsm/client/open", "-1",
           "expected three strings: the instance's path, display name, client id"}},
         ""},
        {"a save before the open",
         {{WAITING, osc_datagram("/nsm/client/save")}},
         {{"/error", "/nsm/client/save", "-8", "not open yet"}},
         ""},
        {"a save with an argument, in each stage",
         {{RUNNING, osc_datagram("/nsm/client/save", {"now"})},
          {WAITING, osc_datagram("/nsm/client/save", {1})}},
         {{"/error", "/nsm/client/save", "-1", "expected no arguments"},
          {"/error", "/nsm/client/save", "-1", "expected no arguments"}},
         ""},
        {"the announce's reply, as nsmd sends it",
         {{WAITING,
           osc_datagram("/reply", {"/nsm/server/announce", "hi", "nsmd", ":server-control:"})}},
         {},
         ""},
        {"a reply once running",
         {{RUNNING, osc_datagram("/reply", {"/nsm/server/announce", "again"})}},
         {},
         "the session manager sent a reply that was not asked for; ignored\n"},
        {"a reply to something else",
         {{WAITING, osc_datagram("/reply", {"/nsm/client/save", "ok"})}},
         {},
         "the session manager sent a reply that was not asked for; ignored\n"},
        {"a reply of no arguments",
         {{WAITING, osc_datagram("/reply")}},
         {},
         "the session manager sent a reply that was not asked for; ignored\n"},
        {"an error to something else",
         {{WAITING, osc_datagram("/error", {"/nsm/client/save", -1, "what"})}},
         {},
         "the session manager sent an error that was not asked for; ignored\n"},
        {"the announce's error once running",
         {{RUNNING, osc_datagram("/error", {"/nsm/server/announce", -3, "go away"})}},
         {},
         "the session manager sent an error that was not asked for; ignored\n"},
        {"the announce's error of other types",
         {{WAITING, osc_datagram("/error", {"/nsm/server/announce", "-3", "go away"})}},
         {},
         "the session manager sent an error that was not asked for; ignored\n"},
        {"an unknown path, with its control characters shown as '?'",
         {{RUNNING, osc_datagram("/nsm/client/\x1b[2Jdance\x7f", {1})}},
         {},
         "the session manager sent /nsm/client/?[2Jdance?, which tunorak does not know; "
         "ignored\n"},
        {"an unknown path before the open",
         {{WAITING, osc_datagram("/nsm/client/dance")}},
         {},
         "the session manager sent /nsm/client/dance, which tunorak does not know; ignored\n"},
        {"the optional window shown and hidden, the session loaded",
         {{RUNNING, osc_datagram("/nsm/client/show_optional_gui")},
          {RUNNING, osc_datagram("/nsm/client/hide_optional_gui")},
          {WAITING, osc_datagram("/nsm/client/show_optional_gui")},
          {RUNNING, osc_datagram("/nsm/client/session_is_loaded")}},
         {},
         ""},
        {"not OSC",
         {{RUNNING, std::string("\x01\x02garbage", 9)}, {WAITING, std::string()}},
         {},
         "a message from the session manager that is not OSC was ignored\n"
         "a message from the session manager that is not OSC was ignored\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        session_start_over();
        for (const Given &g : c.given)
            give(g);
        EXPECT_EQ(answers(), c.answers);
        EXPECT_EQ(lines(), c.line);
        EXPECT_GE(transport_socket(), 0);
    }
}

// The announce refused: one line saying so, and the session's socket closed,
// so that the program goes on without one.
TEST_F(SessionDatagram, RefusedAnnounceClosesTheSession) {
    give({WAITING, osc_datagram("/error", {"/nsm/server/announce", -3, "go away"})});
    EXPECT_LT(transport_socket(), 0);
    std::string text = lines();
    EXPECT_NE(text.find("turned the program away (-3: go away); going on without one\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

} // namespace
