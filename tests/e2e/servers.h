// The private JACK server of a test: jackd with the dummy backend, or a
// headless PipeWire daemon, and the test's own clients joining it.
#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

#include <sys/types.h>

// A private server: jackd with the dummy backend, or, in the PipeWire run
// of the tests, a headless PipeWire daemon with a null sink showing as
// system:playback_1 and _2. Its settings are set in this process's
// environment, so the program and the probes join it.
bool under_pipewire(); // this run's server is PipeWire's
bool under_jack1();    // this run's server and library are JACK1's
int pipewire_major();  // the installed PipeWire's major version (0 for 0.3)
// A program's standard error without what JACK1's library writes now and
// then as a client leaves (its thread finds the graph changed under it and
// calls the shutdown handler): the close still succeeds, and the program
// ends as it should. Elsewhere the text as it stands.
std::string without_leaving_noise(const std::string &err);
struct ServerOptions {
    // PipeWire's headless sink loses cycles at small periods, for every
    // client alike: the tests that need unbroken sound use 1024 there.
    unsigned period = under_pipewire() ? 1024 : 256;
    unsigned capture = 2;           // jackd only: PipeWire has no capture ports here
    unsigned playback = 2;          // jackd only: PipeWire's sink has two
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
