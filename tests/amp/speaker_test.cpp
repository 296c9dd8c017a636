// Loudspeaker filter: reference values of the default driver, the bilinear
// transform, the 1 kHz normalisation, and agreement of the digital sections with
// their analogue prototypes evaluated independently from the equivalent circuit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "amp/speaker/filter.h"

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.141592653589793;

double dB(double x) { return 20.0 * std::log10(x); }

// The analogue frequency that the bilinear transform maps to digital frequency f.
double warped(double f, double fs) { return 2.0 * fs * std::tan(kPi * f / fs) / (2.0 * kPi); }

// Current through the motional capacitance per terminal volt, solved from the
// equivalent circuit (re, then le || rle, then Res || Lces || Cmes) by impedances.
cplx driverAnalogue(const spkv::Params& p, double f) {
    const double alpha = p.vBox > 0 ? std::sqrt(1.0 + p.vas / p.vBox) : 1.0;
    const double wc = 2 * kPi * p.fRes * alpha;
    const double res = p.re * p.qms / p.qes;
    const double cmes = p.qes * alpha / (wc * p.re);
    const double lces = 1.0 / (wc * wc * cmes);
    const cplx s(0.0, 2 * kPi * f);
    const cplx zl = 1.0 / (1.0 / (s * p.le) + 1.0 / p.rle);
    const cplx zm = 1.0 / (1.0 / res + 1.0 / (s * lces) + s * cmes);
    const cplx vm = zm / (p.re + zl + zm);
    return vm * s * cmes;
}

// Second-order low-pass with corner w0 (rad/s) and Q.
cplx lowPass2(double w0, double q, double f) {
    const cplx s(0.0, 2 * kPi * f);
    return w0 * w0 / (s * s + (w0 / q) * s + w0 * w0);
}

spkv::Filter designed(const spkv::Params& p, double fs) {
    spkv::Filter f;
    f.design(p, fs);
    return f;
}

TEST(SpeakerFilter, DefaultDriverValues) {
    const spkv::Params p;
    EXPECT_EQ(p.re, 6.3);
    EXPECT_EQ(p.le, 0.001);
    EXPECT_EQ(p.rle, 20);
    EXPECT_EQ(p.fRes, 40);
    EXPECT_EQ(p.qms, 5);
    EXPECT_EQ(p.qes, 0.55);
    EXPECT_EQ(p.vas, 280);
    EXPECT_EQ(p.vBox, 85);
    EXPECT_EQ(p.lpHz, 3000);
    EXPECT_EQ(p.lpQ, 0.7);
    EXPECT_TRUE(p.peaks.empty());
    EXPECT_EQ(p.hpHz, 0);
    EXPECT_EQ(p.hpQ, 0.7);

    const spkv::Motional m = spkv::motional(p);
    EXPECT_NEAR(m.alpha, 2.0722, 1e-4);
    EXPECT_NEAR(m.fc, 82.89, 0.005);
    EXPECT_NEAR(m.qec, 0.55 * m.alpha, 1e-12);
    EXPECT_NEAR(m.res, 57.27, 0.005);
    EXPECT_NEAR(m.cmes, 3.4736e-4, 0.00005e-4);
    EXPECT_NEAR(m.lces, 0.010614, 0.0000005);
    // The box raises the resonance; the motional resistance and capacitance do not change.
    spkv::Params free = p;
    free.vBox = 0;
    const spkv::Motional mf = spkv::motional(free);
    EXPECT_EQ(mf.alpha, 1.0);
    EXPECT_EQ(mf.fc, 40.0);
    EXPECT_NEAR(mf.res, m.res, 1e-12);
    EXPECT_NEAR(mf.cmes, m.cmes, 1e-15);
    EXPECT_NEAR(mf.lces, m.lces * m.alpha * m.alpha, 1e-12);
}

