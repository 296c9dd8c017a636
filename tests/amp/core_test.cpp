// The amplifier core: defaults, the starting operating point, re-applying
// settings (incremental compiles, state and transformer-core memory carried
// over), and the settled operating point against ngspice.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "amp/core.h"
#include "amp/devices.h"
#include "amp/spice_export.h"
#include "amp_fixtures.h"
#include "engine/compiler.h"
#include "engine/lu.h"

namespace {

const std::string kTmp = std::string(KEEL_TEST_TMP) + "/core";

int coreDevice(const keel::Core& c) {
    for (size_t k = 0; k < c.runner.devs.size(); ++k)
        if (c.runner.devs[k].kind == keel::kCore)
            return int(k);
    return -1;
}

double volts(const keel::Core& c, const std::vector<double>& V, const char* name) {
    return V.at(size_t(c.built.net.nodes.at(name)));
}

TEST(AmpCore, ConstructorDefaults) {
    keel::Core c;
    EXPECT_EQ(c.fs, 48000);
    EXPECT_EQ(c.setting.vol1, 0.5);
    EXPECT_EQ(c.setting.treble2, 0.5);
    EXPECT_EQ(c.setting.jack, 0);
    EXPECT_FALSE(c.setting.preampTap);
    EXPECT_EQ(c.parts.hvDc, keel::Parts().hvDc);
    EXPECT_EQ(c.built.net.nNodes, 0);
    EXPECT_TRUE(c.runner.devs.empty());
    EXPECT_EQ(c.built.spkCap, -1);
    EXPECT_EQ(c.mainsPhase, 0);
    EXPECT_EQ(c.mainsStep, 0);
    EXPECT_FALSE(c.compiler.valid);
    EXPECT_FALSE(c.plotSpeaker);
    EXPECT_EQ(c.spkRef, 1.0);
    EXPECT_EQ(c.outGain, 1.0);
    EXPECT_EQ(c.speaker.mainSec.order, 0);
    EXPECT_EQ(c.speaker.lpSec.order, 0);
}

// The starting operating point of init, before any sample: capacitor states
// from the table's node voltages, port voltages and their previous values.
TEST(AmpCore, InitStartsFromTheOperatingPointTable) {
    keel::Core c;
    c.init(48000, keel::Parts(), keel::Setting());
    EXPECT_NEAR(c.mainsStep, 2 * M_PI * 60 / 48000, 1e-15);
    EXPECT_NEAR(c.mainsStep, 0.0078540, 1e-7);
    EXPECT_EQ(c.mainsPhase, 0);
    for (const char* absent : {"mp", "hva", "hvb", "ct"})
        EXPECT_EQ(c.built.net.nodes.count(absent), 0u) << absent;

    std::vector<double> V(size_t(c.built.net.nNodes) + 1, 0.0);
    const std::pair<const char*, double> table[] = {{"B1", 430}, {"hvdc", 445}, {"B2", 425}, {"B3", 345},
                                                    {"B4", 350}, {"BIAS", -50}, {"br", -60}, {"p1a", 165},
                                                    {"k1a", 2.2}, {"pA", 235},  {"c5", -50}, {"g4", -50}};
    for (const auto& [n, v] : table)
        V[size_t(c.built.net.nodes.at(n))] = v;
    // Every port whose nodes are all in the sample above carries its voltage.
    const int32_t hvdc = c.built.net.nodes.at("hvdc"), b1 = c.built.net.nodes.at("B1");
    bool sawRectifier = false;
    for (size_t k = 0; k < c.built.net.ports.size(); ++k) {
        const auto& p = c.built.net.ports[k];
        if (p.a == hvdc && p.b == b1) {
            EXPECT_DOUBLE_EQ(c.runner.v[k], 15.0);
            EXPECT_DOUBLE_EQ(c.runner.vLast[k], 15.0);
            sawRectifier = true;
        }
    }
    EXPECT_TRUE(sawRectifier);
    // Capacitor k holds -G_k (V(a) - V(b)): the reservoir B1 and the BIAS filter.
    bool sawB1 = false, sawBias = false;
    const int32_t bias = c.built.net.nodes.at("BIAS");
    for (size_t k = 0; k < c.built.net.caps.size(); ++k) {
        const auto& cap = c.built.net.caps[k];
        const double g = 2 * cap.v * 48000;
        if (cap.a == b1 && cap.b == 0) {
            EXPECT_NEAR(c.runner.x[k], -g * 430, 1e-9 * g * 430);
            sawB1 = true;
        }
        if (cap.a == bias && cap.b == 0) {
            EXPECT_NEAR(c.runner.x[k], g * 50, 1e-9 * g * 50);
            sawBias = true;
        }
    }
    EXPECT_TRUE(sawB1 && sawBias);
    // Windings start without history current.
    for (size_t k = c.built.net.caps.size(); k < c.runner.x.size(); ++k)
        EXPECT_EQ(c.runner.x[k], 0.0);
}

TEST(AmpCore, MainsStepFollowsTheMainsFrequency) {
    keel::Parts p;
    p.mainsHz = 50;
    p.fullSupply = 1;
    keel::Core c;
    c.init(96000, p, keel::Setting());
    EXPECT_NEAR(c.mainsStep, 2 * M_PI * 50 / 96000, 1e-15);
    for (const char* present : {"mp", "hva", "hvb", "ct"})
        EXPECT_EQ(c.built.net.nodes.count(present), 1u) << present;
    EXPECT_EQ(c.built.net.nodes.count("hvdc"), 0u);
    // The mains phase wraps into [0, 2 pi).
    double y[keel::kCoreOutputs];
    for (int k = 0; k < 2000; ++k) {
        c.step(0.0, y);
        ASSERT_GE(c.mainsPhase, 0);
        ASSERT_LE(c.mainsPhase, 2 * M_PI);
    }
}

struct CoreState {
    std::vector<double> x, v, i;
    std::vector<dk::Dev> devs;
};

CoreState stateOf(const keel::Core& c) { return {c.runner.x, c.runner.v, c.runner.i, c.runner.devs}; }

void expectSameState(const CoreState& a, const CoreState& b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.v, b.v);
    EXPECT_EQ(a.i, b.i);
    ASSERT_EQ(a.devs.size(), b.devs.size());
    for (size_t k = 0; k < a.devs.size(); ++k) {
        EXPECT_EQ(a.devs[k].flux, b.devs[k].flux);
        EXPECT_EQ(a.devs[k].vPrev, b.devs[k].vPrev);
        for (int j = 0; j < dk::kDevMem; ++j)
            EXPECT_EQ(a.devs[k].mem[j], b.devs[k].mem[j]);
    }
}

