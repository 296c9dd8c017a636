// A small plucked-bass synthesiser for the demo file: a riff in E played on
// a synthesised electric bass, as it would come out of a DI box.
#pragma once

#include <vector>

namespace kcli {

struct BassNote {
    double start = 0;     // s
    double length = 0;    // s until the fretting hand damps the string
    int midi = 28;        // note number; 28 is E1 (41.2 Hz)
    double velocity = 1;  // 0 to 1: loudness and brightness of the pluck
};

// Frequency of a note number (A4 = 69 = 440 Hz).
double noteHz(int midi);

// The demo phrase for `seconds`: a two-bar riff on E1, G1, A1, B1, D2 and E2
// at 100 beats per minute, repeated while it fits, then a low E rung out to
// the end. The first note is always E1.
std::vector<BassNote> demoPhrase(double seconds);

// Synthesises the notes at `rate` into a mono signal of `seconds`: each note
// is a sum of slightly inharmonic partials shaped by the plucking point and
// the pickup position, with higher partials decaying faster, plus a short
// filtered-noise pick transient; damped notes die away in about 0.1 s.
std::vector<float> synthBass(const std::vector<BassNote>& notes, int rate, double seconds);

// The demo phrase synthesised and scaled so that its peak is `peakDbfs`.
std::vector<float> demoBass(int rate, double seconds, double peakDbfs = -6.0);

} // namespace kcli
