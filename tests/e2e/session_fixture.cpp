// The program under the tests' own session manager, on a private server.
#include "session_fixture.h"

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Drives the program through a session handshake and inspects its sockets from outside through
// /proc. A test calls start_in_session, which reads the announce, then open_as, then
// expect_joined, which takes the next message as the reply to the open. The ASSERTs leave only the
// helper they stand in, so callers wrap these calls in ASSERT_NO_FATAL_FAILURE. The socket checks
// match inode numbers from the process's descriptors against the kernel's socket tables.
void SessionTest::start_in_session(const std::vector<std::string> &args,
                                   const std::vector<std::string> &env) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> changes = {nsm_url_env(manager.url())};
    changes.insert(changes.end(), env.begin(), env.end());
    prog = spawn(argv, changes);
    ASSERT_TRUE(manager.receive(announce, prog)) << "no announce; " << prog.err;
}

void SessionTest::open_as(const std::string &id) {
    // The announce is answered before the open is sent; neither send waits for the program.
    manager.send("/reply", {"/nsm/server/announce", "welcome", "test manager", ":"});
    manager.send("/nsm/client/open", {instance_path(), "song", id});
}

void SessionTest::expect_message(const std::string &path, const std::vector<std::string> &args) {
    OscMessage m;
    // Takes one message off the manager, so expectations must follow the order in which the
    // program sends.
    ASSERT_TRUE(manager.receive(m, prog)) << "nothing sent to the manager; " << prog.err;
    EXPECT_EQ(m.path, path);
    EXPECT_EQ(m.args, args);
}

void SessionTest::expect_joined(const std::string &id) {
    OscMessage m;
    ASSERT_TRUE(manager.receive(m, prog, 20s)) << "the open was not answered; " << prog.err;
    ASSERT_EQ(m.path, "/reply") << testing::PrintToString(m.args) << prog.err;
    // Answered once joined and wired: the connections are in the server's
    // graph by now, where the server shows them at once.
    client_name = id;
    // Checked before wait_wired() below, which would otherwise hide a reply sent too early.
    if (server().shows_connections_at_once) {
        EXPECT_EQ(connections(id + ":output"),
                  (std::vector<std::string>{"system:playback_1", "system:playback_2"}))
            << "answered before it was wired";
    }
    EXPECT_EQ(m.args, (std::vector<std::string>{"/nsm/client/open",
                                                "tunorak joined the JACK server as " + id}));
    ASSERT_TRUE(wait_wired()) << prog.err;
    ASSERT_NO_FATAL_FAILURE(connect_probes());
}

namespace {

// Descriptors sharing a socket give one entry, and an unreadable directory gives an empty set.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[64] = "";
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so its count sets the length; a failure, as on "." and
            // "..", gives an empty string.
            std::string t(target, n > 0 ? n : 0);
            // "socket:[12345]" has 14 characters: skipping 8 and keeping 14 - 9 = 5 leaves
            // "12345".
            if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    return inodes;
}

} // namespace

// Works by elimination, since an unbound UDP or TCP socket has no row in its own table to be found
// by.
size_t SessionTest::other_than_unix_sockets() {
    std::set<std::string> inodes = socket_inodes(prog.pid);
    std::ifstream in("/proc/net/unix");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field, inode;
        // Six columns precede the inode; the heading row yields the word "Inode", which erases
        // nothing.
        for (int i = 0; i < 6 && fields >> field; ++i) {
        }
        if (fields >> inode) inodes.erase(inode);
    }
    return inodes.size();
}

std::vector<std::string> SessionTest::udp_sockets() {
    std::set<std::string> inodes = socket_inodes(prog.pid);
    std::vector<std::string> found;
    for (const char *table :
         {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Both queue sizes form one colon-joined word, as do the timer's two values, making
            // the inode the tenth.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (inodes.count(inode)) found.push_back(std::string(table) + " " + local);
        }
    }
    return found;
}

std::string instance_path() { return "/tmp/" + server_name() + "-session/tunorak.instance"; }
