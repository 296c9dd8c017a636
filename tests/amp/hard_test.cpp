// The amplifier played hard at 1x, where a sample moves the power stage by
// hundreds of volts: hot sustained tones, a plucked attack with a noise
// burst, a slapped edge, a sawtooth and a sweep are solved by the joint
// solve (directly or by continuation) without the fallbacks, and what it
// lands on is where a tight-tolerance solve of the same circuit lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "amp/amp.h"
#include "bench/hard_signals.h"

namespace {

constexpr double kRate = 48000;

// A settled amplifier at channel-1 volume 10: 1x with the simple supply, or
// 4x with the full one.
const keel::Amp& hotAmp(bool fourFull = false) {
    auto make = [](int os, bool full) {
        keel::Amp x;
        keel::Parts p;
        p.fullSupply = full;
        keel::Setting s;
        s.vol1 = 1.0;
        x.init(kRate, os, p, s, nullptr);
        return x;
    };
    static const keel::Amp one = make(1, false);
    static const keel::Amp four = make(4, true);
    return fourFull ? four : one;
}

struct Played {
    std::vector<float> out;
    dk::Runner::Stats stats;
};

// `seconds` of hard signal `kind` at `volts` instrument peak through a copy
// of hotAmp(fourFull), optionally with its runners' tolerances tightened, or with
// `jointIter` iterations a joint solve (0: the runner's own).
Played play(int kind, double volts, double seconds, bool tight, int32_t jointIter = 0, bool fourFull = false) {
    keel::Amp a = hotAmp(fourFull);
    a.inGain = volts;
    if (jointIter > 0)
        for (keel::Core* c : {&a.coreW, &a.coreWSpare})
            c->runner.opt.jointIter = jointIter;
    if (tight)
        for (keel::Core* c : {&a.coreW, &a.coreWSpare}) {
            c->runner.opt.tol = 1e-10;
            c->runner.opt.stepTol = 1e-9;
            c->runner.opt.skipVolts = 0;
            c->runner.opt.maxIter = 40;
            c->runner.opt.jointIter = 80;
        }
    a.coreW.runner.stats = {};
    Played r;
    r.out = keelbench::hardSignal(kind, seconds, kRate);
    for (size_t pos = 0; pos < r.out.size(); pos += 256)
        a.process(r.out.data() + pos, int(std::min<size_t>(256, r.out.size() - pos)));
    r.stats = a.coreW.runner.stats;
    return r;
}

} // namespace

// No signal but white noise leaves a sample to the fallbacks, at 1 V or at
// 5 V; full-scale noise at 5 V, whose every sample is a new attack, at most
// once a second.
TEST(Hard, HotSignalsAtOneTimesNeedNoFallback) {
    struct Case {
        int kind;
        double seconds;
    };
    const Case cases[] = {
        {keelbench::kHardPluck, 0.7},   {keelbench::kHardSlap, 0.7},    {keelbench::kHardSaw, 0.3},
        {keelbench::kHardSweep, 0.2},   {keelbench::kHardNoise, 0.2},   {keelbench::kHardSine1k, 0.1},
        {keelbench::kHardSine3k, 0.1},  {keelbench::kHardSine7k, 0.1},
    };
    for (double volts : {1.0, 5.0})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << keelbench::hardName(c.kind) << " at " << volts << " V");
            const Played p = play(c.kind, volts, c.seconds, false);
            if (c.kind == keelbench::kHardNoise) {
                EXPECT_LE(double(p.stats.fallbacks), std::max(1.0, c.seconds));
            } else {
                EXPECT_EQ(p.stats.fallbacks, 0);
            }
            double peak = 0;
            for (float y : p.out) {
                ASSERT_TRUE(std::isfinite(y));
                peak = std::max(peak, double(std::fabs(y)));
            }
            EXPECT_GT(peak, 0.1) << "the amplifier plays";
        }
}

