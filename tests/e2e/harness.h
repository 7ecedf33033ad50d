// Test harness for the end-to-end tests: child processes, the private X
// display and JACK server, and the test's own JACK clients.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

using namespace std::chrono_literals;

// A child process with its standard output and error read into strings.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out, err;
    int status = -1; // from waitpid, once it has ended
    bool ended = false;
};

// Starts argv[0] with the given extra environment entries ("NAME=value", or
// "NAME" alone to remove it); stdin is /dev/null. Output is captured, or
// else written to the file `log` (or dropped when it is empty).
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            bool capture = true, const std::string &log = "");
// Reads what the child writes until pred() holds or the time is up; true if
// pred() held. Reading also notices the child's end.
bool read_until(Child &c, const std::function<bool()> &pred, std::chrono::milliseconds timeout);
bool wait_for_output(Child &c, const std::string &text, std::chrono::milliseconds timeout = 5s);
// Reads what the child writes for this long.
void keep_reading(Child &c, std::chrono::milliseconds time);
// Waits for the end, reading all the child writes; false on time-out.
bool wait_exit(Child &c, std::chrono::milliseconds timeout = 5s);
// Ends the child by signal if it still runs, and reaps it.
void stop(Child &c, int sig = 15);
int exit_code(const Child &c); // -1 unless it exited normally
std::vector<std::string> lines(const std::string &text);

// The path of the program under test.
std::string program();

// A private Xvfb display for the whole test binary; DISPLAY is set to it.
void start_display();
void stop_display();

// A private server: jackd with the dummy backend, or, in the PipeWire run
// of the tests, a headless PipeWire daemon with a null sink showing as
// system:playback_1 and _2. Its settings are set in this process's
// environment, so the program and the probes join it.
bool under_pipewire(); // this run's server is PipeWire's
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

// Opens a client of the test's own on the private server.
jack_client_t *open_test_client(const char *name);

// The test's MIDI source: one MIDI output port "out". Messages queued from
// the test are sent in the next period, at the frame given; a flood sends
// `per_period` numbered Note On messages in every period.
struct MidiSource {
    jack_client_t *client = nullptr;
    jack_port_t *port = nullptr;
    jack_ringbuffer_t *queue = nullptr;
    std::atomic<unsigned> flood_per_period{0};
    std::atomic<uint32_t> flood_sent{0};
    // Mixed flood: in every period, slot s of 64 carries, by s % 4: a Note On
    // (number: the period's count mod 128, velocity: s), a Control Change
    // (the same two bytes), a SysEx of 4 to 16 bytes, or in turn a clock
    // byte, a program change, a Note Off or a pitch bend.
    std::atomic<bool> mixed_flood{false};
    std::atomic<uint32_t> mixed_periods{0}; // periods that carried a mixed flood
    std::atomic<uint32_t> unsent{0};        // messages the port's buffer had no room for
    std::atomic<jack_nframes_t> last_sent_at{
        0}; // frame time of the period that sent the last queued message
    std::atomic<uint32_t> queued_sent{0};
    uint32_t queued = 0; // test thread only
};
MidiSource *start_midi_source(const char *name = "midisrc");
// Queues a message; returns how many have been queued so far.
uint32_t send_midi(MidiSource *s, std::vector<uint8_t> bytes, uint32_t frame = 0);
// Waits until `count` queued messages have gone out; returns the frame time
// of the period that carried the last of them.
jack_nframes_t wait_sent(MidiSource *s, uint32_t count);
void close_midi_source(MidiSource *s);
// Sends the mixed flood for this long while reading what the child writes,
// then a second more; returns the number of periods that carried it.
uint32_t run_mixed_flood(MidiSource *s, Child &c, std::chrono::milliseconds time);

// The test's recorder: one audio input port "in", every period recorded.
struct Recorder {
    jack_client_t *client = nullptr;
    jack_port_t *port = nullptr;
    std::vector<float> samples; // preallocated; filled by the period callback
    std::atomic<size_t> recorded{0};
    std::vector<jack_nframes_t> period_frames; // frame time of each recorded period
    std::atomic<size_t> periods{0};
};
Recorder *start_recorder(double seconds, const char *name = "recorder");
bool wait_recorded(Recorder *r, size_t frames, std::chrono::milliseconds timeout = 10s);
// Cycles the server lost while the recorder ran: gaps in its frame time.
unsigned lost_cycles(const Recorder *r);
// The index in the recording of the period that began at this frame time.
size_t recorded_index(const Recorder *r, jack_nframes_t frame);
void close_recorder(Recorder *r);

// The table the program plays for a tone at a rate, computed here on its own.
std::vector<float> expected_table(uint32_t rate, int tone);

// Follows the recording sample by sample against the expected tables, in
// order, from sample `from` on. The first nonzero sample must start the first table at some
// position; later tables may only take over at a period boundary, carrying
// the read position (restarting at 0 when it is not below the new length).
// Where the recorder missed cycles (a gap in the server's frame time), the
// tone may go on where it was or have moved on by the frames missed; those
// cycles are counted apart. Next to such a gap, and anywhere with
// allow_resync (for a server that drops and repeats cycles for every client
// without a gap to show for it), a break at a period boundary is allowed when
// the period is silence or one unbroken run of the table; such periods are
// counted too. Both are the server's glitches, which hit every client alike.
struct ToneCheck {
    bool ok = false;
    std::string failure;
    size_t start = 0;             // index of the first sample followed
    size_t end = 0;               // one past the last sample followed
    std::vector<size_t> switches; // index where each later table took over
    unsigned lost = 0;            // cycles the recorder missed
    unsigned resyncs = 0;         // periods taken as the server's glitches
};
ToneCheck follow_tone(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                      size_t from = 0, bool allow_resync = false);
// The same when the order of the tables is not known: at each period
// boundary the tone goes on in its table, or in any of `tables` from the
// carried position.
ToneCheck follow_any(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                     size_t from = 0);

// The program's top-level window on the display, or 0.
unsigned long find_window(const char *title, std::chrono::milliseconds timeout = 5s);
// Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
void close_window(unsigned long window);
// Runs xdotool with the given arguments; returns its exit status.
int xdotool(const std::vector<std::string> &args);
