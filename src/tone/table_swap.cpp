// Hands tone tables from the GUI thread to the period callback, and takes
// replaced ones back once the callback can no longer be reading them.
#include "table_swap.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {

std::atomic<ToneTable *> current{nullptr};

// Counts the periods begun. A period takes its table after counting itself,
// so a table replaced when the count read e can only be held by periods up to
// e; once the count passes e those have ended (periods never overlap).
//
// Both sides use sequentially consistent operations, and must: the GUI side
// swaps the pointer and then reads the count, the period callback bumps the
// count and then reads the pointer. Each is a store followed by a load of
// the other variable, which only a single total order keeps in program order.
// With acquire and release alone the GUI side could read a count from before
// the callback's increment while that callback has already loaded the old
// pointer: the old table would be released under a period still reading it.
std::atomic<uint64_t> periods_begun{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counted on the real-time thread");

// The replaced tables waiting to be released, newest first, chained through
// their own headers so that retiring one never allocates. GUI thread only.
ToneTable *retired = nullptr;

} // namespace

void publish_table(ToneTable *table) {
    ToneTable *old = current.exchange(table);
    if (old) {
        old->last_period = periods_begun.load();
        old->next_retired = retired;
        retired = old;
    }
    reclaim_tables();
}

void reclaim_tables() {
    uint64_t begun = periods_begun.load();
    ToneTable **link = &retired;
    while (*link) {
        ToneTable *table = *link;
        if (begun > table->last_period) {
            *link = table->next_retired;
            free_cycle(table);
        } else {
            link = &table->next_retired;
        }
    }
}

void release_tables() {
    while (retired) {
        ToneTable *table = retired;
        retired = table->next_retired;
        free_cycle(table);
    }
    free_cycle(current.exchange(nullptr));
}

size_t retired_table_count() {
    size_t count = 0;
    for (const ToneTable *table = retired; table; table = table->next_retired)
        ++count;
    return count;
}

const ToneTable *begin_period_table() {
    periods_begun.fetch_add(1);
    return current.load();
}
