// Aliasing as players measure it, per oversampling factor: a -1 dBFS linear
// sine sweep from 20 Hz to 24 kHz at 48 kHz through the settled amplifier
// (default setting, simple supply), the inharmonic energy against the
// fundamental over the sweep from 1 to 20 kHz (median and worst window, see
// tests/amp/sweep_alias.h), at instrument levels of 100 mV (the default) and
// 1000 mV; and a sustained 1 V 7 kHz tone's largest alias against the
// fundamental (every product of the tone lies on a multiple of 1 kHz; all
// but 7, 14 and 21 kHz are aliases). Prints a Markdown table.
//
//   keel_alias_bench [SECONDS [FACTORS]]
// SECONDS of sweep (default 10); FACTORS a comma-separated list (default
// 1,2,4,8,16).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "amp/amp.h"
#include "bench/hard_signals.h"
#include "tests/amp/harmonics.h"
#include "tests/amp/sweep_alias.h"

namespace {

constexpr double kRate = 48000;

amptest::SweepAlias sweepAt(const keel::Amp& settled, double volts, double seconds) {
    keel::Amp a = settled;
    a.inGain = volts;
    // The sweep, then 50 ms of silence for the filters' delay.
    std::vector<float> b = keelbench::hardSignal(keelbench::kHardSweep, seconds, kRate);
    b.resize(b.size() + 2400, 0.0f);
    a.process(b.data(), int(b.size()));
    amptest::Sweep s;
    s.rate = kRate;
    s.seconds = seconds;
    s.delay = a.os > 1 ? 31 : 0;
    return amptest::measureSweep(b, s, 1000, 20000);
}

double tone7k(const keel::Amp& settled) {
    keel::Amp a = settled;
    a.inGain = 1.0;
    const int skip = 4800, n = 9600;
    std::vector<float> b = keelbench::hardSignal(keelbench::kHardSine7k, double(skip + n) / kRate, kRate);
    a.process(b.data(), int(b.size()));
    const std::vector<double> y(b.begin() + skip, b.end());
    const amptest::Harmonics h = amptest::fitHarmonics(y, 1000, kRate, 23);
    double worst = 0;
    for (int k = 1; k <= 23; ++k)
        if (k % 7 != 0)
            worst = std::max(worst, h.amp[size_t(k)]);
    return 20 * std::log10(worst / h.amp[7]);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::vector<int> factors = {1, 2, 4, 8, 16};
    if (argc > 2) {
        factors.clear();
        std::stringstream list(argv[2]);
        std::string item;
        while (std::getline(list, item, ','))
            factors.push_back(std::atoi(item.c_str()));
    }
    std::printf("%.2f s sweep at 48 kHz, inharmonic against fundamental from 1 to 20 kHz, dB\n\n", seconds);
    std::printf("| Oversampling | 100 mV median | worst | 1000 mV median | worst | 1 V 7 kHz tone: largest alias |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int os : factors) {
        keel::Amp settled;
        settled.init(kRate, os, keel::Parts(), keel::Setting(), nullptr);
        const amptest::SweepAlias lo = sweepAt(settled, 0.1, seconds);
        const amptest::SweepAlias hi = sweepAt(settled, 1.0, seconds);
        std::printf("| %dx | %.1f | %.1f (%.1f kHz) | %.1f | %.1f (%.1f kHz) | %.1f |\n", os, lo.median, lo.worst,
                    lo.worstHz / 1000, hi.median, hi.worst, hi.worstHz / 1000, tone7k(settled));
        std::fflush(stdout);
    }
    return 0;
}
