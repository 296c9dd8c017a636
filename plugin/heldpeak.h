// The level the input holds: what the automatic input reference learns from.
#pragma once

#include <cstdint>

// The running minimum of the input's magnitude over the last `hold` samples:
// a level counts only once the input has stayed at or above it for that
// long. A real note keeps its peak for longer than the hold even at its
// sharpest attack (a sine of 1 kHz loses 0.4 dB to a 0.1 ms hold, one of
// 100 Hz nothing measurable), while a click from a host, a stray sample of
// a plug-in before this one or a short burst of garbage never holds and so
// cannot raise the reference. Owned by the audio thread.
struct HeldPeak {
    static constexpr int kCap = 128;  // longest hold in samples
    int hold = 1;            // samples a level must hold
    int64_t clock = 0;       // samples pushed since the last clear
    // Candidates for the window's minimum, oldest first, values rising: the
    // ring holds `count` of them from `head`.
    double val[kCap] = {};
    int64_t at[kCap] = {};
    int head = 0, count = 0;
};

// The hold for a sample rate: 0.1 ms of samples, at least 1, at most kCap.
int heldPeakSamples(double sampleRate);

// Forgets the samples seen and takes a new hold.
void clearHeldPeak(HeldPeak& h, int hold);

// Takes the next sample's magnitude (a non-finite one counts as 0) and
// returns the level held over the last `hold` samples; 0 until that many
// have come since the last clear.
double pushHeldPeak(HeldPeak& h, double m);
