// The amplifier instance: initialisation, the oversampling filter, glides,
// crossfades, the output paths, input sanitising and recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "amp/amp.h"
#include "amp_fixtures.h"
#include "harmonics.h"

namespace {

std::vector<float> tone(int n, double amp, double f = 220, double fs = 48000) {
    std::vector<float> b(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        b[size_t(k)] = float(amp * std::sin(2 * M_PI * f * k / fs));
    return b;
}

double peak(const std::vector<float>& b, size_t from = 0) {
    double m = 0;
    for (size_t k = from; k < b.size(); ++k)
        m = std::max(m, double(std::fabs(b[k])));
    return m;
}

TEST(Amp, Defaults) {
    keel::Amp a;
    EXPECT_FALSE(a.ready);
    EXPECT_EQ(a.glideTick, 0);
    EXPECT_EQ(a.inGain, 0.1);
    EXPECT_FALSE(a.spkOn);
    EXPECT_TRUE(a.powerOn);
    EXPECT_FALSE(a.tapOn);
    EXPECT_EQ(a.tapMix, 0);
    EXPECT_EQ(a.target.vol1, 0.5);
    // Not ready: silence.
    std::vector<float> b = tone(32, 0.5);
    a.process(b.data(), int(b.size()));
    EXPECT_EQ(peak(b), 0.0);
}

TEST(Amp, InitSettlesBothCircuits) {
    const keel::Amp& a = amptest::settledAmp(1, 0);
    EXPECT_TRUE(a.ready);
    EXPECT_EQ(a.os, 1);
    EXPECT_EQ(a.coreW.fs, 48000);
    EXPECT_FALSE(a.coreW.setting.preampTap);
    EXPECT_TRUE(a.coreT.setting.preampTap);
    // Rails of the after-preamp circuit come from the settled whole amplifier
    // and lie within a few percent of the nominal values.
    EXPECT_NEAR(a.parts.vB4, 350, 0.05 * 350);
    EXPECT_NEAR(a.parts.vB3, 345, 0.08 * 345);
    EXPECT_NEAR(a.parts.vBias, -50, 0.05 * 50);
    EXPECT_EQ(a.coreT.parts.vB4, a.parts.vB4);
    // Stage references are the settled grid-cathode voltages.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(a.refW[size_t(k)], a.coreW.runner.v[size_t(a.coreW.built.stagePorts[size_t(k)])]);
        EXPECT_EQ(a.refT[size_t(k)], a.coreT.runner.v[size_t(a.coreT.built.stagePorts[size_t(k)])]);
        EXPECT_LT(a.refW[size_t(k)], 0) << k;  // every stage is biased below its cathode
    }
    EXPECT_NEAR(a.refW[3], -49.5, 1.5);  // the power tubes' fixed bias
    EXPECT_EQ(a.refT[3], a.refT[2]);
    // The loudspeaker reference and the data for the response analysis.
    EXPECT_NEAR(a.spkRef, 9.59, 0.01);
    EXPECT_EQ(a.coreW.spkRef, a.spkRef);
    EXPECT_EQ(a.coreW.outGain, 13.277);
    EXPECT_EQ(a.coreT.outGain, 13.277);
    EXPECT_EQ(a.coreT.speaker.gain, a.spk.gain);
    // A core restored from its spare keeps answering the response analysis.
    EXPECT_EQ(a.coreWSpare.spkRef, a.spkRef);
    EXPECT_EQ(a.coreWSpare.outGain, 13.277);
    EXPECT_EQ(a.coreTSpare.speaker.gain, a.spk.gain);
    EXPECT_EQ(a.spk.rate, 48000);
    EXPECT_EQ(a.spk.mainSec.order, 3);
    EXPECT_EQ(a.spk.lpSec.order, 2);
    EXPECT_EQ(a.spk.hpSec.order, 0);
    EXPECT_EQ(a.spkMix, 0);
    EXPECT_EQ(a.powerMix, 1);
    // The 3 kHz low-pass has unity gain at DC.
    const keel::Biquad& q = a.lp3k;
    EXPECT_NEAR((q.b0 + q.b1 + q.b2) / (1 + q.a1 + q.a2), 1.0, 1e-12);
    EXPECT_EQ(q.z1, 0);
    // Idle output is near silence once settled.
    keel::Amp b = a;
    std::vector<float> buf(4800, 0.0f);
    b.process(buf.data(), int(buf.size()));
    EXPECT_LT(peak(buf), 1e-3);
}

TEST(Amp, CancelledInitCompletesUnsettled) {
    std::atomic<bool> cancel{true};
    keel::Amp a;
    a.init(44100, 0, keel::Parts(), keel::Setting(), &cancel);
    EXPECT_TRUE(a.ready);
    EXPECT_EQ(a.os, 1);  // factors below 1 run at the host rate
    EXPECT_EQ(a.firLen, 0);
    EXPECT_EQ(a.coreW.fs, 44100);
}

TEST(Amp, FullSupplySettlesWithHum) {
    const keel::Amp& a = amptest::settledAmp(1, 1);
    EXPECT_NEAR(a.parts.vB4, 350, 0.15 * 350);
    EXPECT_NEAR(a.parts.vBias, -50, 0.15 * 50);
    keel::Amp b = a;
    b.inGain = 0;
    std::vector<float> buf(4800, 0.0f);
    b.process(buf.data(), int(buf.size()));
    EXPECT_GT(peak(buf), 0);      // the mains ripple reaches the output
    EXPECT_LT(peak(buf), 0.05);   // but only as hum
}

TEST(Amp, OversamplingFilters) {
    struct Case {
        int os, taps;
    } cases[] = {{2, 63}, {4, 127}, {8, 255}, {16, 511}};
    for (double rate : {44100.0, 48000.0})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.os << "x at " << rate << " Hz");
            const keel::Amp a = amptest::unsettledAmp(c.os, 0, rate);
            ASSERT_EQ(a.firLen, c.taps);
            ASSERT_EQ(a.fir.size(), size_t(c.taps));
            ASSERT_EQ(a.poly.size(), size_t(32 * c.os));
            ASSERT_EQ(a.outRing.size(), size_t(2 * c.taps));
            double sum = 0;
            for (double h : a.fir)
                sum += h;
            EXPECT_NEAR(sum, 1.0, 1e-14);
            for (int k = 0; k < c.taps; ++k)
                EXPECT_NEAR(a.fir[size_t(k)], a.fir[size_t(c.taps - 1 - k)], 1e-16);  // linear phase
            // Each phase holds every os-th tap and sums to 1/os: the images of
            // DC at the multiples of the host rate lie in the stopband.
            for (int p = 0; p < c.os; ++p) {
                double ps = 0;
                for (int j = 0; j < 32; ++j) {
                    const int k = p + j * c.os;
                    EXPECT_EQ(a.poly[size_t(p * 32 + j)], k < c.taps ? a.fir[size_t(k)] : 0.0);
                    ps += a.poly[size_t(p * 32 + j)];
                }
                EXPECT_NEAR(ps * c.os, 1.0, 1e-3);
            }
        }
    EXPECT_EQ(amptest::unsettledAmp(1).firLen, 0);
}

