// Life under a session manager (NSM): the announce, the open that names the client, the
// answers to the manager, and its messages read from the main loop.
#include "session.h"

#include "ending.h"
#include "error_line.h"
#include "safety_exit.h"
#include "server.h"
#include "session_transport.h"

#include <glib-unix.h>
#include <lo/lo.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// How long the program waits for each of the manager's two answers at
// start-up (the announce's reply, then the open): a manager on this machine
// sends both within milliseconds, and the window waits meanwhile.
constexpr int ANSWER_WAIT_MS = 5000;
// The most messages read at one wake-up of the main loop, or at one look of
// the start-up wait: a flood on the socket is read on at the next one, the
// window served or the time and signals looked at in between.
constexpr int MESSAGES_PER_WAKE = 64;

// NSM's error codes that the program sends.
constexpr int ERR_GENERAL = -1;
constexpr int ERR_NOT_NOW = -8;

std::string url;        // NSM_URL, for the lines on standard error
bool announced = false; // the manager replied to the announce
std::string client_id;  // given by the open; empty before
// Set by whichever thread answers the open: the main thread, or the safety
// exit at an ending on a call that never came back (only one of them can).
std::atomic<bool> open_answered{false};
// The open's refusal for that ending, made as the open is taken: the
// safety exit may neither allocate nor call into liblo.
void *refusal = nullptr;
size_t refusal_size = 0;

// One line on standard error, as the program writes every line there.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    char text[768];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (n < 0) return;
    size_t size = std::strlen(text);
    text[size] = '\n';
    iovec part{text, size + 1};
    error_line(&part, 1);
}

// What a manager sent, fit for a line on standard error.
std::string shown(const char *text) { return printable(text, 200); }

// ---- Messages to the manager ---------------------------------------------

// Sends the message, made by liblo, from the program's one socket.
void send(const char *path, lo_message m) {
    size_t size = 0;
    void *data = lo_message_serialise(m, path, nullptr, &size);
    lo_message_free(m);
    if (!data) return;
    bool sent = send_datagram(data, size);
    int why = errno;
    std::free(data);
    if (!sent) say("could not send %s to the session manager: %s", path, strerror(why));
}

void announce(const char *executable) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, "tunorak");
    // No capability: nothing to switch, nothing that could be unsaved, and a
    // window that must stay (see the README).
    lo_message_add_string(m, "");
    lo_message_add_string(m, executable);
    lo_message_add_int32(m, 1);
    lo_message_add_int32(m, 1);
    lo_message_add_int32(m, static_cast<int32_t>(getpid()));
    send("/nsm/server/announce", m);
}

void reply(const char *to, const char *text) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, to);
    lo_message_add_string(m, text);
    send("/reply", m);
}

lo_message error_message(const char *to, int code, const char *text) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, to);
    lo_message_add_int32(m, code);
    lo_message_add_string(m, text);
    return m;
}

void error_reply(const char *to, int code, const char *text) {
    send("/error", error_message(to, code, text));
}

// The text of the open's refusal.
std::string refused_text(const std::string &why) {
    // The id cut short: one as long as a datagram holds would leave no
    // room for the rest, and the answer would not go at all.
    return "tunorak could not join the JACK server as " + shown(client_id.c_str()) +
           (why.empty() ? std::string() : ": " + why);
}

// The safety exit's last word, at an ending on a start-up call that never
// came back: the open answered with an error saying the server did not
// answer in time. Needs neither the allocator nor a lock (the answer was
// made as the open came). Nothing once the open has been answered.
void refuse_open_unanswered() {
    if (transport_socket() < 0 || !refusal || open_answered.exchange(true)) return;
    send_datagram(refusal, refusal_size);
}

void make_refusal() {
    std::string text = refused_text("the server did not answer in time");
    lo_message m = error_message("/nsm/client/open", ERR_GENERAL, text.c_str());
    refusal = lo_message_serialise(m, "/error", nullptr, &refusal_size);
    lo_message_free(m);
    set_last_word(refuse_open_unanswered);
}

// ---- Messages from the manager -------------------------------------------

// The arguments as liblo leaves them: in the message's own bytes, so an
// integer may lie at any address.
const char *text_at(lo_arg *arg) { return reinterpret_cast<const char *>(arg); }
int32_t int_at(lo_arg *arg) {
    int32_t value;
    std::memcpy(&value, arg, sizeof value);
    return value;
}

