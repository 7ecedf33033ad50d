// The period renderer of the real-time thread: one period of MIDI handling
// and tone samples, free of the server library so it can be tested and
// measured on its own.
#include "render.h"

#include "handover.h"

#include <cstring>

uint32_t offset = 0;
uint8_t num_missatgeCC = 0;
uint8_t valor_missatgeCC = 0;

namespace {

// Note On and Control Change are reported; everything else is consumed
// silently, and so is anything too short to hold both data bytes.
void handle_event(const MidiEvent &event) {
    if (event.size < 3) return;
    uint8_t kind = event.buffer[0] & 0xF0; // the channel plays no part
    if (kind != NOTE_ON && kind != CONTROL_CHANGE) return;
    num_missatgeCC = event.buffer[1];
    valor_missatgeCC = event.buffer[2];
    post_report(kind, num_missatgeCC, valor_missatgeCC);
    if (kind == CONTROL_CHANGE) post_cc(valor_missatgeCC);
}

// Copies `frames` consecutive table samples, in runs up to each wrap point.
// Same result as one read, one store and one position step per frame.
void render_run(float *out, uint32_t frames, const ToneTable *table) {
    if (table->samincy == 0) { // a rate below the tone: nothing to play
        std::memset(out, 0, frames * sizeof(float));
        return;
    }
    while (frames > 0) {
        uint32_t run = table->samincy - offset;
        if (run > frames) run = frames;
        std::memcpy(out, table->cycle + offset, run * sizeof(float));
        out += run;
        frames -= run;
        offset += run;
        if (offset == table->samincy) offset = 0;
    }
}

} // namespace

void render_period(float *out, uint32_t nframes, const ToneTable *table, const EventList &events) {
    if (offset >= table->samincy) offset = 0; // the new table is shorter
    uint32_t frame = 0;
    for (uint32_t index = 0; index < events.count; ++index) {
        MidiEvent event;
        events.get(events.source, index, &event);
        // Events are handled when their frame comes up; one stamped at or
        // past the end of the period, or before a frame already written,
        // never comes up, and neither does any event behind it.
        if (event.time >= nframes || event.time < frame) break;
        render_run(out + frame, event.time - frame, table);
        frame = event.time;
        handle_event(event);
    }
    render_run(out + frame, nframes - frame, table);
}
