// An OSC message made into the bytes of one datagram by liblo, as a session
// manager sends it, and a manager's socket on loopback: for the tests' own
// manager, the session's unit tests and the fuzzer's seeds.
#pragma once

#include <lo/lo.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// One OSC argument: a string, or an integer.
struct OscArg {
    char type;
    std::string s;
    int32_t i = 0;
    OscArg(const char *text) : type('s'), s(text) {}
    OscArg(const std::string &text) : type('s'), s(text) {}
    OscArg(int32_t value) : type('i'), i(value) {}
};

inline std::string osc_datagram(const char *path, const std::vector<OscArg> &args = {}) {
    lo_message m = lo_message_new();
    for (const OscArg &a : args)
        if (a.type == 's')
            lo_message_add_string(m, a.s.c_str());
        else
            lo_message_add_int32(m, a.i);
    size_t size = 0;
    void *data = lo_message_serialise(m, path, nullptr, &size);
    lo_message_free(m);
    std::string bytes(static_cast<char *>(data), size);
    std::free(data);
    return bytes;
}

// A UDP socket bound to a free port on loopback, of SOCK_DGRAM with `flags`
// (SOCK_CLOEXEC, SOCK_NONBLOCK; none for one to be inherited); its port in
// `port`. Aborts where none can be made.
inline int loopback_udp_socket(unsigned &port, int flags) {
    int s = socket(AF_INET, SOCK_DGRAM | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        abort();
    port = ntohs(a.sin_port);
    return s;
}

// The address a program is given in NSM_URL to reach a manager's port.
inline std::string loopback_url(unsigned port) {
    return "osc.udp://127.0.0.1:" + std::to_string(port) + "/";
}
