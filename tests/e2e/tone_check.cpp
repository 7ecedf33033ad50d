// Checks a recording of the program's output, sample by sample, against the
// tables it should play, allowing for the cycles a server loses.
#include "tone_check.h"

#include <algorithm>
#include <cmath>
#include <sstream>

std::vector<float> expected_table(uint32_t rate, int tone) {
    uint32_t n = rate / static_cast<uint32_t>(tone);
    float step = static_cast<float>(6.28 / n);
    std::vector<float> t(n);
    for (uint32_t i = 0; i < n; ++i)
        t[i] = static_cast<float>(std::sin(static_cast<double>(i) * step));
    return t;
}

namespace {

// The frames the recorder missed between two periods whose frame times are
// `step` apart, beyond the period itself: none where the frame time went
// back, stood still or jumped (frame_time_jumped()), which tell nothing of
// the frames missed.
size_t frames_missed(jack_nframes_t step, size_t period) {
    int32_t by = static_cast<int32_t>(step); // a step back reads as one of over 2^31
    return by > static_cast<int32_t>(period) && !frame_time_jumped(step) ? step - period : 0;
}

} // namespace

unsigned irregular_periods(const Recorder *r, size_t from) {
    unsigned irregular = 0;
    Taken t = taken(r);
    size_t period = t.periods ? t.frames / t.periods : 1;
    for (size_t p = std::max<size_t>(1, from / period); p < t.periods; ++p) {
        jack_nframes_t step = r->period_frames[p] - r->period_frames[p - 1];
        if (step == period) continue;
        // A step back, a repeat or a jump counts one: JACK1 jumps after a
        // cycle it skipped.
        irregular += std::max(1u, static_cast<unsigned>(frames_missed(step, period) / period));
    }
    return irregular;
}

unsigned xruns_since(const Recorder *r, size_t from) {
    unsigned all = r->xruns.load(), since = 0;
    for (unsigned i = 0; i < all; ++i)
        since += i >= r->xrun_at.size() || r->xrun_at[i] >= from;
    return since;
}

unsigned lost_cycles(const Recorder *r, size_t from) {
    return irregular_periods(r, from) + xruns_since(r, from);
}

namespace {

bool matches_from(const std::vector<float> &s, size_t from, size_t to, const std::vector<float> &t,
                  size_t pos) {
    for (size_t i = from; i < to; ++i, pos = (pos + 1) % t.size())
        if (s[i] != t[pos]) return false;
    return true;
}

// A cycle the server lost (a gap in its frame time) at or next to period p.
bool near_lost_cycle(const Recorder *rec, size_t p, size_t periods, size_t period) {
    for (size_t q = p > 1 ? p - 1 : 1; q <= p + 1 && q < periods; ++q)
        if (rec->period_frames[q] - rec->period_frames[q - 1] != period) return true;
    return false;
}

// The period at b read while the program was writing its next one over it
// (after a lost cycle the server may run the two at once): its first frames
// are those of the period recorded after it, the others go on from entry
// pos of the table.
bool torn(const std::vector<float> &s, size_t b, size_t period, size_t count,
          const std::vector<float> &t, size_t pos) {
    if (b + 2 * period > count) return false;
    for (size_t k = 1; k < period && s[b + k - 1] == s[b + period + k - 1]; ++k)
        if (matches_from(s, b + k, b + period, t, (pos + k) % t.size())) return true;
    return false;
}

// A break away from any gap the recorder saw, let by against the cycles lost
// (the server's xrun notices and the recorder's irregular periods) while they
// last. A lost cycle need not leave both traces, nor a gap beside the break:
// JACK1 runs a cycle without its clients while its server thread holds the
// graph, and tells no one; and in one of some three hundred runs of the MIDI
// flood under JACK1 on two loaded cores, a period broke with no xrun
// reported, in a recording whose frame times showed three cycles lost.
bool room_left(const ToneCheck &r) { return r.unlocated < 2 * (r.xruns + r.gaps); }

bool take_unlocated(ToneCheck &r) {
    if (!room_left(r)) return false;
    ++r.unlocated;
    return true;
}

// For a failure message: which table, from which entry, the period at b
// is a whole run of, if any.
std::string what_it_is(const std::vector<float> &s, size_t b, size_t period,
                       const std::vector<std::vector<float>> &tables) {
    for (const std::vector<float> &t : tables)
        for (size_t k = 0; k < t.size(); ++k)
            if (matches_from(s, b, b + period, t, k))
                return "; it is a run of the table of " + std::to_string(t.size()) +
                       " from entry " + std::to_string(k);
    return "; nor from any other position";
}

std::string allowance(const ToneCheck &r) {
    if (r.xruns + r.gaps == 0) return " (no cycle lost: no xrun reported, no gap recorded)";
    return " (" + std::to_string(r.unlocated) + " breaks let by already for the " +
           std::to_string(r.xruns) + " xruns reported and " + std::to_string(r.gaps) +
           " irregular periods recorded)";
}

} // namespace

