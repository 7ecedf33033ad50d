// The test's own JACK clients around the program: a MIDI source that sends
// what the test queues (or floods), and a recorder of every period.
#pragma once

#include "child.h"

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A client of the test's that the server threw out (JACK1 does so with a
// client it finds late or gone, "zombified"): set once, with the reason the
// library gave, by the library's shutdown callback.
struct ClientGone {
    std::atomic<bool> gone{false};
    char why[256] = "";
};
// Registers it for client c, before c is activated.
void watch_shutdown(jack_client_t *c, ClientGone *g);

// The test's MIDI source: one MIDI output port "out". Messages queued from
// the test are sent in the next period, at the frame given; a flood sends
// `per_period` numbered Note On messages in every period.
struct MidiSource {
    jack_client_t *client = nullptr;
    jack_port_t *port = nullptr;
    jack_ringbuffer_t *queue = nullptr;
    std::atomic<unsigned> flood_per_period{0};
    std::atomic<uint32_t> flood_sent{0};
    std::atomic<unsigned> flood_most{0}; // the most numbered Note Ons one period carried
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
    // When set: the process SIGKILLed by the period callback right after it
    // has written the next queued message; from then on the callback leaves
    // the port's buffer as it is, so the message stays there.
    std::atomic<pid_t> kill_after_sending{0};
    std::atomic<bool> killed{false};
    uint32_t queued = 0; // test thread only
    ClientGone dropped;  // by the server
};
MidiSource *start_midi_source(const char *name = "midisrc");
// Queues a message; returns how many have been queued so far.
uint32_t send_midi(MidiSource *s, std::vector<uint8_t> bytes, uint32_t frame = 0);
// Waits until `count` queued messages have gone out; returns the frame time
// of the period that carried the last of them.
jack_nframes_t wait_sent(MidiSource *s, uint32_t count);
void close_midi_source(MidiSource *s);
// Note Ons on channel 16 and note 127, of velocity `first` and up, sent one
// at a time until the child reports the one just sent (each waited for
// 40 ms longer than the one before, a second at most; 20 s in all). MIDI
// keeps its order: whatever was sent before it has been reported by then,
// or was lost for good. Returns the velocity reported, or 0 when none was.
uint8_t sync_midi(MidiSource *s, Child &c, uint8_t first);
// The report lines of such a Note On.
std::string sync_lines(uint8_t velocity);
// Sends the mixed flood for this long while reading what the child writes,
// then reads on until all of it has been reported (20 s at most).
struct Flood {
    uint32_t periods = 0; // the periods that carried it
    size_t out_end = 0;   // where the child's lines of it end in its output
    bool drained = false; // the marker sent after it was reported
};
Flood run_mixed_flood(MidiSource *s, Child &c, std::chrono::milliseconds time);

// The test's recorder: one audio input port "in", every period recorded,
// and every xrun the server reports.
struct Recorder {
    jack_client_t *client = nullptr;
    jack_port_t *port = nullptr;
    std::vector<float> samples; // preallocated; filled by the period callback
    std::atomic<size_t> recorded{0};
    std::vector<jack_nframes_t> period_frames; // frame time of each recorded period
    std::vector<jack_nframes_t> period_sizes;  // frames in each (a rate change can change it)
    std::atomic<size_t> periods{0};
    // The server tells every client of each cycle that some client, or the
    // server itself, did not finish in time: cycles the recorder may not see
    // missing from its own frame times (the program ran late, or saw its
    // source's buffer of another cycle). Each notice is counted with how
    // much had been recorded when it came.
    std::atomic<unsigned> xruns{0};
    std::vector<size_t> xrun_at; // preallocated; the first xrun_at.size() notices
    // Whether it records. A recorder from start_recorder waits for the
    // test's first link to it (record_from): before that it would take
    // only silence, and on a loaded machine a slow start-up of the program
    // could fill the whole recording with it.
    std::atomic<bool> armed{true};
    ClientGone dropped; // by the server: it records no more
};
// The periods recorded and the frames in them, read together while the
// recording may go on: the period callback publishes the count of periods
// before the count of frames, so the two counters read one after the other
// may differ by a period, and a period size taken from them would be wrong.
struct Taken {
    size_t periods = 0;
    size_t frames = 0;
};
Taken taken(const Recorder *r);
Recorder *start_recorder(double seconds, const char *name = "recorder");
// Links two ports through client c: 0 once the link is there, else the
// last jack_connect's result. PipeWire 1.4 shows a JACK client's ports to
// the others only while its node runs, and a driver's reconfiguration (as
// when the program links itself to the sink) stops and restarts every node
// it drives: until a slow client has answered, its ports are hidden and a
// link to them is refused. It is asked again until it holds, for up to the
// timeout.
int link_ports(jack_client_t *c, const std::string &from, const std::string &to,
               std::chrono::milliseconds timeout = 20s);
// The port of that name, looked up until the server shows it (see
// link_ports), for up to the timeout; nullptr if it never does.
jack_port_t *find_port(jack_client_t *c, const std::string &name,
                       std::chrono::milliseconds timeout = 5s);
// Links the port to the recorder, through client c, and starts the
// recording once the link holds; link_ports' result.
int record_from(jack_client_t *c, Recorder *r, const std::string &port);
// How much it has recorded, and whether the server dropped it, for a
// failure message.
std::string recorder_state(const Recorder *r);
// Waits until this much has been recorded; false at once when the server
// has dropped the recorder.
bool wait_recorded(Recorder *r, size_t frames, std::chrono::milliseconds timeout = 10s);
// Some sound recorded: a sample that is not silence.
bool sound_heard(const Recorder *r);
// A step of the server's frame time from one recorded period to the next
// that no lost cycles explain: over 2^24 frames (some six minutes at
// 48 kHz, longer than any test records) either way. JACK1 makes such steps:
// when it skips a cycle for a late wake-up ("delay of ... usecs exceeds
// estimated spare time" in its log), it moves its frame time on by the time
// from the wake-up it expected to the one it got, reckoned unsigned, so a
// wake-up that came early wraps round to some 3e9 frames.
bool frame_time_jumped(jack_nframes_t step);
// The jumps in the frame times of periods from `first_period` on.
unsigned frame_time_jumps(const Recorder *r, size_t first_period = 0);
// The recording's frame times, for a failure message: the first and the
// last, and the server's jumps between.
std::string frame_times(const Recorder *r);
// The index in the recording of the period that began at this frame time,
// or, where the recorder missed that cycle, of the last one before the gap
// that holds it (so that what comes after the frame time still comes after
// the index); SIZE_MAX when no recorded period began at it or in a gap
// around it: the recording ended before that frame time, or began after it.
// Every client reads the same frame time in a cycle, whatever the server
// did to it before. A frame time another client has just read is placed
// once wait_recorded_past() has seen the recording reach it.
size_t recorded_index(const Recorder *r, jack_nframes_t frame);
// Waits until the recording holds a period that began at this frame time or
// after it (within 2^24 frames), so that recorded_index() can place it. A
// frame time the MIDI source has just read may not be recorded yet: the
// recorder runs after the source in the same cycle, on a thread of its own,
// and the test may read the source's count in between. False after the
// timeout, when the recording is full, or when the server dropped the
// recorder.
bool wait_recorded_past(Recorder *r, jack_nframes_t frame, std::chrono::milliseconds timeout = 10s);
void close_recorder(Recorder *r);

// Closes those of a test's own clients that are open, and forgets them.
void close_probes(MidiSource *&midi, Recorder *&rec, jack_client_t *&watcher);
