// Checks a recording of the program's output, sample by sample, against the
// tables it should play, allowing for the cycles a server loses.
#pragma once

#include "probes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The table the program plays for a tone at a rate, computed here on its own.
std::vector<float> expected_table(uint32_t rate, int tone);

// Follows the recording sample by sample against the expected tables, in
// order, from sample `from` on. The first nonzero sample must start the first table at some
// position; later tables may only take over at a period boundary, carrying
// the read position (restarting at 0 when it is not below the new length).
// Where the recorder missed cycles (a gap in the server's frame time), the
// tone may go on where it was or have moved on by the frames missed; those
// cycles are counted apart. Next to such a gap, and anywhere with
// allow_resync (for a server that drops and repeats cycles for every client
// without a gap to show for it), a break at a period boundary is allowed when
// the period is silence or one unbroken run of the table; such periods are
// counted too. Both are the server's glitches, which hit every client alike.
struct ToneCheck {
    bool ok = false;
    std::string failure;
    size_t start = 0;             // index of the first sample followed
    size_t end = 0;               // one past the last sample followed
    std::vector<size_t> switches; // index where each later table took over
    unsigned lost = 0;            // cycles the recorder missed
    unsigned resyncs = 0;         // periods taken as the server's glitches
};
ToneCheck follow_tone(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                      size_t from = 0, bool allow_resync = false);
// The same when the order of the tables is not known: at each period
// boundary the tone goes on in its table, or in any of `tables` from the
// carried position.
ToneCheck follow_any(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                     size_t from = 0);