// The interpolating and the decimating filter are the same prototype, so a
// signal passes it twice. At every factor and at both common host rates,
// from the prototype's own taps (its DTFT, term by term): the passband
// through both filters to 18 kHz; the stopband for every frequency of the
// oversampled band that decimation folds below 20 kHz (those within 20 kHz
// of a multiple of the host rate), which also holds every image of the input
// below 20 kHz; and at 48 kHz whatever folds into 20-24 kHz as well.
TEST(Amp, OversamplingFiltersPassbandAndFoldingStopband) {
    struct Case {
        double fs;
        double stop;  // the folding stopband's bound, dB
        double top;   // bound for what folds between 20 kHz and half the rate, dB (0: none)
    } rates[] = {{48000, -90, -78}, {44100, -95, 0}};
    for (int os : {2, 4, 8, 16}) {
        for (const Case& r : rates) {
            SCOPED_TRACE(testing::Message() << os << "x at " << r.fs << " Hz");
            const keel::Amp a = amptest::unsettledAmp(os, 0, r.fs);
            const double m = (a.firLen - 1) / 2.0;
            auto db = [&](double f) {  // one pass, f in cycles per high-rate sample
                double re = 0;
                for (int k = 0; k < a.firLen; ++k)
                    re += a.fir[size_t(k)] * std::cos(2 * M_PI * f * (k - m));
                return 20 * std::log10(std::fabs(re));
            };
            const double hi = r.fs * os;
            double worstPass = 0;
            for (double f = 0; f <= 18000; f += 20)
                worstPass = std::max(worstPass, std::fabs(2 * db(f / hi)));
            double worstStop = -400, worstTop = -400;
            for (double f = r.fs / 2; f <= hi / 2; f += 5) {
                const double fold = std::fabs(f - std::round(f / r.fs) * r.fs);
                if (fold < 20000)
                    worstStop = std::max(worstStop, db(f / hi));
                else
                    worstTop = std::max(worstTop, db(f / hi));
            }
            std::printf("%2dx at %.0f Hz: passband within %.3f dB to 18 kHz, folding stopband %.1f dB, "
                        "folding into 20 kHz-Nyquist %.1f dB\n",
                        os, r.fs, worstPass, worstStop, worstTop);
            EXPECT_LT(worstPass, 0.1);
            EXPECT_LT(worstStop, r.stop);
            if (r.top < 0) {
                EXPECT_LT(worstTop, r.top);
            }
        }
    }
}

