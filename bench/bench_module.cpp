// Real-time factors of the whole plug-in: process calls of 256-sample stereo
// blocks at 48 kHz through the built .clap, loaded as a host loads it, for
// each oversampling factor and power supply, with the same signal on both
// channels (one amplifier serves both) and with different ones (two run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/host/host.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kFrames = 256;
constexpr size_t kNote = 96 * kFrames;  // a new note every 0.512 s

khost::Module& module() {
    static khost::Module m = [] {
        khost::Module mod;
        if (!khost::open(mod, KEEL_CLAP_PATH))
            std::abort();
        return mod;
    }();
    return m;
}

// A plucked-bass-like test signal: a decaying note with a few harmonics, new every half second.
float bass(size_t i, double hz) {
    const double t = double(i % kNote) / kRate;
    const double w = 2 * M_PI * hz * t;
    return float(std::exp(-3 * t) * (0.5 * std::sin(w) + 0.2 * std::sin(2 * w) + 0.1 * std::sin(3 * w)));
}

// One activated instance per configuration, kept for the whole run: the
// first activation for a configuration builds its amplifier, which takes long.
khost::Instance& instance(int os, int full) {
    static std::map<int, std::unique_ptr<khost::Instance>> made;
    auto& inst = made[os * 10 + full];
    if (!inst) {
        inst = std::make_unique<khost::Instance>();
        if (!khost::create(module(), *inst))
            std::abort();
        khost::EventList ev;
        ev.pushValue(11, os == 1 ? 0 : os == 2 ? 1 : 2);  // oversampling
        ev.pushValue(15, full);                           // power supply
        // The prototype's tube mismatch, so that no resettle job competes for the processor.
        ev.pushValue(13, 0);
        inst->params->flush(inst->plugin, &ev.in, nullptr);
        if (!inst->plugin->activate(inst->plugin, kRate, 1, kFrames) || !inst->plugin->start_processing(inst->plugin))
            std::abort();
    }
    return *inst;
}

void BM_ModuleProcess(benchmark::State& state) {
    const int os = int(state.range(0)), full = int(state.range(1));
    const bool different = state.range(2) != 0;
    khost::Instance& inst = instance(os, full);
    std::vector<float> left(kNote), right(kNote);
    for (size_t i = 0; i < kNote; ++i) {
        left[i] = bass(i, 41.2);
        right[i] = different ? bass(i, 55.0) : left[i];
    }
    khost::Block b;
    b.setup(2, 2, kFrames);
    size_t t = 0;
    auto fill = [&] {
        std::copy_n(left.begin() + ptrdiff_t(t), kFrames, b.in32[0].begin());
        std::copy_n(right.begin() + ptrdiff_t(t), kFrames, b.in32[1].begin());
        t = (t + kFrames) % kNote;
    };
    // Past the reset fade-in and into the chosen channel sharing.
    for (int k = 0; k < int(kRate / kFrames); ++k) {
        fill();
        khost::process(inst, b, nullptr, nullptr);
        khost::serveCallback(inst);
    }
    for (auto _ : state) {
        fill();
        khost::process(inst, b, nullptr, nullptr);
        benchmark::DoNotOptimize(b.out32[0].data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    // Audio seconds per CPU second: above 1 runs faster than real time.
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ModuleProcess)
    ->ArgNames({"os", "fullSupply", "differentLR"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
