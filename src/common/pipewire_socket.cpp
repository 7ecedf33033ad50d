// Whether a PipeWire daemon's socket is there for this process to join.
#include "pipewire_socket.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// The variable's value, or null when it is unset or empty.
const char *nonempty_env(const char *name) {
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

bool pipewire_socket_present() {
    // No allocation: the program asks this right after a failed open.
    const char *remote = nonempty_env("PIPEWIRE_REMOTE");
    if (!remote) remote = "pipewire-0";
    char path[PATH_MAX];
    if (remote[0] == '/') {
        if (snprintf(path, sizeof path, "%s", remote) >= static_cast<int>(sizeof path))
            return false;
    } else {
        const char *dir = nonempty_env("PIPEWIRE_RUNTIME_DIR");
        if (!dir) dir = nonempty_env("XDG_RUNTIME_DIR");
        if (!dir) return false;
        if (snprintf(path, sizeof path, "%s/%s", dir, remote) >= static_cast<int>(sizeof path))
            return false;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}
