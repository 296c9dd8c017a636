// CPU time of Amp::init (the thread's own, best of a few runs) for each
// oversampling factor and both power supplies at 48 kHz, the cost of
// activating the plug-in or of a rebuild job. Prints one line per
// configuration.
//
//   keel_init_time [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "amp/amp.h"

namespace {

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("%-8s %-7s %12s\n", "factor", "supply", "init s");
    for (int full : {0, 1})
        for (int os : {1, 2, 4}) {
            double best = 0;
            for (int k = 0; k < runs; ++k) {
                keel::Parts p;
                p.fullSupply = full;
                keel::Amp a;
                const double t0 = threadCpu();
                a.init(48000, os, p, keel::Setting{}, nullptr);
                const double dt = threadCpu() - t0;
                best = k == 0 ? dt : std::min(best, dt);
            }
            std::printf("%-8d %-7s %12.4f\n", os, full ? "full" : "simple", best);
        }
    return 0;
}
