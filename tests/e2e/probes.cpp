// The test's own JACK clients around the program: a MIDI source that sends
// what the test queues (or floods), and a recorder of every period.
#include "probes.h"

#include "servers.h"

#include <jack/midiport.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One message crosses the ring buffer as one fixed-size record, so reader and writer always move
// sizeof(Queued) bytes; only the first `size` of `bytes` count, 16 at most.
struct Queued {
    uint32_t frame;
    uint8_t size;
    uint8_t bytes[16];
};

// Runs on JACK's process thread and shares only the ring buffer and atomics with the test thread.
// JACK refuses events written out of frame order, so each flood below spreads its messages at
// frames that never go back.
int midi_process(jack_nframes_t nframes, void *arg) {
    MidiSource *s = static_cast<MidiSource *>(arg);
    // This has to come before the clear below, which would wipe the message that is meant to stay
    // in the buffer.
    if (s->killed.load()) return 0;
    void *buf = jack_port_get_buffer(s->port, nframes);
    jack_midi_clear_buffer(buf);
    Queued q;
    bool sent = false;
    const jack_nframes_t now = jack_last_frame_time(s->client);
    while (jack_ringbuffer_read_space(s->queue) >= sizeof q) {
        jack_ringbuffer_read(s->queue, reinterpret_cast<char *>(&q), sizeof q);
        // A frame past the period's end is pulled back to its last one: in a period of 256, frame
        // 300 goes out at 255.
        jack_midi_event_write(buf, q.frame < nframes ? q.frame : nframes - 1, q.bytes, q.size);
        // The frame time first: wait_sent() reads it once the count is up.
        s->last_sent_at.store(now);
        s->queued_sent.fetch_add(1);
        sent = true;
    }
    // Only a pid above 0 counts, since kill() takes 0 or a negative number for a process group.
    // The exchange sets it back to 0, so the signal goes out once.
    if (sent && s->kill_after_sending.load() > 0) {
        kill(s->kill_after_sending.exchange(0), SIGKILL);
        s->killed.store(true);
    }
    if (s->mixed_flood.load()) {
        uint32_t p = s->mixed_periods.load();
        for (uint8_t slot = 0; slot < 64; ++slot) {
            uint8_t msg[16];
            size_t size = 3;
            switch (slot % 4) {
            case 0:
                msg[0] = 0x90 | (slot & 0x0F), msg[1] = p & 0x7F, msg[2] = slot;
                break;
            case 1:
                msg[0] = 0xB0 | (slot & 0x0F), msg[1] = p & 0x7F, msg[2] = slot;
                break;
            case 2:
                // Slot 26 gives the shortest SysEx, 4 bytes, and slot 38 the longest, 4 + 12 = 16,
                // which just fills msg. The filler bytes run from 1 to 14 at most, below 0x80 as
                // MIDI data must be.
                size = 4 + slot % 13;
                msg[0] = 0xF0;
                for (size_t i = 1; i + 1 < size; ++i)
                    msg[i] = static_cast<uint8_t>(i);
                msg[size - 1] = 0xF7;
                break;
            default: {
                const uint8_t kinds[4][3] = {{0xF8}, {0xC0, 5}, {0x80, 60, 0}, {0xE0, 0, 64}};
                const size_t sizes[4] = {1, 2, 3, 3};
                // Slots 3, 7, 11 and 15 take kinds 0, 1, 2 and 3, and then the turn starts again;
                // sizes must stay in step with kinds.
                size = sizes[(slot / 4) % 4];
                std::memcpy(msg, kinds[(slot / 4) % 4], size);
            }
            }
            // With 256 frames the slots lie 4 frames apart. A refused message is counted and the
            // next slot is still tried, whereas the numbered flood below stops at its first
            // refusal.
            if (jack_midi_event_write(buf, slot * nframes / 64, msg, size) != 0)
                s->unsent.fetch_add(1);
        }
        s->mixed_periods.store(p + 1);
    }
    unsigned flood = s->flood_per_period.load(), carried = 0;
    for (unsigned i = 0; i < flood; ++i, ++carried) {
        // The number is spread over note (low 7 bits), velocity (next 7) and channel (next 4): 300
        // becomes note 44, velocity 2, channel nibble 0. It repeats after 2^18 messages.
        uint32_t n = s->flood_sent.load();
        uint8_t msg[3] = {static_cast<uint8_t>(0x90 | ((n >> 14) & 0x0F)),
                          static_cast<uint8_t>(n & 0x7F), static_cast<uint8_t>((n >> 7) & 0x7F)};
        // The count moves on only after a successful write, so a number that found no room is the
        // first one tried in the next period and none is skipped.
        if (jack_midi_event_write(buf, i * nframes / flood, msg, 3) != 0) break;
        s->flood_sent.store(n + 1);
    }
    if (carried > s->flood_most.load()) s->flood_most.store(carried);
    return 0;
}

