// The caching compiler: incremental (rank-one) compiles agree with full ones,
// and every condition that must force a full inversion does so.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/compiler.h"
#include "engine_fixtures.h"

namespace {

using enginetest::expectSysNear;
using enginetest::mixedNet;

constexpr int kPots = 14;
constexpr double kFs = 96000.0;

std::vector<double> defaultPots() {
    return {10e3, 22e3, 47e3, 100e3, 220e3, 330e3, 68e3, 1e6, 2.2e3, 8.0e3, 1.5e3, 820.0, 39e3, 100e3};
}

dk::Sys fresh(const dk::Net& n, double fs = kFs) {
    dk::Compiler c;
    dk::Sys s = c.compile(n, fs);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.updates, 0);
    return s;
}

TEST(Compiler, SecondCompileOfSameNetIsIncrementalAndIdentical) {
    dk::Net n = mixedNet();
    dk::Compiler c;
    dk::Sys a = c.compile(n, kFs);
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.updates, 0);
    EXPECT_EQ(c.fs, kFs);
    dk::Sys b = c.compile(n, kFs);
    EXPECT_EQ(c.updates, 1);
    expectSysNear(a, b, 0.0);
}

TEST(Compiler, PotTurnIsIncrementalAndMatchesFullCompile) {
    std::vector<double> pots = defaultPots();
    dk::Compiler c;
    c.compile(mixedNet(pots.data(), kPots), kFs);
    pots[3] = 50e3; // 100k -> 50k
    dk::Net n = mixedNet(pots.data(), kPots);
    dk::Sys inc = c.compile(n, kFs);
    EXPECT_EQ(c.updates, 1);
    expectSysNear(inc, fresh(n), 1e-10);
    EXPECT_EQ(c.prev.res[3].v, 50e3);
}

// Sixteen incremental compiles with up to twelve random changes each (leaf
// resistors to ground and floating ones alike) stay within rounding of a full
// compile; the seventeenth is full again.
TEST(Compiler, IncrementalChainStaysAccurateThenRefreshes) {
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<int> which(0, kPots - 1), count(1, 12);
    std::uniform_real_distribution<double> factor(0.2, 5.0);
    std::vector<double> pots = defaultPots();
    dk::Compiler c;
    c.compile(mixedNet(pots.data(), kPots), kFs);
    for (int k = 1; k <= 16; ++k) {
        std::vector<bool> touched(kPots, false);
        for (int m = count(rng); m > 0; --m) {
            int w = which(rng);
            if (!touched[w]) {
                touched[w] = true;
                pots[w] = std::max(20.0, pots[w] * factor(rng));
            }
        }
        dk::Net n = mixedNet(pots.data(), kPots);
        dk::Sys s = c.compile(n, kFs);
        ASSERT_EQ(c.updates, k);
        expectSysNear(s, fresh(n), 1e-8);
    }
    pots[0] *= 1.1;
    dk::Net n = mixedNet(pots.data(), kPots);
    dk::Sys s = c.compile(n, kFs);
    EXPECT_EQ(c.updates, 0);
    expectSysNear(s, fresh(n), 1e-12);
}

