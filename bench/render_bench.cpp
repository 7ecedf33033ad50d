// Speed of the period renderer, alone and with the check for a repeated
// period that the callback makes first, beside memcpy of the same number
// of bytes, the floor for a period of samples copied out of a table.
#include "event_list.h"
#include "handover.h"
#include "render.h"
#include "replay.h"
#include "tone_table.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void set_frames(benchmark::State &state, int64_t frames) {
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * int64_t(sizeof(float)));
    // Seconds per frame; the run script shows it in nanoseconds.
    state.counters["s_per_frame"] =
        benchmark::Counter(double(state.iterations() * frames),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One period as the callback serves it: with `check`, the fingerprint of
// its input and the repeat test first.
void run_periods(benchmark::State &state, bool check) {
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    const uint32_t count = static_cast<uint32_t>(state.range(1));
    handover_init(1 << 16);
    ToneTable *table = build_cycle(48000, 262);
    std::vector<float> out(frames);
    // Note Ons spread over the period: reported, but no retune.
    std::vector<Event> events;
    for (uint32_t i = 0; i < count; ++i)
        events.push_back({i * frames / count, {0x90, static_cast<uint8_t>(i), 64}});
    EventList list = event_list(events);
    Report r;
    uint32_t periods = 0;
    ServedPeriod last;
    for (auto _ : state) {
        // A new frame time each period, as the server gives.
        if (check && served_already(last, periods * frames, input_fingerprint(list))) continue;
        render_period(out.data(), frames, table, list);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        if ((++periods & 1023) == 0 && count) { // empty the queue now and then, off the clock
            state.PauseTiming();
            while (take_report(&r)) {
            }
            state.ResumeTiming();
        }
    }
    set_frames(state, frames);
    free_cycle(table);
    handover_free();
}

void BM_render(benchmark::State &state) { run_periods(state, false); }
void BM_period(benchmark::State &state) { run_periods(state, true); }

void BM_memcpy(benchmark::State &state) {
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    std::vector<float> from(frames, 0.5f), out(frames);
    for (auto _ : state) {
        std::memcpy(out.data(), from.data(), frames * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_frames(state, frames);
}

BENCHMARK(BM_render)->ArgsProduct({{64, 256, 1024}, {0, 8}})->ArgNames({"frames", "events"});
BENCHMARK(BM_period)
    ->ArgsProduct({{64, 256, 1024}, {0, 8}})
    ->Args({256, 256})
    ->ArgNames({"frames", "events"});
BENCHMARK(BM_memcpy)->Arg(64)->Arg(256)->Arg(1024)->ArgName("frames");

} // namespace

BENCHMARK_MAIN();