// A period is taken whole or not at all: it needs room both for its samples and for its entry in
// the per-period arrays.
int record_process(jack_nframes_t nframes, void *arg) {
    Recorder *r = static_cast<Recorder *>(arg);
    if (!r->armed.load()) return 0;
    const float *in = static_cast<const float *>(jack_port_get_buffer(r->port, nframes));
    jack_nframes_t now = jack_last_frame_time(r->client);
    size_t at = r->recorded.load(), period = r->periods.load();
    if (at + nframes <= r->samples.size() && period < r->period_frames.size()) {
        std::memcpy(r->samples.data() + at, in, nframes * sizeof(float));
        r->period_frames[period] = now;
        r->period_sizes[period] = nframes;
        r->periods.store(period + 1);
        // Stored after the samples are copied, so a reader that loads this count finds every
        // sample below it in place.
        r->recorded.store(at + nframes);
    }
    return 0;
}

// The reason is written before the flag is raised, so whoever sees `gone` set can read `why`. A
// long reason is cut to fit, and a null one becomes empty.
void note_shutdown(jack_status_t, const char *reason, void *arg) {
    ClientGone *g = static_cast<ClientGone *>(arg);
    std::snprintf(g->why, sizeof g->why, "%s", reason ? reason : "");
    g->gone.store(true);
}

// On the library's notification thread, the only writer.
int count_xrun(void *arg) {
    Recorder *r = static_cast<Recorder *>(arg);
    if (!r->armed.load()) return 0;
    unsigned n = r->xruns.load();
    // Past the end of xrun_at the position is dropped but the count still rises, so readers must
    // bound their index by the vector's size.
    if (n < r->xrun_at.size()) r->xrun_at[n] = r->recorded.load();
    r->xruns.store(n + 1);
    return 0;
}

} // namespace

// The library keeps g and writes through it later, so it must outlive the client.
void watch_shutdown(jack_client_t *c, ClientGone *g) { jack_on_info_shutdown(c, note_shutdown, g); }

