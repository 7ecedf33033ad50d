// Whether a PipeWire daemon serves here: its socket, found as PipeWire's own clients find it.
#include "pipewire_socket.h"

#include <cstdlib>
#include <sys/stat.h>

std::string pipewire_socket() {
    const char *remote = getenv("PIPEWIRE_REMOTE");
    std::string socket = remote && *remote ? remote : "pipewire-0";
    if (socket[0] != '/') {
        const char *dir = getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || !*dir) dir = getenv("XDG_RUNTIME_DIR");
        if (!dir || !*dir) return "";
        socket = std::string(dir) + "/" + socket;
    }
    struct stat st;
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? socket : "";
}

bool pipewire_socket_present() { return !pipewire_socket().empty(); }