// Runs a and b side by side on a 200 Hz tone and returns the largest output difference.
double runBoth(keel::Core& a, keel::Core& b, int n) {
    double ya[keel::kCoreOutputs], yb[keel::kCoreOutputs], worst = 0;
    for (int k = 0; k < n; ++k) {
        const double x = 0.2 * std::sin(2 * M_PI * 200 * k / a.fs);
        a.step(x, ya);
        b.step(x, yb);
        for (int o = 0; o < keel::kCoreOutputs; ++o)
            worst = std::max(worst, std::fabs(ya[o] - yb[o]));
    }
    return worst;
}

TEST(AmpCore, SameSettingTwiceKeepsStateAndOutput) {
    keel::Core ref = amptest::settledAmp(1, 0).coreW;
    keel::Core c = ref;
    const CoreState before = stateOf(c);
    c.apply(c.setting);
    c.apply(c.setting);
    expectSameState(before, stateOf(c));
    EXPECT_EQ(c.compiler.updates, ref.compiler.updates + 2);
    // The runner restarts its linear prediction after a recompile, so the
    // outputs agree to the Newton tolerance rather than bit for bit.
    EXPECT_LT(runBoth(c, ref, 480), 1e-4);
}

TEST(AmpCore, VolumeKnobTakesTheIncrementalPathAndContinues) {
    keel::Core c = amptest::settledAmp(1, 0).coreW;
    keel::Core ref = c;
    const int before = c.compiler.updates;
    const CoreState st = stateOf(c);
    keel::Setting s = c.setting;
    s.vol1 = 0.8;
    c.apply(s);
    EXPECT_EQ(c.compiler.updates, before + 1);  // incremental, not a full inversion
    EXPECT_TRUE(c.compiler.valid);
    expectSameState(st, stateOf(c));

    // The updated system equals a fresh full compile of the new netlist.
    dk::Compiler fresh;
    const dk::Sys full = fresh.compile(c.built.net, c.fs);
    ASSERT_EQ(full.Vi.data.size(), c.runner.sys.Vi.data.size());
    double scale = 0;
    for (double v : full.Vi.data)
        scale = std::max(scale, std::fabs(v));
    for (size_t k = 0; k < full.Vi.data.size(); ++k)
        ASSERT_NEAR(c.runner.sys.Vi.data[k], full.Vi.data[k], 1e-9 * scale);
    for (size_t k = 0; k < full.Yu.data.size(); ++k)
        ASSERT_NEAR(c.runner.sys.Yu.data[k], full.Yu.data[k], 1e-9 * (std::fabs(full.Yu.data[k]) + 1));

    // The next samples continue from the previous state: the rails do not
    // jump, while the louder volume shows at the output.
    double y[keel::kCoreOutputs], yr[keel::kCoreOutputs];
    c.step(0.0, y);
    ref.step(0.0, yr);
    EXPECT_NEAR(y[2], yr[2], 1e-3);  // B1
    EXPECT_NEAR(y[3], yr[3], 1e-3);  // BIAS
    keel::Core loud = c, quiet = ref;
    double pl = 0, pq = 0, a[keel::kCoreOutputs], b[keel::kCoreOutputs];
    for (int k = 0; k < 960; ++k) {
        const double x = 0.01 * std::sin(2 * M_PI * 500 * k / c.fs);
        loud.step(x, a);
        quiet.step(x, b);
        if (k > 480) {
            pl = std::max(pl, std::fabs(a[0]));
            pq = std::max(pq, std::fabs(b[0]));
        }
    }
    EXPECT_GT(pl, 1.5 * pq);
}

