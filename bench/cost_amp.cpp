// Instruction count of Amp::process on the benchmarks' bass line, for
// callgrind: the amplifier is built and settled with instrumentation off, then
// `seconds` of the line (from `start` seconds in, a note onset) are processed
// between CALLGRIND_START_INSTRUMENTATION and CALLGRIND_STOP_INSTRUMENTATION,
// so callgrind's total is the cost of exactly those samples. bench/cost.sh
// runs it under `valgrind --tool=callgrind --instr-atstart=no` and divides.
// Outside valgrind the requests do nothing and the program just runs.
//
//   keel_cost_amp OS SUPPLY DRIVE [SECONDS [START]]
//   OS 1, 2 or 4; SUPPLY simple or full; DRIVE low or high, or SIGNAL@VOLTS
//   for a hard signal (bench/hard_signals.h, for example sine7k@1) at that
//   instrument peak and volume 10, from its start (START is then ignored).
// Prints the number of audio samples processed and the output's peak.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "amp/amp.h"
#include "bench/bass_line.h"
#include "bench/hard_signals.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: keel_cost_amp OS simple|full low|high [SECONDS [START]]\n");
        return 2;
    }
    const int os = std::atoi(argv[1]);
    const int full = std::strcmp(argv[2], "full") == 0;
    const int drive = std::strcmp(argv[3], "high") == 0;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 0.625;
    double start = argc > 5 ? std::atof(argv[5]) : 1.25;
    double gain = keelbench::kDrives[drive].inGain, vol = keelbench::kDrives[drive].vol1;
    std::vector<float> sig = keelbench::bassLine();
    if (const char* at = std::strchr(argv[3], '@')) {
        const std::string name(argv[3], size_t(at - argv[3]));
        int kind = 0;
        while (kind < keelbench::kHardKinds && name != keelbench::hardName(kind))
            ++kind;
        if (kind == keelbench::kHardKinds) {
            std::fprintf(stderr, "keel_cost_amp: no hard signal '%s'\n", name.c_str());
            return 2;
        }
        sig = keelbench::hardSignal(kind, seconds, keelbench::kRate);
        gain = std::atof(at + 1);
        vol = 1.0;
        start = 0;
    }
    const size_t from = std::min(sig.size(), size_t(start * keelbench::kRate));
    const size_t to = std::min(sig.size(), from + size_t(seconds * keelbench::kRate));

    keel::Parts p;
    p.fullSupply = full;
    keel::Setting s;
    s.vol1 = vol;
    keel::Amp a;
    a.init(keelbench::kRate, os, p, s, nullptr);
    a.inGain = gain;

    constexpr int kBlock = 256;
    std::vector<float> buf(kBlock);
    double peak = 0;
    for (size_t pos = from; pos < to; pos += kBlock) {
        const int n = int(std::min(to - pos, size_t(kBlock)));
        std::copy_n(sig.begin() + long(pos), n, buf.begin());
        CALLGRIND_START_INSTRUMENTATION;
        a.process(buf.data(), n);
        CALLGRIND_STOP_INSTRUMENTATION;
        for (int k = 0; k < n; ++k)
            peak = std::max(peak, double(std::fabs(buf[size_t(k)])));
    }
    std::printf("samples %zu peak %.6f\n", to - from, peak);
    return 0;
}