// The whole resampling path, 1x to Nx and back, with a step that passes the
// high-rate signal through untouched (the amplifier taken out), at both
// common rates: tones to 18 kHz come out within 0.1 dB, exactly 31 samples
// late; a high-rate tone that decimation would fold below 20 kHz (a step
// that ignores its input and plays the tone) comes out more than 90 dB down.
TEST(Amp, OversamplingPathPassesTheBandAndStopsWhatFolds) {
    for (double rate : {44100.0, 48000.0})
        for (int os : {2, 4, 8, 16}) {
            SCOPED_TRACE(testing::Message() << os << "x at " << rate << " Hz");
            keel::Amp a = amptest::unsettledAmp(os, 0, rate);
            const int settle = 600, n = 2000;
            double worstPass = 0, worstFold = -400;
            for (double f : {100.0, 1000.0, 5000.0, 10000.0, 15000.0, 17000.0, 18000.0}) {
                keel::Amp b = a;
                auto x = [&](int k) { return std::sin(2 * M_PI * f * k / rate); };
                double err = 0, sig = 0;
                for (int k = 0; k < settle + n; ++k) {
                    const double y = b.oversample(x(k), [](double v) { return v; });
                    if (k >= settle) {
                        err += (y - x(k - 31)) * (y - x(k - 31));
                        sig += x(k - 31) * x(k - 31);
                    }
                }
                // Level and delay at once: the error against the input 31
                // samples back bounds the gain's deviation.
                worstPass = std::max(worstPass, -20 * std::log10(1 - std::sqrt(err / sig)));
            }
            for (double fold : {300.0, 7000.0, 19900.0})
                for (int k = 1; k <= os / 2; ++k)
                    for (double F : {k * rate - fold, k * rate + fold}) {
                        if (F >= rate * os / 2)
                            continue;
                        keel::Amp b = a;
                        long t = 0;
                        auto play = [&](double) { return std::cos(2 * M_PI * F * double(t++) / (rate * os)); };
                        std::vector<double> y;
                        for (int s = 0; s < settle + n; ++s) {
                            const double v = b.oversample(0.0, play);
                            if (s >= settle)
                                y.push_back(v);
                        }
                        const amptest::Harmonics h = amptest::fitHarmonics(y, fold, rate, 1);
                        worstFold = std::max(worstFold, 20 * std::log10(h.amp[1]));
                    }
            std::printf("%2dx at %.0f Hz: tones to 18 kHz within %.4f dB, folded tones %.1f dB\n", os, rate, worstPass,
                        worstFold);
            EXPECT_LT(worstPass, 0.1);
            EXPECT_LT(worstFold, -90);
        }
}

