// Real-time code: tells a period that the server library calls back again
// with the input it has already served apart from a new period.
#pragma once

#include "render.h"

#include <cstdint>

// What the last period served was: its frame time and a fingerprint of
// the MIDI input it held. The real-time thread's alone.
struct ServedPeriod {
    bool any = false;
    uint32_t frame = 0;
    uint64_t input = 0;
};

// A fingerprint of a period's events: their number, and each one's time,
// size and bytes. Two periods whose events differ in any of these differ
// here too, but for odds far below those of anything else going wrong.
uint64_t input_fingerprint(const EventList &events);

// True when this period repeats the last one served, the same frame time
// with the same input: its events have been handled already. Records the
// period as the last one served otherwise.
//
// A frame time alone does not tell one period from another. A callback that
// starts late reads the next cycle's frame time, so the real period after it
// reads the same one with new events in its buffer; PipeWire gives a client
// moved to another driver one real cycle with the previous frame time. JACK1
// calls back over and over with the last cycle's frame time and buffers once
// its server is killed. Only the last of these brings nothing new. The rule
// cannot tell a late callback followed by a real period whose events are
// exactly those of the one before, at the same times, from a replay: those
// events are taken as served. Nothing the library hands a callback tells
// the two apart.
bool served_already(ServedPeriod &last, uint32_t frame, uint64_t input);
