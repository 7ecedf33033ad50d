// The tone table: one cycle of the sine, built for a sample rate and a tone.
#include "tone_table.h"

#include <cmath>
#include <cstdlib>

const double PI = 3.14;

ToneTable *build_cycle(uint32_t sr, int32_t tone) {
    uint32_t samincy = sr / static_cast<uint32_t>(tone);
    // Header and samples in one block, so a table is released in one go.
    void *block = std::malloc(sizeof(ToneTable) + samincy * sizeof(float));
    if (!block) return nullptr;
    ToneTable *table = static_cast<ToneTable *>(block);
    table->samincy = samincy;
    table->cycle = reinterpret_cast<float *>(table + 1);
    table->next_retired = nullptr;
    table->last_period = 0;
    if (samincy == 0) return table;

    // The step is kept in single precision and only then widened: the
    // entries are those of the float step, not of 6.28 / N in double.
    float step = static_cast<float>((PI + PI) / samincy);
    for (uint32_t i = 0; i < samincy; ++i)
        table->cycle[i] = static_cast<float>(std::sin(static_cast<double>(i) * step));
    return table;
}

void free_cycle(ToneTable *table) { std::free(table); }

int32_t tone_for_value(double value) { return static_cast<int32_t>(value + 262.0); }
