// Life under a session manager (NSM): the announce, the open that names the client, the
// answers to the manager, and its socket read from the main loop.
#include "session.h"

#include "ending.h"
#include "error_line.h"
#include "safety_exit.h"
#include "server.h"

#include <glib-unix.h>
#include <lo/lo.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long the program waits for each of the manager's two answers at
// start-up (the announce's reply, then the open): a manager on this machine
// sends both within milliseconds, and the window waits meanwhile.
constexpr int ANSWER_WAIT_MS = 5000;
// How often that wait looks whether a signal asked for the ending: the
// signal's handler may run on another thread, which leaves the wait asleep.
constexpr int SIGNAL_LOOK_MS = 100;
// The most messages read at one wake-up of the main loop, or at one look of
// the start-up wait: a flood on the socket is read on at the next one, the
// window served or the time and signals looked at in between.
constexpr int MESSAGES_PER_WAKE = 64;

// NSM's error codes that the program sends.
constexpr int ERR_GENERAL = -1;
constexpr int ERR_NOT_NOW = -8;

int sock = -1;
sockaddr_storage manager{};
socklen_t manager_size = 0;
bool manager_here = false; // on this machine: the socket is on loopback
std::string url;           // NSM_URL, for the lines on standard error
bool announced = false;    // the manager replied to the announce
std::string client_id;     // given by the open; empty before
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

// What a manager sent, fit for a line on standard error: printable
// characters, at most 200 of them.
std::string printable(const char *text) {
    std::string out;
    for (const char *c = text; *c && out.size() < 200; ++c)
        out += (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) ? '?' : *c;
    return out;
}

// ---- Where the manager is ------------------------------------------------

// NSM_URL as "osc.udp://HOST:PORT/" (a path after the port is allowed, an
// IPv6 host in brackets): empty when it is one, else what is wrong with it.
std::string parse_url(const std::string &text, std::string &host, unsigned &port) {
    size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return "not a URL";
    if (text.compare(0, scheme_end, "osc.udp") != 0) return "another protocol than osc.udp";
    size_t at = scheme_end + 3, host_end;
    if (at < text.size() && text[at] == '[') {
        host_end = text.find(']', at);
        if (host_end == std::string::npos) return "no closing bracket after the IPv6 host";
        host = text.substr(at + 1, host_end - at - 1);
        ++host_end;
    } else {
        host_end = text.find_first_of(":/", at);
        if (host_end == std::string::npos) host_end = text.size();
        host = text.substr(at, host_end - at);
    }
    if (host.empty()) return "no host";
    if (host_end >= text.size() || text[host_end] != ':') return "no port";
    size_t digits = host_end + 1, end = text.find('/', digits);
    if (end == std::string::npos) end = text.size();
    std::string number = text.substr(digits, end - digits);
    if (number.empty()) return "no port";
    if (number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(number) == 0 || std::stoul(number) > 65535)
        return "the port is not a number from 1 to 65535";
    port = static_cast<unsigned>(std::stoul(number));
    return "";
}

bool is_loopback(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
    return false;
}

void set_port(sockaddr_storage &a, unsigned port) {
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(a).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 &>(a).sin6_port = htons(port);
}

unsigned port_of(const sockaddr_storage &a) {
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(a).sin_port
                                        : reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
}

