// The period callback the server calls on its real-time thread, and the two
// ports it serves. Real-time code: no allocation, lock, print or toolkit call.
#include "process.h"

#include "handover.h"
#include "render.h"
#include "replay.h"
#include "table_swap.h"

#include <jack/midiport.h>

jack_port_t *output_port = nullptr;
jack_port_t *input_port = nullptr;
jack_client_t *period_client = nullptr;

namespace {

ServedPeriod last_served; // the real-time thread's alone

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

void serve(jack_nframes_t nframes, void *in, float *out) {
    EventList events{jack_midi_get_event_count(in), get_jack_event, in};
    // A period that brings the very input already served is the library
    // calling back again: its events are not handled twice. The tone plays
    // on all the same, so that a real cycle among the repeats sounds as it
    // should.
    if (served_already(last_served, jack_last_frame_time(period_client), input_fingerprint(events)))
        events.count = 0;
    render_period(out, nframes, begin_period_table(), events);
}

} // namespace

int process(jack_nframes_t nframes, void *) {
    begin_period_handover();
    void *in = jack_port_get_buffer(input_port, nframes);
    float *out = static_cast<float *>(jack_port_get_buffer(output_port, nframes));
    // A port without memory (JACK1 calls back so while activation fails or
    // after the server went away): this period has nothing to read or fill.
    if (in && out) serve(nframes, in, out);
    end_period_handover();
    return 0;
}