TEST(SpeakerFilter, DefaultDesignAt48kHz) {
    const spkv::Filter f = designed(spkv::Params{}, 48000);
    EXPECT_EQ(f.rate, 48000);
    EXPECT_EQ(f.mainSec.order, 3);
    EXPECT_EQ(f.lpSec.order, 2);
    EXPECT_EQ(f.hpSec.order, 0);
    EXPECT_TRUE(f.peakSecs.empty());

    const double mainDen[4] = {1, -2.90082, 2.80278, -0.90194};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(f.mainSec.den[k], mainDen[k], 0.000005) << k;
    const double lpDen[3] = {1, -1.45111, 0.57067};
    const double lpNum[3] = {0.029890, 0.059780, 0.029890};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(f.lpSec.den[k], lpDen[k], 0.000005) << k;
        EXPECT_NEAR(f.lpSec.num[k], lpNum[k], 0.0000005) << k;
    }
    EXPECT_NEAR(f.gain, 9.676, 0.0005);

    struct Point {
        double hz, db;
    };
    for (const Point& pt : {Point{20, -20.8}, Point{100, 5.2}, Point{2000, -4.6}, Point{3000, -8.8},
                            Point{10000, -31.9}})
        EXPECT_NEAR(dB(std::abs(f.response(pt.hz))), pt.db, 0.05) << pt.hz << " Hz";
}

// Parameter sets exercising every kind of section, at several rates.
std::vector<std::pair<std::string, spkv::Params>> designCases() {
    std::vector<std::pair<std::string, spkv::Params>> c;
    c.push_back({"default", spkv::Params{}});
    spkv::Params p;
    p.vBox = 0;
    c.push_back({"free air", p});
    p = spkv::Params{};
    p.lpHz = 0;
    c.push_back({"no low-pass", p});
    p = spkv::Params{};
    p.hpHz = 45;
    p.hpQ = 0.5;
    c.push_back({"high-pass", p});
    p = spkv::Params{};
    p.peaks = {{250, 1.5, 4.0}, {1800, 3.0, -6.0}, {30000, 0.8, 3.0}};
    c.push_back({"peaks", p});
    p = spkv::Params{};
    p.peaks = {{1000, 2.0, 12.0}};
    p.hpHz = 80;
    c.push_back({"peak at 1 kHz", p});
    return c;
}

TEST(SpeakerFilter, NormalisedToUnityAt1kHz) {
    for (const auto& [name, p] : designCases())
        for (double fs : {44100.0, 48000.0, 96000.0, 192000.0}) {
            const spkv::Filter f = designed(p, fs);
            EXPECT_NEAR(std::abs(f.response(1000.0)), 1.0, 1e-13) << name << " at " << fs;
            EXPECT_TRUE(std::isfinite(f.gain)) << name;
        }
}

// The bilinear transform without prewarping maps digital frequency f exactly to
// analogue frequency warped(f); well below fs the two are nearly the same. The
// tolerance allows for the rounding sensitivity of direct-form coefficients when
// the poles crowd z = 1 (low frequencies at high rates).
TEST(SpeakerFilter, DriverSectionMatchesEquivalentCircuit) {
    for (const auto& [name, p] : designCases())
        for (double fs : {48000.0, 192000.0}) {
            spkv::Filter f = designed(p, fs);
            for (double hz : {10.0, 20.0, 50.0, 83.0, 150.0, 400.0, 1000.0, 3000.0, 8000.0, 15000.0}) {
                const cplx zInv = std::polar(1.0, -2 * kPi * hz / fs);
                const cplx dig = f.mainSec.response(zInv);
                const cplx ana = driverAnalogue(p, warped(hz, fs));
                EXPECT_LE(std::abs(dig - ana), 1e-7 * std::abs(ana)) << name << " " << hz << " Hz at " << fs;
            }
            // Unwarped at low frequencies: the difference is the warping, below 1e-4 here.
            for (double hz : {10.0, 20.0, 40.0, 80.0, 120.0}) {
                const cplx dig = f.mainSec.response(std::polar(1.0, -2 * kPi * hz / fs));
                const cplx ana = driverAnalogue(p, hz);
                EXPECT_LE(std::abs(dig - ana), 1e-4 * std::abs(ana)) << name << " " << hz << " Hz at " << fs;
            }
        }
}

