#include "tools/cli/bass.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

namespace kcli {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct RiffStep {
    int midi;
    int eighths;
    double velocity;
};

// Two bars of eighths in E: accents on the beats, lighter offbeats.
constexpr RiffStep kRiff[] = {
    {28, 2, 1.00}, {28, 1, 0.65}, {40, 1, 0.85}, {28, 1, 0.75}, {38, 1, 0.80}, {35, 1, 0.85}, {33, 1, 0.80},
    {28, 2, 1.00}, {28, 1, 0.60}, {31, 1, 0.80}, {33, 2, 0.95}, {35, 1, 0.85}, {38, 1, 0.75},
};
constexpr double kEighth = 0.3;     // s, 100 beats per minute
constexpr double kFinalHold = 1.2;  // s kept free for the last low E
constexpr double kDetache = 0.92;   // fraction of its step a riff note sounds

// Shape of the string and the pickup.
constexpr double kPluckPoint = 0.2;   // fraction of the string from the bridge
constexpr double kPickupPoint = 0.3;  // fraction of the string from the bridge
constexpr double kInharmonicity = 0.00015;
constexpr double kMaxPartialHz = 5000;
constexpr double kDampTime = 0.03;      // s, decay once the note is damped
constexpr double kAttackTime = 0.0015;  // s, onset ramp of each note
constexpr double kPickTime = 0.003;     // s, decay of the pick transient
constexpr double kPickLevel = 0.3;
constexpr double kEndFade = 0.03;  // s, fade at the very end of the file

// Deterministic noise for the pick: xorshift, uniform in [-1, 1).
struct Noise {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    double next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return double(s >> 11) / double(1ull << 52) - 1.0;
    }
};

void addNote(const BassNote& note, int rate, std::vector<double>& out) {
    const double fs = rate;
    const int64_t first = std::llround(note.start * fs);
    if (first < 0 || first >= int64_t(out.size()))
        return;
    const int64_t damped = first + std::llround(note.length * fs);
    // A damped string is inaudible after about 10 time constants.
    const int64_t last = std::min<int64_t>(int64_t(out.size()), damped + std::llround(10 * kDampTime * fs));
    const double f0 = noteHz(note.midi);
    const double v = std::clamp(note.velocity, 0.0, 1.0);

    // Partials as decaying phasors: p_k(n) = a_k e^{(-d_k + i w_k) n / fs}.
    std::vector<std::complex<double>> phasor, step;
    for (int k = 1;; ++k) {
        const double fk = k * f0 * std::sqrt(1 + kInharmonicity * k * k);
        if (fk > std::min(kMaxPartialHz, 0.45 * fs))
            break;
        double a = std::sin(kPi * k * kPluckPoint) * std::sin(kPi * k * kPickupPoint) / std::pow(k, 1.2);
        a *= v * std::exp(-(1 - v) * 0.06 * k);  // soft plucks are darker
        const double d = 0.6 + 3e-6 * fk * fk;    // 1/s; high partials die first
        phasor.push_back(a);
        step.push_back(std::exp(std::complex<double>(-d / fs, 2 * kPi * fk / fs)));
    }
    Noise noise;
    noise.s += uint64_t(note.midi) * 7919u + uint64_t(first);
    double pick = 0;
    const double pickPole = std::exp(-2 * kPi * 3000 / fs);
    const double dampStep = std::exp(-1 / (kDampTime * fs));
    double damp = 1;
    for (int64_t n = first; n < last; ++n) {
        const double t = double(n - first) / fs;
        double x = 0;
        for (size_t k = 0; k < phasor.size(); ++k) {
            x += phasor[k].imag();
            phasor[k] *= step[k];
        }
        if (t < 10 * kPickTime) {
            pick = pickPole * pick + (1 - pickPole) * noise.next();
            x += kPickLevel * v * std::exp(-t / kPickTime) * pick * 4;
        }
        if (t < kAttackTime)
            x *= 0.5 - 0.5 * std::cos(kPi * t / kAttackTime);
        if (n >= damped)
            damp *= dampStep;
        out[size_t(n)] += x * damp;
    }
}

} // namespace

double noteHz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

std::vector<BassNote> demoPhrase(double seconds) {
    std::vector<BassNote> notes;
    double t = 0;
    for (size_t k = 0;; k = (k + 1) % std::size(kRiff)) {
        const double step = kRiff[k].eighths * kEighth;
        if (t + step > seconds - kFinalHold)
            break;
        notes.push_back({t, step * kDetache, kRiff[k].midi, kRiff[k].velocity});
        t += step;
    }
    notes.push_back({t, std::max(seconds - t, 0.0), 28, 1.0});
    return notes;
}

std::vector<float> synthBass(const std::vector<BassNote>& notes, int rate, double seconds) {
    const size_t n = size_t(std::max<int64_t>(0, std::llround(seconds * rate)));
    std::vector<double> mix(n, 0.0);
    for (const BassNote& note : notes)
        addNote(note, rate, mix);
    const size_t fade = std::min(n, size_t(kEndFade * rate));
    for (size_t i = 0; i < fade; ++i)
        mix[n - 1 - i] *= double(i) / double(fade);
    return std::vector<float>(mix.begin(), mix.end());
}

std::vector<float> demoBass(int rate, double seconds, double peakDbfs) {
    std::vector<float> x = synthBass(demoPhrase(seconds), rate, seconds);
    float peak = 0;
    for (float s : x)
        peak = std::max(peak, std::fabs(s));
    if (peak > 0) {
        const float g = float(std::pow(10.0, peakDbfs / 20.0) / peak);
        for (float& s : x)
            s *= g;
    }
    return x;
}

} // namespace kcli