// At os 1 the output is run1 of each input, without a resampling delay.
TEST(Amp, NoOversamplingRunsEachSampleDirectly) {
    keel::Amp a = amptest::settledAmp(1, 0);
    a.inGain = 1.0;
    keel::Amp b = a;
    std::vector<float> in = tone(200, 0.2, 1000);
    std::vector<float> out = in;
    a.process(out.data(), int(out.size()));
    for (size_t k = 0; k < in.size(); ++k) {
        if (++b.glideTick > 63)
            b.glideTick = 0;  // nothing to glide
        ASSERT_EQ(out[k], float(b.run1(double(in[k])).first)) << k;
    }
}

// Oversampling keeps the level of an in-band tone and delays it by the
// filters' group delay.
TEST(Amp, OversampledOutputMatchesTheBaseRate) {
    keel::Amp a1 = amptest::settledAmp(1, 0), a2 = amptest::settledAmp(2, 0);
    a1.inGain = a2.inGain = 0.2;
    std::vector<float> b1 = tone(9600, 0.5, 300), b2 = b1;
    a1.process(b1.data(), int(b1.size()));
    a2.process(b2.data(), int(b2.size()));
    EXPECT_NEAR(peak(b2, 4800), peak(b1, 4800), 0.05 * peak(b1, 4800));
}

TEST(Amp, GlideStepSizes) {
    const double g = 0.5 * (1 - std::exp(-64.0 / 720.0));
    keel::Amp a = amptest::settledAmp(1, 0);
    a.target.vol1 = 1.0;          // 0.5 away: moves by 0.5 (1 - exp(-64/720))
    a.target.bass2 = 0.5 + 5e-5;  // within 1e-4: jumps to the target
    a.target.mismatch = 0.08;     // slower glide of the mismatch
    std::vector<float> buf(64, 0.0f);
    a.process(buf.data(), 63);
    EXPECT_EQ(a.coreW.setting.vol1, 0.5);  // no glide step before the 64th sample
    a.process(buf.data() + 63, 1);
    EXPECT_EQ(a.glideTick, 0);
    EXPECT_NEAR(a.coreW.setting.vol1, 0.5 + g, 1e-15);
    EXPECT_EQ(a.coreW.setting.bass2, 0.5 + 5e-5);
    EXPECT_NEAR(a.coreW.setting.mismatch, 0.08 * (1 - std::exp(-64.0 / (48000 * 0.3))), 1e-15);
    EXPECT_FALSE(a.coreW.setting.preampTap);
    // It converges onto the target and then stops re-applying.
    std::vector<float> more(48000, 0.0f);
    a.process(more.data(), int(more.size()));
    EXPECT_EQ(a.coreW.setting.vol1, 1.0);
    a.target.mismatch = a.coreW.setting.mismatch;  // stop the slow glide
    a.process(more.data(), 128);
    const int after = a.coreW.compiler.updates;
    a.process(more.data(), 256);
    EXPECT_EQ(a.coreW.compiler.updates, after);
}