// The whole default cascade is the driver times a 3 kHz low-pass with a prewarped
// corner, scaled to 1 at 1 kHz.
TEST(SpeakerFilter, DefaultCascadeMatchesAnalogueModel) {
    const spkv::Params p;
    for (double fs : {48000.0, 96000.0}) {
        const spkv::Filter f = designed(p, fs);
        const double U = 2 * fs * std::tan(2 * kPi * p.lpHz / (2 * fs));
        auto ana = [&](double hz) { return driverAnalogue(p, hz) * lowPass2(U, p.lpQ, hz); };
        const double ref = std::abs(ana(warped(1000.0, fs)));
        for (double hz : {20.0, 60.0, 100.0, 500.0, 2000.0, 3000.0, 10000.0, 20000.0}) {
            const cplx want = ana(warped(hz, fs)) / ref;
            EXPECT_LE(std::abs(f.response(hz) - want), 1e-7 * std::abs(want)) << hz << " Hz at " << fs;
        }
        // The prewarped low-pass is -3 dB (Q 0.7: 20*log10(0.7)) at its corner in the digital domain.
        const double lpAtCorner = std::abs(f.lpSec.response(std::polar(1.0, -2 * kPi * p.lpHz / fs)));
        EXPECT_NEAR(lpAtCorner, 0.7, 1e-12);
        // Low frequencies, where warping is negligible: plain analogue model.
        const double ref1k = std::abs(ana(1000.0));
        for (double hz : {20.0, 50.0, 100.0}) {
            const cplx want = ana(hz) / ref1k;
            EXPECT_LE(std::abs(f.response(hz) - want), 2e-3 * std::abs(want)) << hz << " Hz at " << fs;
        }
    }
}

// For orders 1 to 4 the digital section equals the analogue one at s = K(1-z^-1)/(1+z^-1).
TEST(SpeakerFilter, BilinearSubstitutesS) {
    const double b[5] = {0.3, -1.7e-3, 2.2e-6, 4.0e-10, 1.0e-13};
    const double a[5] = {1.1, 2.0e-3, 1.5e-6, 3.0e-10, 2.0e-13};
    const double fs = 44100;
    for (int n = 1; n <= 4; ++n) {
        double bz[5] = {}, az[5] = {};
        spkv::bilinear(b, a, n, fs, bz, az);
        EXPECT_EQ(az[0], 1.0);
        for (double hz : {30.0, 700.0, 9000.0}) {
            const cplx zi = std::polar(1.0, -2 * kPi * hz / fs);
            const cplx s = 2.0 * fs * (1.0 - zi) / (1.0 + zi);
            cplx N = 0, D = 0, Nd = 0, Dd = 0, sk = 1, zk = 1;
            for (int k = 0; k <= n; ++k, sk *= s, zk *= zi) {
                N += b[k] * sk;
                D += a[k] * sk;
                Nd += bz[k] * zk;
                Dd += az[k] * zk;
            }
            EXPECT_LE(std::abs(Nd / Dd - N / D), 1e-8 * std::abs(N / D)) << "n=" << n << " " << hz;
        }
    }
    // Second-order polynomials of the transform, scaled by K^i: a = (1, 0, 0) gives (1, 2, 1)/1.
    double bz[3], az[3];
    const double one[3] = {1, 0, 0}, s2[3] = {0, 0, 1};
    spkv::bilinear(s2, one, 2, 0.5, bz, az);  // K = 1
    EXPECT_EQ(bz[0], 1.0);
    EXPECT_EQ(bz[1], -2.0);
    EXPECT_EQ(bz[2], 1.0);
    EXPECT_EQ(az[1], 2.0);
    EXPECT_EQ(az[2], 1.0);
}

