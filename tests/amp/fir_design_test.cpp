// The equiripple low-pass design: the exchange converges for the
// oversampling filters' lengths and bands, and its taps' own response (the
// DTFT, summed term by term on a grid ten times finer than the design's) has
// the minimax shape: the largest weighted error in each band equals the
// levelled error the exchange reports, and nowhere is it more than 2 % above
// it (the peaks between the design's grid points).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "amp/fir_design.h"

namespace {

struct Band {
    double lo, hi, want, weight;
};

// Largest weighted error of the taps' amplitude over a band, on a grid of
// 1 / (160 n) cycles per sample (the design's is 1 / (16 n)).
double worstError(const std::vector<double>& h, const Band& b) {
    const int n = int(h.size());
    const double m = (n - 1) / 2.0;
    const int steps = std::max(1, int(std::ceil((b.hi - b.lo) * 160 * n)));
    double worst = 0;
    for (int s = 0; s <= steps; ++s) {
        const double f = b.lo + (b.hi - b.lo) * s / steps;
        double a = 0;
        for (int k = 0; k < n; ++k)
            a += h[size_t(k)] * std::cos(2 * M_PI * f * (k - m));
        worst = std::max(worst, b.weight * std::fabs(a - b.want));
    }
    return worst;
}

TEST(FirDesign, EquirippleForEveryFactorAndDesign) {
    for (int os : {2, 4, 16}) {
        const int n = keel::kPhaseTaps * os - 1;
        struct Case {
            const char* name;
            double pass, stop, stopWeight, deep, deepWeight;
        } cases[] = {
            {"from half the rate", keel::kNyquistPass, 0.5, keel::kNyquistWeight, keel::kNyquistDeep, keel::kStopWeight},
            {"from 0.546 of the rate", keel::kWidePass, keel::kWideStop, keel::kStopWeight, 1.0, keel::kStopWeight},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << os << "x, stopband " << c.name);
            const keel::LowpassDesign d =
                keel::equirippleLowpass(n, c.pass / os, c.stop / os, c.stopWeight, c.deep / os, c.deepWeight);
            ASSERT_EQ(d.taps.size(), size_t(n));
            EXPECT_TRUE(d.converged);
            EXPECT_LT(d.iterations, 40);
            EXPECT_GT(d.ripple, 1e-4);
            EXPECT_LT(d.ripple, 3e-3);  // 0.05 dB per filter at the most
            const double deep = std::min(0.5, c.deep / os);
            const double pass = worstError(d.taps, {0, c.pass / os, 1, 1});
            const double stop = worstError(d.taps, {c.stop / os, deep, 0, c.stopWeight});
            const double tail = deep < 0.5 ? worstError(d.taps, {deep, 0.5, 0, c.deepWeight}) : 0;
            std::printf("%2dx from %.3f: ripple %.3e, passband %.3e, stopband %.3e, beyond %.3e\n", os, c.stop,
                        d.ripple, pass, stop, tail);
            EXPECT_NEAR(pass, d.ripple, 0.02 * d.ripple);
            EXPECT_LT(stop, 1.02 * d.ripple);
            EXPECT_LT(tail, 1.02 * d.ripple);
            EXPECT_GT(std::max(stop, tail), 0.99 * d.ripple);
        }
    }
}

// The prototypes the amplifier takes: the design by rate (48 kHz and above
// stop from half the rate), a DC gain of exactly 1, the same taps on every call.
TEST(FirDesign, PrototypeByRate) {
    EXPECT_FALSE(keel::nyquistPrototype(44100));
    EXPECT_TRUE(keel::nyquistPrototype(48000));
    EXPECT_TRUE(keel::nyquistPrototype(96000));
    EXPECT_FALSE(keel::nyquistPrototype(32000));
    for (double rate : {44100.0, 48000.0}) {
        const std::vector<double> a = keel::oversamplingPrototype(4, rate), b = keel::oversamplingPrototype(4, rate);
        EXPECT_EQ(a, b);
        double sum = 0;
        for (double h : a)
            sum += h;
        EXPECT_NEAR(sum, 1.0, 1e-14);
    }
    EXPECT_NE(keel::oversamplingPrototype(4, 44100), keel::oversamplingPrototype(4, 48000));
}

} // namespace
