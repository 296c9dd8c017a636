// Signals that play the amplifier hard, synthesised so that the benchmarks
// and the tests share them without sample files: plucked notes whose attack
// starts with a noise burst (as a pick does), slap-like transients (an edge of
// a few samples), a 41 Hz sawtooth, a -1 dBFS linear sine sweep from 20 Hz to
// 24 kHz, full-scale white noise, and sustained sines at 1, 3 and 7 kHz. Each
// peaks at 1.0 (the sweep at -1 dBFS); the amplifier's inGain turns a signal
// into instrument volts. Deterministic: the noise comes from a fixed-seed
// generator of its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace keelbench {

// Kinds of hard signal (hardSignal's kind).
constexpr int kHardPluck = 0;  // plucked E1/A1/B1 notes, each with a 2 ms noise burst at its onset
constexpr int kHardSlap = 1;   // slapped notes: a rise to full level in 3 samples, then a decaying tone
constexpr int kHardSaw = 2;    // 41 Hz sawtooth, its edges one sample wide
constexpr int kHardSweep = 3;  // -1 dBFS linear sine sweep 20 Hz to 24 kHz over the whole length
constexpr int kHardNoise = 4;  // full-scale white noise, uniform in [-1, 1]
constexpr int kHardSine1k = 5; // sustained sines
constexpr int kHardSine3k = 6;
constexpr int kHardSine7k = 7;
constexpr int kHardKinds = 8;

inline const char* hardName(int kind) {
    static const char* const names[kHardKinds] = {"pluck", "slap", "saw41", "sweep",
                                                  "noise", "sine1k", "sine3k", "sine7k"};
    return kind >= 0 && kind < kHardKinds ? names[kind] : "?";
}

// A small linear congruential generator's top bits as a uniform value in
// [-1, 1): the same sequence on every machine.
struct HardNoise {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(int64_t(s >> 11) - (int64_t(1) << 52)) / double(int64_t(1) << 52);
    }
};

// `seconds` of signal `kind` at `rate` hertz.
inline std::vector<float> hardSignal(int kind, double seconds, double rate) {
    const size_t n = size_t(std::max(0.0, seconds * rate));
    std::vector<double> y(n, 0.0);
    HardNoise noise;
    const double notes[] = {41.2034, 55.0, 61.7354, 41.2034};
    const double noteLen = 0.625;
    switch (kind) {
    case kHardPluck:
    case kHardSlap:
        for (size_t t = 0; t < n; ++t) {
            const double time = double(t) / rate;
            const int k = int(time / noteLen);
            const double f = notes[k % 4];
            const double tn = time - k * noteLen;
            double s = 0;
            for (int h = 1; h <= 10; ++h)
                s += std::exp(-tn * (1.5 + 1.2 * h)) / std::pow(h, 1.1) * std::sin(2 * M_PI * f * h * tn);
            if (kind == kHardPluck) {
                // The pick: 2 ms of noise at full level, dying as the string takes over.
                const double burst = tn < 0.002 ? 1.0 : std::exp(-(tn - 0.002) / 0.0005);
                s = (1 - burst) * s + burst * noise.next();
            } else {
                // The thumb: the string is thrown to full level within three
                // samples and rings from there (a cosine start, so that the
                // edge is the onset itself).
                s = 0;
                for (int h = 1; h <= 10; ++h)
                    s += std::exp(-tn * (1.5 + 1.2 * h)) / std::pow(h, 1.1) * std::cos(2 * M_PI * f * h * tn);
                s *= std::min(1.0, double(t - size_t(double(k) * noteLen * rate)) / 3.0);
            }
            y[t] = s;
        }
        break;
    case kHardSaw: {
        const double f = 41.2034;
        for (size_t t = 0; t < n; ++t) {
            const double ph = std::fmod(double(t) * f / rate, 1.0);
            y[t] = 2 * ph - 1;
        }
        break;
    }
    case kHardSweep: {
        // Instantaneous frequency f0 + (f1 - f0) t / T.
        const double f0 = 20, f1 = 24000, T = std::max(1e-9, seconds);
        for (size_t t = 0; t < n; ++t) {
            const double time = double(t) / rate;
            y[t] = std::sin(2 * M_PI * (f0 * time + 0.5 * (f1 - f0) * time * time / T));
        }
        break;
    }
    case kHardNoise:
        for (size_t t = 0; t < n; ++t)
            y[t] = noise.next();
        break;
    case kHardSine1k:
    case kHardSine3k:
    case kHardSine7k: {
        const double f = kind == kHardSine1k ? 1000 : kind == kHardSine3k ? 3000 : 7000;
        for (size_t t = 0; t < n; ++t)
            y[t] = std::sin(2 * M_PI * f * double(t) / rate);
        break;
    }
    default:
        break;
    }
    double peak = 0;
    for (double v : y)
        peak = std::max(peak, std::fabs(v));
    const double scale = peak > 0 ? (kind == kHardSweep ? std::pow(10.0, -1.0 / 20) : 1.0) / peak : 0.0;
    std::vector<float> out(n);
    for (size_t t = 0; t < n; ++t)
        out[t] = float(y[t] * scale);
    return out;
}

// The grid of levels the hard signals are played at: instrument peak volts
// and channel-1 volume (knob position 0..1).
constexpr double kHardLevels[4] = {0.05, 0.3, 1.0, 5.0};
constexpr double kHardVolumes[3] = {0.3, 0.7, 1.0};

} // namespace keelbench