// Each change below must be compiled by a full inversion (updates back to 0),
// and the result must still be the correct system.
TEST(Compiler, FallbacksToFullInversion) {
    struct Case {
        const char* what;
        int changed;       // number of resistors changed (first ones)
        double newValue;   // value given to pot 0 (0: scale changed ones)
        double capFactor;  // applied to the capacitor of node a3
        double fs;
        bool incremental;
    };
    const Case cases[] = {
        {"one resistor to 5 ohms", 1, 5.0, 1.0, kFs, false},
        {"one resistor to exactly 10 ohms", 1, 10.0, 1.0, kFs, true},
        {"twelve changed resistors", 12, 0.0, 1.0, kFs, true},
        {"thirteen changed resistors", 13, 0.0, 1.0, kFs, false},
        {"capacitor value", 0, 0.0, 2.0, kFs, false},
        {"sample rate", 0, 0.0, 1.0, 48000.0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<double> pots = defaultPots();
        dk::Compiler c;
        c.compile(mixedNet(pots.data(), kPots), kFs);
        c.compile(mixedNet(pots.data(), kPots), kFs); // updates = 1: a full compile resets it
        for (int m = 0; m < k.changed; ++m)
            pots[m] *= 1.5;
        if (k.newValue > 0)
            pots[0] = k.newValue;
        dk::Net n = mixedNet(pots.data(), kPots);
        n.caps[1].v *= k.capFactor;
        dk::Sys s = c.compile(n, k.fs);
        EXPECT_TRUE(c.valid);
        EXPECT_EQ(c.updates, k.incremental ? 2 : 0);
        EXPECT_EQ(c.fs, k.fs);
        expectSysNear(s, fresh(n, k.fs), 1e-10);
    }
}

TEST(Compiler, SmallOldResistanceAlsoForcesFullInversion) {
    std::vector<double> pots = defaultPots();
    pots[11] = 4.7;
    dk::Compiler c;
    c.compile(mixedNet(pots.data(), kPots), kFs);
    pots[11] = 470.0;
    dk::Net n = mixedNet(pots.data(), kPots);
    dk::Sys s = c.compile(n, kFs);
    EXPECT_EQ(c.updates, 0);
    expectSysNear(s, fresh(n), 1e-12);
}

TEST(Compiler, CustomLimitsAreHonoured) {
    std::vector<double> pots = defaultPots();
    dk::Compiler c;
    c.maxUpdates = 2;
    c.maxChanged = 1;
    c.compile(mixedNet(pots.data(), kPots), kFs);
    pots[0] *= 2;
    c.compile(mixedNet(pots.data(), kPots), kFs);
    EXPECT_EQ(c.updates, 1);
    pots[0] *= 2;
    pots[1] *= 2;
    c.compile(mixedNet(pots.data(), kPots), kFs);
    EXPECT_EQ(c.updates, 0) << "two changes exceed maxChanged = 1";
    c.compile(mixedNet(pots.data(), kPots), kFs);
    c.compile(mixedNet(pots.data(), kPots), kFs);
    EXPECT_EQ(c.updates, 2);
    c.compile(mixedNet(pots.data(), kPots), kFs);
    EXPECT_EQ(c.updates, 0) << "third compile after a full one with maxUpdates = 2";
}

// One node: 128 ohms to ground, a second resistor to ground going from 1 M to
// 128 ohms, and a negative self-conductance of -1/64 S. After the change the
// node's total conductance is exactly zero, so the rank-one denominator
// vanishes; the full compile then finds a zero diagonal and ties the node to
// ground with 1e-12 S.
TEST(Compiler, NearSingularUpdateTakesFullPath) {
    auto net = [](double r2) {
        dk::Net n;
        n.r("a", "0", 128.0);
        n.r("a", "0", r2);
        n.vccs.push_back({1, 0, 1, 0, -1.0 / 64.0});
        n.port("a", "0");
        return n;
    };
    dk::Compiler c;
    c.compile(net(1e6), kFs);
    ASSERT_TRUE(c.valid);
    dk::Sys s = c.compile(net(128.0), kFs);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.updates, 0);
    ASSERT_EQ(s.Vi.rows, 1);
    EXPECT_DOUBLE_EQ(s.Vi(0, 0), -1e12);
}

void expectNoAssembly(const dk::Sys& s, int nPorts) {
    EXPECT_EQ(s.nPorts, nPorts);
    EXPECT_TRUE(s.Vi.data.empty());
    EXPECT_EQ(s.Vi.rows, 0);
    EXPECT_TRUE(s.csrV.rowPtr.empty());
    EXPECT_TRUE(s.csrK.rowPtr.empty());
    EXPECT_TRUE(s.csrB.rowPtr.empty());
    EXPECT_TRUE(s.csrY.rowPtr.empty());
}

TEST(Compiler, SingularMatrixInvalidatesCache) {
    // A floating pair of nodes joined only by a resistor: singular.
    dk::Net bad;
    bad.r("a", "b", 1024.0);
    bad.port("a", "b");
    bad.out("a", "0");
    dk::Compiler c;
    dk::Sys s = c.compile(bad, kFs);
    EXPECT_FALSE(c.valid);
    EXPECT_EQ(s.nNodes, 2);
    EXPECT_EQ(s.nOut, 1);
    expectNoAssembly(s, 1);

    // The next compile of a sound netlist is full and correct.
    dk::Net good = mixedNet();
    dk::Sys g = c.compile(good, kFs);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.updates, 0);
    expectSysNear(g, fresh(good), 0.0);
}

