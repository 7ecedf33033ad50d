// A running program under test, with the test's MIDI source and recorder
// around it, on a private server.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <ios>

class ProgramTest : public ::testing::Test {
  protected:
    static constexpr const char *NAME = "e2e";

    Child prog;
    std::string client_name = NAME; // the program's name in the server
    MidiSource *midi = nullptr;
    Recorder *rec = nullptr;
    jack_client_t *watcher = nullptr;        // the test's own client for looking at the graph
    std::atomic<int> wiring_clients_gone{0}; // the program's wiring clients that have left

    size_t sync_end = 0;   // where the output read by out_lines() starts
    size_t settled_at = 0; // recorded samples when connect_probes() returned
    uint8_t next_sync = 1; // the velocity the next sync() starts from
    pid_t synced = -1;     // the program sync_end and next_sync are of

    void TearDown() override;

    // Starts the server, the MIDI source (before the program, so its port
    // comes ahead of the program's in the server's list) and the recorder.
    void start_graph(const ServerOptions &options = {}, double record_seconds = 3,
                     bool with_midi = true);
    // Starts the program (with these changes to its environment) and waits
    // until it has joined and wired itself (its wiring client has left the
    // server).
    void start_program(const std::vector<std::string> &args = {NAME},
                       const std::vector<std::string> &env = {});
    // Waits until the recorder has taken this many frames; a failure says
    // how far it got, whether the server dropped it, and what the server
    // logged.
    ::testing::AssertionResult recorded(size_t frames, std::chrono::milliseconds timeout = 10s);
    // Waits until the program's wiring client has come and gone.
    bool wait_wired(std::chrono::milliseconds timeout = 20s);
    // Whether the server shows each of the test's ports, waited for a
    // bounded time.
    bool ports_shown(const std::vector<std::string> &ports, std::chrono::milliseconds timeout);
    // Connects the test's clients to the program where it did not do so,
    // and waits until sound and MIDI pass.
    void connect_probes();
    // Note Ons of the test's own, told apart by their velocity, sent one at
    // a time until the one just sent is reported: those sent before it have
    // then been reported too, or were lost for good (MIDI keeps its order),
    // so none can land in what the test reads of the output from here on
    // (sync_end).
    void sync();
    // The lines the program wrote so far, after the last sync().
    std::vector<std::string> out_lines();
    // Waits until these lines, one after the other, follow the sync point.
    bool wait_for_lines(const std::vector<std::string> &expected,
                        std::chrono::milliseconds timeout = 20s);
    // The recording checked against these tables from the point where the
    // graph had settled (links live, MIDI passing).
    ToneCheck follow(const std::vector<std::vector<float>> &tables) {
        return follow_tone(rec, tables, settled_at);
    }
    // Finds the program's window, then, with the display held, moves the
    // slider by a Control Change (to 312 Hz) and waits until the program
    // sleeps, its redraw's requests unserved. `moved` and `asleep` tell how
    // far it got; the caller lets the display go.
    struct HeldRedraw {
        unsigned long window = 0;
        HeldDisplay held;
        bool moved = false;
        bool asleep = false;
    };
    HeldRedraw hold_a_redraw();
    std::vector<std::string> connections(const std::string &port);
    bool port_exists(const std::string &port);
};

// How a child ended, as the tests check it: by its own exit with this
// status, or by this signal. A failure says how it did end, and what it
// wrote to standard error.
::testing::AssertionResult exited_with(const Child &c, int status);
::testing::AssertionResult ended_by_signal(const Child &c, int sig);

// Where the server's log ends now, to be given to expect_a_clean_leave().
std::streamoff server_log_size();
// The program left the server as a client should: it closed every client
// it had opened, each close answered, as the injector saw them (started
// with leave_watch_env(fault_log)); and jackd has nothing to say of it in
// its log from `log_from` on. The log alone would not tell: jackd writes of
// a client that vanished only when a cycle finds it unfinished before the
// server has seen its socket close. PipeWire keeps no such log.
void expect_a_clean_leave(std::streamoff log_from, const std::string &fault_log);

// The lines from `first` on; empty when `first` is not there.
std::vector<std::string> from_line(const std::vector<std::string> &all, const std::string &first);