TEST(SpeakerFilter, HighPassSectionIsNotPrewarped) {
    spkv::Params p;
    p.hpHz = 60;
    p.hpQ = 0.5;
    const double fs = 48000;
    const spkv::Filter f = designed(p, fs);
    ASSERT_EQ(f.hpSec.order, 2);
    const double w0 = 2 * kPi * p.hpHz;
    for (double hz : {20.0, 60.0, 200.0, 5000.0}) {
        const cplx s(0.0, 2 * kPi * warped(hz, fs));
        const cplx want = s * s / (s * s + (w0 / p.hpQ) * s + w0 * w0);
        const cplx got = f.hpSec.response(std::polar(1.0, -2 * kPi * hz / fs));
        EXPECT_LE(std::abs(got - want), 1e-9 * std::abs(want)) << hz;
    }
}

TEST(SpeakerFilter, PeakingSections) {
    const double fs = 48000;
    spkv::Params p;
    p.peaks = {{400, 2.0, 0.0}, {1200, 1.4, 6.0}, {2500, 0.9, -9.0}, {30000, 1.0, 5.0}};
    const spkv::Filter f = designed(p, fs);
    ASSERT_EQ(f.peakSecs.size(), 4u);
    for (const auto& s : f.peakSecs)
        EXPECT_EQ(s.order, 2);
    // 0 dB: numerator and denominator identical, a pass-through.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(f.peakSecs[0].num[k], f.peakSecs[0].den[k]) << k;
    // Prewarped centre: exactly the requested gain at the centre frequency.
    for (size_t i = 1; i < 3; ++i) {
        const double hz = p.peaks[i][0], g = p.peaks[i][2];
        const cplx h = f.peakSecs[i].response(std::polar(1.0, -2 * kPi * hz / fs));
        EXPECT_NEAR(dB(std::abs(h)), g, 1e-9) << i;
        EXPECT_NEAR(std::arg(h), 0.0, 1e-9) << i;
    }
    // Centre beyond the usable tangent range: W uses tan(1.5).
    ASSERT_GE(2 * kPi * 30000 / (2 * fs), 1.5);
    const double W = 2 * fs * 14.101419947171719, A = std::pow(10.0, 5.0 / 40.0);
    const double b[3] = {W * W, W * A / 1.0, 1}, a[3] = {W * W, W / A, 1};
    double bz[3], az[3];
    spkv::bilinear(b, a, 2, fs, bz, az);
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(f.peakSecs[3].num[k], bz[k]) << k;
        EXPECT_DOUBLE_EQ(f.peakSecs[3].den[k], az[k]) << k;
        EXPECT_TRUE(std::isfinite(bz[k]) && std::isfinite(az[k]));
    }
    // An entry with fewer than three values is a pass-through section.
    spkv::Params q;
    q.peaks = {{500, 1.0}};
    const spkv::Filter g = designed(q, fs);
    ASSERT_EQ(g.peakSecs.size(), 1u);
    EXPECT_EQ(g.peakSecs[0].order, 0);
    EXPECT_NEAR(g.gain, designed(spkv::Params{}, fs).gain, 0.0);
}

TEST(SpeakerFilter, OptionalSectionsOff) {
    spkv::Params p;
    p.lpHz = 0;
    p.hpHz = 0;
    spkv::Filter f = designed(p, 48000);
    EXPECT_EQ(f.mainSec.order, 3);
    EXPECT_EQ(f.lpSec.order, 0);
    EXPECT_EQ(f.hpSec.order, 0);
    EXPECT_TRUE(f.peakSecs.empty());
    const cplx zi = std::polar(1.0, -2 * kPi * 250 / 48000.0);
    EXPECT_NEAR(std::abs(f.response(250) - f.gain * f.mainSec.response(zi)), 0.0, 1e-15);
    // A redesign that drops a section leaves it inactive even though it was active before.
    spkv::Filter g = designed(spkv::Params{}, 48000);
    g.design(p, 48000);
    EXPECT_EQ(g.lpSec.order, 0);
    EXPECT_EQ(g.gain, f.gain);
}

