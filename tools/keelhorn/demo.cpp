// `keelhorn demo`: writes the synthesised DI bass phrase used to try the amp.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/args.h"
#include "tools/cli/bass.h"
#include "tools/cli/render.h"
#include "tools/cli/soundfile.h"
#include "tools/keelhorn/commands.h"

// A return of 2 marks a bad command line and 1 a failed write, so scripts can tell them apart.
int cmdDemo(int argc, char** argv) {
    kcli::DemoArgs a = kcli::parseDemoArgs(std::vector<std::string>(argv, argv + argc));
    if (a.help) {
        std::printf(
            "usage: keelhorn demo OUT [--seconds S] [--rate R]\n"
            "\n"
            "Writes a synthesised electric bass riff in E, mono, peaking at -6 dBFS, as it\n"
            "would come from a DI box (default 7 s at 48000 Hz). The format follows OUT's name.\n");
        return 0;
    }
    if (!a.error.empty()) {
        std::fprintf(stderr, "keelhorn: %s (try keelhorn demo --help)\n", a.error.c_str());
        return 2;
    }
    const std::vector<float> x = kcli::demoBass(a.opts.rate, a.opts.seconds);
    kcli::AudioOut out;
    std::string error;
    // The && chain stops at the first step that fails, so error holds that step's message. With
    // one channel a frame is one sample, which is why x.size() serves as the frame count.
    bool ok = kcli::openAudioOut(a.opts.out, 1, a.opts.rate, out, error) &&
              kcli::writeFrames(out, x.data(), int64_t(x.size()), error) && kcli::commitAudioOut(out, error);
    if (!ok) {
        // Runs whichever of the three steps failed, so it also receives an out whose opening
        // failed.
        kcli::discardAudioOut(out);
        std::fprintf(stderr, "keelhorn: %s\n", error.c_str());
        return 1;
    }
    float peak = 0;
    for (float s : x)
        peak = std::fmax(peak, std::fabs(s));
    // The length comes from the samples made, not from the option: 336000 samples at 48000 Hz
    // print as 7.00 s.
    std::printf("wrote %.2f s of %d Hz mono bass, peak %s dBFS -> %s\n", double(x.size()) / a.opts.rate,
                a.opts.rate, kcli::dbfsText(peak).c_str(), a.opts.out.c_str());
    return 0;
}
