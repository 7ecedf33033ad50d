// The period renderer of the real-time thread: one period of MIDI handling
// and tone samples, free of the server library so it can be tested and
// measured on its own.
#pragma once

#include "tone_table.h"

#include <cstddef>
#include <cstdint>

// A MIDI event as the server delivers it: frame within the period, size, bytes.
struct MidiEvent {
    uint32_t time;
    size_t size;
    const uint8_t *buffer;
};

// The events of one period, in time order, fetched one by one.
struct EventList {
    uint32_t count;
    void (*get)(const void *source, uint32_t index, MidiEvent *event);
    const void *source;
};

// State of the period callback alone; kept from period to period.
extern uint32_t offset;          // read position in the table
extern uint8_t num_missatgeCC;   // byte 1 of the last Note On or Control Change
extern uint8_t valor_missatgeCC; // byte 2 of the last Note On or Control Change

// Writes nframes samples from table into out, handling each event before the
// sample of the frame it is stamped with.
void render_period(float *out, uint32_t nframes, const ToneTable *table, const EventList &events);
