// Amp::process allocates nothing: over steady blocks, through the tap and
// speaker crossfades, while knobs glide, and when cores and amplifiers are
// switched or copied into each other.
// This file brings in the counting global allocation functions for the whole
// amp_tests executable; the counter only runs inside a CountScope.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "amp/amp.h"
#include "amp_fixtures.h"
#include "bench/hard_signals.h"

#include "common/alloc_counter.h"

namespace {

struct NoAllocCase {
    const char* name;
    int os;
    int full;
    bool tap, spk;
};

TEST(AmpNoAlloc, ProcessAllocatesNothingOnTheSteadyPath) {
    const NoAllocCase cases[] = {
        {"os1 simple", 1, 0, false, false}, {"os2 simple speaker", 2, 0, false, true},
        {"os1 full", 1, 1, false, true},    {"os1 after preamp", 1, 0, true, true},
    };
    for (const NoAllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        keel::Amp a = amptest::settledAmp(c.os, c.full);
        a.tapOn = c.tap;
        a.spkOn = c.spk;
        a.inGain = 1.0;
        std::vector<float> buf(1024);
        auto fill = [&](int block) {
            for (size_t k = 0; k < buf.size(); ++k)
                buf[k] = float(0.3 * std::sin(0.05 * double(k + block * buf.size())));
        };
        // The first blocks finish the tap and speaker crossfades (the tap
        // switch restores the spare core and re-applies the setting).
        long n;
        double sum = 0;
        {
            CountScope scope;
            for (int b = 0; b < 2; ++b) {
                fill(b);
                a.process(buf.data(), int(buf.size()));
            }
            EXPECT_EQ(a.tapMix, c.tap ? 1.0 : 0.0);
            for (int b = 2; b < 6; ++b) {
                fill(b);
                a.process(buf.data(), int(buf.size()));
                for (float v : buf)
                    sum += std::fabs(v);
            }
            n = scope.count();
        }
        EXPECT_EQ(n, 0);
        EXPECT_GT(sum, 0);
    }
}

// Played hard, the joint solves, the continuation (which takes most steps
// when a joint solve is cut off after 12 iterations) and now and then the
// fallbacks work in the runner's own storage too.
TEST(AmpNoAlloc, HardSignalsAllocateNothing) {
    keel::Amp proto = amptest::settledAmp(1, 0);
    proto.target.vol1 = 1.0;
    for (int b = 0; b < 60; ++b) { // the volume glides up
        std::vector<float> quiet(256, 0.0f);
        proto.process(quiet.data(), int(quiet.size()));
    }
    for (int32_t iters : {0, 12})
        for (int kind : {keelbench::kHardPluck, keelbench::kHardNoise, keelbench::kHardSine7k}) {
            SCOPED_TRACE(testing::Message() << keelbench::hardName(kind) << ", joint iterations " << iters);
            keel::Amp a = proto;
            a.inGain = 5.0;
            if (iters > 0)
                a.coreW.runner.opt.jointIter = iters;
            a.coreW.runner.stats = {};
            std::vector<float> sig = keelbench::hardSignal(kind, 0.05, 48000);
            long n;
            {
                CountScope scope;
                for (size_t pos = 0; pos + 256 <= sig.size(); pos += 256)
                    a.process(sig.data() + pos, 256);
                n = scope.count();
            }
            EXPECT_EQ(n, 0);
            if (iters > 0) {
                EXPECT_GT(a.coreW.runner.stats.continued, 0);
            }
        }
}

// A knob glide re-applies the setting every 64 samples: the knobs and the
// mismatch move, the compiler updates incrementally (or inverts afresh when a
// knob reaches an end of its track), and nothing is allocated.
TEST(AmpNoAlloc, GlideAllocatesNothing) {
    const NoAllocCase cases[] = {
        {"os1 simple", 1, 0, false, false},
        {"os2 full", 2, 1, false, true},
        {"os1 after preamp", 1, 0, true, false},
    };
    for (const NoAllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        keel::Amp a = amptest::settledAmp(c.os, c.full);
        a.tapOn = c.tap;
        std::vector<float> buf(2560);
        for (size_t k = 0; k < buf.size(); ++k)
            buf[k] = float(0.2 * std::sin(0.03 * double(k)));
        a.process(buf.data(), int(buf.size()));  // the tap crossfade, if any, ends here
        const int before = a.coreW.compiler.updates + a.coreT.compiler.updates;
        a.target.vol1 = 0.0;     // an end of the track: a full inversion
        a.target.treble1 = 0.9;
        a.target.bass2 = 0.1;
        a.target.mismatch = 0.05;
        long n;
        {
            CountScope scope;
            for (int b = 0; b < 3; ++b)
                a.process(buf.data(), int(buf.size()));
            n = scope.count();
        }
        EXPECT_EQ(n, 0);
        EXPECT_NE(a.coreW.compiler.updates + a.coreT.compiler.updates, before) << "the glide applied nothing";
        const keel::Core& act = c.tap ? a.coreT : a.coreW;
        EXPECT_EQ(act.setting.treble1, 0.9) << "the glide has not ended";
    }
}

// Every change the audio thread makes to a core: knobs, taper and jack
// through apply; a core restored from a copy of another jack position (the
// spare of a recovery or a tap switch, a reset to the settled amplifier);
// whole amplifiers copied into each other (a reset, a channel split).
TEST(AmpNoAlloc, SwitchesAndCopiesAllocateNothing) {
    keel::Amp a = amptest::settledAmp(1, 0);
    keel::Amp other = a;
    keel::Setting s = a.coreW.setting;
    s.jack = keel::kJackInst;
    s.taper = keel::kTaperLinear;
    s.vol2 = 0.7;
    other.coreW.apply(s);
    keel::Setting sT = s;
    sT.preampTap = true;
    other.coreT.apply(sT);
    keel::Setting t = a.coreT.setting;
    t.jack = keel::kJackGuitar;
    std::vector<float> buf(256, 0.01f);
    long n;
    {
        CountScope scope;
        a.coreW.apply(s);                // jack and taper: another structure
        a.coreW.apply(a.coreWSpare.setting);
        a.coreT.apply(t);                // the after-preamp circuit, guitar jack
        a.coreW = other.coreW;           // a copy from another jack position
        a.coreW = a.coreWSpare;          // and back
        a = other;                       // whole amplifiers
        other = amptest::settledAmp(1, 0);
        a.process(buf.data(), int(buf.size()));
        n = scope.count();
    }
    EXPECT_EQ(n, 0);
}

// A circuit that blows up is restored from its settled spare, here of
// another jack position than the running one, and brought to the present
// setting: the recovery allocates nothing either.
TEST(AmpNoAlloc, RecoveryAllocatesNothing) {
    keel::Amp a = amptest::settledAmp(1, 0);
    keel::Setting s = a.coreW.setting;
    s.jack = keel::kJackGuitar;
    s.vol1 = 0.8;
    a.coreW.apply(s);
    a.target = s;
    for (double& x : a.coreW.runner.x)
        x = 1e6;  // every capacitor charged far beyond any rail
    std::vector<float> buf(512, 0.0f);
    long n;
    {
        CountScope scope;
        a.process(buf.data(), int(buf.size()));
        n = scope.count();
    }
    EXPECT_EQ(n, 0);
    EXPECT_GT(a.holdoff, 0) << "no recovery ran";
    EXPECT_EQ(a.coreW.setting.jack, keel::kJackGuitar);
}

} // namespace
