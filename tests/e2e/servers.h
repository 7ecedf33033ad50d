// The servers the tests run under, what each can and cannot do, and the
// private server of a test: jackd with the dummy backend, or a headless
// PipeWire daemon, and the test's own clients joining it.
#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

#include <sys/types.h>

// What the tests know of a server they run under: one row for each in the
// table of servers.cpp. A test asks what this run's server can do, never
// which one it is, and a skip names the server and what it lacks.
enum class ServerKind { jackd, pipewire, jack1, netjack_slave }; // how servers.cpp starts it
struct Server {
    // The leg's name: the ctest tests' prefix and label, and the value of
    // TUNORAK_E2E_SERVER_KIND that chooses it.
    const char *name = "jackd";
    const char *title = "jackd"; // as the tests' messages name it
    ServerKind kind = ServerKind::jackd;
    // What a JACK client of the test's (the program, the test process
    // itself) is started under to join it, or nullptr for nothing.
    const char *launcher = nullptr;
    // Its clients join it through PipeWire's JACK library, which finds the
    // daemon by its socket (a socket nobody answers on is a case of its own).
    bool joined_by_pipewire_socket = false;

    // The default members say what jackd2 with the dummy backend does.
    unsigned default_period = 256; // frames, where a test sets none
    // At a period below this the server loses cycles for every client
    // alike (JACK's own example client included); 0: at none.
    unsigned drops_cycles_below = 0;
    // About as many MIDI events as a port passes on in a period of 256
    // frames.
    unsigned midi_events_per_period = 2700;
    bool has_capture_ports = true;   // as many as a test asks (-C)
    bool sets_playback_ports = true; // as many as a test asks (-P), none included
    bool limits_ports = true;        // a port table of the size a test sets (-p)
    int extra_port_room = 0;         // ports a table of that size holds beyond jackd2's
    // Asked to (-a), refuses a client's connections of its own ports.
    bool refuses_connections = true;
    bool renames_taken_names = true; // a client asking for a taken name gets another
    bool refuses_long_names = true;  // a name over its limit is refused, not taken
    // jack_client_name_size() less the longest name it takes: the size
    // counts the terminating null, and jackd2 takes one byte less again.
    int name_size_margin = 2;
    bool reports_velocity_0_note_on = true; // passed on as it is, not as the Note Off it means
    bool masks_data_bytes = false; // keeps a MIDI data byte's low 7 bits (200 arrives as 72)
    // Hides a JACK client's ports from the others while its node does not
    // run, as for a moment when the graph is rearranged for a client that
    // joins.
    bool hides_ports_of_stopped_clients = false;
    // The tests of the program's own start-up bound run under it: a call
    // held or slowed there by the injector has not reached the library yet,
    // so no server changes what they see, and one server is enough for the
    // minutes they take (each held call waits out the whole bound).
    bool runs_start_up_bound_tests = true;
    // A connection a client makes shows to the others as soon as the call
    // that made it returns.
    bool shows_connections_at_once = true;
    bool says_why_no_server = true; // its library writes an error of its own when none runs
    // The line the program writes after "jack server not running?" when
    // its JACK library (this server's: PipeWire's under pw-jack) finds no
    // server and no PipeWire socket is there.
    const char *no_server_reason = "no JACK server is running: start one (for instance jackd -d "
                                   "alsa), or run the program through PipeWire's pw-jack";
    // Its library may take a server killed a moment ago for one that is
    // there and turned the client away (JACK1's, which finds the server's
    // leftovers and says "server has exited"): JackServerError, whose line
    // the program then writes, rather than JackServerFailed's.
    const char *killed_server_reason = nullptr;
    // Its library may abort the program from within jack_client_close when
    // the server was killed as the close began (PipeWire 1.4's frees a
    // memory map twice there, now and then, after the shutdown notification
    // has run).
    bool may_abort_closing_after_a_killed_server = false;
    bool logs_lost_clients = true; // its log tells of a client that vanished or was unfinished
    bool changes_rate_under_clients = false;    // a test can change its rate while the program runs
    bool moves_clients_between_drivers = false; // as their links change
    // A period callback that starts late reads the next cycle's frame time.
    bool late_periods_read_the_next_frame_time = true;
    // Its library writes graph errors now and then as another client, or
    // the one itself, leaves (without_leaving_noise()).
    bool graph_errors_as_clients_leave = false;
};
// The servers the tests know, one row each, in the order of their legs.
const std::vector<Server> &server_table();
// This run's server, as TUNORAK_E2E_SERVER_KIND names it (jackd when unset).
const Server &server();
// The row of that name; aborts on a name with no row.
const Server &server_named(const std::string &name);
// A program's standard error without the graph errors its library writes
// now and then as a client leaves (graph_errors_as_clients_leave: its
// thread finds the graph changed under it and calls the shutdown handler):
// the close still succeeds, and the program ends as it should. Elsewhere
// the text as it stands.
std::string without_leaving_noise(const std::string &err);

// A private server: jackd with the dummy backend, or, in the PipeWire run
// of the tests, a headless PipeWire daemon with a null sink showing as
// system:playback_1 and _2. Its settings are set in this process's
// environment, so the program and the probes join it.
struct ServerOptions {
    unsigned period = server().default_period;
    unsigned capture = 2;           // where has_capture_ports
    unsigned playback = 2;          // where sets_playback_ports
    std::vector<std::string> extra; // jackd only: options before "-d dummy"
};
void start_server(const ServerOptions &options = {});
void kill_server(int sig);
void stop_server();
pid_t server_pid();
std::string server_name();
// The environment entries of a program that is to find no server at all,
// and start none: a server name and a PipeWire socket that no test uses.
std::vector<std::string> no_server_env();
// The file the server writes its log to, begun afresh for each server.
std::string server_log_path();
// The last lines the server wrote to its log, for a failure's message.
std::string server_log_tail(size_t lines = 30);
// The same for any log file.
std::string log_tail(const std::string &path, size_t lines = 30);

// Opens a client of the test's own on the private server.
jack_client_t *open_test_client(const char *name);
// Closes one, on the calling thread. (Not on a thread of its own: PipeWire
// 1.4's library frees a block twice when a client is closed after the
// server was killed, and glibc aborts on that only when both frees come
// from one thread, as they then did in every test that kills the server.)
void close_test_client(jack_client_t *client);