TEST(AmpCore, JackChangeCompilesAfreshAndKeepsState) {
    keel::Core c = amptest::settledAmp(1, 0).coreW;
    const CoreState st = stateOf(c);
    const size_t nS = c.runner.x.size(), nP = c.runner.v.size();
    keel::Setting s = c.setting;
    s.jack = keel::kJackInst;
    c.apply(s);
    EXPECT_EQ(c.built.net.nodes.count("in1"), 0u);
    EXPECT_EQ(c.compiler.updates, 0);  // full compile
    EXPECT_TRUE(c.compiler.valid);
    ASSERT_EQ(c.runner.x.size(), nS);
    ASSERT_EQ(c.runner.v.size(), nP);
    expectSameState(st, stateOf(c));
    EXPECT_EQ(c.built.stagePorts[0], 4);  // channel 2's triodes are the metered stages now
    EXPECT_EQ(c.built.stagePorts[1], 6);
    // It keeps running from the settled state: the rails stay where they were.
    double y[keel::kCoreOutputs];
    const std::vector<double> V0 = keel::nodeVoltages(c);
    for (int k = 0; k < 200; ++k)
        c.step(0.0, y);
    EXPECT_NEAR(y[2], volts(c, V0, "B1"), 0.05);
    EXPECT_NEAR(y[3], volts(c, V0, "BIAS"), 0.05);
}