TEST(Compiler, IncrementalUpdateIntoSingularMatrix) {
    // Binary resistances keep the elimination exact, so the final matrix is
    // exactly singular: [[g, -g], [-g, g]] with g = 1/1024.
    auto net = [](double rg) {
        dk::Net n;
        n.r("a", "b", 1024.0);
        n.r("a", "0", rg);
        n.vccs.push_back({1, 0, 1, 0, -1.0 / 1024.0});
        n.port("a", "b");
        return n;
    };
    dk::Compiler c;
    c.compile(net(1e6), kFs);
    ASSERT_TRUE(c.valid);
    dk::Sys s = c.compile(net(1024.0), kFs);
    EXPECT_FALSE(c.valid);
    expectNoAssembly(s, 1);
}

// A resistor that is not a number must not go through the rank-one path: it
// would fill the cached inverse with NaN and every later incremental compile
// would inherit it.
TEST(Compiler, NaNResistorDoesNotPoisonTheCache) {
    std::vector<double> pots = defaultPots();
    dk::Compiler c;
    c.compile(mixedNet(pots.data(), kPots), kFs);
    std::vector<double> bad = pots;
    bad[2] = std::numeric_limits<double>::quiet_NaN();
    c.compile(mixedNet(bad.data(), kPots), kFs);
    EXPECT_EQ(c.updates, 0);
    pots[5] = 150e3;
    dk::Net n = mixedNet(pots.data(), kPots);
    dk::Sys s = c.compile(n, kFs);
    expectSysNear(s, fresh(n), 1e-10);
}

TEST(Compiler, SameTopoComparesEverythingButResistorValues) {
    const dk::Net base = mixedNet();
    struct Case {
        const char* what;
        void (*edit)(dk::Net&);
        bool same;
    };
    const Case cases[] = {
        {"identical", [](dk::Net&) {}, true},
        {"resistor values", [](dk::Net& n) { n.res[0].v = 1.0; n.res[5].v *= 3; }, true},
        {"resistor nodes", [](dk::Net& n) { n.res[0].b = 4; }, false},
        {"extra resistor", [](dk::Net& n) { n.r("a1", "0", 1e3); }, false},
        {"capacitor value", [](dk::Net& n) { n.caps[0].v *= 1.0000001; }, false},
        {"capacitor NaN", [](dk::Net& n) { n.caps[0].v = std::nan(""); }, false},
        {"source rs", [](dk::Net& n) { n.srcs[0].rs = 600; }, false},
        {"source channel", [](dk::Net& n) { n.srcs[1].in = 0; }, false},
        {"port nodes", [](dk::Net& n) { n.ports[1].b = 0; }, false},
        {"output nodes", [](dk::Net& n) { n.outs[0].a = 2; }, false},
        {"extra output", [](dk::Net& n) { n.out("a1", "0"); }, false},
        {"vccs gain", [](dk::Net& n) { n.vccs[0].g = 1e-3; }, false},
        {"vccs node", [](dk::Net& n) { n.vccs[0].d = 1; }, false},
        {"isrc gain", [](dk::Net& n) { n.isrcs[0].g = 2e-4; }, false},
        {"isrc channel", [](dk::Net& n) { n.isrcs[0].in = 0; }, false},
        {"winding nodes", [](dk::Net& n) { n.cpls[0].w[1].second = 1; }, false},
        {"inductance", [](dk::Net& n) { n.cpls[0].L(1, 1) = 0.2; }, false},
        {"inductance shape", [](dk::Net& n) { n.cpls[0].L = dk::Mat(1, 4); }, true},
        {"inductance size", [](dk::Net& n) { n.cpls[0].L = dk::Mat(3, 3); }, false},
        {"new node", [](dk::Net& n) { n.node("zz"); }, false},
    };
    for (const Case& k : cases) {
        dk::Net n = base;
        k.edit(n);
        // "inductance shape": same element count and values only when equal.
        if (std::string(k.what) == "inductance shape")
            n.cpls[0].L.data = base.cpls[0].L.data;
        EXPECT_EQ(dk::Compiler::sameTopo(base, n), k.same) << k.what;
        EXPECT_EQ(dk::Compiler::sameTopo(n, base), k.same) << k.what;
    }
}

} // namespace