void on_unasked_reply(const char *, lo_arg **) {
    say("the session manager sent a reply that was not asked for; ignored");
}

void on_reply(const char *path, lo_arg **argv) {
    if (std::strcmp(text_at(argv[0]), "/nsm/server/announce") == 0)
        announced = true;
    else
        on_unasked_reply(path, argv);
}

void on_unasked_error(const char *, lo_arg **) {
    say("the session manager sent an error that was not asked for; ignored");
}

void on_error(const char *path, lo_arg **argv) {
    if (std::strcmp(text_at(argv[0]), "/nsm/server/announce") != 0) {
        on_unasked_error(path, argv);
        return;
    }
    say("the session manager at %s turned the program away (%d: %s); going on without one",
        shown(url.c_str()).c_str(), int_at(argv[1]), shown(text_at(argv[2])).c_str());
    close_transport();
}

void on_second_open(const char *path, lo_arg **) {
    std::string text = "tunorak is open as " + client_id + " already and cannot switch";
    error_reply(path, ERR_GENERAL, text.c_str());
}

void on_open(const char *path, lo_arg **argv) {
    if (!client_id.empty())
        on_second_open(path, argv);
    else if (*text_at(argv[2]) == '\0')
        error_reply(path, ERR_GENERAL, "an empty client id");
    else
        client_id = text_at(argv[2]); // the path and the display name: nothing is kept
}

void on_open_of_other_types(const char *path, lo_arg **) {
    error_reply(path, ERR_GENERAL,
                "expected three strings: the instance's path, display name, client id");
}

void on_save(const char *path, lo_arg **) { reply(path, "tunorak keeps nothing: nothing to save"); }

void on_early_save(const char *path, lo_arg **) { error_reply(path, ERR_NOT_NOW, "not open yet"); }

void on_save_with_arguments(const char *path, lo_arg **) {
    error_reply(path, ERR_GENERAL, "expected no arguments");
}

// Messages that take no answer, and that the program has no use for: the
// session is loaded, or a manager's window asks for an optional window
// that the program does not have.
void take_no_answer(const char *, lo_arg **) {}

// The stages in which a message is taken.
enum Stages { WAITING = 1, RUNNING = 2, ALWAYS = WAITING | RUNNING };

// What the program does with each message from the manager: the first row
// whose path, argument types ("*" after them: any more, or "*" alone: any)
// and stage match is taken. Only the open and the save are ever answered:
// a manager takes an answer to anything else as one to what it waits for,
// and two parties must not keep answering each other.
struct Incoming {
    const char *path;
    const char *types;
    int stages;
    void (*take)(const char *path, lo_arg **argv);
};
const Incoming incoming[] = {
    {"/reply", "s*", WAITING, on_reply},
    {"/reply", "*", ALWAYS, on_unasked_reply},
    {"/error", "sis", WAITING, on_error},
    {"/error", "*", ALWAYS, on_unasked_error},
    {"/nsm/client/open", "sss", WAITING, on_open},
    {"/nsm/client/open", "sss", RUNNING, on_second_open},
    {"/nsm/client/open", "*", ALWAYS, on_open_of_other_types},
    {"/nsm/client/save", "", RUNNING, on_save},
    {"/nsm/client/save", "", WAITING, on_early_save},
    {"/nsm/client/save", "*", ALWAYS, on_save_with_arguments},
    {"/nsm/client/session_is_loaded", "*", ALWAYS, take_no_answer},
    {"/nsm/client/show_optional_gui", "*", ALWAYS, take_no_answer},
    {"/nsm/client/hide_optional_gui", "*", ALWAYS, take_no_answer},
};

// Whether a message's argument types are those of a row's pattern.
bool types_match(const char *pattern, const char *types) {
    for (; *pattern != '*'; ++pattern, ++types)
        if (*pattern != *types || *pattern == '\0') return *pattern == *types;
    return true;
}

void take(SessionStage stage, const char *path, const char *types, lo_arg **argv) {
    int in = stage == SessionStage::waiting ? WAITING : RUNNING;
    for (const Incoming &row : incoming)
        if ((row.stages & in) && std::strcmp(row.path, path) == 0 &&
            types_match(row.types, types)) {
            row.take(path, argv);
            return;
        }
    say("the session manager sent %s, which tunorak does not know; ignored", shown(path).c_str());
}

