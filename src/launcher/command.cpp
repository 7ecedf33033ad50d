// Which command starts the program: through pw-jack when PipeWire serves, directly otherwise.
#include "launcher.h"

#include "../common/pipewire_socket.h"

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
    bool pipewire = pipewire_socket_present();
    if (pipewire && on_path("pw-jack")) {
        c.argv = {"pw-jack"};
        c.way = Way::PwJack;
    } else {
        c.way = pipewire ? Way::PipeWireWithoutPwJack : Way::Direct;
    }
    c.argv.push_back(program);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
}