socklen_t size_of(const sockaddr_storage &a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// This machine's own name, or "localhost": a manager there listens on
// loopback too, whatever the name resolves to, or whether it resolves at
// all (a network namespace may have no name server).
bool names_this_machine(const std::string &host) {
    char own[256] = "";
    gethostname(own, sizeof own - 1);
    return host == "localhost" || host == own;
}

sockaddr_storage loopback(int family) {
    sockaddr_storage a{};
    a.ss_family = family;
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in &>(a).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        reinterpret_cast<sockaddr_in6 &>(a).sin6_addr = in6addr_loopback;
    return a;
}

// Whether the address is one of this machine's: a socket can be bound to it.
bool is_own_address(const sockaddr_storage &a) {
    int probe = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_storage any = a;
    set_port(any, 0);
    bool own = bind(probe, reinterpret_cast<sockaddr *>(&any), size_of(any)) == 0;
    close(probe);
    return own;
}

// The address of this machine that the kernel would send to `to` from.
bool source_towards(const sockaddr_storage &to, sockaddr_storage &from) {
    int probe = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    socklen_t size = sizeof from;
    bool found = connect(probe, reinterpret_cast<const sockaddr *>(&to), size_of(to)) == 0 &&
                 getsockname(probe, reinterpret_cast<sockaddr *>(&from), &size) == 0;
    close(probe);
    return found;
}

// Finds the manager and makes the socket, bound where the manager is:
// loopback when it is on this machine, else the one address that leads to
// it; never every interface. Empty when done, else why not.
std::string make_socket(const char *text) {
    std::string host;
    unsigned port = 0;
    if (std::string wrong = parse_url(text, host, port); !wrong.empty())
        return "NSM_URL \"" + printable(text) + "\" is not a session manager's address (" + wrong +
               ")";
    if (names_this_machine(host)) {
        manager = loopback(AF_INET);
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        if (int e = getaddrinfo(host.c_str(), nullptr, &hints, &found); e != 0 || !found)
            return "the host of NSM_URL \"" + printable(text) + "\" cannot be found (" +
                   gai_strerror(e) + ")";
        std::memcpy(&manager, found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
    }
    set_port(manager, port);
    manager_size = size_of(manager);
    manager_here = is_loopback(manager) || is_own_address(manager);
    sockaddr_storage own{};
    if (manager_here)
        own = loopback(manager.ss_family);
    else if (!source_towards(manager, own))
        return "no way to the session manager at " + printable(text) + " (" + strerror(errno) + ")";
    set_port(own, 0);
    sock = socket(manager.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&own), size_of(own)) != 0) {
        std::string why = strerror(errno);
        if (sock >= 0) close(sock);
        sock = -1;
        return "no socket for the session manager at " + printable(text) + " (" + why + ")";
    }
    return "";
}

void close_socket() {
    if (sock >= 0) close(sock);
    sock = -1;
}

// A datagram from the manager's own address: its port, and its address or,
// for a manager on this machine, any loopback one (a manager listening on
// every interface answers from the address it was reached on).
bool from_manager(const sockaddr_storage &from) {
    if (from.ss_family != manager.ss_family || port_of(from) != port_of(manager)) return false;
    if (manager_here && is_loopback(from)) return true;
    if (from.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(manager).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 &>(manager).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

// ---- Messages to the manager ---------------------------------------------

// Sends the message, made by liblo, from the program's one socket: never
// waits (a manager that does not read its socket loses the message).
void send(const char *path, lo_message m) {
    size_t size = 0;
    void *data = lo_message_serialise(m, path, nullptr, &size);
    lo_message_free(m);
    if (!data) return;
    ssize_t sent = sendto(sock, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&manager), manager_size);
    std::free(data);
    if (sent < 0) say("could not send %s to the session manager: %s", path, strerror(errno));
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
    return "tunorak could not join the JACK server as " + printable(client_id.c_str()) +
           (why.empty() ? std::string() : ": " + why);
}

void make_refusal() {
    std::string text = refused_text("the server did not answer in time");
    lo_message m = error_message("/nsm/client/open", ERR_GENERAL, text.c_str());
    refusal = lo_message_serialise(m, "/error", nullptr, &refusal_size);
    lo_message_free(m);
    set_last_word(session_refuse_open_unanswered);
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

// At start-up, before the open; while running, after it.
enum class Stage { waiting, running };

// Answers what the manager sent. Replies and errors from the manager are
// never answered, so that two parties cannot keep answering each other.
void handle(Stage stage, const char *path, const char *types, lo_arg **argv) {
    std::string t = types;
    if (std::strcmp(path, "/reply") == 0) {
        if (stage == Stage::waiting && !t.empty() && t[0] == 's' &&
            std::strcmp(text_at(argv[0]), "/nsm/server/announce") == 0) {
            announced = true;
            return;
        }
        say("the session manager sent a reply that was not asked for; ignored");
        return;
    }
    if (std::strcmp(path, "/error") == 0) {
        if (t == "sis" && std::strcmp(text_at(argv[0]), "/nsm/server/announce") == 0 &&
            stage == Stage::waiting) {
            say("the session manager at %s turned the program away (%d: %s); going on without "
                "one",
                printable(url.c_str()).c_str(), int_at(argv[1]),
                printable(text_at(argv[2])).c_str());
            close_socket();
            return;
        }
        say("the session manager sent an error that was not asked for; ignored");
        return;
    }
    if (std::strcmp(path, "/nsm/client/open") == 0) {
        if (t != "sss") {
            error_reply(path, ERR_GENERAL,
                        "expected three strings: the instance's path, display name, client id");
        } else if (stage == Stage::running || !client_id.empty()) {
            std::string text = "tunorak is open as " + client_id + " already and cannot switch";
            error_reply(path, ERR_GENERAL, text.c_str());
        } else if (*text_at(argv[2]) == '\0') {
            error_reply(path, ERR_GENERAL, "an empty client id");
        } else {
            client_id = text_at(argv[2]); // the path and the display name: nothing is kept
        }
        return;
    }
    if (std::strcmp(path, "/nsm/client/save") == 0) {
        if (!t.empty())
            error_reply(path, ERR_GENERAL, "expected no arguments");
        else if (stage == Stage::running)
            reply(path, "tunorak keeps nothing: nothing to save");
        else
            error_reply(path, ERR_NOT_NOW, "not open yet");
        return;
    }
    if (std::strcmp(path, "/nsm/client/session_is_loaded") == 0) return;
    error_reply(path, ERR_GENERAL, "tunorak does not know this message");
}

// Reads one datagram: false once there is none left (or the socket failed,
// said on standard error). Those from anywhere but the manager are dropped
// unread.
bool read_one(Stage stage) {
    static char data[65536];
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    ssize_t size = recvfrom(sock, data, sizeof data, MSG_DONTWAIT,
                            reinterpret_cast<sockaddr *>(&from), &from_size);
    if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno == EINTR) return true;
        say("the session manager's socket failed (%s); the program plays on without it",
            strerror(errno));
        close_socket();
        return false;
    }
    if (!from_manager(from)) return true;
    int result = 0;
    lo_message m = lo_message_deserialise(data, size, &result);
    const char *path = m ? lo_get_path(data, size) : nullptr;
    if (!m || !path) {
        if (m) lo_message_free(m);
        say("a message from the session manager that is not OSC was ignored");
        return true;
    }
    const char *types = lo_message_get_types(m);
    handle(stage, path, types ? types : "", lo_message_get_argv(m));
    lo_message_free(m);
    return sock >= 0;
}

