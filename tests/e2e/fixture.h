// A running program under test, with the test's MIDI source and recorder
// around it, on a private server.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

class ProgramTest : public ::testing::Test {
  protected:
    static constexpr const char *NAME = "e2e";

    Child prog;
    MidiSource *midi = nullptr;
    Recorder *rec = nullptr;
    jack_client_t *watcher = nullptr; // the test's own client for looking at the graph

    void TearDown() override;

    // Starts the server, the MIDI source (before the program, so its port
    // comes ahead of the program's in the server's list) and the recorder.
    void start_graph(const ServerOptions &options = {}, double record_seconds = 3,
                     bool with_midi = true);
    // Starts the program and waits until it has joined and wired itself.
    void start_program(const std::vector<std::string> &args = {NAME});
    // Connects the test's clients to the program where it did not do so.
    void connect_probes();
    // Everything the program wrote so far, read within `wait`.
    std::vector<std::string> out_lines();
    std::vector<std::string> connections(const std::string &port);
    bool port_exists(const std::string &port);
};

// The lines from `first` on; empty when `first` is not there.
std::vector<std::string> from_line(const std::vector<std::string> &all, const std::string &first);
