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

// Periods whose frame time does not follow the one before by one period,
// from sample `from` on: the cycles the recorder missed (a gap counts the
// cycles in it) or ran in twice or late (a repeated or earlier frame time
// counts one), and the server's jumps (frame_time_jumped(): one each).
unsigned irregular_periods(const Recorder *r, size_t from = 0);
// The server's xrun notices that came once sample `from` was recorded.
unsigned xruns_since(const Recorder *r, size_t from = 0);
// Every cycle lost by any client while the recorder ran, from sample `from`
// on, as far as either witness saw it: the recorder's irregular periods and
// the server's notices. One lost cycle may be counted by both, and by the
// server once for each client it caught late; none are counted where none
// were lost.
unsigned lost_cycles(const Recorder *r, size_t from = 0);

// Follows the recording sample by sample against the expected tables, in
// order, from sample `from` on. The first nonzero sample must start the first table at some
// position; later tables may only take over at a period boundary, carrying
// the read position (restarting at 0 when it is not below the new length).
// Where the recorder missed cycles (a gap in the server's frame time), the
// tone may go on where it was or have moved on by the frames missed; those
// cycles are counted apart. Next to such a gap, and anywhere with
// allow_resync (for a server that drops and repeats cycles for every client
// without a gap to show for it), a break at a period boundary is allowed when
// the period is silence, one unbroken run of the table, or torn: its first
// frames those of the period recorded after it (the recorder read it while
// the program wrote the next one over it), the rest going on as before; such
// periods are counted too. Both are the server's glitches, which hit every
// client alike.
// Elsewhere, a cycle lost without a trace beside it in the recorder's frame
// times (the program ran late, or the server ran it twice) is let by the
// same way, up to two such periods for each cycle lost from `from` on, as
// the server's xrun notices and the recorder's irregular periods count them
// (a period silenced or repeated, and the one after it); where neither shows
// a lost cycle, no break is let by.
struct ToneCheck {
    bool ok = false;
    std::string failure;
    size_t start = 0;             // index of the first sample followed
    size_t end = 0;               // one past the last sample followed
    std::vector<size_t> switches; // index where each later table took over
    unsigned lost = 0;            // cycles the recorder missed
    unsigned resyncs = 0;         // periods taken as the server's glitches
    unsigned xruns = 0;           // the server's xrun notices from `from` on
    unsigned gaps = 0;            // the recorder's irregular periods from `from` on
    unsigned unlocated = 0;       // resyncs let by against those lost cycles, not next to a gap
};
ToneCheck follow_tone(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                      size_t from = 0, bool allow_resync = false);
// The same when the order of the tables is not known: at each period
// boundary the tone goes on in its table, or in any of `tables` from the
// carried position; the server's glitches are let by as in follow_tone.
ToneCheck follow_any(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                     size_t from = 0);