TEST(AmpCore, TransformerCoreMemorySurvivesApply) {
    keel::Core c = amptest::settledAmp(1, 0).coreW;
    const int d = coreDevice(c);
    ASSERT_GE(d, 0);
    dk::Dev& dev = c.runner.devs[size_t(d)];
    dev.flux = 0.31;
    dev.vPrev = -1.7;
    for (int k = 0; k < dk::kDevMem; ++k)
        dev.mem[k] = 0.01 * (k + 1);
    dev.halfT = 123;
    static constexpr keel::CorePar odd = {1, 1, 1, 2, {99}};
    dev.par = &odd;
    keel::Setting s = c.setting;
    s.bass1 = 0.9;
    s.mismatch = 0.08;
    c.apply(s);
    const dk::Dev& after = c.runner.devs[size_t(d)];
    EXPECT_EQ(after.flux, 0.31);
    EXPECT_EQ(after.vPrev, -1.7);
    for (int k = 0; k < dk::kDevMem; ++k)
        EXPECT_EQ(after.mem[k], 0.01 * (k + 1));
    EXPECT_EQ(after.halfT, 0.5 / 48000);
    EXPECT_EQ(after.par, static_cast<const void*>(&keel::OT_CORE)) << "the build's parameters";
    // The rebuilt power tubes carry the new mismatch.
    EXPECT_DOUBLE_EQ(c.runner.devs[6].scale, 1.04);
    EXPECT_DOUBLE_EQ(c.runner.devs[7].scale, 0.96);
}

TEST(AmpCore, CopyContinuesExactlyWhereTheSourceStands) {
    keel::Core a = amptest::settledAmp(1, 0).coreW;
    for (int k = 0; k < 10; ++k) {
        double y[keel::kCoreOutputs];
        a.step(0.1, y);
    }
    keel::Core b = a;
    keel::Setting s = a.setting;
    s.treble1 = 0.2;
    a.apply(s);
    b.apply(s);
    EXPECT_EQ(runBoth(a, b, 300), 0.0);
}

// The settled operating point of the simulated circuit against ngspice's .op
// of the same netlist, with the devices as behavioural sources of the same
// formulas. The settled node voltages come from the all-nodes compile that
// the instance uses for its rail voltages.
//
// Tolerance: the instance starts at its solved operating point, which agrees
// with ngspice to about a microvolt (1.1 uV measured); the bound is 0.1 mV.
// After 1 s of running the circuit must still agree within 5 mV plus 0.01 %
// of the voltage: the 5 mV cover the sample-to-sample jitter that the
// runner's Newton tolerance (1e-5 V on each port residual) leaves on the
// output transformer's primary, whose two 425 V ends sit across a near short;
// all other nodes agree far better.
TEST(AmpCoreSpice, SettledOperatingPointMatchesNgspice) {
    if (!keeltest::ngspiceAvailable())
        GTEST_SKIP() << "ngspice not on PATH";
    const keel::Core& built = amptest::settledAmp(1, 0).coreW;
    keel::Core c = built;
    keel::settle(c, int64_t(c.fs), nullptr);

    keeltest::SpiceOptions opt;
    opt.inputs = {0.0, c.parts.hvDc, c.parts.biasDc};
    std::vector<double> ref;
    std::string log;
    ASSERT_TRUE(keeltest::spiceOp(c.built.net, c.runner.devs, opt, kTmp, "settled_simple", ref, &log)) << log;

    const std::vector<double> V = keel::nodeVoltages(c);
    const std::vector<double> V0 = keel::nodeVoltages(built);
    ASSERT_EQ(V.size(), ref.size());
    for (const auto& [name, k] : c.built.net.nodes) {
        EXPECT_NEAR(V0[size_t(k)], ref[size_t(k)], 1e-4) << name;
        EXPECT_NEAR(V[size_t(k)], ref[size_t(k)], 5e-3 + 1e-4 * std::fabs(ref[size_t(k)])) << name;
    }
    // Plausibility of the operating point itself (the starting table is a guess
    // within several percent of it).
    EXPECT_NEAR(volts(c, ref, "B1"), 430, 0.05 * 430);
    EXPECT_NEAR(volts(c, ref, "BIAS"), -50, 0.05 * 50);
    EXPECT_NEAR(volts(c, ref, "p1a"), 165, 0.05 * 165);
}

