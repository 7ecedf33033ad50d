// The period callback the server calls on its real-time thread, and the two
// ports it serves. Real-time code: no allocation, lock, print or toolkit call.
#include "process.h"

#include "handover.h"
#include "render.h"
#include "table_swap.h"

#include <jack/midiport.h>

jack_port_t *output_port = nullptr;
jack_port_t *input_port = nullptr;

namespace {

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

} // namespace

int process(jack_nframes_t nframes, void *) {
    void *in = jack_port_get_buffer(input_port, nframes);
    float *out = static_cast<float *>(jack_port_get_buffer(output_port, nframes));
    EventList events{jack_midi_get_event_count(in), get_jack_event, in};
    render_period(out, nframes, begin_period_table(), events);
    end_period_handover();
    return 0;
}
