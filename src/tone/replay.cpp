// Real-time code: tells a period that the server library calls back again
// with the input it has already served apart from a new period.
#include "replay.h"

#include <cstring>

namespace {

// A 64-bit mix with good avalanche (each input bit flips about half of the
// output bits), cheap enough to run over every event of every period.
uint64_t mix(uint64_t h, uint64_t word) {
    h ^= word;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

uint64_t mix_bytes(uint64_t h, const uint8_t *bytes, size_t size) {
    while (size >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        h = mix(h, word);
        bytes += 8;
        size -= 8;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, bytes, size);
    return mix(h, tail);
}

} // namespace

uint64_t input_fingerprint(const EventList &events) {
    uint64_t h = mix(0, events.count);
    for (uint32_t index = 0; index < events.count; ++index) {
        MidiEvent event;
        events.get(events.source, index, &event);
        h = mix(h, static_cast<uint64_t>(event.time) << 32 ^ event.size);
        if (event.buffer) h = mix_bytes(h, event.buffer, event.size);
    }
    return h;
}

bool served_already(ServedPeriod &last, uint32_t frame, uint64_t input) {
    if (last.any && last.frame == frame && last.input == input) return true;
    last = {true, frame, input};
    return false;
}
