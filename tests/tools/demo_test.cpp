// The demo bass: its length, level, pitch and shape.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "audio.h"
#include "tools/cli/bass.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Magnitude of the Hann-windowed DFT of x[from, from + n) at frequency f.
double dftMagnitude(const std::vector<float>& x, size_t from, size_t n, double f, int rate) {
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(n - 1));
        const double ph = 2 * kPi * f * double(i) / rate;
        re += w * x[from + i] * std::cos(ph);
        im -= w * x[from + i] * std::sin(ph);
    }
    return std::hypot(re, im);
}

// The strongest frequency between lo and hi Hz in a stretch of the signal:
// a coarse scan, then a fine one around its best.
double strongestHz(const std::vector<float>& x, int rate, double start, double length, double lo, double hi) {
    const size_t from = size_t(start * rate), n = size_t(length * rate);
    auto scan = [&](double a, double b, double step) {
        double best = a, bestMag = -1;
        for (double f = a; f <= b; f += step) {
            double m = dftMagnitude(x, from, n, f, rate);
            if (m > bestMag) {
                bestMag = m;
                best = f;
            }
        }
        return best;
    };
    const double coarse = scan(lo, hi, 0.25);
    return scan(coarse - 0.25, coarse + 0.25, 0.01);
}

double peakOf(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    double p = 0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        p = std::max(p, double(std::fabs(x[i])));
    return p;
}

} // namespace

TEST(DemoBass, LengthLevelAndPitch) {
    const int rate = 48000;
    const std::vector<float> x = kcli::demoBass(rate, 7.0);
    ASSERT_EQ(x.size(), 336000u);
    for (float s : x)
        ASSERT_TRUE(std::isfinite(s));
    EXPECT_NEAR(20 * std::log10(peakOf(x)), -6.0, 0.01);

    // The first note is a low E: its fundamental is at 41.2 Hz ...
    const std::vector<kcli::BassNote> phrase = kcli::demoPhrase(7.0);
    ASSERT_FALSE(phrase.empty());
    EXPECT_EQ(phrase[0].midi, 28);
    EXPECT_NEAR(kcli::noteHz(28), 41.2034, 0.001);
    EXPECT_NEAR(strongestHz(x, rate, 0.02, 0.5, 30, 60), 41.2, 0.3);
    // ... and the E an octave up, the third note, sounds at 82.4 Hz.
    ASSERT_GE(phrase.size(), 3u);
    EXPECT_EQ(phrase[2].midi, 40);
    EXPECT_NEAR(strongestHz(x, rate, phrase[2].start + 0.01, 0.25, 65, 100), 82.4, 0.6);

    // Starts and ends without a click.
    EXPECT_LT(std::fabs(x.front()), 1e-3);
    EXPECT_LT(std::fabs(x.back()), 1e-3);
    // Deterministic: the same call gives the same samples.
    EXPECT_EQ(kcli::demoBass(rate, 7.0), x);
}

TEST(DemoBass, ARiffInEWithDynamicsThatFillsTheTime) {
    for (double seconds : {0.5, 3.0, 7.0, 20.0}) {
        SCOPED_TRACE(seconds);
        const std::vector<kcli::BassNote> phrase = kcli::demoPhrase(seconds);
        ASSERT_FALSE(phrase.empty());
        EXPECT_EQ(phrase.front().midi, 28);
        EXPECT_EQ(phrase.back().midi, 28);  // it ends on the low E
        EXPECT_NEAR(phrase.back().start + phrase.back().length, seconds, 1e-9);
        std::set<double> velocities;
        for (size_t k = 0; k < phrase.size(); ++k) {
            EXPECT_TRUE(std::set<int>({28, 31, 33, 35, 38, 40}).count(phrase[k].midi)) << phrase[k].midi;
            if (k > 0) {
                EXPECT_GE(phrase[k].start, phrase[k - 1].start + phrase[k - 1].length);
            }
            velocities.insert(phrase[k].velocity);
        }
        if (seconds >= 3) {
            EXPECT_GE(velocities.size(), 3u);
        }
    }
    // Every riff note is heard: each note's stretch peaks well above silence,
    // and accented notes are louder than light ones.
    const int rate = 44100;
    const std::vector<kcli::BassNote> phrase = kcli::demoPhrase(7.0);
    const std::vector<float> x = kcli::demoBass(rate, 7.0);
    EXPECT_EQ(x.size(), size_t(7 * rate));
    double accent = 0, light = 1;
    for (const auto& n : phrase) {
        const size_t a = size_t(n.start * rate), b = size_t((n.start + std::min(n.length, 0.1)) * rate);
        double p = peakOf(x, a, b);
        EXPECT_GT(p, 0.05) << n.start;
        if (n.velocity >= 1)
            accent = std::max(accent, p);
        if (n.velocity <= 0.65)
            light = std::min(light, p);
    }
    EXPECT_GT(accent, 1.3 * light);
}
