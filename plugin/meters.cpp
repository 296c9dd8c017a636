/*
 * Carries signal levels from the audio side to the editor: meterLevels folds a block's largest
 * magnitudes into per-side atomics, takeLevelPeak empties a side's peak, and showLevel turns what
 * was taken into a falling dB reading with a peak hold. Relaxed ordering is enough because each
 * atomic stands on its own.
 */
#include "plugin/meters.h"

#include <cmath>

namespace {

// Raises an atomic to v unless it already holds more. The only writer is the
// audio thread; the timer's take may zero it in between, and then v stands.
void raise(std::atomic<double>& a, double v) {
    double cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed))
        ;
}

double finiteMagnitude(double v) { return std::isfinite(v) ? std::fabs(v) : 0.0; }

double blockPeak(const double* x, uint32_t n) {
    double m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double a = finiteMagnitude(x[i]);
        m = a > m ? a : m;
    }
    return m;
}

void meterSide(LevelSide& s, double peak) {
    raise(s.peak, peak);
    if (peak >= kFullScale && !s.over.load(std::memory_order_relaxed))
        s.over.store(true, std::memory_order_relaxed);
}

} // namespace

void meterLevels(LevelMeters& m, double inPeak, const double* l, const double* r, uint32_t n) {
    meterSide(m.in, finiteMagnitude(inPeak));
    double out = l ? blockPeak(l, n) : 0.0;
    if (r) {
        const double pr = blockPeak(r, n);
        out = pr > out ? pr : out;
    }
    meterSide(m.out, out);
}

double takeLevelPeak(LevelSide& s) { return s.peak.exchange(0.0, std::memory_order_relaxed); }

void showLevel(LevelShown& s, double peak, double dt) {
    dt = std::isfinite(dt) && dt > 0 ? dt : 0.0;
    const double db = peak > 0 && std::isfinite(peak) ? std::fmax(20 * std::log10(peak), kLevelFloorDb) : kLevelFloorDb;
    // A louder peak shows at once; otherwise the old level falls, so from -6 dB a silent tick of
    // 0.05 s gives -6 - 24 * 0.05 = -7.2 dB.
    s.db = std::fmax(db, std::fmax(s.db - kLevelFall * dt, kLevelFloorDb));
    s.holdAge += dt;
    // An expired hold drops to the present, possibly still falling, level.
    if (s.db >= s.holdDb || s.holdAge > kHoldSeconds) {
        s.holdDb = s.db;
        s.holdAge = 0;
    }
}
