// libFuzzer target for the period renderer: arbitrary tables, read positions
// and event lists. Built with AddressSanitizer, so reading past a table, the
// output or an event's bytes is caught; the checks below catch wrong samples.
#include "event_list.h"
#include "handover.h"
#include "render.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Reads the input front to back; zeros once it runs out.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t word() { return byte() | byte() << 8 | byte() << 16 | uint32_t(byte()) << 24; }
};

bool reported(const Event &e) {
    return e.bytes.size() >= 3 && ((e.bytes[0] & 0xF0) == 0x90 || (e.bytes[0] & 0xF0) == 0xB0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = handover_init(64);
    if (!ready) abort();
    Input in{data, size};

    uint32_t length = in.byte() | (in.byte() & 0x03) << 8;        // 0 to 1023
    uint32_t nframes = 1 + (in.byte() | (in.byte() & 0x07) << 8); // 1 to 2048
    uint32_t start_offset = in.word();
    uint32_t count = in.byte() % 17; // 0 to 16 events

    // Entry i holds i + 1, so every sample tells where it was read.
    float *cycle = static_cast<float *>(std::malloc(length * sizeof(float) + 1));
    for (uint32_t i = 0; i < length; ++i)
        cycle[i] = static_cast<float>(i + 1);
    ToneTable table{length, cycle};

    // Non-decreasing times, some at or past the end of the period.
    std::vector<Event> events;
    uint32_t time = 0;
    for (uint32_t e = 0; e < count; ++e) {
        time += in.byte() % 64 == 0 ? nframes : in.byte() % (nframes / 4 + 2);
        Event ev{time, std::vector<uint8_t>(in.byte() % 17)};
        for (uint8_t &b : ev.bytes)
            b = in.byte();
        events.push_back(std::move(ev));
    }

    std::vector<float> out(nframes);
    offset = start_offset;
    render_period(out.data(), nframes, &table, event_list(events));

    // Exactly one sample a frame, from the expected position.
    uint32_t pos = length && start_offset < length ? start_offset : 0;
    for (uint32_t i = 0; i < nframes; ++i) {
        float expected = length ? static_cast<float>(pos + 1) : 0.0f;
        if (out[i] != expected) abort();
        if (length) pos = (pos + 1) % length;
    }
    if (offset != pos) abort();

    // Events are handled in order until one falls at or past the end.
    uint32_t expected_reports = 0;
    for (const Event &e : events) {
        if (e.time >= nframes) break;
        if (reported(e)) ++expected_reports;
    }
    uint32_t reports = 0;
    Report r;
    while (take_report(&r))
        ++reports;
    reports += take_dropped();
    if (reports != expected_reports) abort();
    take_pending_cc();
    clear_wake();

    std::free(cycle);
    return 0;
}
