// The amplifier's physical behaviour against what a push-pull 6L6GC bass
// amplifier with this circuit must do: idle currents of the power tubes,
// mains ripple of the full supply, a clean quiet note, compression, clipping
// and supply sag when played hard, the power the output stage can deliver,
// agreement of the oversampled rates with the base rate, a circuit that stays
// finite at every corner of the controls, and recovery from a blow-up.
//
// Most measurements step the whole-amplifier core directly, so that the
// loudspeaker terminal (output 0) and the reservoir B1 (output 2) are read at
// the same instant; the tests of oversampling, the control sweep and recovery
// go through Amp::process like the plug-in does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "amp/amp.h"
#include "amp_fixtures.h"
#include "bench/hard_signals.h"
#include "corners.h"
#include "harmonics.h"
#include "sweep_alias.h"

namespace {

constexpr double kFs = 48000;
constexpr double kE1 = 41.2;  // the bass's low E string

// What one run of a core leaves behind, one entry per sample.
struct Trace {
    std::vector<double> out;  // loudspeaker terminal (8-ohm tap), volts
    std::vector<double> b1;   // reservoir B1, volts
    std::vector<double> i5;   // plate current of V5, amperes
    std::vector<double> i4;   // plate current of V4
};

// Runs a copy of c for n samples with the instrument voltage x(k).
Trace play(keel::Core c, const std::function<double(int)>& x, int n) {
    Trace t;
    // A power tube's ports are (grid, screen, plate) against its cathode.
    const size_t p5 = size_t(c.built.stagePorts[3] + 2), p4 = size_t(c.built.stagePorts[4] + 2);
    double y[keel::kCoreOutputs];
    for (int k = 0; k < n; ++k) {
        c.step(x(k), y);
        t.out.push_back(y[0]);
        t.b1.push_back(y[2]);
        t.i5.push_back(c.runner.i[p5]);
        t.i4.push_back(c.runner.i[p4]);
    }
    return t;
}

std::function<double(int)> sine(double amp, double f) {
    return [=](int k) { return amp * std::sin(2 * M_PI * f * k / kFs); };
}

keel::Core withSetting(const keel::Core& c0, const keel::Setting& s) {
    keel::Core c = c0;
    c.apply(s);
    return c;
}

keel::Setting volume(double v, double mismatch = 0) {
    keel::Setting s;
    s.vol1 = v;
    s.mismatch = mismatch;
    return s;
}

double mean(const std::vector<double>& v, size_t from = 0) {
    double s = 0;
    for (size_t k = from; k < v.size(); ++k)
        s += v[k];
    return s / double(v.size() - from);
}

std::vector<double> tail(const std::vector<double>& v, size_t from) { return {v.begin() + long(from), v.end()}; }

const char* supplyName(int full) { return full ? "full supply" : "simple supply"; }

// The measuring tool first: the fit must recover a known spectrum from a
// window that holds no whole number of periods, with an offset.
TEST(PhysicsMeasure, HarmonicFitRecoversAKnownSpectrum) {
    std::vector<double> x(20011);
    for (size_t k = 0; k < x.size(); ++k) {
        const double w = 2 * M_PI * kE1 * double(k) / kFs;
        x[k] = 0.7 + 3.0 * std::sin(w + 0.3) + 0.12 * std::cos(2 * w) + 0.05 * std::sin(5 * w - 1.0);
    }
    const amptest::Harmonics h = amptest::fitHarmonics(x, kE1, kFs, 8);
    EXPECT_NEAR(h.dc, 0.7, 1e-9);
    EXPECT_NEAR(h.amp[1], 3.0, 1e-9);
    EXPECT_NEAR(h.amp[2], 0.12, 1e-9);
    EXPECT_NEAR(h.amp[3], 0.0, 1e-9);
    EXPECT_NEAR(h.amp[5], 0.05, 1e-9);
    EXPECT_NEAR(amptest::thd(h), std::hypot(0.12, 0.05) / 3.0, 1e-9);
    EXPECT_LT(h.residualRms, 1e-9);
}

// Fixed bias from one rail through equal feed resistors: with equal tubes the
// two plate currents are equal; a mismatch scales one tube's current up and
// the other's down by half of it each. The plates sit on a transformer whose
// primary is 145 ohm per half, so the plate voltages, and with them the
// pentode currents, hardly depend on the current difference.
TEST(AmpPhysics, PowerTubesShareTheIdleCurrent) {
    for (int full : {0, 1}) {
        SCOPED_TRACE(supplyName(full));
        const keel::Core& settled = amptest::settledAmp(1, full).coreW;
        // Whole mains periods (800 samples at 60 Hz) average out the ripple.
        const Trace even = play(settled, sine(0, 0), 4800);
        const double i5 = mean(even.i5), i4 = mean(even.i4);
        std::printf("%s idle plate currents: V5 %.2f mA, V4 %.2f mA, B1 %.1f V\n", supplyName(full), 1e3 * i5,
                    1e3 * i4, mean(even.b1));
        // Both conduct (class AB idles a 6L6GC at some tens of milliamperes)
        // and stay within the 30 W plate rating at about 430 V.
        for (double i : {i5, i4}) {
            EXPECT_GT(i, 0.010);
            EXPECT_LT(i * mean(even.b1), 30.0);
        }
        EXPECT_NEAR(i5 / i4, 1.0, 0.02);

        // Mismatch 0.1: scales 1.05 and 0.95, a ratio of 1.105; the
        // difference over the mean is the mismatch itself. The scale acts
        // at once; 0.1 s lets the screen and plate voltages follow.
        const Trace skew = play(withSetting(settled, volume(0.5, 0.1)), sine(0, 0), 9600);
        const double j5 = mean(skew.i5, 4800), j4 = mean(skew.i4, 4800);
        std::printf("%s mismatch 0.1: V5 %.2f mA, V4 %.2f mA\n", supplyName(full), 1e3 * j5, 1e3 * j4);
        EXPECT_NEAR((j5 - j4) / (0.5 * (j5 + j4)), 0.1, 0.01);
        EXPECT_NEAR(0.5 * (j5 + j4), 0.5 * (i5 + i4), 0.02 * (i5 + i4));
    }
}

// The full supply is a full-wave rectifier into a capacitor-input filter: B1
// ripples at twice the mains frequency with a near-sawtooth whose fundamental
// is about I/(2 pi f_mains C) for a constant load current I drawn from the
// reservoir C. The conduction angle of the 5AR4 behind 380 ohm windings
// rounds the sawtooth and lowers that; the pentode plates draw a nearly
// constant current, which the estimate assumes. The mains frequency itself
// only appears through the small asymmetry of the two half windings' loads
// (the bias tap hangs on one of them).
TEST(AmpPhysics, FullSupplyRipplesAtTwiceTheMainsFrequency) {
    const keel::Amp& a = amptest::settledAmp(1, 1);
    for (double hz : {60.0, 50.0}) {
        SCOPED_TRACE(hz);
        keel::Core c = a.coreW;
        // The shell switches the mains frequency on a running instance.
        c.parts.mainsHz = hz;
        c.mainsStep = 2 * M_PI * hz / c.fs;
        // 0.2 s for the reservoir to take up the new charging pattern, then 30
        // whole mains periods.
        const int settle = 9600, n = int(30 * kFs / hz);
        const Trace t = play(c, sine(0, 0), settle + n);
        const amptest::Harmonics h = amptest::fitHarmonics(tail(t.b1, size_t(settle)), hz, kFs, 4);
        // Load current on B1: the plates plus screens and preamp through
        // rFilt1; the plates dominate. The screens and preamp add a few mA,
        // taken as 8 mA.
        const double iLoad = mean(t.i5, size_t(settle)) + mean(t.i4, size_t(settle)) + 0.008;
        const double est = iLoad / (2 * M_PI * hz * a.parts.cFilt1);
        std::printf("mains %.0f Hz: B1 %.1f V, ripple %.0f Hz %.3f V, %.0f Hz %.3f V (estimate %.2f V)\n", hz, h.dc,
                    2 * hz, h.amp[2], hz, h.amp[1], est);
        EXPECT_GT(h.amp[2], 0.4 * est);
        EXPECT_LT(h.amp[2], 1.1 * est);
        EXPECT_LT(h.amp[1], 0.1 * h.amp[2]);
    }
}

// A soft low E at moderate volume: the output stage idles along in class A
// and the preamp triodes swing a fraction of their bias, so the note comes
// out clean and its level is the small-signal gain of the operating point
// (the AC analysis of the same linearised circuit, an independent path).
TEST(AmpPhysics, QuietNoteComesOutClean) {
    for (int full : {0, 1}) {
        SCOPED_TRACE(supplyName(full));
        const keel::Core c = withSetting(amptest::settledAmp(1, full).coreW, volume(0.5));
        const double lvl = 0.03;  // 30 mV peak from the instrument
        const Trace t = play(c, sine(lvl, kE1), 48000);
        // The second half: 0.5 s lets the coupling and cathode capacitors settle.
        const amptest::Harmonics h = amptest::fitHarmonics(tail(t.out, 24000), kE1, kFs, 20);
        const double small = std::abs(c.response(kE1));
        std::printf("%s quiet note: %.2f V at the terminal, gain %.1f (small-signal %.1f), THD %.2f %%\n",
                    supplyName(full), h.amp[1], h.amp[1] / lvl, small, 100 * amptest::thd(h));
        EXPECT_LT(amptest::thd(h), 0.03);
        // Distortion of 1 % moves the fundamental by far less than the 3 %
        // allowed here; the rest covers the ripple riding on the full supply.
        EXPECT_NEAR(h.amp[1] / lvl, small, 0.03 * small);
    }
}

// Played hard with the volume up, the preamp and the output stage clip: the
// gain falls far below the small-signal gain, the waveform turns square-ish
// (THD of tens of percent), and class AB draws several times its idle
// current from the supply, which sags by that current times its source
// resistance (846 ohm for the simple supply; the windings' 380 ohm, the
// rectifier and the transformer's leakage for the full one): tens of volts.
TEST(AmpPhysics, LoudNoteCompressesClipsAndSags) {
    for (int full : {0, 1}) {
        SCOPED_TRACE(supplyName(full));
        const keel::Core& settled = amptest::settledAmp(1, full).coreW;
        const keel::Core c = withSetting(settled, volume(1.0));
        const double small = std::abs(c.response(kE1));
        const double b1Idle = mean(play(settled, sine(0, 0), 4800).b1);
        const double lvl = 1.0;  // a hard-played active bass
        const Trace t = play(c, sine(lvl, kE1), 48000);
        const amptest::Harmonics h = amptest::fitHarmonics(tail(t.out, 24000), kE1, kFs, 20);
        const double b1 = mean(t.b1, 24000);
        const double iIdle = mean(play(settled, sine(0, 0), 4800).i5) * 2;
        const double iLoud = mean(t.i5, 24000) + mean(t.i4, 24000);
        std::printf("%s loud note: gain %.1f (small-signal %.1f), THD %.0f %%, B1 %.1f V -> %.1f V, "
                    "plate current %.0f mA -> %.0f mA\n",
                    supplyName(full), h.amp[1] / lvl, small, 100 * amptest::thd(h), b1Idle, b1, 1e3 * iIdle,
                    1e3 * iLoud);
        EXPECT_LT(h.amp[1] / lvl, 0.25 * small);
        EXPECT_GT(amptest::thd(h), 0.2);
        EXPECT_GT(iLoud, 2 * iIdle);
        EXPECT_GT(b1Idle - b1, 20.0);
        EXPECT_LT(b1Idle - b1, 150.0);
        if (!full) {
            // The simple supply is a source behind hvR: the extra plate
            // current alone accounts for most of the sag.
            EXPECT_GT(b1Idle - b1, 0.7 * (iLoud - iIdle) * settled.parts.hvR);
            EXPECT_LT(b1Idle - b1, 1.5 * (iLoud - iIdle) * settled.parts.hvR);
        }
    }
}

// The output stage cannot deliver more than its supply allows. With one plate
// pulled near 0 V the other swings to about twice B1, so the plate-to-plate
// voltage stays below 2 B1 and the 8-ohm tap below 2 B1 sqrt(8 / 6500): 30 V
// at the idle B1 of 426 V. That much appears only where the loudspeaker's
// impedance is high (60 ohm at the box resonance near 83 Hz, where it takes a
// few watts). Where the loudspeaker is near its nominal 8 ohm (a few hundred
// hertz to 1 kHz) the stage runs out of current first and B1 sags to about
// 330 V, which holds the terminal below 25 V: about 40 W into 8 ohm.
// The overdriven grids swing so fast that both tubes are cut off together for
// an instant; the current in the voice coil's inductance (1 mH, about 2 A at
// full drive) then has only its 20-ohm loss resistance and the transformer to
// flow through, and the terminal voltage flies back beyond the clipping level
// for a sample or two, as in a real amplifier. Those spikes are bounded by
// that current times 20 ohm; the level a listener gets, everything but the
// spikes, obeys the bounds above.
TEST(AmpPhysics, OutputStaysWithinWhatThePowerStageCanDeliver) {
    for (int full : {0, 1}) {
        SCOPED_TRACE(supplyName(full));
        const keel::Amp& settled = amptest::settledAmp(1, full);
        const keel::Core c = withSetting(settled.coreW, volume(1.0));
        const double b1Idle = mean(play(settled.coreW, sine(0, 0), 4800).b1);
        const double swing = 2 * b1Idle * std::sqrt(8 / settled.parts.otZpp);
        double worstMid = 0, worstAll = 0, worstPeak = 0, worstBeyond = 0;
        for (double f : {kE1, 82.4, 200.0, 1000.0})
            for (double lvl : {0.3, 3.0, 20.0}) {
                SCOPED_TRACE(f);
                SCOPED_TRACE(lvl);
                const Trace t = play(c, sine(lvl, f), 19200);
                std::vector<double> mag = tail(t.out, 4800);
                for (double& v : mag)
                    v = std::fabs(v);
                std::sort(mag.begin(), mag.end());
                // Spikes: at most two samples (42 us) at each of the two
                // switching instants of a period.
                const double spikes = 4 * f / kFs;
                const double level = mag[size_t((1 - spikes) * double(mag.size())) - 1];  // all but the spikes
                const double pk = mag.back();
                const double beyond =
                    double(mag.end() - std::upper_bound(mag.begin(), mag.end(), swing)) / double(mag.size());
                if (f >= 200) {
                    EXPECT_LT(level, 25.0);
                    worstMid = std::max(worstMid, level);
                }
                EXPECT_LT(level, swing);
                EXPECT_LT(pk, 50.0);
                EXPECT_LE(beyond, spikes);
                worstAll = std::max(worstAll, level);
                worstPeak = std::max(worstPeak, pk);
                worstBeyond = std::max(worstBeyond, beyond);
            }
        std::printf("%s output: level up to %.1f V at 200 Hz and 1 kHz, %.1f V at any frequency (bound %.1f V), "
                    "spikes up to %.1f V for up to %.2f %% of the time\n",
                    supplyName(full), worstMid, worstAll, swing, worstPeak, 100 * worstBeyond);
    }
}

std::vector<float> hostTone(int n, double a, double f) {
    std::vector<float> b(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        b[size_t(k)] = float(a * std::sin(2 * M_PI * f * k / kFs));
    return b;
}

// The oversampled rates run the same circuit with finer steps and band-limit
// it with linear-phase filters whose interpolation and decimation delays add
// up to 31 host samples at every factor. For a clean, low-level input well
// inside the band, the outputs must then be the base rate's output delayed by
// 31 samples: the same level and the same waveform. What may differ is the
// discretisation (trapezoidal warping, below 0.1 % at these frequencies),
// the filters' passband ripple (well below 1 %) and the settled states of
// instances settled at different rates.
TEST(AmpPhysics, OversampledOutputsMatchTheBaseRate) {
    constexpr int kDelay = 31;
    const int n = 14400, from = 4800;
    // A low E with its octave and a 700 Hz overtone, at 50 mV peak.
    std::vector<float> in(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        in[size_t(k)] = float(0.03 * std::sin(2 * M_PI * kE1 * k / kFs) + 0.015 * std::sin(2 * M_PI * 2 * kE1 * k / kFs) +
                              0.005 * std::sin(2 * M_PI * 700 * k / kFs));
    auto run = [&](int os) {
        keel::Amp a = amptest::settledAmp(os, 0);
        a.inGain = 1.0;
        std::vector<float> b = in;
        a.process(b.data(), n);
        return b;
    };
    const std::vector<float> y1 = run(1);
    for (int os : {2, 4, 8, 16}) {
        SCOPED_TRACE(os);
        const std::vector<float> yo = run(os);
        // Correlation against the base rate at a range of lags: the best one
        // is the filters' delay.
        auto corr = [&](int lag, double* ratio) {
            double sxy = 0, sxx = 0, syy = 0;
            for (int k = from; k < n; ++k) {
                const double x = y1[size_t(k - lag)], y = yo[size_t(k)];
                sxy += x * y;
                sxx += x * x;
                syy += y * y;
            }
            if (ratio)
                *ratio = std::sqrt(syy / sxx);
            return sxy / std::sqrt(sxx * syy);
        };
        int best = kDelay - 6;
        for (int lag = kDelay - 5; lag <= kDelay + 6; ++lag)
            if (corr(lag, nullptr) > corr(best, nullptr))
                best = lag;
        double ratio = 0;
        const double c = corr(kDelay, &ratio);
        std::printf("os %d against os 1: best lag %d, correlation %.7f, level ratio %.5f\n", os, best, c, ratio);
        EXPECT_EQ(best, kDelay);
        EXPECT_GT(c, 0.9999);
        EXPECT_NEAR(ratio, 1.0, 0.005);
    }
}

// A hot bass (1 V peak, an instrument level of 1000 mV) playing a 7 kHz tone:
// the power tubes' plate currents carry harmonics far above the band, and
// those that pass half the circuit's rate fold back. Every product of one
// 7 kHz tone lies on a multiple of 1 kHz at 48 kHz (7000 and 48000 share
// 1000), so a fit of the multiples of 1 kHz over 0.1 s of the steady tone
// measures each line; all but 7, 14 and 21 kHz are aliases, reported
// against the fundamental. Short signals keep the 16x run brief.
TEST(AmpPhysics, AHot7kHzToneAliasesLittleAtHighFactors) {
    struct Case {
        int os;
        double bound;  // largest alias against the fundamental, dB
    } cases[] = {{4, -35}, {16, -60}};
    const int skip = 4800, n = 4800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os);
        keel::Amp a = amptest::settledAmp(c.os, 0);
        a.inGain = 1.0;  // 1000 mV for a full-scale sample
        std::vector<float> b(size_t(skip + n));
        for (size_t k = 0; k < b.size(); ++k)
            b[k] = float(std::sin(2 * M_PI * 7000 * double(k) / kFs));
        a.process(b.data(), int(b.size()));
        const std::vector<double> y(b.begin() + skip, b.end());
        const amptest::Harmonics h = amptest::fitHarmonics(y, 1000, kFs, 23);
        double worst = 0;
        int at = 0;
        for (int k = 1; k <= 23; ++k)
            if (k % 7 != 0 && h.amp[size_t(k)] > worst) {
                worst = h.amp[size_t(k)];
                at = k;
            }
        const double db = 20 * std::log10(worst / h.amp[7]);
        std::printf("%2dx: 7 kHz at %.3f, largest alias %.1f dB at %d kHz\n", c.os, h.amp[7], db, at);
        EXPECT_GT(h.amp[7], 0.01);
        EXPECT_LT(db, c.bound);
    }
}

// The sweep players measure aliasing with: -1 dBFS, linear from 20 Hz to
// 24 kHz, through the settled amplifier at an instrument level of `volts`
// for full scale, measured from 1 to 20 kHz (tests/amp/sweep_alias.h). The
// sweeps are shorter than the players' 10 s to keep the 16x runs brief; the
// measure's windows scale with the sweep's rate, and on bench/alias_bench a
// 2.5 s sweep's median lies within 1.4 dB of the 10 s sweep's at every factor
// and level (0.4 dB above it at 16x and 1000 mV), a 1.25 s sweep's within
// 2.5 dB (below it: the default level's bound has more than 15 dB to spare).
amptest::SweepAlias sweepThrough(int os, double volts, double seconds) {
    keel::Amp a = amptest::settledAmp(os, 0);
    a.inGain = volts;
    amptest::Sweep s;
    s.rate = kFs;
    s.seconds = seconds;
    s.delay = os > 1 ? 31 : 0;
    std::vector<float> b = keelbench::hardSignal(keelbench::kHardSweep, s.seconds, kFs);
    b.resize(b.size() + 2400, 0.0f);
    a.process(b.data(), int(b.size()));
    const amptest::SweepAlias m = amptest::measureSweep(b, s, 1000, 20000);
    std::printf("%2dx at %4.0f mV, %.2f s sweep: inharmonic median %.1f dB, worst %.1f dB at %.1f kHz "
                "(%d windows of %d)\n",
                os, 1000 * volts, seconds, m.median, m.worst, m.worstHz / 1000, m.windows, m.length);
    return m;
}

// A hot bass (1000 mV) at 16x: the sweep's median inharmonic level at or
// below -60 dB (the 7 kHz tone's bound is in the test above).
TEST(AmpPhysics, AHotSweepAliasesLittleAt16x) {
    const amptest::SweepAlias m = sweepThrough(16, 1.0, 2.5);
    EXPECT_GT(m.windows, 500);
    EXPECT_LT(m.median, -60);
}

// At the default instrument level (100 mV) every factor from 2x up keeps
// the sweep's median at or below -80 dB; 1x, which has nothing to stop the
// folding, stays far above it (the measure sees aliasing where it is).
TEST(AmpPhysics, TheSweepAtTheDefaultLevelIsCleanFrom2xUp) {
    for (int os : {2, 4, 8, 16}) {
        SCOPED_TRACE(os);
        EXPECT_LT(sweepThrough(os, 0.1, 1.25).median, -80);
    }
    EXPECT_GT(sweepThrough(1, 0.1, 1.25).median, -60);
}

// Every corner, glided in while a loud low note (4 V peak, twice what an
// active bass gives) plays for 0.15 s, which is long enough for the 15 ms knob
// glide to settle and the 20 ms crossfades to finish: the circuit must stay
// finite and bounded (no port of this circuit sees more than a few kilovolts)
// and must never need a recovery. A recovery sets the hold-off to 0.1 s, so a
// hold-off of 0 after every block of 256 samples shows that none ran.
void sweepCorners(int full) {
    const keel::Amp& settled = amptest::settledAmp(1, full);
    const std::vector<float> note = hostTone(7200, 4.0, 55.0);
    double loudest = 0;
    int n = 0;
    for (const amptest::Corner& c : amptest::corners()) {
        SCOPED_TRACE(::testing::Message() << "corner " << n++ << ": vol " << c.s.vol1 << "/" << c.s.vol2 << " bass "
                                          << c.s.bass1 << "/" << c.s.bass2 << " treble " << c.s.treble1 << "/"
                                          << c.s.treble2 << " jack " << c.s.jack << " taper " << c.s.taper
                                          << " mismatch " << c.s.mismatch << " spk " << c.spk << " tap " << c.tap
                                          << " power " << c.power);
        keel::Amp a = settled;
        a.inGain = 1.0;
        a.target = c.s;
        a.spkOn = c.spk;
        a.tapOn = c.tap;
        a.powerOn = c.power;
        // The jack and the taper are not glided: the shell applies them at once.
        keel::Setting now = a.coreW.setting;
        now.jack = c.s.jack;
        now.taper = c.s.taper;
        a.coreW.apply(now);
        a.refreshRefW();
        std::vector<float> buf = note;
        for (size_t k = 0; k < buf.size(); k += 256) {
            a.process(buf.data() + k, int(std::min<size_t>(256, buf.size() - k)));
            ASSERT_EQ(a.holdoff, 0) << "a recovery ran before sample " << k + 256;
            const keel::Core& live = a.tapMix >= 1 ? a.coreT : a.coreW;
            for (double v : live.runner.v)
                ASSERT_LT(std::fabs(v), 5000.0) << "before sample " << k + 256;  // also false for NaN
        }
        for (float v : buf)
            ASSERT_TRUE(std::isfinite(v));
        const keel::Core& live = a.tapMix >= 1 ? a.coreT : a.coreW;
        for (double x : live.runner.x)
            ASSERT_TRUE(std::isfinite(x));
        EXPECT_EQ(live.setting.vol1, c.s.vol1);  // the glide arrived
        EXPECT_EQ(live.setting.treble2, c.s.treble2);
        loudest = std::max(loudest, a.peakOut);
    }
    std::printf("%s: %d corners, largest circuit output %.1f V\n", supplyName(full), n, loudest);
}

TEST(AmpPhysics, NoControlCornerBlowsUpTheSimpleSupplyAmp) { sweepCorners(0); }
TEST(AmpPhysics, NoControlCornerBlowsUpTheFullSupplyAmp) { sweepCorners(1); }

// The after-preamp output is 13.277/24 times the voltage at V3A's grid, and
// with the volume up a healthy preamp swings that grid by tens of volts: the
// output goes well past the whole amplifier's blow-up level of 10. None of
// these loud but healthy cases may be taken for a blow-up (muted, and the
// circuit reset to its spare every 0.1 s); each must really go past 10, or it
// would not show the difference.
TEST(AmpPhysics, AfterPreampTapPlaysLoudWithoutRecovery) {
    struct Case {
        const char* name;
        double treble, speaker, volts, hz;
        bool square;  // a square wave at the input clamp, the hottest input there is
    } cases[] = {
        {"bass up, 4 V at 55 Hz", 0.0, 0, 4.0, 55.0, false},
        {"treble up, 1 V at 3 kHz", 1.0, 0, 1.0, 3000.0, false},
        {"treble up, 20 V square at 30 Hz", 1.0, 0, 20.0, 30.0, true},
        {"speaker model, 4 V at 82 Hz", 1.0, 1, 4.0, 82.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keel::Amp a = amptest::settledAmp(1, 0);
        a.inGain = 1.0;
        a.target.vol1 = 1.0;
        a.target.bass1 = 1.0;
        a.target.treble1 = c.treble;
        a.tapOn = true;
        a.spkOn = c.speaker != 0;
        std::vector<float> buf = hostTone(7200, c.volts, c.hz);
        if (c.square)
            for (float& x : buf)
                x = x >= 0 ? float(c.volts) : -float(c.volts);
        double loudest = 0;
        for (size_t k = 0; k < buf.size(); ++k) {
            const double was = a.coreT.runner.v[8];
            a.process(buf.data() + k, 1);
            ASSERT_EQ(a.holdoff, 0) << "recovery at sample " << k << " of a finite circuit (V3A grid-cathode " << was
                                    << " V)";
            loudest = std::max(loudest, double(std::fabs(buf[k])));
        }
        EXPECT_GT(loudest, keel::kBlowUpWhole);
        EXPECT_LT(loudest, keel::kBlowUpTap / 2) << "the tap's blow-up level leaves a margin over healthy output";
    }
}

// Recovery from a circuit driven to huge but finite values (the existing
// instance tests corrupt it with NaN at the base rate): on the oversampled
// path, whose filter rings would otherwise carry the garbage on, and on the
// after-preamp path, which restores the other spare. Corrupted once, and
// again inside the hold-off (a blown-up circuit runs slowly, hence only
// twice), while a note plays, the instance must never emit a sample beyond the
// path's blow-up level, must recover at most once per 0.1 s, must keep the
// player's setting and must play the note normally once the corruption stops.
TEST(AmpPhysics, RecoveryFromHugeValuesIsSilentAndRateLimited) {
    struct Case {
        const char* name;
        int os;
        bool tap;
    } cases[] = {{"whole amplifier, os 2", 2, false}, {"after-preamp tap, os 1", 1, true}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        keel::Amp a = amptest::settledAmp(cs.os, 0);
        a.inGain = 1.0;
        a.tapOn = cs.tap;
        a.tapMix = cs.tap ? 1.0 : 0.0;
        a.target.vol1 = 0.7;
        const std::vector<float> note = hostTone(3 * 4800, 0.05, 110.0);
        std::vector<float> warm = hostTone(9600, 0.05, 110.0);
        a.process(warm.data(), 9600);  // glide in the volume (0.2 s against 15 ms)
        ASSERT_EQ((cs.tap ? a.coreT : a.coreW).setting.vol1, 0.7);
        keel::Amp clean = a;
        std::vector<float> ref = note;
        clean.process(ref.data(), int(ref.size()));

        std::vector<float> out = note;
        int recoveries = 0, last = -1000000, minGap = 1000000;
        for (int k = 0; k < int(out.size()); ++k) {
            if (k == 0 || k == 4000) {
                keel::Core& live = cs.tap ? a.coreT : a.coreW;
                for (double& x : live.runner.x)
                    x = 1e12;
            }
            a.process(out.data() + k, 1);
            ASSERT_LT(std::fabs(out[size_t(k)]), cs.tap ? keel::kBlowUpTap : keel::kBlowUpWhole) << k;
            if (a.holdoff == 4799) {
                ++recoveries;
                minGap = std::min(minGap, k - last);
                last = k;
                const keel::Core& live = cs.tap ? a.coreT : a.coreW;
                EXPECT_EQ(live.setting.vol1, 0.7);  // the player's setting survives
            }
        }
        std::printf("%s: %d recoveries, at least %d samples apart\n", cs.name, recoveries,
                    minGap);
        // The first corruption recovers at once; the second, inside the
        // hold-off, only outputs zeros until the hold-off ends at 4800.
        EXPECT_EQ(recoveries, 2);
        EXPECT_GE(minGap, 4800);
        // The last 0.05 s: the restored circuit plays the note like the
        // undisturbed copy; the spare's settled state may still differ
        // slightly from the running one in its slow bias and rail filters.
        double e = 0, r = 0;
        for (size_t k = out.size() - 2400; k < out.size(); ++k) {
            e += (double(out[k]) - double(ref[k])) * (double(out[k]) - double(ref[k]));
            r += double(ref[k]) * double(ref[k]);
        }
        EXPECT_GT(r, 0.0);
        EXPECT_LT(std::sqrt(e / r), 0.05);
    }
}

} // namespace
