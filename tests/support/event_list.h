// The period renderer's event list over MIDI events made up in a test, the
// fuzzer or a benchmark: each event's bytes exactly as many as it has, so
// that a read past them is caught under AddressSanitizer.
#pragma once

#include "render.h"

#include <cstdint>
#include <vector>

struct Event {
    uint32_t time;
    std::vector<uint8_t> bytes;
};

inline void get_event(const void *source, uint32_t index, MidiEvent *event) {
    const Event &e = (*static_cast<const std::vector<Event> *>(source))[index];
    event->time = e.time;
    event->size = e.bytes.size();
    event->buffer = e.bytes.data();
}

// The list the renderer reads; `events` must outlive it.
inline EventList event_list(const std::vector<Event> &events) {
    return EventList{static_cast<uint32_t>(events.size()), get_event, &events};
}