MidiSource *start_midi_source(const char *name) {
    MidiSource *s = new MidiSource;
    s->client = open_test_client(name);
    if (!s->client) abort();
    s->queue = jack_ringbuffer_create(4096 * sizeof(Queued));
    s->port = jack_port_register(s->client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(s->client, midi_process, s);
    watch_shutdown(s->client, &s->dropped);
    // Activation starts the callback, so the queue and the port must exist by now.
    jack_activate(s->client);
    return s;
}

// Takes at most 16 bytes, the room in Queued. The count returned is what wait_sent() needs to wait
// for this very message.
uint32_t send_midi(MidiSource *s, std::vector<uint8_t> bytes, uint32_t frame) {
    Queued q{};
    q.frame = frame;
    q.size = static_cast<uint8_t>(bytes.size());
    std::memcpy(q.bytes, bytes.data(), bytes.size());
    jack_ringbuffer_write(s->queue, reinterpret_cast<const char *>(&q), sizeof q);
    return ++s->queued;
}

// Gives up after 4000 waits of 5 ms, some 20 s, and then returns the frame time of whatever went
// out last, or 0 if nothing did.
jack_nframes_t wait_sent(MidiSource *s, uint32_t count) {
    for (int i = 0; i < 4000 && s->queued_sent.load() < count; ++i)
        std::this_thread::sleep_for(5ms);
    return s->last_sent_at.load();
}

void close_midi_source(MidiSource *s) {
    if (!s) return;
    close_test_client(s->client);
    jack_ringbuffer_free(s->queue);
    delete s;
}

Recorder *start_recorder(double seconds, const char *name) {
    Recorder *r = new Recorder;
    r->client = open_test_client(name);
    if (!r->client) abort();
    // All storage is sized before activation, so the callback never allocates. Two seconds give
    // 96000 + 4096 = 100096 samples and 3128 period entries, enough for periods of 32 frames or
    // more.
    r->samples.assign(static_cast<size_t>(seconds * 48000) + 4096, 0.0f);
    r->period_frames.assign(r->samples.size() / 32, 0);
    r->period_sizes.assign(r->period_frames.size(), 0);
    r->xrun_at.assign(4096, 0);
    r->armed.store(false);
    r->port = jack_port_register(r->client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(r->client, record_process, r);
    jack_set_xrun_callback(r->client, count_xrun, r);
    watch_shutdown(r->client, &r->dropped);
    jack_activate(r->client);
    return r;
}

int link_ports(jack_client_t *c, const std::string &from, const std::string &to,
               std::chrono::milliseconds timeout) {
    int result = 0;
    bool linked = retry_until(
        [&] {
            result = jack_connect(c, from.c_str(), to.c_str());
            // EEXIST means the link is already there, which counts as success and is returned as
            // 0.
            return result == 0 || result == EEXIST;
        },
        timeout);
    return linked ? 0 : result;
}

jack_port_t *find_port(jack_client_t *c, const std::string &name,
                       std::chrono::milliseconds timeout) {
    jack_port_t *port = nullptr;
    retry_until([&] { return (port = jack_port_by_name(c, name.c_str())) != nullptr; }, timeout);
    return port;
}

// Armed only once linked: a link refused for a while would otherwise fill
// the recording with silence.
int record_from(jack_client_t *c, Recorder *r, const std::string &port) {
    int result = link_ports(c, port, jack_port_name(r->port));
    if (result == 0) r->armed.store(true);
    return result;
}

Taken taken(const Recorder *r) {
    Taken t;
    t.periods = r->periods.load();
    // A recording made up whole may come without sizes: its counters agree.
    if (r->period_sizes.size() < t.periods) {
        t.frames = r->recorded.load();
        return t;
    }
    for (size_t p = 0; p < t.periods; ++p)
        t.frames += r->period_sizes[p];
    return t;
}

std::string recorder_state(const Recorder *r) {
    std::string state = "the recorder took " + std::to_string(r->recorded.load()) + " frames of " +
                        std::to_string(r->samples.size()) + " in " +
                        std::to_string(r->periods.load()) + " periods, with " +
                        std::to_string(r->xruns.load()) + " xrun notices, " + frame_times(r);
    if (r->dropped.gone.load())
        state += "; the server dropped the recorder (its library said \"" +
                 std::string(r->dropped.why) + "\")";
    return state;
}

bool wait_recorded(Recorder *r, size_t frames, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // The count is looked at before the drop, so a recorder thrown out after it took enough still
    // gives true.
    while (r->recorded.load() < frames) {
        if (Clock::now() >= deadline || r->dropped.gone.load()) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool frame_time_jumped(jack_nframes_t step) {
    // Read as signed, a small step back stays small: 4294967040 is -256, no jump, while 3000000000
    // is -1294967296, a jump.
    int32_t by = static_cast<int32_t>(step);
    return by > (1 << 24) || by < -(1 << 24);
}

unsigned frame_time_jumps(const Recorder *r, size_t first_period) {
    unsigned jumps = 0;
    size_t periods = r->periods.load();
    // Each period is compared with the one before it, so the scan starts at 1 at the earliest, and
    // the step into first_period is counted.
    for (size_t p = std::max<size_t>(1, first_period); p < periods; ++p)
        jumps += frame_time_jumped(r->period_frames[p] - r->period_frames[p - 1]);
    return jumps;
}

std::string frame_times(const Recorder *r) {
    size_t periods = r->periods.load();
    if (periods == 0) return "no period recorded";
    std::string text = "periods recorded from frame " + std::to_string(r->period_frames[0]) +
                       " to frame " + std::to_string(r->period_frames[periods - 1]);
    unsigned jumps = frame_time_jumps(r);
    for (size_t p = 1; jumps > 0 && p < periods; ++p)
        if (frame_time_jumped(r->period_frames[p] - r->period_frames[p - 1])) {
            text += ", with " + std::to_string(jumps) +
                    " jumps of the server's frame time between (the first from " +
                    std::to_string(r->period_frames[p - 1]) + " to " +
                    std::to_string(r->period_frames[p]) + ", at period " + std::to_string(p) + ")";
            break;
        }
    return text;
}

// Turns a period number into a sample index by the average period size, so it relies on periods of
// equal size. With periods of 256 at frame times 1000, 1256 and 1768, frame 1768 gives 512, and
// frame 1300, in the gap, gives 256.
size_t recorded_index(const Recorder *r, jack_nframes_t frame) {
    Taken t = taken(r);
    if (t.periods == 0) return SIZE_MAX;
    size_t period = t.frames / t.periods;
    // The signed difference keeps the order right where the 32-bit frame time wraps round to 0.
    auto after = [&](size_t p) { return static_cast<int32_t>(r->period_frames[p] - frame); };
    // From the end back, and never merely the last period before the frame
    // time: where the server's frame time jumped, later periods may carry
    // earlier frame times, and a jump is no gap (two of JACK1's take its
    // frame time from some 2^31 behind a frame time to some 2^31 ahead of
    // it); and PipeWire 1.4 may run the recorder's first cycles under
    // another driver, whose frame times count from elsewhere.
    for (size_t p = t.periods; p-- > 0;) {
        if (after(p) == 0) return p * period;
        // The last recorded period has no successor to close a gap, so a later frame time is not
        // matched to it.
        if (after(p) < 0 && p + 1 < t.periods && after(p + 1) > 0 &&
            !frame_time_jumped(r->period_frames[p + 1] - r->period_frames[p]))
            return p * period;
    }
    return SIZE_MAX;
}

bool wait_recorded_past(Recorder *r, jack_nframes_t frame, std::chrono::milliseconds timeout) {
    auto reached = [&] {
        size_t periods = r->periods.load();
        if (periods == 0) return false;
        int32_t by = static_cast<int32_t>(r->period_frames[periods - 1] - frame);
        return by >= 0 && by <= (1 << 24);
    };
    auto deadline = Clock::now() + timeout;
    while (!reached()) {
        // Full: no room for one more period of the last one's size.
        Taken t = taken(r);
        bool full =
            t.periods == r->period_frames.size() ||
            (t.periods > 0 && t.frames + r->period_sizes[t.periods - 1] > r->samples.size());
        if (full || Clock::now() >= deadline || r->dropped.gone.load()) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void close_recorder(Recorder *r) {
    if (!r) return;
    close_test_client(r->client);
    delete r;
}

void close_probes(MidiSource *&midi, Recorder *&rec, jack_client_t *&watcher) {
    close_midi_source(midi);
    close_recorder(rec);
    close_test_client(watcher);
    midi = nullptr;
    rec = nullptr;
    watcher = nullptr;
}

// Checking the sound ----------------------------------------------------

std::string sync_lines(uint8_t velocity) {
    return "Note on\n127\n" + std::to_string(velocity) + "\n";
}

// `first` should be 1 or more, as 0 means that no report came. Only the velocity just sent is
// looked for, so a late report of an earlier one does not end the wait.
uint8_t sync_midi(MidiSource *s, Child &c, uint8_t first) {
    auto deadline = Clock::now() + 20s;
    for (unsigned v = first; v < 128 && Clock::now() < deadline; ++v) {
        wait_sent(s, send_midi(s, {0x9F, 127, static_cast<uint8_t>(v)}));
        // The waits run 40 ms, 80 ms, 120 ms and so on, reaching the full second at the 25th try.
        auto wait = std::min((v - first + 1) * 40ms, std::chrono::milliseconds(1000));
        if (wait_for_output(c, sync_lines(static_cast<uint8_t>(v)), wait))
            return static_cast<uint8_t>(v);
    }
    return 0;
}

Flood run_mixed_flood(MidiSource *s, Child &c, std::chrono::milliseconds time) {
    Flood f;
    uint32_t first = s->mixed_periods.load();
    s->mixed_flood.store(true);
    keep_reading(c, time);
    s->mixed_flood.store(false);
    f.periods = s->mixed_periods.load() - first;
    // What is still on its way, however far the output lags: Note Ons of a
    // velocity the flood never sends (its Note Ons carry a slot below 64).
    // The first of them to come (one sent earlier may come late) ends the
    // flood's lines.
    uint8_t seen = sync_midi(s, c, 64);
    f.drained = seen != 0;
    f.out_end = std::string::npos;
    // npos is the largest size_t, so a marker that was not found never wins the minimum. If 64 is
    // missing, 65 stands at 9000 and 66 at 9040, the flood's lines end at 9000. Undrained, out_end
    // stays npos.
    for (uint8_t v = 64; f.drained && v <= seen; ++v)
        f.out_end = std::min(f.out_end, c.out.find(sync_lines(v)));
    return f;
}

bool sound_heard(const Recorder *r) {
    // Only samples already published are looked at; the rest of the vector is still the zeros it
    // was filled with.
    size_t n = r->recorded.load();
    for (size_t i = 0; i < n; ++i)
        if (r->samples[i] != 0.0f) return true;
    return false;
}