// At 4x with the full supply a 5 V sawtooth drives a power tube's plate to
// 0 V, where the tube's plate current must not fall as the plate rises: a
// falling stretch there kept the joint solve and the continuation cycling
// across it (some 1,400 device passes for one sample) until the fallbacks
// took over.
TEST(Hard, APlateDrivenToZeroVoltsSolvesDirectly) {
    const Played p = play(keelbench::kHardSaw, 5.0, 0.05, false, 0, true);
    EXPECT_EQ(p.stats.fallbacks, 0);
    EXPECT_EQ(p.stats.continued, 0);
    EXPECT_LT(double(p.stats.evals) / double(p.stats.steps), 4.0);
}

// The joint solve and the continuation only lead the iterations to this
// sample's own solution: hot signals stay within 1e-5 of their peak of the
// same amplifier solved with tolerances a million times tighter (and up to
// 80 Newton steps a solve), both as the runner solves them and with joint
// solves cut off after 12 iterations, where most samples go by continuation.
TEST(Hard, HardSolvesLandOnTheTightSolution) {
    struct Case {
        int kind;
        bool continues; // cut off after 12 iterations, most of its steps go by continuation
    };
    const Case cases[] = {
        {keelbench::kHardSine3k, true}, {keelbench::kHardSine7k, true}, {keelbench::kHardNoise, true},
        {keelbench::kHardSweep, true},  {keelbench::kHardPluck, false}, {keelbench::kHardSlap, false},
        {keelbench::kHardSaw, false},
    };
    for (const Case& c : cases) {
        const int kind = c.kind;
        SCOPED_TRACE(keelbench::hardName(kind));
        const Played tight = play(kind, 1.0, 0.05, true);
        EXPECT_EQ(tight.stats.fallbacks, 0);
        for (int32_t iters : {0, 12}) {
            SCOPED_TRACE(iters);
            const Played loose = play(kind, 1.0, 0.05, false, iters);
            if (iters == 12 && c.continues) {
                ASSERT_GT(loose.stats.continued, loose.stats.steps / 10);
            }
            double peak = 0, worst = 0;
            for (size_t k = 0; k < loose.out.size(); ++k) {
                peak = std::max(peak, double(std::fabs(tight.out[k])));
                worst = std::max(worst, double(std::fabs(loose.out[k] - tight.out[k])));
            }
            EXPECT_LT(worst, 1e-5 * peak);
            std::printf("%s, joint iterations %d: continued %lld of %lld steps, largest deviation %.2g of the peak\n",
                        keelbench::hardName(kind), iters ? iters : 40, (long long)loose.stats.continued,
                        (long long)loose.stats.steps, worst / peak);
        }
    }
}

// The same at 4x with the full supply, where a sample moves the circuit less
// but the supply adds its own devices: the 7 kHz tone, the noise and the
// sweep at 1 V stay within 1e-5 of their peak of the tight solve.
TEST(Hard, FourTimesFullLandsOnTheTightSolution) {
    for (int kind : {keelbench::kHardSine7k, keelbench::kHardNoise, keelbench::kHardSweep}) {
        SCOPED_TRACE(keelbench::hardName(kind));
        const Played tight = play(kind, 1.0, 0.02, true, 0, true);
        const Played loose = play(kind, 1.0, 0.02, false, 0, true);
        EXPECT_EQ(tight.stats.fallbacks, 0);
        EXPECT_EQ(loose.stats.fallbacks, 0);
        double peak = 0, worst = 0;
        for (size_t k = 0; k < loose.out.size(); ++k) {
            peak = std::max(peak, double(std::fabs(tight.out[k])));
            worst = std::max(worst, double(std::fabs(loose.out[k] - tight.out[k])));
        }
        EXPECT_LT(worst, 1e-5 * peak);
        std::printf("4x full %s: largest deviation %.2g of the peak\n", keelbench::hardName(kind), worst / peak);
    }
}
