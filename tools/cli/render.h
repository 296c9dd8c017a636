// Renders an audio file through a CLAP plug-in, offline, the way a host
// drives it: ports, state, parameters, activation, blocks, callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/cli/args.h"

namespace kcli {

struct RenderResult {
    int64_t frames = 0;     // frames written, equal to the input's
    int rate = 0;
    int channels = 0;
    uint32_t latency = 0;   // frames dropped at the start to line output up with input
    double seconds = 0;     // wall-clock time of the processing loop
    double peak = 0;        // largest |sample| written (before any clipping)
    double rms = 0;         // over all samples of all channels
    int64_t clipped = 0;    // samples beyond full scale in a format that ends there (integer, Vorbis)
    bool inputCut = false;  // the input holds less audio than its header gives
};

// Called after each block with the fraction done (0 to 1).
using Progress = std::function<void(double)>;

// Renders `o.in` into `o.out` through the module at `o.plugin` (which must be
// set). The output and the saved state replace existing files only when
// everything succeeded. An output or saved state that is one of the files
// read (the input or the --state file, by any name or link) is refused
// before anything starts. False with a one-line `error` otherwise.
bool render(const RenderOptions& o, RenderResult& r, std::string& error, const Progress& progress = {});

// Level in dBFS as text: "-3.1", or "-inf" for silence.
std::string dbfsText(double level);

// "rendered 4.00 s of 48000 Hz stereo in 0.52 s (7.7x real time), peak -3.1 dBFS, RMS -14.2 dBFS -> out.wav"
std::string summaryLine(const RenderResult& r, const std::string& out);

} // namespace kcli
