// The period callback the server calls on its real-time thread, and the two
// ports it serves. Real-time code: no allocation, lock, print or toolkit call.
#include "process.h"

#include "handover.h"
#include "render.h"
#include "table_swap.h"

#include <jack/midiport.h>

jack_port_t *output_port = nullptr;
jack_port_t *input_port = nullptr;
jack_client_t *period_client = nullptr;

namespace {

// The frame time of the last period served; the real-time thread's alone.
bool seen_period = false;
jack_nframes_t last_period_frame = 0;

void get_jack_event(const void *source, uint32_t index, MidiEvent *event) {
    jack_midi_event_t jack_event;
    if (jack_midi_event_get(&jack_event, const_cast<void *>(source), index) != 0) {
        event->time = UINT32_MAX; // unreadable: ends the period's event handling
        event->size = 0;
        event->buffer = nullptr;
        return;
    }
    event->time = jack_event.time;
    event->size = jack_event.size;
    event->buffer = jack_event.buffer;
}

// Whether this period begins a frame time not served before. Some server
// libraries call back more than once with one cycle's frame time: JACK1's,
// once the server is killed, thousands of times over with the stale buffers
// of the last cycle; PipeWire's, once, in the first cycle of a client moved
// to another driver (when it is first linked to the sound card, say).
bool new_cycle() {
    jack_nframes_t frame = jack_last_frame_time(period_client);
    if (seen_period && frame == last_period_frame) return false;
    seen_period = true;
    last_period_frame = frame;
    return true;
}

} // namespace

int process(jack_nframes_t nframes, void *) {
    void *in = jack_port_get_buffer(input_port, nframes);
    float *out = static_cast<float *>(jack_port_get_buffer(output_port, nframes));
    // A port without memory (JACK1 calls back so while activation fails or
    // after the server went away): this period has nothing to read or fill.
    if (!in || !out) return 0;
    // The events of a frame time are handled in its first period alone:
    // again, they would be reported again. The tone plays on all the same,
    // so that a real cycle among the repeats sounds as it should.
    EventList events{new_cycle() ? jack_midi_get_event_count(in) : 0, get_jack_event, in};
    render_period(out, nframes, begin_period_table(), events);
    end_period_handover();
    return 0;
}