ToneCheck follow_tone(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                      size_t from, bool allow_resync) {
    ToneCheck r;
    const std::vector<float> &samples = rec->samples;
    const Taken taken_now = taken(rec);
    const size_t count = taken_now.frames, periods = taken_now.periods;
    if (periods == 0) {
        r.failure = "nothing recorded";
        return r;
    }
    const size_t period = count / periods;
    size_t s = from;
    while (s < count && samples[s] == 0.0f)
        ++s;
    if (s == count) {
        r.failure = "nothing but silence";
        return r;
    }
    const std::vector<float> *t = &tables[0];
    size_t probe_end = std::min(count, s - s % period + period);
    size_t pos = t->size();
    for (size_t k = 0; k < t->size(); ++k)
        if (matches_from(samples, s, probe_end, *t, k)) {
            pos = k;
            break;
        }
    if (pos == t->size()) {
        r.failure = "sample " + std::to_string(s) + " starts no run of the first table";
        return r;
    }
    r.start = s;
    r.xruns = xruns_since(rec, from);
    r.gaps = irregular_periods(rec, from);
    auto near_gap = [&](size_t p) { return near_lost_cycle(rec, p, periods, period); };
    size_t ti = 0, last_switch = s, skipped_at = 0;
    for (size_t i = s; i < count;) {
        // A cycle the recorder was not run in: the program's callback was
        // either skipped with it (the tone goes on where it was) or run
        // (the tone has moved on by the frames missed).
        if (i % period == 0 && i > s && skipped_at != i) {
            size_t p = i / period;
            jack_nframes_t step = rec->period_frames[p] - rec->period_frames[p - 1];
            size_t gap = frames_missed(step, period);
            skipped_at = i;
            // JACK1's jump follows one cycle it skipped for every client.
            r.lost += frame_time_jumped(step) ? 1 : static_cast<unsigned>(gap / period);
            if (gap != 0) {
                size_t moved = (pos + gap) % t->size();
                if (samples[i] != (*t)[pos] && samples[i] == (*t)[moved] &&
                    matches_from(samples, i, std::min(count, i + period), *t, moved))
                    pos = moved;
            }
        }
        if (samples[i] == (*t)[pos]) {
            pos = (pos + 1) % t->size();
            ++i;
            continue;
        }
        // Another table may have taken over at the start of this period
        // (its first samples can equal the old table's).
        size_t b = i - i % period;
        if (ti + 1 < tables.size() && b >= last_switch && b >= s) {
            size_t back = i - b;
            size_t pos_b = (pos + t->size() * (back / t->size() + 1) - back) % t->size();
            const std::vector<float> &next = tables[ti + 1];
            size_t carried = pos_b < next.size() ? pos_b : 0;
            if (matches_from(samples, b, i + 1, next, carried)) {
                ++ti;
                t = &next;
                pos = (carried + (i - b)) % t->size();
                last_switch = b;
                r.switches.push_back(b);
                continue;
            }
        }
        // Next to a cycle the server lost, on a server that drops and
        // repeats cycles without a word, or against an xrun it reported: the
        // period must still be silence, one unbroken run of the table, or
        // torn between the tone going on and the period after it.
        bool located = allow_resync || near_gap(i / period);
        if (i % period == 0 && i + period <= count && (located || room_left(r))) {
            if (torn(samples, i, period, count, *t, pos) && (located || take_unlocated(r))) {
                ++r.resyncs;
                pos = (pos + period) % t->size();
                i += period;
                continue;
            }
            bool silent = true;
            for (size_t j = i; j < i + period; ++j)
                silent = silent && samples[j] == 0.0f;
            size_t k = silent ? 0 : t->size();
            for (size_t c = 0; !silent && c < t->size(); ++c)
                if (matches_from(samples, i, i + period, *t, c)) k = c;
            if (k < t->size() && (located || take_unlocated(r))) {
                ++r.resyncs;
                pos = silent ? pos : (k + period) % t->size();
                i += period;
                continue;
            }
        }
        std::ostringstream why;
        why << "sample " << i << " is " << samples[i] << ", expected " << (*t)[pos] << " (entry "
            << pos << " of the table of " << t->size() << ")";
        for (size_t k = 0; k < t->size(); ++k)
            if (matches_from(samples, i, std::min(count, i + 64), *t, k))
                why << "; it goes on from entry " << k;
        why << allowance(r);

        r.failure = why.str();
        r.end = i;
        return r;
    }
    r.end = count;
    r.ok = true;
    return r;
}

