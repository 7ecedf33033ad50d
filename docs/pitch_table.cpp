// Prints, in Markdown, the pitch that sounds for slider values, worked out by the tone table code.
//
// The README holds its output between two marker lines; scripts/docs checks
// that it still matches, and writes it there again with --update.
#include "tone_table.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

constexpr uint32_t RATES[] = {48000, 44100};

// The samples in one cycle of the table the program builds.
uint32_t table_length(uint32_t rate, int32_t tone) {
    ToneTable *table = build_cycle(rate, tone);
    if (!table) {
        std::fputs("memory allocation failed\n", stderr);
        std::exit(1);
    }
    uint32_t length = table->samincy;
    free_cycle(table);
    return length;
}

// What sounds: the rate divided by the whole table length.
double sounding(uint32_t rate, int32_t tone) {
    uint32_t length = table_length(rate, tone);
    return length ? static_cast<double>(rate) / length : 0;
}

void print_row(int value) {
    int32_t tone = tone_for_value(value);
    std::printf("| %d | %d Hz |", value, tone);
    for (uint32_t rate : RATES)
        std::printf(" %.1f Hz (%u) |", sounding(rate, tone), table_length(rate, tone));
    std::puts("");
}

// Every tenth position, then each of the top ones, where neighbours share a
// table length and so a pitch.
void print_rows() {
    std::puts("| slider | tone asked | sounds at 48 kHz (table length) | sounds at 44.1 kHz "
              "(table length) |");
    std::puts("|---:|---:|---:|---:|");
    for (int value = 0; value <= 90; value += 10)
        print_row(value);
    for (int value = 95; value <= 100; ++value)
        print_row(value);
}

size_t distinct_pitches(uint32_t rate) {
    std::set<uint32_t> lengths;
    for (int value = 0; value <= 100; ++value)
        lengths.insert(table_length(rate, tone_for_value(value)));
    return lengths.size();
}

void print_summary() {
    std::printf("\nAt 48 kHz the 101 slider positions give %zu distinct pitches, from %.1f Hz at "
                "the bottom to %.1f Hz at the top; at 44.1 kHz they give %zu, from %.1f Hz to "
                "%.1f Hz.\n",
                distinct_pitches(48000), sounding(48000, tone_for_value(0)),
                sounding(48000, tone_for_value(100)), distinct_pitches(44100),
                sounding(44100, tone_for_value(0)), sounding(44100, tone_for_value(100)));
}

} // namespace

int main() {
    print_rows();
    print_summary();
    return 0;
}
