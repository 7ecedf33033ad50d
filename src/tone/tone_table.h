// The tone table: one cycle of the sine, built for a sample rate and a tone.
#pragma once

#include <cstdint>

// One cycle of the tone together with its own length. The period callback
// always reads a table with the length that came with it.
struct ToneTable {
    uint32_t samincy; // samples in one cycle
    float *cycle;     // samincy entries, stored in the same block as this header

    // Set by the hand-over once the table has been replaced, so that waiting
    // to be released needs no memory of its own; the period callback never
    // touches them.
    ToneTable *next_retired = nullptr;
    uint64_t last_period = 0; // the latest period that may still read it
};

// 3.14 on purpose, not pi: the table spans 6.28 radians, a hair short of a
// full turn, and that small step at the wrap is part of how the tone sounds.
extern const double PI;

// Builds the table for sr frames per second and tone hertz; nullptr when its
// storage cannot be allocated. A rate below the tone gives an empty table,
// which plays silence.
ToneTable *build_cycle(uint32_t sr, int32_t tone);
void free_cycle(ToneTable *table);

// The tone for a slider value of 0 to 100: 262 Hz plus the value, truncated.
int32_t tone_for_value(double value);