ToneCheck follow_any(const Recorder *rec, const std::vector<std::vector<float>> &tables,
                     size_t from) {
    ToneCheck r;
    const std::vector<float> &samples = rec->samples;
    const Taken taken_now = taken(rec);
    const size_t count = taken_now.frames, periods = taken_now.periods;
    if (periods == 0) return r;
    const size_t period = count / periods;
    size_t first = from - from % period;
    while (first < count && samples[first + period - 1] == 0.0f)
        first += period; // silence before the connection
    const std::vector<float> *t = nullptr;
    size_t pos = 0;
    r.xruns = xruns_since(rec, from);
    r.gaps = irregular_periods(rec, from);
    for (size_t b = first; b + period <= count; b += period) {
        if (t && matches_from(samples, b, b + period, *t, pos)) {
            pos = (pos + period) % t->size();
            continue;
        }
        // The first period may start anywhere, and so may one next to a
        // cycle the server lost, or one an xrun it reported may explain,
        // which may also be silence or torn as in follow_tone; the others
        // carry the position.
        bool gap = near_lost_cycle(rec, b / period, periods, period);
        bool may_break = gap || room_left(r);
        bool silent = std::all_of(samples.begin() + static_cast<long>(b),
                                  samples.begin() + static_cast<long>(b + period),
                                  [](float v) { return v == 0.0f; });
        if (t && may_break && (silent || torn(samples, b, period, count, *t, pos))) {
            ++r.resyncs;
            if (!gap) take_unlocated(r);
            if (!silent) pos = (pos + period) % t->size();
            continue;
        }
        const std::vector<float> *found = nullptr;
        size_t start = 0;
        for (const std::vector<float> &c : tables) {
            for (size_t k = 0; k < c.size() && !found; ++k) {
                if (t && !may_break && k != (pos < c.size() ? pos : 0)) continue;
                if (matches_from(samples, b, b + period, c, k)) found = &c, start = k;
            }
            if (found) break;
        }
        if (found && t && start != (pos < found->size() ? pos : 0)) {
            ++r.resyncs;
            if (!gap) take_unlocated(r);
        }
        if (!found) {
            r.failure = "period at sample " + std::to_string(b) + " is no run of any table" +
                        (t ? " from the carried position " + std::to_string(pos) : "") +
                        (gap ? ", beside a gap in the frame times" : "") +
                        what_it_is(samples, b, period, tables) + allowance(r);
            r.end = b;
            return r;
        }
        if (t) r.switches.push_back(b);
        t = found;
        pos = (start + period) % t->size();
    }
    r.start = first;
    r.end = count;
    r.ok = t != nullptr;
    if (!t) r.failure = "nothing but silence";
    return r;
}
