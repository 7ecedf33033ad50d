// Which command starts the program: through pw-jack when PipeWire serves, directly otherwise.
#include "launcher.h"

#include "../shell/pipewire_socket.h"

#include <cstdlib>
#include <unistd.h>

namespace {

// Whether a command of that name is on PATH and can be run.
bool on_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    for (;;) {
        size_t to = dirs.find(':', from);
        std::string dir = dirs.substr(from, to == std::string::npos ? to : to - from);
        if (dir.empty()) dir = ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (to == std::string::npos) return false;
        from = to + 1;
    }
}

} // namespace

Command program_command(const std::string &program, const std::vector<std::string> &args) {
    Command c;
    std::string socket = pipewire_socket();
    if (!socket.empty() && on_path("pw-jack")) {
        c.argv = {"pw-jack"};
        c.how = "It was started through pw-jack, for the PipeWire at " + socket + ".";
    } else if (!socket.empty()) {
        c.how = "PipeWire runs (" + socket +
                ") but pw-jack is not installed, so the program "
                "looked for a jackd: install pipewire-jack to play through PipeWire.";
    } else {
        c.how = "No PipeWire socket was found, so the program looked for a running jackd.";
    }
    c.argv.push_back(program);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
}