TEST(Amp, TapCrossfadeOverTwentyMilliseconds) {
    keel::Amp a = amptest::settledAmp(1, 0);
    a.inGain = 1.0;
    a.tapOn = true;
    std::vector<float> buf = tone(960, 0.05);
    a.process(buf.data(), 1);
    EXPECT_NEAR(a.tapMix, 1.0 / 960, 1e-15);
    EXPECT_TRUE(a.coreT.setting.preampTap);
    a.process(buf.data() + 1, 479);
    EXPECT_NEAR(a.tapMix, 0.5, 1e-9);
    // Reversing half way ramps back from where it stands; the whole amplifier,
    // which kept running, is not reset to its spare.
    const double phase = a.coreW.mainsPhase;
    a.tapOn = false;
    a.process(buf.data(), 1);
    EXPECT_NEAR(a.tapMix, 0.5 - 1.0 / 960, 1e-9);
    EXPECT_NEAR(a.coreW.mainsPhase, std::fmod(phase + a.coreW.mainsStep, 2 * M_PI), 1e-12);
    a.process(buf.data(), 480);
    EXPECT_EQ(a.tapMix, 0.0);
    // Switching on from 0 resets the after-preamp circuit from its spare.
    a.tapOn = true;
    a.process(buf.data(), 960);
    EXPECT_EQ(a.tapMix, 1.0);
    // Once fully on, only the after-preamp circuit runs.
    const double w = a.coreW.mainsPhase;
    a.process(buf.data(), 100);
    EXPECT_EQ(a.coreW.mainsPhase, w);
    // At os 2 the fade takes 20 ms of the doubled rate: 1920 steps, 960 host samples.
    keel::Amp b = amptest::settledAmp(2, 0);
    b.tapOn = true;
    std::vector<float> z(480, 0.0f);
    b.process(z.data(), 480);
    EXPECT_NEAR(b.tapMix, 0.5, 1e-9);
}

TEST(Amp, PowerSwitchFadesButTheCircuitRuns) {
    keel::Amp a = amptest::settledAmp(1, 0);
    a.inGain = 1.0;
    a.powerOn = false;
    std::vector<float> buf = tone(1920, 0.3);
    a.process(buf.data(), int(buf.size()));
    EXPECT_EQ(a.powerMix, 0.0);
    EXPECT_GT(peak(std::vector<float>(buf.begin(), buf.begin() + 480)), 0.0);
    for (size_t k = 960; k < buf.size(); ++k)
        ASSERT_EQ(buf[k], 0.0f) << k;
    EXPECT_GT(a.peakOut, 1.0);  // the circuit kept playing
    a.powerOn = true;
    a.process(buf.data(), 480);
    EXPECT_NEAR(a.powerMix, 0.5, 1e-9);
}

// The whole amplifier's output: the loudspeaker terminal voltage / 24, or the
// scaled, 3 kHz low-passed motional-capacitor current / 24.
TEST(Amp, LoudspeakerSwitchSelectsTheOutput) {
    for (bool spk : {false, true}) {
        SCOPED_TRACE(spk);
        keel::Amp a = amptest::settledAmp(1, 0);
        a.inGain = 1.0;
        a.spkOn = spk;
        a.spkMix = spk ? 1.0 : 0.0;  // no fade: the mix is already at its target
        keel::Core c = a.coreW;
        keel::Biquad lp = a.lp3k;
        std::vector<float> buf = tone(300, 0.1, 400);
        const std::vector<float> in = buf;
        a.process(buf.data(), int(buf.size()));
        double worst = 0, level = 0;
        for (size_t k = 0; k < in.size(); ++k) {
            double y[keel::kCoreOutputs];
            c.step(double(in[k]), y);
            const double sp = lp.process(a.spkRef * c.runner.probeI[0]);
            const double want = (spk ? sp : y[0]) / 24;
            worst = std::max(worst, std::fabs(double(buf[k]) - want));
            level = std::max(level, std::fabs(want));
        }
        EXPECT_LT(worst, 1e-6 * level + 1e-9);
        EXPECT_GT(level, 1e-3);
    }
}

