// Real-time factors of Amp::process at 48 kHz: seconds of audio processed per
// second of CPU time, for each oversampling factor and both power supplies, on
// 10 s of a synthesised bass line played clean (low drive) and into clipping
// (high drive); the load of the costliest 256-sample block (its CPU time over
// its 5.3 ms of audio), which is what decides a dropout; and the CPU time of
// Amp::init per configuration. After the Google Benchmark report a compact
// table gives the best figures of the run (use --benchmark_repetitions=N to
// take the best of N; each block's time is then its best of N, so that an
// interruption of the process does not count as the block's cost).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "amp/amp.h"
#include "bench/bass_line.h"

namespace {

using keelbench::bassLine;
using keelbench::kDrives;
using keelbench::kRate;
constexpr double kSeconds = keelbench::kBassSeconds;
constexpr int kBlock = 256;

// CPU time of the calling thread, seconds.
double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Result {
    double initCpu = 0;   // best Amp::init CPU seconds
    double rtf[2] = {0, 0}; // best real-time factor per drive
    double peak[2] = {0, 0}; // output peak per drive (float samples)
    std::vector<double> block[2]; // per drive: each block's least CPU time so far, seconds
};
std::map<int, Result>& results() {
    static std::map<int, Result> r;
    return r;
}
int key(int os, int full) { return os + 10 * full; }

// Settled instances, built once per configuration and drive.
const keel::Amp& settled(int os, int full, int drive) {
    static std::map<int, std::unique_ptr<keel::Amp>> cache;
    std::unique_ptr<keel::Amp>& a = cache[key(os, full) + 100 * drive];
    if (!a) {
        keel::Parts p;
        p.fullSupply = full;
        keel::Setting s;
        s.vol1 = kDrives[drive].vol1;
        a = std::make_unique<keel::Amp>();
        const double t0 = threadCpu();
        a->init(kRate, os, p, s, nullptr);
        const double dt = threadCpu() - t0;
        Result& r = results()[key(os, full)];
        r.initCpu = r.initCpu == 0 ? dt : std::min(r.initCpu, dt);
        a->inGain = kDrives[drive].inGain;
    }
    return *a;
}

// One iteration processes the whole bass line from a fresh copy of the
// settled instance.
void BM_AmpProcess(benchmark::State& state) {
    const int os = int(state.range(0)), full = int(state.range(1)), drive = int(state.range(2));
    const std::vector<float>& sig = bassLine();
    const keel::Amp& proto = settled(os, full, drive);
    std::vector<float> buf(kBlock);
    double best = 0, peak = 0, cpu = 0;
    std::vector<double>& block = results()[key(os, full)].block[drive];
    block.resize((sig.size() + kBlock - 1) / kBlock, 1e300);
    for (auto _ : state) {
        state.PauseTiming();
        auto a = std::make_unique<keel::Amp>(proto);
        state.ResumeTiming();
        const double t0 = threadCpu();
        peak = 0;
        for (size_t pos = 0; pos < sig.size(); pos += kBlock) {
            const int n = int(std::min(sig.size() - pos, size_t(kBlock)));
            std::copy(sig.begin() + long(pos), sig.begin() + long(pos) + n, buf.begin());
            const double b0 = threadCpu();
            a->process(buf.data(), n);
            double& b = block[pos / kBlock];
            b = std::min(b, threadCpu() - b0);
            for (int k = 0; k < n; ++k)
                peak = std::max(peak, double(std::fabs(buf[size_t(k)])));
            benchmark::DoNotOptimize(buf.data());
        }
        const double dt = threadCpu() - t0;
        cpu += dt;
        best = std::max(best, kSeconds / dt);
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    state.counters["realtime_x"] = double(state.iterations()) * kSeconds / cpu;
    state.counters["out_peak"] = peak;
    Result& r = results()[key(os, full)];
    r.rtf[drive] = std::max(r.rtf[drive], best);
    r.peak[drive] = peak;
}

BENCHMARK(BM_AmpProcess)
    ->ArgNames({"os", "full", "drive"})
    ->ArgsProduct({{1, 2, 4, 8, 16}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void printTable() {
    std::printf("\nAmp::process real-time factor at 48 kHz (audio s per CPU s), %g s bass line\n", kSeconds);
    std::printf("drive: low = %g V peak, volume %.1f; high = %g V peak, volume %.1f\n", kDrives[0].inGain,
                kDrives[0].vol1 * 10, kDrives[1].inGain, kDrives[1].vol1 * 10);
    std::printf("worst block: the largest CPU time of a %d-sample block over the block's audio time\n", kBlock);
    std::printf("%-8s %-3s %9s %9s %10s %10s %10s %10s %9s\n", "supply", "os", "low", "high", "worst low",
                "worst high", "peak low", "peak high", "init s");
    for (int full : {0, 1})
        for (int os : {1, 2, 4, 8, 16}) {
            auto it = results().find(key(os, full));
            if (it == results().end())
                continue;
            const Result& r = it->second;
            double worst[2] = {0, 0};
            for (int d : {0, 1})
                for (double b : r.block[d])
                    worst[d] = std::max(worst[d], b < 1e300 ? b * kRate / kBlock : 0.0);
            const std::string factor = std::to_string(os) + "x";
            std::printf("%-8s %-3s %8.2fx %8.2fx %9.1f%% %9.1f%% %10.3f %10.3f %9.2f\n", full ? "full" : "simple",
                        factor.c_str(), r.rtf[0], r.rtf[1], 100 * worst[0],
                        100 * worst[1], r.peak[0], r.peak[1], r.initCpu);
        }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTable();
    return 0;
}
