#include "plugin/heldpeak.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kHoldSeconds = 0.0001;

} // namespace

int heldPeakSamples(double sampleRate) {
    const double n = std::floor(kHoldSeconds * sampleRate + 0.5);
    return n < 1 ? 1 : n > HeldPeak::kCap ? HeldPeak::kCap : int(n);
}

void clearHeldPeak(HeldPeak& h, int hold) {
    h.hold = std::clamp(hold, 1, HeldPeak::kCap);
    h.clock = 0;
    h.head = h.count = 0;
}

double pushHeldPeak(HeldPeak& h, double m) {
    if (!std::isfinite(m))
        m = 0;
    // The oldest candidate leaves once the new sample pushes it out of the window.
    if (h.count > 0 && h.at[h.head] <= h.clock - h.hold) {
        h.head = (h.head + 1) % HeldPeak::kCap;
        --h.count;
    }
    // Candidates no smaller than the new sample can never be the minimum again.
    while (h.count > 0 && h.val[(h.head + h.count - 1) % HeldPeak::kCap] >= m)
        --h.count;
    const int slot = (h.head + h.count) % HeldPeak::kCap;
    h.val[slot] = m;
    h.at[slot] = h.clock;
    ++h.count;
    ++h.clock;
    return h.clock >= h.hold ? h.val[h.head] : 0.0;
}
