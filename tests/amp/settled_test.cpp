// The amplifier starts at rest. After Amp::init every node voltage and every
// device current (rails, bias, tubes, rectifier) agrees with the same circuit
// run 20 s longer: within 0.01 % with the simple supply; with the full supply
// the means over a mains period agree within 0.1 %. Every corner of the
// control sweep has an operating point that the solve finds, and a circuit
// started there stays put; where no solve can be made, the start settles as
// it always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "amp/amp.h"
#include "amp/core.h"
#include "amp_fixtures.h"
#include "corners.h"
#include "engine/oppoint.h"

namespace {

// Node voltages (by node index) and port currents of a core, averaged over
// n samples from where it stands, the core then standing n samples later.
// The node voltages are linear in the state, inputs and port currents, so
// their mean is the all-node output equation of the means; the mains input's
// mean over whole periods is 0, which is its value at phase 0.
struct Means {
    std::vector<double> V, I;
};

Means runMeans(keel::Core& c, int64_t n) {
    std::vector<double> xs(c.runner.x.size(), 0.0), is(c.runner.i.size(), 0.0);
    for (int64_t k = 0; k < n; ++k) {
        for (size_t j = 0; j < xs.size(); ++j)
            xs[j] += c.runner.x[j];
        double y[keel::kCoreOutputs];
        c.step(0.0, y);
        for (size_t j = 0; j < is.size(); ++j)
            is[j] += c.runner.i[j];
    }
    keel::Core m = c;
    for (size_t j = 0; j < xs.size(); ++j)
        m.runner.x[j] = xs[j] / double(n);
    for (size_t j = 0; j < is.size(); ++j)
        m.runner.i[j] = is[j] / double(n);
    m.mainsPhase = 0;
    return {keel::nodeVoltages(m), m.runner.i};
}

// A core as init left it and the same core 20 s later, each as means over
// `period` samples. Built once per configuration: the 20 s are the slow part.
struct Later {
    Means init, later;
    std::vector<std::string> names;
};

Later laterOf(const keel::Core& built, int64_t period) {
    Later r;
    keel::Core c = built;
    r.init = runMeans(c, period);
    keel::settle(c, int64_t(20 * c.fs) - period, nullptr);
    r.later = runMeans(c, period);
    r.names.assign(r.init.V.size(), "");
    for (const auto& [name, k] : c.built.net.nodes)
        r.names[size_t(k)] = name;
    return r;
}

const Later& simpleWhole() {
    static const Later r = laterOf(amptest::settledAmp(1, 0).coreW, 1);
    return r;
}
const Later& simpleTap() {
    static const Later r = laterOf(amptest::settledAmp(1, 0).coreT, 1);
    return r;
}
const Later& fullWhole() {
    const keel::Amp& a = amptest::settledAmp(1, 1);
    static const Later r = laterOf(a.coreW, std::llround(a.coreW.fs / a.parts.mainsHz));
    return r;
}

// Every node within rel of its later value (nodes near 0 V against 1 V; the
// nodes in `ac`, which swing by `swing` volts about a mean near 0, against
// that swing), and every port current within rel of its later value (currents
// below 10 uA, such as the grids', against 10 uA).
void expectAtRest(const Later& r, double rel, const std::vector<std::string>& ac = {}, double swing = 1.0) {
    for (size_t k = 1; k < r.init.V.size(); ++k) {
        const bool isAc = std::find(ac.begin(), ac.end(), r.names[k]) != ac.end();
        const double scale = std::max(std::fabs(r.later.V[k]), isAc ? swing : 1.0);
        EXPECT_NEAR(r.init.V[k], r.later.V[k], rel * scale) << r.names[k];
    }
    for (size_t p = 0; p < r.init.I.size(); ++p)
        EXPECT_NEAR(r.init.I[p], r.later.I[p], rel * std::max(std::fabs(r.later.I[p]), 1e-5)) << "port " << p;
}

TEST(AmpSettled, SimpleSupplyStartsWhereTwentySecondsLeadIt) {
    expectAtRest(simpleWhole(), 1e-4);
    expectAtRest(simpleTap(), 1e-4);
}

// The mains side (primary, the high-voltage winding and the rectifier
// anodes) swings by the winding's peak voltage.
TEST(AmpSettled, FullSupplyPeriodMeansStartWhereTwentySecondsLeadThem) {
    const keel::Parts& p = amptest::settledAmp(1, 1).parts;
    expectAtRest(fullWhole(), 1e-3, {"mp", "ct", "hvaw", "hvbw", "hva", "hvb"}, std::sqrt(2.0) * p.ptVsec);
}

// The rails the after-preamp circuit runs from are the whole amplifier's at rest.
TEST(AmpSettled, AfterPreampRailsAreTheRestingRails) {
    const keel::Amp& a = amptest::settledAmp(1, 0);
    const Later& w = simpleWhole();
    auto later = [&](const char* name) { return w.later.V[size_t(a.coreW.built.net.nodes.at(name))]; };
    EXPECT_NEAR(a.parts.vB3, later("B3"), 1e-4 * std::fabs(later("B3")));
    EXPECT_NEAR(a.parts.vB4, later("B4"), 1e-4 * std::fabs(later("B4")));
    EXPECT_NEAR(a.parts.vBias, later("BIAS"), 1e-4 * std::fabs(later("BIAS")));
}

// Largest relative change of any port voltage (against 1 V near 0 V) while
// the core runs n samples silent.
double drift(keel::Core c, int64_t n) {
    const std::vector<double> v0 = c.runner.v;
    double worst = 0;
    for (int64_t k = 0; k < n; ++k) {
        double y[keel::kCoreOutputs];
        c.step(0.0, y);
        for (size_t p = 0; p < v0.size(); ++p)
            worst = std::max(worst, std::fabs(c.runner.v[p] - v0[p]) / std::max(std::fabs(v0[p]), 1.0));
    }
    return worst;
}

// At every corner of the sweep, with the simple supply, both circuits solve
// from the start table, and 0.1 s from there moves no port voltage by more
// than 1e-6. The full supply's rounds run on every eighth corner.
TEST(AmpSettled, EveryControlCornerSolves) {
    keel::Parts simple, full;
    full.fullSupply = 1;
    int n = 0;
    for (const amptest::Corner& corner : amptest::corners()) {
        SCOPED_TRACE(::testing::Message() << "corner " << n << " jack " << corner.s.jack << " taper "
                                          << corner.s.taper << " tap " << corner.tap << " vol " << corner.s.vol1
                                          << "/" << corner.s.vol2);
        keel::Setting s = corner.s;
        s.preampTap = corner.tap;
        keel::Core c;
        c.init(48000, simple, s);
        ASSERT_TRUE(keel::solveRest(c, nullptr));
        EXPECT_LT(drift(c, 4800), 1e-6);
        if (n++ % 8 == 0 && !corner.tap) {
            keel::Core f;
            f.init(48000, full, s);
            ASSERT_TRUE(keel::solveRest(f, nullptr));
        }
    }
}

// When the solve cannot be made (here the full supply without a high-voltage
// equivalent to carry its corrections), rest() settles from the start table
// exactly as settling alone does.
TEST(AmpSettled, FailedSolveFallsBackToSettling) {
    keel::Parts p;
    p.fullSupply = 1;
    p.hvDc = 0;
    keel::Core a, b;
    a.init(48000, p, keel::Setting());
    b.init(48000, p, keel::Setting());
    EXPECT_FALSE(keel::solveRest(a, nullptr));
    keel::rest(a, 4800, nullptr);
    keel::settle(b, 4800, nullptr);
    EXPECT_EQ(a.runner.x, b.runner.x);
    EXPECT_EQ(a.runner.v, b.runner.v);
    EXPECT_EQ(a.mainsPhase, b.mainsPhase);
}

// A core started from nothing (every state and port at 0) finds the same
// operating point as from the start table; so does one started from port
// voltages of +-3 kV, where the Newton iterations from the start fail and the
// source stepping from zero inputs has to find it.
TEST(AmpSettled, ColdAndWildStartsFindTheSamePoint) {
    const keel::Core& ref = amptest::settledAmp(1, 0).coreW;
    const std::vector<double> Vref = keel::nodeVoltages(ref);
    struct Case {
        const char* what;
        double volts;
        bool stepped;
    };
    for (const Case& k : {Case{"cold", 0.0, false}, Case{"wild", 3000.0, true}}) {
        keel::Core c;
        c.init(48000, ref.parts, ref.setting);
        std::fill(c.runner.x.begin(), c.runner.x.end(), 0.0);
        for (size_t p = 0; p < c.runner.v.size(); ++p)
            c.runner.v[p] = p % 2 ? k.volts : -k.volts;
        double u[keel::kCoreInputs];
        c.inputs(0.0, u);
        dk::OpReport report;
        ASSERT_TRUE(c.runner.solveOperatingPoint(u, &report)) << k.what;
        EXPECT_EQ(report.ramps > 0, k.stepped) << k.what << ": " << report.ramps << " input levels";
        const std::vector<double> V = keel::nodeVoltages(c);
        for (const auto& [name, n] : c.built.net.nodes)
            EXPECT_NEAR(V[size_t(n)], Vref[size_t(n)], 1e-6 * std::max(std::fabs(Vref[size_t(n)]), 1.0))
                << k.what << " " << name;
    }
}

} // namespace