// Reads one datagram and takes it: false once there is none left, or the
// socket failed (said on standard error).
bool read_one(SessionStage stage) {
    static char data[65536];
    size_t size = 0;
    switch (receive_datagram(data, sizeof data, size)) {
    case Arrival::manager:
        session_take_datagram(data, size, stage);
        return transport_socket() >= 0;
    case Arrival::skipped:
        return true;
    case Arrival::none:
        return false;
    case Arrival::failed:
        say("the session manager's socket failed (%s); the program plays on without it",
            strerror(errno));
        return false;
    }
    return false;
}

using Clock = std::chrono::steady_clock;

// Waits until `done` holds, the socket has closed, or the time is up. A
// signal that asks for the ending wakes `wake_fd`, and ends the program
// meanwhile. A flood on the socket is read a share at a time, so that
// neither the time nor a signal is lost in it.
template <class Done> bool wait_for(int wake_fd, Done done) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ANSWER_WAIT_MS);
    pollfd ready[2] = {{transport_socket(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (transport_socket() >= 0 && !done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        poll(ready, 2, static_cast<int>(left.count()));
        if (ready[1].revents) {
            end_if_asked();
            // Woken for something else (nothing else wakes it before the
            // server is joined): left for the main loop.
            ready[1].fd = -1;
        }
        for (int i = 0; i < MESSAGES_PER_WAKE && transport_socket() >= 0 && !done(); ++i)
            if (!read_one(SessionStage::waiting)) break;
    }
    return transport_socket() >= 0;
}

gboolean on_manager(gint, GIOCondition, gpointer) {
    for (int i = 0; i < MESSAGES_PER_WAKE && transport_socket() >= 0; ++i)
        if (!read_one(SessionStage::running)) break;
    return transport_socket() >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The open answered with an error, the last line on standard error its
// reason.
void refuse_open() {
    if (transport_socket() < 0 || client_id.empty() || open_answered.exchange(true)) return;
    char why[400];
    last_error_line(why, sizeof why);
    error_reply("/nsm/client/open", ERR_GENERAL, refused_text(why).c_str());
}

} // namespace

const char *session_client_id(const char *executable, int wake_fd) {
    const char *text = getenv("NSM_URL");
    if (!text) return nullptr;
    url = text;
    if (std::string why = open_transport(text); !why.empty()) {
        say("%s; going on without one", why.c_str());
        return nullptr;
    }
    announce(executable);
    if (!wait_for(wake_fd, [] { return announced || !client_id.empty(); })) {
        if (transport_socket() >= 0)
            say("the session manager at %s did not answer within %d s; going on without one",
                shown(text).c_str(), ANSWER_WAIT_MS / 1000);
        close_transport();
        return nullptr;
    }
    if (!wait_for(wake_fd, [] { return !client_id.empty(); })) {
        if (transport_socket() >= 0)
            say("the session manager at %s did not open the program within %d s; going on "
                "without one",
                shown(text).c_str(), ANSWER_WAIT_MS / 1000);
        close_transport();
        return nullptr;
    }
    make_refusal();
    return client_id.c_str();
}

void session_joined() {
    if (transport_socket() < 0 || client_id.empty() || open_answered.exchange(true)) return;
    std::string text =
        std::string("tunorak joined the JACK server as ") + jack_get_client_name(client);
    reply("/nsm/client/open", text.c_str());
    // Below the window's events, redraws and idle calls: a flood of
    // messages, each answered, is read only when nothing else waits, so
    // that it never holds the window.
    g_unix_fd_add_full(G_PRIORITY_LOW, transport_socket(), G_IO_IN, on_manager, nullptr, nullptr);
}

void session_start_up_failed() {
    bound_the_ending();
    refuse_open();
}

void session_take_datagram(const void *data, size_t size, SessionStage stage) {
    int result = 0;
    // liblo only reads the bytes it is given.
    void *bytes = const_cast<void *>(data);
    lo_message m = lo_message_deserialise(bytes, size, &result);
    const char *path = m ? lo_get_path(bytes, static_cast<ssize_t>(size)) : nullptr;
    if (!m || !path) {
        if (m) lo_message_free(m);
        say("a message from the session manager that is not OSC was ignored");
        return;
    }
    const char *types = lo_message_get_types(m);
    take(stage, path, types ? types : "", lo_message_get_argv(m));
    lo_message_free(m);
}

void session_start_over() {
    announced = false;
    client_id.clear();
    open_answered.store(false);
    std::free(refusal);
    refusal = nullptr;
    refusal_size = 0;
}
