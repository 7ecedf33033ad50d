// Hands tone tables from the GUI thread to the period callback, and takes
// replaced ones back once the callback can no longer be reading them.
#include "table_swap.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::atomic<ToneTable *> current{nullptr};

// Counts the periods begun. A period takes its table after counting itself,
// so a table replaced when the count read e can only be held by periods up to
// e; once the count passes e those have ended (periods never overlap).
std::atomic<uint64_t> periods_begun{0};

struct Retired {
    ToneTable *table;
    uint64_t last_period; // the latest period that may still read it
};
std::vector<Retired> retired; // GUI thread only

} // namespace

void publish_table(ToneTable *table) {
    ToneTable *old = current.exchange(table);
    if (old) retired.push_back({old, periods_begun.load()});
    reclaim_tables();
}

void reclaim_tables() {
    uint64_t begun = periods_begun.load();
    size_t kept = 0;
    for (const Retired &r : retired) {
        if (begun > r.last_period)
            free_cycle(r.table);
        else
            retired[kept++] = r;
    }
    retired.resize(kept);
}

void release_tables() {
    for (const Retired &r : retired)
        free_cycle(r.table);
    retired.clear();
    free_cycle(current.exchange(nullptr));
}

size_t retired_table_count() { return retired.size(); }

const ToneTable *begin_period_table() {
    periods_begun.fetch_add(1);
    return current.load();
}
