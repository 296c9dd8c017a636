// Amp::process allocates nothing over a steady block without knob changes.
// This file brings in the counting global allocation functions for the whole
// amp_tests executable; the counter only runs inside a CountScope.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "amp/amp.h"
#include "amp_fixtures.h"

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
        // switch re-applies a setting, which allocates by design).
        for (int b = 0; b < 2; ++b) {
            fill(b);
            a.process(buf.data(), int(buf.size()));
        }
        ASSERT_EQ(a.tapMix, c.tap ? 1.0 : 0.0);
        long n;
        double sum = 0;
        {
            CountScope scope;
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

// A knob glide re-applies the setting, which rebuilds the netlist: it
// allocates, but only in the samples where a glide step changes something.
TEST(AmpNoAlloc, GlideAllocatesOnlyWhileAKnobMoves) {
    keel::Amp a = amptest::settledAmp(1, 0);
    a.target.vol1 = 0.5 + 5e-5;  // snaps to the target at the next glide step
    std::vector<float> buf(64 * 8, 0.0f);
    long first, rest;
    {
        CountScope scope;
        a.process(buf.data(), 64);
        first = scope.count();
    }
    {
        CountScope scope;
        a.process(buf.data(), int(buf.size()));
        rest = scope.count();
    }
    EXPECT_GT(first, 0);
    EXPECT_EQ(rest, 0);
}

} // namespace