TEST(AmpCoreSpice, AfterPreampOperatingPointMatchesNgspice) {
    if (!keeltest::ngspiceAvailable())
        GTEST_SKIP() << "ngspice not on PATH";
    const keel::Amp& a = amptest::settledAmp(1, 0);
    const keel::Core& c = a.coreT;  // at its solved operating point
    keeltest::SpiceOptions opt;
    opt.inputs = {0.0, c.parts.vB4, c.parts.vB3, c.parts.vBias};
    std::vector<double> ref;
    std::string log;
    ASSERT_TRUE(keeltest::spiceOp(c.built.net, c.runner.devs, opt, kTmp, "settled_pre", ref, &log)) << log;
    const std::vector<double> V = keel::nodeVoltages(c);
    for (const auto& [name, k] : c.built.net.nodes)
        EXPECT_NEAR(V[size_t(k)], ref[size_t(k)], 5e-3 + 1e-4 * std::fabs(ref[size_t(k)])) << name;
    // The fixed rails are the whole amplifier's settled ones.
    const std::vector<double> VW = keel::nodeVoltages(a.coreWSpare);
    EXPECT_EQ(a.parts.vB4, volts(a.coreWSpare, VW, "B4"));
    EXPECT_EQ(a.parts.vB3, volts(a.coreWSpare, VW, "B3"));
    EXPECT_EQ(a.parts.vBias, volts(a.coreWSpare, VW, "BIAS"));
}

} // namespace

namespace {

// A setting change as a full rebuild makes it: a new circuit from build in
// place of the one that runs (whatever its jack: the core's other circuits go
// unused), the build's devices (the transformer core's memory carried over)
// and the cached compiler's compile of its netlist. What apply did before the
// circuits of the jack positions were built ahead.
void rebuildApply(keel::Core& c, const keel::Setting& s) {
    c.setting = s;
    keel::Built b = keel::build(c.parts, s);
    for (size_t k = 0; k < b.devs.size() && k < c.runner.devs.size(); ++k) {
        const dk::Dev& o = c.runner.devs[k];
        if (b.devs[k].integ && o.integ) {
            b.devs[k].flux = o.flux;
            b.devs[k].vPrev = o.vPrev;
            std::copy_n(o.mem, dk::kDevMem, b.devs[k].mem);
        }
    }
    c.runner.devs = b.devs;
    c.runner.devGroup = b.groups;
    c.runner.probes.clear();
    if (b.spkCap >= 0)
        c.runner.probes.push_back(b.spkCap);
    c.built = std::move(b);
    c.runner.set(c.compiler.compile(c.built.net, c.fs));
}

void expectSameSys(const dk::Sys& a, const dk::Sys& b) {
    const dk::Mat dk::Sys::* blocks[] = {&dk::Sys::Bx, &dk::Sys::Bu, &dk::Sys::Bi, &dk::Sys::Vx, &dk::Sys::Vu,
                                         &dk::Sys::Vi, &dk::Sys::Yx, &dk::Sys::Yu, &dk::Sys::Yi};
    for (auto m : blocks) {
        EXPECT_EQ((a.*m).rows, (b.*m).rows);
        EXPECT_EQ((a.*m).cols, (b.*m).cols);
        EXPECT_TRUE((a.*m).data == (b.*m).data);
    }
    EXPECT_TRUE(a.gCap == b.gCap);
    const dk::Sys::Csr dk::Sys::* csrs[] = {&dk::Sys::csrV, &dk::Sys::csrK, &dk::Sys::csrB, &dk::Sys::csrY};
    for (auto c : csrs) {
        EXPECT_TRUE((a.*c).rowPtr == (b.*c).rowPtr);
        EXPECT_TRUE((a.*c).val == (b.*c).val);
        EXPECT_TRUE((a.*c).col == (b.*c).col);
    }
}

} // namespace

