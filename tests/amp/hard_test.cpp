// The amplifier played hard at 1x, where a sample moves the power stage by
// hundreds of volts: the signals that used to leave most samples to the
// fallbacks (hot sustained tones, a plucked attack with a noise burst, a
// slapped edge, a sawtooth) are solved without them, and the continuation's
// answer stays where a tight-tolerance solve of the same circuit lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "amp/amp.h"
#include "bench/hard_signals.h"

namespace {

constexpr double kRate = 48000;

// A settled 1x amplifier with the simple supply at channel-1 volume 10.
const keel::Amp& hotAmp() {
    static const keel::Amp a = [] {
        keel::Amp x;
        keel::Parts p;
        keel::Setting s;
        s.vol1 = 1.0;
        x.init(kRate, 1, p, s, nullptr);
        return x;
    }();
    return a;
}

struct Played {
    std::vector<float> out;
    dk::Runner::Stats stats;
};

// `seconds` of hard signal `kind` at `volts` instrument peak through a copy
// of hotAmp, optionally with its runners' tolerances tightened.
Played play(int kind, double volts, double seconds, bool tight) {
    keel::Amp a = hotAmp();
    a.inGain = volts;
    if (tight)
        for (keel::Core* c : {&a.coreW, &a.coreWSpare}) {
            c->runner.tol = 1e-10;
            c->runner.stepTol = 1e-9;
            c->runner.skipVolts = 0;
            c->runner.maxIter = 40;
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

// Before the continuation, the hot tones fell back on 15-90 % of their
// samples and the plucked attack a few hundred times a second.
TEST(Hard, HotSignalsAtOneTimesNeedNoFallback) {
    struct Case {
        int kind;
        double seconds;
        bool continues; // the signal needs the continuation at all
    };
    const Case cases[] = {
        {keelbench::kHardPluck, 0.7, true}, {keelbench::kHardSlap, 0.7, false},
        {keelbench::kHardSaw, 0.3, true},   {keelbench::kHardSine1k, 0.1, true},
        {keelbench::kHardSine3k, 0.1, true}, {keelbench::kHardSine7k, 0.1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(keelbench::hardName(c.kind));
        const Played p = play(c.kind, 1.0, c.seconds, false);
        EXPECT_EQ(p.stats.fallbacks, 0);
        if (c.continues) {
            EXPECT_GT(p.stats.continued, 0);
        }
        double peak = 0;
        for (float y : p.out) {
            ASSERT_TRUE(std::isfinite(y));
            peak = std::max(peak, double(std::fabs(y)));
        }
        EXPECT_GT(peak, 0.1) << "the amplifier plays";
    }
}

// The continuation only leads the iterations to this sample's own solution:
// hot signals, solved mostly by continuation, stay within 1e-5 of their peak
// of the same amplifier solved with tolerances a million times tighter (and
// up to 40 Newton steps a solve).
TEST(Hard, ContinuationLandsOnTheTightSolution) {
    for (int kind : {keelbench::kHardSine3k, keelbench::kHardSine7k, keelbench::kHardNoise, keelbench::kHardSweep}) {
        SCOPED_TRACE(keelbench::hardName(kind));
        const Played loose = play(kind, 1.0, 0.05, false);
        const Played tight = play(kind, 1.0, 0.05, true);
        ASSERT_GT(loose.stats.continued, loose.stats.steps / 10);
        double peak = 0, worst = 0;
        for (size_t k = 0; k < loose.out.size(); ++k) {
            peak = std::max(peak, double(std::fabs(tight.out[k])));
            worst = std::max(worst, double(std::fabs(loose.out[k] - tight.out[k])));
        }
        EXPECT_EQ(tight.stats.fallbacks, 0);
        EXPECT_LT(worst, 1e-5 * peak);
        std::printf("%s: continued %lld of %lld steps, largest deviation %.2g of the peak\n",
                    keelbench::hardName(kind), (long long)loose.stats.continued, (long long)loose.stats.steps,
                    worst / peak);
    }
}
