// libFuzzer target for the session's handling of one datagram from the
// manager: any bytes, taken before the open or once running, from a fresh
// session each time. Built with AddressSanitizer and UndefinedBehaviorSanitizer,
// so a read past the datagram or an argument taken as another type is
// caught; the checks below catch an answer the session must not send.
#include "osc_datagram.h"
#include "session.h"
#include "session_transport.h"

#include <lo/lo.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The manager's socket on loopback, which the session answers to.
int manager = -1;
std::string url;

void make_manager() {
    unsigned port = 0;
    manager = loopback_udp_socket(port, SOCK_NONBLOCK | SOCK_CLOEXEC);
    url = loopback_url(port);
}

// The path of the datagram as liblo reads it, or empty when it is not OSC.
std::string path_of(const uint8_t *data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    int result = 0;
    lo_message m = lo_message_deserialise(copy.data(), size, &result);
    if (!m) return "";
    const char *path = lo_get_path(copy.data(), static_cast<ssize_t>(size));
    lo_message_free(m);
    return path ? path : "";
}

// The opens and saves given so far, and the answers to each: an answer
// may come a little later than its datagram was taken, never before it.
size_t opens = 0, saves = 0, open_answers = 0, save_answers = 0;

// Every answer read so far: a /reply ("ss") or an /error ("sis") to an open
// or a save, never more of them than were given.
void check_answers() {
    char data[65536];
    ssize_t n;
    while ((n = recv(manager, data, sizeof data, MSG_DONTWAIT)) > 0) {
        int result = 0;
        lo_message m = lo_message_deserialise(data, static_cast<size_t>(n), &result);
        if (!m) abort();
        std::string path = lo_get_path(data, n), types = lo_message_get_types(m);
        if (!((path == "/reply" && types == "ss") || (path == "/error" && types == "sis"))) abort();
        std::string to = reinterpret_cast<const char *>(lo_message_get_argv(m)[0]);
        lo_message_free(m);
        if (to == "/nsm/client/open")
            ++open_answers;
        else if (to == "/nsm/client/save")
            ++save_answers;
        else
            abort();
        if (open_answers > opens || save_answers > saves) abort();
    }
}

} // namespace

// The first byte chooses the stage; the rest is the datagram.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (manager < 0) make_manager();
    // An announce refused closes the session's socket: made again.
    if (transport_socket() < 0 && !open_transport(url.c_str()).empty()) abort();
    session_start_over();
    if (size == 0) return 0;
    SessionStage stage = data[0] & 1 ? SessionStage::running : SessionStage::waiting;
    std::string path = path_of(data + 1, size - 1);
    if (path == "/nsm/client/open") ++opens;
    if (path == "/nsm/client/save") ++saves;
    // The datagram alone in memory of its own, so that a read past it is caught.
    std::vector<uint8_t> datagram(data + 1, data + size);
    session_take_datagram(datagram.data(), datagram.size(), stage);
    check_answers();
    return 0;
}
