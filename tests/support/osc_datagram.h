// An OSC message made into the bytes of one datagram by liblo, as a session
// manager sends it: for the tests' own manager, the session's unit tests and
// the fuzzer's seeds.
#pragma once

#include <lo/lo.h>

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