TEST(SpeakerFilter, OrderZeroSectionPassesThrough) {
    spkv::IIR s;
    s.num[0] = 3;
    s.hist[0] = 0.25;
    for (double x : {1.0, -2.5, 1e-9})
        EXPECT_EQ(s.process(x), x);
    EXPECT_EQ(s.hist[0], 0.25);
    // A constructed filter passes its input unchanged.
    spkv::Filter f;
    EXPECT_EQ(f.gain, 1.0);
    for (double x : {0.5, -1.0, 3.0})
        EXPECT_EQ(f.process(x), x);
    EXPECT_EQ(f.response(123.0), cplx(1.0));
}

// Impulse response of the running filter, transformed at a few frequencies,
// reproduces the response computed from the coefficients: checks the recursion.
TEST(SpeakerFilter, RecursionMatchesCoefficientResponse) {
    spkv::Params p;
    p.hpHz = 30;
    p.peaks = {{700, 2.0, 5.0}};
    const double fs = 48000;
    spkv::Filter f = designed(p, fs);
    const int len = 1 << 15;
    std::vector<double> h(len);
    for (int i = 0; i < len; ++i)
        h[size_t(i)] = f.process(i == 0 ? 1.0 : 0.0);
    for (double hz : {40.0, 200.0, 1000.0, 4000.0}) {
        cplx sum = 0;
        for (int i = 0; i < len; ++i)
            sum += h[size_t(i)] * std::polar(1.0, -2 * kPi * hz / fs * i);
        EXPECT_LE(std::abs(sum - f.response(hz)), 1e-9 * std::abs(f.response(hz))) << hz;
    }
}

TEST(SpeakerFilter, ClearCopyAndRedesign) {
    spkv::Params p;
    p.peaks = {{900, 1.0, 3.0}};
    spkv::Filter f = designed(p, 96000);
    const spkv::Filter fresh = f;
    for (int i = 0; i < 100; ++i)
        f.process(std::sin(0.01 * i));
    // A copy continues exactly where its source stands.
    spkv::Filter c = f;
    for (int i = 0; i < 50; ++i) {
        const double x = std::cos(0.02 * i);
        EXPECT_EQ(c.process(x), f.process(x));
    }
    // Redesign with the same arguments: same coefficients and gain, cleared state.
    f.design(p, 96000);
    auto sameSection = [](const spkv::IIR& x, const spkv::IIR& y) {
        EXPECT_EQ(x.order, y.order);
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(x.num[k], y.num[k]);
            EXPECT_EQ(x.den[k], y.den[k]);
            EXPECT_EQ(x.hist[k], 0.0);
        }
    };
    sameSection(f.mainSec, fresh.mainSec);
    sameSection(f.lpSec, fresh.lpSec);
    sameSection(f.hpSec, fresh.hpSec);
    ASSERT_EQ(f.peakSecs.size(), 1u);
    sameSection(f.peakSecs[0], fresh.peakSecs[0]);
    EXPECT_EQ(f.gain, fresh.gain);
    EXPECT_EQ(f.rate, 96000);
    EXPECT_EQ(f.params.peaks, p.peaks);
    // clear() zeroes the state of every section.
    for (int i = 0; i < 10; ++i)
        c.process(1.0);
    c.clear();
    for (const spkv::IIR* s : {&c.mainSec, &c.lpSec, &c.hpSec, &c.peakSecs[0]})
        for (double v : s->hist)
            EXPECT_EQ(v, 0.0);
}

} // namespace