// Apply takes the structure of a jack position built ahead and writes the
// knob values into it: the netlist, the devices, the compiled system and the
// output are bit for bit those of a full rebuild, through glide steps,
// incremental and full compiles (a knob at the end of its track gives a
// 1-ohm section), taper, mismatch and jack changes, on both circuits.
TEST(AmpCore, ApplyComputesWhatAFullRebuildComputes) {
    struct Case {
        const char* name;
        int full;
        bool tap;
    };
    const Case cases[] = {{"whole, simple supply", 0, false}, {"after preamp", 0, true}, {"whole, full supply", 1, false}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        const keel::Amp& a = amptest::settledAmp(1, cs.full);
        keel::Core fast = cs.tap ? a.coreT : a.coreW;
        keel::Core full = fast;
        std::vector<keel::Setting> steps;
        keel::Setting s = fast.setting;
        for (int k = 0; k < 4; ++k) {
            s.vol1 += 0.05;
            s.treble1 -= 0.03;
            steps.push_back(s);
        }
        s.taper = keel::kTaperLog10;
        steps.push_back(s);
        s.bass1 = 0;  // a 1-ohm section: full inversion
        s.mismatch = 0.08;
        steps.push_back(s);
        s.jack = keel::kJackInst;
        s.vol2 = 0.9;
        steps.push_back(s);
        s.bass2 = 1;
        steps.push_back(s);
        s.jack = keel::kJackGuitar;
        steps.push_back(s);
        s.jack = keel::kJackBass;  // back to a circuit last run with other knob, taper and mismatch values
        s.taper = keel::kTaperLinear;
        s.bass1 = 0.4;
        s.mismatch = 0.02;
        steps.push_back(s);
        for (size_t k = 0; k < steps.size(); ++k) {
            SCOPED_TRACE(k);
            fast.apply(steps[k]);
            rebuildApply(full, steps[k]);
            ASSERT_EQ(fast.built.net.res.size(), full.built.net.res.size());
            for (size_t r = 0; r < fast.built.net.res.size(); ++r)
                EXPECT_EQ(fast.built.net.res[r].v, full.built.net.res[r].v) << r;
            EXPECT_EQ(fast.built.net.nodes, full.built.net.nodes);
            ASSERT_EQ(fast.runner.devs.size(), full.runner.devs.size());
            for (size_t d = 0; d < fast.runner.devs.size(); ++d) {
                EXPECT_EQ(fast.runner.devs[d].scale, full.runner.devs[d].scale);
                EXPECT_EQ(fast.runner.devs[d].flux, full.runner.devs[d].flux);
            }
            EXPECT_EQ(fast.built.stagePorts, full.built.stagePorts);
            EXPECT_EQ(fast.compiler.updates, full.compiler.updates);
            expectSameSys(fast.runner.sys, full.runner.sys);
            double yf[keel::kCoreOutputs], yr[keel::kCoreOutputs];
            bool same = true;
            for (int t = 0; t < 64; ++t) {
                const double x = 0.3 * std::sin(0.05 * double(t + 64 * int(k)));
                fast.step(x, yf);
                full.step(x, yr);
                for (int o = 0; o < keel::kCoreOutputs; ++o)
                    same = same && yf[o] == yr[o];
            }
            EXPECT_TRUE(same);
        }
    }
}

// A core copied into one that runs another jack position takes the source's
// circuits as they stand: from there, both go through the same jack changes
// with the same netlist, metered stages and output, sample for sample.
TEST(AmpCore, ACopyIntoACoreOfAnotherJackRunsAsItsSource) {
    keel::Core src = amptest::settledAmp(1, 0).coreW;
    keel::Core dst = src;
    keel::Setting s = src.setting;
    s.jack = keel::kJackInst;
    dst.apply(s);
    s.jack = keel::kJackGuitar;
    s.vol1 = 0.8;
    src.apply(s);  // src runs the guitar jack, dst the instrument jack
    dst = src;
    int t = 0;
    for (int32_t jack : {keel::kJackGuitar, keel::kJackInst, keel::kJackBass, keel::kJackInst}) {
        SCOPED_TRACE(jack);
        s.jack = jack;
        s.treble2 -= 0.1;
        src.apply(s);
        dst.apply(s);
        EXPECT_EQ(dst.liveJack, jack);
        EXPECT_EQ(dst.built.net.nodes, src.built.net.nodes);
        EXPECT_EQ(dst.built.stagePorts, src.built.stagePorts);
        double ys[keel::kCoreOutputs], yd[keel::kCoreOutputs];
        bool same = true;
        for (int k = 0; k < 64; ++k, ++t) {
            const double x = 0.3 * std::sin(0.05 * double(t));
            src.step(x, ys);
            dst.step(x, yd);
            for (int o = 0; o < keel::kCoreOutputs; ++o)
                same = same && ys[o] == yd[o];
        }
        EXPECT_TRUE(same);
    }
}
