// The amplifier played hard: for each hard signal (bench/hard_signals.h), at
// instrument peaks of 0.05, 0.3, 1 and 5 V and channel-1 volume 3, 7 and 10,
// at 1x, 2x and 4x with both supplies, the mean and the worst block's CPU
// time over its audio time (blocks of 64 and 256 samples at 48 kHz), Newton
// passes per circuit step, and the steps per second that the continuation
// and the fallbacks solve. A block above 100 % is a dropout on one core.
//
//   keel_hard_bench [SECONDS [FILTER]]
// SECONDS of each signal (default 2); FILTER keeps the rows whose label
// contains it (for example "1x simple" or "sine7k").
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "amp/amp.h"
#include "bench/hard_signals.h"

namespace {

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

constexpr double kRate = 48000;

struct Row {
    double mean = 0, worst = 0; // per block size: CPU over audio time
    double passes = 0, continued = 0, fallbacks = 0;
};

// One signal through a copy of the settled amplifier in blocks of `block`.
Row run(const keel::Amp& proto, const std::vector<float>& sig, double volts, int block) {
    keel::Amp a = proto;
    a.inGain = volts;
    a.coreW.runner.stats = {};
    std::vector<float> buf(static_cast<size_t>(block));
    double total = 0, worst = 0;
    size_t blocks = 0;
    for (size_t pos = 0; pos < sig.size(); pos += size_t(block)) {
        const int n = int(std::min(sig.size() - pos, size_t(block)));
        std::copy_n(sig.begin() + long(pos), n, buf.begin());
        const double t0 = threadCpu();
        a.process(buf.data(), n);
        const double dt = threadCpu() - t0;
        total += dt;
        worst = std::max(worst, dt);
        ++blocks;
    }
    const double audio = double(block) / kRate, seconds = double(sig.size()) / kRate;
    const dk::Runner::Stats& st = a.coreW.runner.stats;
    Row r;
    r.mean = total / double(std::max<size_t>(blocks, 1)) / audio;
    r.worst = worst / audio;
    r.passes = double(st.evals) / double(std::max<int64_t>(st.steps, 1));
    r.continued = double(st.continued) / seconds;
    r.fallbacks = double(st.fallbacks) / seconds;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 2.0;
    const char* filter = argc > 2 ? argv[2] : "";
    std::printf("%gs of each signal at 48 kHz; load = CPU time over audio time of a block\n", seconds);
    std::printf("%-22s %-7s %6s %4s %8s %8s %8s %8s %9s %9s %8s %9s\n", "configuration", "signal", "peak V", "vol",
                "mean 64", "worst 64", "mean 256", "worst256", "worst/mn", "passes", "cont/s", "fallbk/s");
    std::vector<std::vector<float>> sigs;
    for (int k = 0; k < keelbench::kHardKinds; ++k)
        sigs.push_back(keelbench::hardSignal(k, seconds, kRate));
    for (int full : {0, 1})
        for (int os : {1, 2, 4})
            for (double vol : keelbench::kHardVolumes) {
                char config[64];
                std::snprintf(config, sizeof config, "%dx %s vol %.0f", os, full ? "full" : "simple", vol * 10);
                bool any = false;
                for (int k = 0; k < keelbench::kHardKinds && !any; ++k)
                    any = std::strstr((std::string(config) + " " + keelbench::hardName(k)).c_str(), filter);
                if (!any)
                    continue;
                keel::Parts p;
                p.fullSupply = full;
                keel::Setting s;
                s.vol1 = vol;
                keel::Amp proto;
                proto.init(kRate, os, p, s, nullptr);
                for (int k = 0; k < keelbench::kHardKinds; ++k) {
                    if (!std::strstr((std::string(config) + " " + keelbench::hardName(k)).c_str(), filter))
                        continue;
                    for (double volts : keelbench::kHardLevels) {
                        const Row small = run(proto, sigs[size_t(k)], volts, 64);
                        const Row big = run(proto, sigs[size_t(k)], volts, 256);
                        const double ratio = std::max(small.worst / small.mean, big.worst / big.mean);
                        std::printf("%-22s %-7s %6.2f %4.0f %7.1f%% %7.1f%% %7.1f%% %7.1f%% %9.1f %9.2f %8.0f %9.1f\n",
                                    config, keelbench::hardName(k), volts, vol * 10, 100 * small.mean,
                                    100 * small.worst, 100 * big.mean, 100 * big.worst, ratio, big.passes,
                                    big.continued, big.fallbacks);
                        std::fflush(stdout);
                    }
                }
            }
    return 0;
}
