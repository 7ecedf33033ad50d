// "A PipeWire socket is there": the program's rule and the run script's agree, case by case.
#include "pipewire_socket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A socket bound at `path`, as a daemon's is; closed at once, it stays.
void make_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly shorter, so that at least one zero byte of the cleared address is left after the
    // path: copy() adds no terminator.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    // bind() creates the file and fails if the path exists already, so the directory has to be a
    // fresh one.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    close(fd);
}

// The run script's verdict, in this process's environment.
bool script_says_present() {
    // The single quotes hand the whole line to bash, and the double quotes inside keep a scripts
    // path with spaces in one piece. With &&, a script that fails to load counts as no socket.
    std::string command = "bash -c '. \"" TUNORAK_SCRIPTS "/pipewire-socket.sh\" && "
                          "pipewire_socket >/dev/null'";
    // The child inherits this process's environment, so the script sees what set() put there just
    // before.
    return std::system(command.c_str()) == 0;
}

// A variable's value in a case, "{T}" standing for the case's directory;
// null: unset.
void set(const char *name, const char *value, const std::string &top) {
    // Null and the empty string are kept apart, as the cases need both a variable that is missing
    // and one that is there but empty.
    if (!value) {
        unsetenv(name);
        return;
    }
    std::string v = value;
    // Replaces until no mark is left, so top must not contain "{T}" itself, or the loop would not
    // end.
    for (size_t at; (at = v.find("{T}")) != std::string::npos;)
        v.replace(at, 3, top);
    setenv(name, v.c_str(), 1);
}

TEST(PipeWireSocket, TheProgramAndTheRunScriptAgreeOnEveryCase) {
    std::string top = fs::temp_directory_path() / ("pipewire-socket-" + std::to_string(getpid()));
    fs::remove_all(top);
    // "empty" stays without entries, and "dir/pipewire-0" is a directory under the very name a
    // socket would have.
    for (const char *dir : {"xdg", "runtime", "empty", "file", "dir/pipewire-0", "link"})
        fs::create_directories(top + "/" + dir);
    make_socket(top + "/xdg/pipewire-0");
    make_socket(top + "/xdg/other");
    make_socket(top + "/runtime/pipewire-0");
    make_socket(top + "/daemon.sock");
    fclose(fopen((top + "/file/pipewire-0").c_str(), "w"));
    // The link's case expects true, so the check has to judge the link's target, not the link.
    fs::create_symlink(top + "/xdg/pipewire-0", top + "/link/pipewire-0");

    const struct {
        const char *what;
        const char *remote, *runtime_dir, *xdg_runtime_dir;
        // One expected value for both sides: they agree because each is held to it, not to the
        // other.
        bool present;
    } cases[] = {
        {"pipewire-0 in XDG_RUNTIME_DIR", nullptr, nullptr, "{T}/xdg", true},
        {"nothing in XDG_RUNTIME_DIR", nullptr, nullptr, "{T}/empty", false},
        {"a plain file there", nullptr, nullptr, "{T}/file", false},
        {"a directory there", nullptr, nullptr, "{T}/dir", false},
        {"a symbolic link to a socket", nullptr, nullptr, "{T}/link", true},
        {"PIPEWIRE_RUNTIME_DIR's socket, none in XDG_RUNTIME_DIR", nullptr, "{T}/runtime",
         "{T}/empty", true},
        {"PIPEWIRE_RUNTIME_DIR without one goes before XDG_RUNTIME_DIR's", nullptr, "{T}/empty",
         "{T}/xdg", false},
        {"an empty PIPEWIRE_RUNTIME_DIR counts as unset", nullptr, "", "{T}/xdg", true},
        {"PIPEWIRE_REMOTE a name in the runtime directory", "other", nullptr, "{T}/xdg", true},
        {"PIPEWIRE_REMOTE a name not there, though pipewire-0 is", "gone", nullptr, "{T}/xdg",
         false},
        {"PIPEWIRE_REMOTE a name, in PIPEWIRE_RUNTIME_DIR", "other", "{T}/runtime", "{T}/xdg",
         false},
        {"PIPEWIRE_REMOTE a path, no runtime directory", "{T}/daemon.sock", nullptr, nullptr, true},
        {"PIPEWIRE_REMOTE a path to a plain file", "{T}/file/pipewire-0", nullptr, "{T}/xdg",
         false},
        {"an empty PIPEWIRE_REMOTE counts as unset", "", nullptr, "{T}/xdg", true},
        {"no runtime directory at all", nullptr, nullptr, nullptr, false},
        {"an empty XDG_RUNTIME_DIR", nullptr, nullptr, "", false},
    };
    // Each case sets or unsets all three variables, so nothing carries over from the case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set("PIPEWIRE_REMOTE", c.remote, top);
        set("PIPEWIRE_RUNTIME_DIR", c.runtime_dir, top);
        set("XDG_RUNTIME_DIR", c.xdg_runtime_dir, top);
        EXPECT_EQ(pipewire_socket_present(), c.present) << "the program's rule";
        EXPECT_EQ(script_says_present(), c.present) << "scripts/pipewire-socket.sh";
    }
    fs::remove_all(top);
}

} // namespace