using Clock = std::chrono::steady_clock;

// Waits until `done` holds, the socket has closed, or the time is up; a
// signal that asks for the ending ends the program meanwhile. A flood on
// the socket is read a share at a time, so that neither the time nor a
// signal is lost in it.
template <class Done> bool wait_for(Done done) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ANSWER_WAIT_MS);
    while (sock >= 0 && !done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{sock, POLLIN, 0};
        poll(&readable, 1, static_cast<int>(std::min<long>(left.count(), SIGNAL_LOOK_MS)));
        end_if_asked();
        for (int i = 0; i < MESSAGES_PER_WAKE && sock >= 0 && !done(); ++i)
            if (!read_one(Stage::waiting)) break;
    }
    return sock >= 0;
}

gboolean on_manager(gint, GIOCondition, gpointer) {
    for (int i = 0; i < MESSAGES_PER_WAKE && sock >= 0; ++i)
        if (!read_one(Stage::running)) break;
    return sock >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

} // namespace

const char *session_client_id(const char *executable) {
    const char *text = getenv("NSM_URL");
    if (!text) return nullptr;
    url = text;
    if (std::string why = make_socket(text); !why.empty()) {
        say("%s; going on without one", why.c_str());
        return nullptr;
    }
    announce(executable);
    if (!wait_for([] { return announced || !client_id.empty(); })) {
        if (sock >= 0)
            say("the session manager at %s did not answer within %d s; going on without one",
                printable(text).c_str(), ANSWER_WAIT_MS / 1000);
        close_socket();
        return nullptr;
    }
    if (!wait_for([] { return !client_id.empty(); })) {
        if (sock >= 0)
            say("the session manager at %s did not open the program within %d s; going on "
                "without one",
                printable(text).c_str(), ANSWER_WAIT_MS / 1000);
        close_socket();
        return nullptr;
    }
    make_refusal();
    return client_id.c_str();
}

void session_joined() {
    if (sock < 0 || client_id.empty() || open_answered.exchange(true)) return;
    std::string text =
        std::string("tunorak joined the JACK server as ") + jack_get_client_name(client);
    reply("/nsm/client/open", text.c_str());
    g_unix_fd_add(sock, G_IO_IN, on_manager, nullptr);
}

void session_refuse_open() {
    if (sock < 0 || client_id.empty() || open_answered.exchange(true)) return;
    char why[400];
    last_error_line(why, sizeof why);
    error_reply("/nsm/client/open", ERR_GENERAL, refused_text(why).c_str());
}

void session_refuse_open_unanswered() {
    if (sock < 0 || !refusal || open_answered.exchange(true)) return;
    sendto(sock, refusal, refusal_size, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr *>(&manager), manager_size);
}
