// A netjack2 pair of the tests' own: the test process in network, IPC and
// mount namespaces of its own with a master jackd, a slave jackd in others,
// a veth pair between them, and the commands run on the slave's side.
#include "netjack.h"

#include "servers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

Child holder;             // sleeps in the slave's namespaces, holding them
pid_t master = -1;        // jackd, master
pid_t master_script = -1; // scripts/private-jackd, which ends with the master
Child slave;              // scripts/private-jackd in the slave's namespaces
pid_t slave_jackd = -1;   // its jackd -d net

void silent(const char *) {}

std::string log_path(const std::string &server) { return "/tmp/" + server + ".log"; }

// Runs a short command to its end: empty when it exits with status 0, else
// what it wrote.
std::string run(const std::vector<std::string> &argv) {
    Child c = spawn(argv);
    if (!wait_exit(c, 10s)) {
        stop(c, SIGKILL);
        return argv[0] + ": no end within 10 s";
    }
    if (exit_code(c) == 0) return "";
    std::string said = c.err.empty() ? c.out : c.err;
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    return argv[0] + " " + argv[1] + ": " + (said.empty() ? "failed" : said);
}

// Entering a mount namespace takes a process to that namespace's own root:
// -r and -w keep the holder's root and directory, which are this process's
// (in a chroot, the chroot's).
std::vector<std::string> on_slave(const std::vector<std::string> &argv) {
    std::vector<std::string> full = {
        "nsenter", "-t", std::to_string(holder.pid), "-n", "-i", "-m", "-r", "-w", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// The arguments that start a jackd by scripts/private-jackd in a new
// directory, as the scripts start theirs, and the directory.
std::vector<std::string> private_jackd(std::string &dir, const std::vector<std::string> &options) {
    char name[] = "/tmp/tunorak-jackd-XXXXXX";
    if (!mkdtemp(name)) abort();
    dir = name;
    std::vector<std::string> argv = {"bash", TUNORAK_PRIVATE_JACKD, dir, "--"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// The jackd that the script of process `script` started in `dir`, once it
// is up (-1 when the script ended first or 20 s went by); the directory is
// removed.
pid_t private_jackd_up(pid_t script, const std::string &dir) {
    std::string ready = dir + "/ready";
    pid_t jackd = -1;
    auto up = [&] {
        return access(ready.c_str(), F_OK) == 0 || waitpid(script, nullptr, WNOHANG) != 0;
    };
    if (retry_until(up, 20s) && access(ready.c_str(), F_OK) == 0) std::ifstream(ready) >> jackd;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return jackd;
}

bool master_answers() {
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_client_t *probe = open_test_client("ready");
    if (!probe) return false;
    close_test_client(probe);
    return true;
}

[[noreturn]] void not_started(const std::string &what, const std::string &log) {
    fprintf(stderr, "%s\n%s", what.c_str(), log_tail(log, 200).c_str());
    abort();
}

} // namespace

int not_run(const std::string &leg, const std::string &why) {
    // The rule of scripts/legs.sh, which the scripts' legs follow too.
    Child c = spawn({"bash", "-c", ". \"$0\" && cannot_run \"$1\" \"$2\"", TUNORAK_LEGS, leg, why});
    bool ended = wait_exit(c, 10s);
    fputs(c.err.c_str(), stderr);
    if (!ended) stop(c);
    return ended && WIFEXITED(c.status) ? WEXITSTATUS(c.status) : 1;
}

std::string make_private_namespaces() {
    // Its mounts are made private first, so that the /dev/shm mounted here
    // stays here.
    if (unshare(CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS) != 0)
        return std::string("no private namespaces here (unshare: ") + strerror(errno) + ")";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
        return std::string("no private /dev/shm (mount: ") + strerror(errno) + ")";
    // The X sockets' folder too, which the netjack2 slave's side shares. An Xvfb
    // picks the first display whose abstract socket is free, and those are
    // this network namespace's alone: in the machine's folder its socket
    // would take the place of another namespace's display of the same
    // number, and the program, which reaches the display through the folder
    // from the slave's side, could join the other one.
    mkdir("/tmp/.X11-unix", 01777);
    if (mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0)
        return std::string("no private X socket folder (mount: ") + strerror(errno) + ")";
    return run({"ip", "link", "set", "lo", "up"});
}

std::string make_network() {
    // The master's side: this process.
    if (std::string why = make_private_namespaces(); !why.empty()) return why;
    // The slave's side: namespaces made from these, held by a sleeper.
    holder = spawn({"unshare", "--net", "--ipc", "--mount", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && "
                    "exec sleep infinity"});
    std::string comm = "/proc/" + std::to_string(holder.pid) + "/comm";
    bool held = read_until(
        holder,
        [&] {
            std::ifstream in(comm);
            std::string name;
            return (in >> name) && name == "sleep";
        },
        10s);
    if (!held) return "the slave's namespaces could not be made (unshare: " + holder.err + ")";
    std::string pid = std::to_string(holder.pid);
    for (const std::vector<std::string> &step :
         {std::vector<std::string>{"ip", "link", "add", "nj-master", "type", "veth", "peer", "name",
                                   SLAVE_LINK},
          {"ip", "link", "set", SLAVE_LINK, "netns", pid},
          {"ip", "addr", "add", std::string(MASTER_IP) + "/30", "dev", "nj-master"},
          {"ip", "link", "set", "nj-master", "up"},
          on_slave({"ip", "addr", "add", std::string(SLAVE_IP) + "/30", "dev", SLAVE_LINK}),
          on_slave({"ip", "link", "set", SLAVE_LINK, "up"})})
        if (std::string why = run(step); !why.empty()) return "no veth pair here (" + why + ")";
    return "";
}

void end_network() {
    kill_slave(SIGTERM);
    kill_master(SIGTERM);
    stop(holder, SIGKILL);
}

std::string master_name() { return server_name() + "-master"; }
std::string slave_name() { return server_name() + "-slave"; }

void start_master(unsigned rate, unsigned period) {
    std::string name = master_name(), log = log_path(name);
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    std::ofstream(log, std::ios::trunc);
    std::string dir;
    auto argv = private_jackd(dir, {"-r", std::to_string(rate), "-p", std::to_string(period)});
    master_script = spawn(argv, {"TUNORAK_JACK_READY=" TUNORAK_JACK_READY}, false, log).pid;
    master = private_jackd_up(master_script, dir);
    if (master <= 0 || !master_answers()) not_started("the master did not start", log);
    std::string why = run({"jack_load", "netmanager", "-i", std::string("-a ") + MASTER_IP});
    if (!why.empty()) not_started("netmanager could not be loaded: " + why, log);
}

void kill_master(int sig) {
    if (master_script <= 0) return;
    end_and_reap(master > 0 ? master : master_script, sig, master_script);
    master = master_script = -1;
}

pid_t master_pid() { return master; }

void start_slave(const SlaveOptions &o) {
    std::string name = slave_name(), log = log_path(name);
    std::ofstream(log, std::ios::trunc);
    std::vector<std::string> net = {"-d", "net", "-a", MASTER_IP, "-n", NET_NAME};
    net.insert(net.end(), o.options.begin(), o.options.end());
    std::string dir;
    slave = spawn_on_slave(private_jackd(dir, net), {"TUNORAK_JACK_READY=" TUNORAK_JACK_READY},
                           false, log);
    slave_jackd = private_jackd_up(slave.pid, dir);
    if (slave_jackd <= 0) not_started("no client joins the slave", log);
    // Joined once the master shows the slave's client and the slave takes
    // clients of its own.
    jack_client_t *c = open_test_client("slave-ready");
    if (!c) not_started("no client joins the master", log_path(master_name()));
    bool joined = !slave_port_on_master(c, "from_slave_1").empty();
    close_test_client(c);
    if (!joined) not_started("the slave did not join the master within 20 s", log);
    if (!retry_until([] { return !slave_ports().empty(); }, 20s))
        not_started("the slave takes no clients", log);
}

void kill_slave(int sig) {
    if (slave_jackd > 0) {
        kill(slave_jackd, sig);
        wait_exit(slave, 10s); // the script ends with its jackd
        slave_jackd = -1;
    }
    stop(slave, sig);
}

pid_t slave_pid() { return slave_jackd; }

bool slave_running() {
    if (slave.ended || slave.pid <= 0) return false;
    int status;
    if (waitpid(slave.pid, &status, WNOHANG) != slave.pid) return true;
    slave.status = status;
    slave.ended = true;
    return false;
}

Child spawn_on_slave(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     bool capture, const std::string &log) {
    std::vector<std::string> changes = {"JACK_DEFAULT_SERVER=" + slave_name(),
                                        "JACK_NO_START_SERVER=1"};
    changes.insert(changes.end(), env.begin(), env.end());
    return spawn(on_slave(argv), changes, capture, log);
}

std::vector<std::string> slave_ports(const std::vector<std::string> &options) {
    std::vector<std::string> argv = {"jack_lsp"};
    argv.insert(argv.end(), options.begin(), options.end());
    Child c = spawn_on_slave(argv);
    if (!wait_exit(c, 10s)) stop(c, SIGKILL);
    return exit_code(c) == 0 ? lines(c.out) : std::vector<std::string>{};
}

bool set_link(bool up) {
    return run(on_slave({"ip", "link", "set", SLAVE_LINK, up ? "up" : "down"})).empty();
}

std::string slave_port_on_master(jack_client_t *c, const std::string &suffix,
                                 std::chrono::milliseconds timeout) {
    std::string found;
    retry_until(
        [&] {
            const char **ports = jack_get_ports(c, (":" + suffix + "$").c_str(), nullptr, 0);
            if (ports && ports[0]) found = ports[0];
            jack_free(ports);
            return !found.empty();
        },
        timeout);
    return found;
}

std::string master_log_tail() { return log_tail(log_path(master_name())); }
std::string slave_log_tail() { return log_tail(log_path(slave_name())); }
