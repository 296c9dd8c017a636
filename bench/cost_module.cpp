// Instruction count of the whole plug-in's process calls, for callgrind: any
// built .clap is loaded through our host as a DAW loads it, configured and
// activated with instrumentation off, warmed up for half a second, and then
// `seconds` of stereo blocks are processed between the callgrind requests
// (every thread counts, so nothing else may run meanwhile: the tube mismatch
// is the prototype's, so no resettle job starts). Old and new modules can be
// measured by the same program. bench/cost.sh runs and divides.
//
//   keel_cost_module PLUGIN.clap OS SUPPLY same|different [SECONDS]
// `same` plays one signal on both channels (one amplifier serves them);
// `different` plays two (two amplifiers run). Prints the frames processed.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bass_line.h"
#include "tools/host/host.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: keel_cost_module PLUGIN.clap OS simple|full same|different [SECONDS]\n");
        return 2;
    }
    const int os = std::atoi(argv[2]);
    const int full = std::strcmp(argv[3], "full") == 0;
    const bool different = std::strcmp(argv[4], "different") == 0;
    const double seconds = argc > 5 ? std::atof(argv[5]) : 0.625;
    constexpr uint32_t kFrames = 256;

    khost::Module mod;
    if (!khost::open(mod, argv[1])) {
        std::fprintf(stderr, "keel_cost_module: cannot load %s\n", argv[1]);
        return 1;
    }
    int rc = 1;
    {
        khost::Instance inst;
        if (!khost::create(mod, inst))
            return 1;
        khost::EventList ev;
        ev.pushValue(11, os == 1 ? 0 : os == 2 ? 1 : 2); // oversampling
        ev.pushValue(15, full);                          // power supply
        ev.pushValue(13, 0);                             // tube mismatch of the prototype
        inst.params->flush(inst.plugin, &ev.in, nullptr);
        if (inst.plugin->activate(inst.plugin, keelbench::kRate, 1, kFrames) &&
            inst.plugin->start_processing(inst.plugin)) {
            // Left: the bass line from a note onset; right: the same line a
            // half note later, or the left signal itself.
            const std::vector<float>& sig = keelbench::bassLine();
            const size_t warm = size_t(0.5 * keelbench::kRate) / kFrames * kFrames;
            const size_t n = warm + size_t(seconds * keelbench::kRate);
            const size_t from = size_t(1.25 * keelbench::kRate), shift = size_t(0.3125 * keelbench::kRate);
            khost::Block b;
            b.setup(2, 2, kFrames);
            size_t frames = 0;
            for (size_t t = 0; t + kFrames <= n && from + shift + t + kFrames <= sig.size(); t += kFrames) {
                for (uint32_t k = 0; k < kFrames; ++k) {
                    b.in32[0][k] = 0.5f * sig[from + t + k];
                    b.in32[1][k] = different ? 0.5f * sig[from + shift + t + k] : b.in32[0][k];
                }
                const bool counted = t >= warm;
                if (counted)
                    CALLGRIND_START_INSTRUMENTATION;
                khost::process(inst, b, nullptr, nullptr);
                if (counted) {
                    CALLGRIND_STOP_INSTRUMENTATION;
                    frames += kFrames;
                }
                khost::serveCallback(inst);
            }
            inst.plugin->stop_processing(inst.plugin);
            inst.plugin->deactivate(inst.plugin);
            std::printf("samples %zu\n", frames);
            rc = 0;
        }
        khost::destroy(inst);
    }
    khost::close(mod);
    return rc;
}
