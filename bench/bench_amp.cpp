// Real-time factors of Amp::process at 48 kHz for each oversampling factor and
// both power supplies: seconds of audio processed per second of CPU time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "amp/amp.h"

namespace {

// Settled instances, built once per configuration.
const keel::Amp& settled(int os, int full) {
    static std::map<int, std::unique_ptr<keel::Amp>> cache;
    std::unique_ptr<keel::Amp>& a = cache[os + 10 * full];
    if (!a) {
        keel::Parts p;
        p.fullSupply = full;
        a = std::make_unique<keel::Amp>();
        a->init(48000, os, p, keel::Setting(), nullptr);
    }
    return *a;
}

void BM_AmpProcess(benchmark::State& state) {
    const int os = int(state.range(0)), full = int(state.range(1));
    keel::Amp a = settled(os, full);
    a.inGain = 0.5;
    constexpr int kBlock = 256;
    std::vector<float> buf(kBlock);
    int64_t t = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBlock; ++k, ++t)
            buf[size_t(k)] = float(0.5 * std::sin(2 * M_PI * 110.0 * double(t) / 48000.0));
        a.process(buf.data(), kBlock);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    // Audio seconds per CPU second: above 1 runs faster than real time.
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()) * kBlock / 48000.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AmpProcess)
    ->ArgNames({"os", "fullSupply"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