TEST(Amp, NonFiniteInputActsAsSilenceAndLargeInputIsClamped) {
    keel::Amp a = amptest::settledAmp(1, 0);
    keel::Amp b = a, c = a, d = a;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> bad = {nan, inf, -inf, nan, 0.0f, inf};
    std::vector<float> zero(bad.size(), 0.0f);
    a.process(bad.data(), int(bad.size()));
    b.process(zero.data(), int(zero.size()));
    EXPECT_EQ(bad, zero);
    // 1000 and 200 both exceed 20 V after the input gain of 0.1.
    std::vector<float> huge(64, 1000.0f), big(64, 200.0f);
    c.process(huge.data(), 64);
    d.process(big.data(), 64);
    EXPECT_EQ(huge, big);
}

TEST(Amp, CopiesContinueIdentically) {
    keel::Amp a = amptest::settledAmp(2, 0);
    a.inGain = 0.5;
    a.target.treble1 = 0.8;
    std::vector<float> buf = tone(300, 0.4);
    a.process(buf.data(), int(buf.size()));
    keel::Amp b = a;
    std::vector<float> x = tone(500, 0.4, 90), y = x;
    a.process(x.data(), int(x.size()));
    b.process(y.data(), int(y.size()));
    EXPECT_EQ(x, y);
}

TEST(Amp, BlownUpCircuitRecoversOncePerHoldoff) {
    keel::Amp a = amptest::settledAmp(1, 0);
    const int hold = 4800 - 1;
    auto blowUp = [](keel::Amp& amp) {
        for (double& x : amp.coreW.runner.x)
            x = std::numeric_limits<double>::quiet_NaN();
    };
    blowUp(a);
    std::vector<float> buf(1, 0.0f);
    a.process(buf.data(), 1);
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(a.holdoff, hold);  // one recovery
    for (double x : a.coreW.runner.x)
        ASSERT_TRUE(std::isfinite(x));
    EXPECT_EQ(a.coreW.setting.vol1, a.coreWSpare.setting.vol1);

    // Blown up again within 0.1 s: outputs are 0, no second recovery.
    blowUp(a);
    std::vector<float> quiet(2000, 0.0f);
    a.process(quiet.data(), int(quiet.size()));
    EXPECT_EQ(peak(quiet), 0.0);
    EXPECT_EQ(a.holdoff, hold - 2000);
    EXPECT_FALSE(std::isfinite(a.coreW.runner.x[0]));
    // After the hold-off the next large output recovers again.
    std::vector<float> rest(size_t(hold - 2000) + 1, 0.0f);
    a.process(rest.data(), int(rest.size()));
    EXPECT_EQ(a.holdoff, hold);
    for (double x : a.coreW.runner.x)
        ASSERT_TRUE(std::isfinite(x));
    // And it plays on normally.
    a.inGain = 1.0;
    std::vector<float> t = tone(960, 0.1);
    a.process(t.data(), int(t.size()));
    EXPECT_GT(peak(t, 480), 0.01);
    EXPECT_LT(peak(t), 10);
}

TEST(Amp, StagePeaksTrackTheDrive) {
    const keel::Amp& settled = amptest::settledAmp(1, 0);
    auto drive = [&](double level) {
        keel::Amp a = settled;
        a.inGain = 1.0;
        std::vector<float> buf = tone(2400, level, 100);
        a.process(buf.data(), int(buf.size()));
        EXPECT_GT(a.peakOut, 24 * peak(buf, 1200) * 0.9);
        return a;
    };
    const keel::Amp soft = drive(0.05), loud = drive(0.1);
    // The first stage's grid-cathode swing is below the input (its cathode
    // resistor is unbypassed) and linear in it at these levels.
    EXPECT_GT(soft.peakStage[0], 0.0);
    EXPECT_LT(soft.peakStage[0], 0.05);
    EXPECT_NEAR(loud.peakStage[0] / soft.peakStage[0], 2.0, 0.1);
    for (int k = 1; k < 5; ++k)
        EXPECT_GT(loud.peakStage[size_t(k)], soft.peakStage[size_t(k)]) << k;
}

} // namespace
