// The account the preloaded fault injector keeps of what reached the
// program's MIDI input in its period callbacks, and of what it wrote to its
// audio output, in a file shared with the test.
#pragma once

#include <atomic>
#include <cstdint>

// Note Ons are told apart by their two data bytes: note | velocity << 7,
// as the test's MIDI source numbers them.
constexpr uint32_t NOTE_KEYS = 1 << 14;

struct NotesSeen {
    std::atomic<uint32_t> callbacks;
    // Callbacks that read the same frame time as the callback before, and
    // those of them whose Note Ons differed from that callback's.
    std::atomic<uint32_t> repeats;
    std::atomic<uint32_t> repeats_with_new_input;
    // Callbacks that left the program's audio output all silent (or never
    // took it), and the frame time the last of them read.
    std::atomic<uint32_t> silent_callbacks;
    std::atomic<uint32_t> last_silent_frame;
    std::atomic<uint8_t> seen[NOTE_KEYS]; // 1 once it was in the buffer of a callback
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");
