// Telling a period the library calls back again from a new one, over the
// sequences of callbacks the servers make.
#include "event_list.h"
#include "replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Input = std::vector<Event>;

uint64_t fingerprint(const Input &events) { return input_fingerprint(event_list(events)); }

const Input A = {{0, {0x90, 60, 100}}, {17, {0xB0, 7, 64}}};
const Input B = {{0, {0x90, 61, 100}}, {17, {0xB0, 7, 64}}};
const Input C = {{5, {0x90, 62, 1}}};
const Input NONE = {};

struct Callback {
    uint32_t frame;
    Input input;
    bool handled; // its events handled, not taken for a repeat
};

struct SequenceCase {
    const char *name;
    std::vector<Callback> callbacks;
};

// Frame times at 256 frames a period.
const SequenceCase SEQUENCES[] = {
    {"periods in turn", {{0, A, true}, {256, B, true}, {512, C, true}}},
    // The same message in every period is a new message every period.
    {"the same input in every period", {{0, A, true}, {256, A, true}, {512, A, true}}},
    // JACK1 after its server is killed: the last cycle's frame time and
    // buffers, over and over.
    {"replays of the last cycle", {{0, A, true}, {256, B, true}, {256, B, false}, {256, B, false}}},
    // jackd2: a callback that starts after the next cycle began reads that
    // cycle's frame time; the real period after it reads it again, with the
    // events its source wrote since.
    {"a late callback and the period after it", {{0, A, true}, {512, B, true}, {512, C, true}}},
    // ... or the late one already read the next cycle's buffer: the period
    // after it brings nothing new.
    {"a late callback that read the next buffer", {{0, A, true}, {512, C, true}, {512, C, false}}},
    // PipeWire: a client moved to another driver gets one real cycle with
    // the previous frame time.
    {"a driver move", {{0, A, true}, {256, B, true}, {256, C, true}, {512, A, true}}},
    {"empty repeats", {{0, NONE, true}, {0, NONE, false}, {0, A, true}, {0, A, false}}},
    {"a repeat, then new input at the same frame time",
     {{0, A, true}, {0, A, false}, {0, B, true}}},
};

TEST(Replay, SequencesOfCallbacks) {
    for (const SequenceCase &c : SEQUENCES) {
        SCOPED_TRACE(c.name);
        ServedPeriod last;
        for (size_t i = 0; i < c.callbacks.size(); ++i) {
            const Callback &cb = c.callbacks[i];
            EXPECT_EQ(!served_already(last, cb.frame, fingerprint(cb.input)), cb.handled)
                << "callback " << i;
        }
    }
}

// Any difference in what a period holds makes it new.
TEST(Replay, FingerprintTellsEveryDifference) {
    const Input base = {{3, {0x90, 60, 100}}, {9, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7}}};
    const struct {
        const char *name;
        Input input;
    } variants[] = {
        {"a data byte", {{3, {0x90, 60, 101}}, {9, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7}}}},
        {"a byte past the first eight",
         {{3, {0x90, 60, 100}}, {9, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0xF7}}}},
        {"a time", {{4, {0x90, 60, 100}}, {9, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7}}}},
        {"a size", {{3, {0x90, 60}}, {9, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7}}}},
        {"a trailing zero byte",
         {{3, {0x90, 60, 100, 0}}, {9, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7}}}},
        {"one event fewer", {{3, {0x90, 60, 100}}}},
        {"the events swapped",
         {{9, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7}}, {3, {0x90, 60, 100}}}},
        {"no events", {}},
    };
    const uint64_t expected = fingerprint(base);
    EXPECT_EQ(fingerprint(Input(base)), expected);
    for (const auto &v : variants)
        EXPECT_NE(fingerprint(v.input), expected) << v.name;
}

} // namespace
