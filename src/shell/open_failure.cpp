// Why a client could not be opened, said on standard error in plain words.
#include "open_failure.h"

#include "../common/pipewire_socket.h"
#include "error_line.h"

#include <cstdio>
#include <cstring>
#include <link.h>

namespace {

// The longest client name the server takes, in bytes: every library
// counts a name's bytes, whatever characters they make. The library's size
// counts the terminating null, and JACK1's takes a name of that size less
// one; it turns a longer one away with no status bit at all. jackd's takes
// one byte less ("Please use 63 characters or less" with a size of 65) and
// says JackServerError; PipeWire 0.3's overruns its buffer on a name of the
// size less one (it crashes on 256 with a size of 257).
int longest_name(jack_status_t status) { return jack_client_name_size() - (status ? 2 : 1); }

// Whether the JACK library loaded is PipeWire's: it lives in PipeWire's
// own directory (such as /usr/lib/x86_64-linux-gnu/pipewire-0.3/jack),
// whether pw-jack put it first or the system took it as its JACK library.
bool pipewire_library() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info *object, size_t, void *data) {
            const char *path = object->dlpi_name;
            if (!path || !std::strstr(path, "/libjack.so") || !std::strstr(path, "pipewire"))
                return 0;
            *static_cast<bool *>(data) = true;
            return 1;
        },
        &found);
    return found;
}

// No server answered the library. PipeWire's finds only PipeWire, and no
// jackd would help it. Where PipeWire runs, another library looked for a
// jackd: PipeWire's own is what the program lacks, and a jackd would
// compete with PipeWire for the sound card.
const char *no_server() {
    if (pipewire_library())
        return "PipeWire's JACK library found no PipeWire to join: start PipeWire (for instance "
               "systemctl --user start pipewire), or, to join a jackd, start the program "
               "without pw-jack";
    if (pipewire_socket_present())
        return "PipeWire runs here, but the program was started with another JACK library: "
               "start it through pw-jack (or install PipeWire's JACK library as the system's), "
               "or else start a JACK server (for instance jackd -d alsa)";
    return "no JACK server is running: start one (for instance jackd -d alsa), or run the "
           "program through PipeWire's pw-jack";
}

// One line, without its line break, for what the library says went wrong.
void reason(const char *name, jack_status_t status, char *out, size_t size) {
    // A name too long is turned away without a reason of its own, once the
    // server has been reached.
    bool reached = !(status & (JackServerFailed | JackVersionError | JackShmFailure));
    if (reached && std::strlen(name) > static_cast<size_t>(longest_name(status))) {
        snprintf(out, size, "the client name is longer than the server allows: at most %d bytes",
                 longest_name(status));
        return;
    }
    const struct {
        unsigned bit;
        const char *text;
    } reasons[] = {
        {JackVersionError, "the JACK library and the server are of different versions"},
        {JackShmFailure, "the JACK library could not reach the server's shared memory"},
        {JackServerFailed, no_server()},
        {JackServerError, "the server could not be talked to, or it turned the client away"},
        {JackNameNotUnique, "the client name is taken, and the server gave no other"},
        {JackBackendError, "the server's audio backend failed"},
        {JackInitFailure, "the JACK library could not set the client up"},
    };
    for (const auto &r : reasons)
        if (status & r.bit) {
            snprintf(out, size, "%s", r.text);
            return;
        }
    snprintf(out, size, "the JACK library gave no reason (status 0x%x)",
             static_cast<unsigned>(status));
}

} // namespace

void say_why_not_opened(const char *name, jack_status_t status) {
    char why[256];
    reason(name, status, why, sizeof why);
    iovec parts[] = {{const_cast<char *>("jack server not running?\n"), 25},
                     {why, std::strlen(why)},
                     {const_cast<char *>("\n"), 1}};
    error_line(parts, 3);
}
