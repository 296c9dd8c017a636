// The bass line and drive levels the amplifier benchmarks share: E1/A1/B1
// plucked tones at 48 kHz, played clean (low drive) and into clipping (high).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace keelbench {

constexpr double kRate = 48000;
constexpr double kBassSeconds = 10;

// A bass line alternating E1 and A1, one note every 0.625 s: plucked tones of
// ten harmonics whose upper partials die away faster, with a 3 ms attack.
// Peaks at 1.0; the amplifier's inGain turns it into instrument volts.
inline const std::vector<float>& bassLine() {
    static const std::vector<float> sig = [] {
        const size_t n = size_t(kBassSeconds * kRate);
        const double notes[] = {41.2034, 41.2034, 55.0, 41.2034, 55.0, 61.7354, 55.0, 41.2034};
        const double noteLen = 0.625;
        std::vector<double> y(n, 0.0);
        for (size_t t = 0; t < n; ++t) {
            const double time = double(t) / kRate;
            const int k = int(time / noteLen);
            const double f = notes[k % 8];
            const double tn = time - k * noteLen;
            const double attack = std::min(1.0, tn / 0.003);
            double s = 0;
            for (int h = 1; h <= 10; ++h)
                s += std::exp(-tn * (1.5 + 1.2 * h)) / std::pow(h, 1.1) * std::sin(2 * M_PI * f * h * tn);
            y[t] = attack * s;
        }
        double peak = 0;
        for (double v : y)
            peak = std::max(peak, std::fabs(v));
        std::vector<float> out(n);
        for (size_t t = 0; t < n; ++t)
            out[t] = float(y[t] / peak);
        return out;
    }();
    return sig;
}

// Drive levels: instrument peak volts and channel-1 volume (fraction). Low
// drive stays clean; high drive clips the preamp and the power stage.
struct Drive {
    const char* name;
    double inGain;
    double vol1;
};
constexpr Drive kDrives[2] = {{"low", 0.05, 0.3}, {"high", 1.0, 1.0}};

} // namespace keelbench
