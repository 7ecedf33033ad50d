// A netjack2 pair of the tests' own: the test process in network, IPC and
// mount namespaces of its own with a master jackd, a slave jackd in others,
// a veth pair between them, and the commands run on the slave's side.
#pragma once

#include "child.h"

#include <jack/jack.h>

#include <string>
#include <vector>

// The addresses on the veth pair: nothing else is routed from either side.
constexpr const char *MASTER_IP = "10.201.24.1";
constexpr const char *SLAVE_IP = "10.201.24.2";
// The name the slave gives itself on the master (its -n), and the slave's
// interface, which a test takes down to cut the link.
constexpr const char *NET_NAME = "tunorak-slave";
constexpr const char *SLAVE_LINK = "nj-slave";

// Puts this process (single-threaded still: call it first in main) into
// network, IPC and mount namespaces of its own, with a private /dev/shm and
// X socket folder and loopback up. Empty when done, else why not.
std::string make_private_namespaces();
// The same (make_private_namespaces), then makes the slave's
// namespaces and the link between them. Empty when done, else why not.
std::string make_network();
// Ends the slave's namespaces (their holder) and whatever still runs there.
void end_network();
// The line a leg writes when it cannot run here (to standard error and to
// $TUNORAK_NOT_RUN), and its status: 77, or 1 under CI=true, where every
// leg is required.
int not_run(const std::string &leg, const std::string &why);

// The servers' private names, from TUNORAK_E2E_SERVER.
std::string master_name();
std::string slave_name();

// The master: jackd with the dummy backend and the netmanager internal
// client; this process's own clients join it.
void start_master(unsigned rate = 48000, unsigned period = 256);
void kill_master(int sig);
pid_t master_pid();

// The slave: jackd -d net taking the master's address, with these options
// after it; waits until it has joined the master and takes clients.
struct SlaveOptions {
    std::vector<std::string> options = {"-C", "2", "-P", "2",  "-i", "2",
                                        "-o", "1", "-s", "-l", "2"};
};
void start_slave(const SlaveOptions &o = {});
void kill_slave(int sig);
pid_t slave_pid();
bool slave_running();

// Starts argv on the slave's side (its namespaces, its server), with these
// changes to the environment.
Child spawn_on_slave(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                     bool capture = true, const std::string &log = "");
// jack_lsp's lines on the slave's server with these options ("-c": the
// connections under each port); empty when no client can join it.
std::vector<std::string> slave_ports(const std::vector<std::string> &options = {});
// The slave's interface down (cut) or up again.
bool set_link(bool up);

// The slave's client on the master: the full name of its port ending in
// `suffix` ("from_slave_1", "midi_to_slave_2"), looked up through client c
// until the master shows it; empty if it does not within the time.
std::string slave_port_on_master(jack_client_t *c, const std::string &suffix,
                                 std::chrono::milliseconds timeout = 20s);

// The last lines of a server's log, for a failure's message.
std::string master_log_tail();
std::string slave_log_tail();
