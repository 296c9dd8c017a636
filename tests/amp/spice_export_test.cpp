// The ngspice export: ngspice's operating point of exported netlists agrees with
// a Newton solve that uses the device function, which validates the exported
// device formulas against the models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "amp/build.h"
#include "amp/devices.h"
#include "amp/spice_export.h"

namespace {

const std::string kTmp = std::string(KEEL_TEST_TMP) + "/spice_export";

// Nodal DC residual with capacitors open: the current leaving each node through
// resistors, sources and devices. Windings, VCCS and input current sources are
// not supported (the test circuits have none).
std::vector<double> residual(const dk::Net& net, const std::vector<dk::Dev>& devs, const std::vector<double>& u,
                             const std::vector<double>& V, std::vector<double>* jac) {
    const int n = net.nNodes;
    std::vector<double> F(size_t(n) + 1, 0.0);
    if (jac)
        jac->assign(size_t(n + 1) * size_t(n + 1), 0.0);
    auto stamp = [&](int32_t r, int32_t c, double g) {
        if (jac && r > 0 && c > 0)
            (*jac)[size_t(r) * size_t(n + 1) + size_t(c)] += g;
    };
    for (const auto& r : net.res) {
        double i = (V[r.a] - V[r.b]) / r.v;
        F[r.a] += i;
        F[r.b] -= i;
        double g = 1 / r.v;
        stamp(r.a, r.a, g);
        stamp(r.b, r.b, g);
        stamp(r.a, r.b, -g);
        stamp(r.b, r.a, -g);
    }
    for (const auto& s : net.srcs) {
        double us = size_t(s.in) < u.size() ? u[size_t(s.in)] : 0.0;
        F[s.n] += (V[s.n] - us) / s.rs;
        stamp(s.n, s.n, 1 / s.rs);
    }
    for (const dk::Dev& d : devs) {
        const int np = keel::devPorts(d.kind);
        double v[dk::kMaxDevPorts], i[dk::kMaxDevPorts], J[dk::kMaxDevPorts * dk::kMaxDevPorts];
        for (int k = 0; k < np; ++k) {
            const auto& p = net.ports[size_t(d.port + k)];
            v[k] = V[p.a] - V[p.b];
        }
        keel::devFn(d, v, i, J);
        for (int r = 0; r < np; ++r) {
            const auto& pr = net.ports[size_t(d.port + r)];
            F[pr.a] += i[r];
            F[pr.b] -= i[r];
            for (int c = 0; c < np; ++c) {
                const auto& pc = net.ports[size_t(d.port + c)];
                double g = J[r * np + c];
                stamp(pr.a, pc.a, g);
                stamp(pr.a, pc.b, -g);
                stamp(pr.b, pc.a, -g);
                stamp(pr.b, pc.b, g);
            }
        }
    }
    F[0] = 0;
    return F;
}

// Damped Newton on the nodal equations, Gaussian elimination with pivoting.
bool newtonOp(const dk::Net& net, const std::vector<dk::Dev>& devs, const std::vector<double>& u,
              std::vector<double>& V) {
    const int n = net.nNodes;
    V.resize(size_t(n) + 1, 0.0);
    V[0] = 0;
    for (int it = 0; it < 300; ++it) {
        std::vector<double> jac;
        std::vector<double> F = residual(net, devs, u, V, &jac);
        // Solve jac[1..n][1..n] * dx = -F[1..n].
        std::vector<double> A(size_t(n) * size_t(n + 1));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c)
                A[size_t(r) * size_t(n + 1) + size_t(c)] = jac[size_t(r + 1) * size_t(n + 1) + size_t(c + 1)];
            A[size_t(r) * size_t(n + 1) + size_t(n)] = -F[size_t(r + 1)];
        }
        auto at = [&](int r, int c) -> double& { return A[size_t(r) * size_t(n + 1) + size_t(c)]; };
        for (int c = 0; c < n; ++c) {
            int piv = c;
            for (int r = c + 1; r < n; ++r)
                if (std::abs(at(r, c)) > std::abs(at(piv, c)))
                    piv = r;
            if (at(piv, c) == 0)
                return false;
            for (int k = 0; k <= n; ++k)
                std::swap(at(c, k), at(piv, k));
            for (int r = c + 1; r < n; ++r) {
                double f = at(r, c) / at(c, c);
                for (int k = c; k <= n; ++k)
                    at(r, k) -= f * at(c, k);
            }
        }
        std::vector<double> dx(static_cast<size_t>(n));
        for (int r = n - 1; r >= 0; --r) {
            double s = at(r, n);
            for (int k = r + 1; k < n; ++k)
                s -= at(r, k) * dx[size_t(k)];
            dx[size_t(r)] = s / at(r, r);
        }
        double big = 0;
        for (double x : dx)
            big = std::max(big, std::abs(x));
        double damp = big > 5 ? 5 / big : 1;  // at most 5 V per step keeps the exponentials tame
        for (int k = 0; k < n; ++k)
            V[size_t(k + 1)] += damp * dx[size_t(k)];
        if (big < 1e-12)
            return true;
    }
    return false;
}

class SpiceExport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!keeltest::ngspiceAvailable())
            GTEST_SKIP() << "ngspice is not on PATH";
    }

    // ngspice's and the Newton solver's operating points agree, and the device
    // function's currents at ngspice's voltages satisfy every node's balance.
    void compare(const dk::Net& net, const std::vector<dk::Dev>& devs, const std::vector<double>& u,
                 const std::string& name, std::vector<double>& spiceV) {
        keeltest::SpiceOptions opt;
        opt.inputs = u;
        std::string log;
        ASSERT_TRUE(keeltest::spiceOp(net, devs, opt, kTmp, name, spiceV, &log)) << log;
        std::vector<double> newtonV;
        ASSERT_TRUE(newtonOp(net, devs, u, newtonV));
        for (const auto& [node, k] : net.nodes)
            EXPECT_NEAR(spiceV[size_t(k)], newtonV[size_t(k)], 1e-7 + 1e-9 * std::abs(newtonV[size_t(k)]))
                << node;
        std::vector<double> F = residual(net, devs, u, spiceV, nullptr);
        for (const auto& [node, k] : net.nodes)
            EXPECT_NEAR(F[size_t(k)], 0.0, 1e-11) << node;
    }
};

TEST_F(SpiceExport, TriodeStageOperatingPoint) {
    dk::Net net;
    net.src("B", 1.0, 1);
    net.r("p", "B", 100e3);
    net.r("k", "0", 1500);
    net.r("g", "0", 1e6);
    dk::Dev tri;
    tri.kind = keel::kTriode;
    tri.port = net.port("g", "k");
    net.port("p", "k");
    tri.nPorts = 2;
    std::vector<dk::Dev> devs{tri};
    std::vector<double> V;
    compare(net, devs, {0, 250}, "triode_stage", V);
    if (HasFatalFailure())
        return;
    // The plate current through the plate resistor equals the model's at ngspice's voltages.
    double vB = V[size_t(net.nodes.at("B"))], vp = V[size_t(net.nodes.at("p"))];
    double vk = V[size_t(net.nodes.at("k"))], vg = V[size_t(net.nodes.at("g"))];
    double ip = (vB - vp) / 100e3;
    double v[2] = {vg - vk, vp - vk}, i[2], J[4];
    keel::devFn(tri, v, i, J);
    EXPECT_NEAR(ip, i[1], 1e-9 * ip);
    EXPECT_NEAR(vk / 1500, ip + i[0], 1e-9 * ip);
    // A self-biased 6SL7 stage: a little below a milliamp, grid a volt or so below the cathode.
    EXPECT_GT(ip, 0.3e-3);
    EXPECT_LT(ip, 1.5e-3);
    EXPECT_LT(v[0], -0.5);
    EXPECT_GT(v[0], -2.5);
}

// One netlist with a small circuit around each model, placed in each branch that
// an operating point can reach.
TEST_F(SpiceExport, EveryDeviceKindOperatingPoint) {
    dk::Net net;
    std::vector<dk::Dev> devs;
    auto add = [&](int32_t kind, const std::vector<std::pair<std::string, std::string>>& ports, double scale = 1.0) {
        dk::Dev d;
        d.kind = kind;
        d.nPorts = int32_t(ports.size());
        d.scale = scale;
        d.port = int32_t(net.ports.size());
        for (const auto& [a, b] : ports)
            net.port(a, b);
        devs.push_back(d);
        return devs.size() - 1;
    };
    // Inputs: 1 = 400 V, 2 = 300 V, 3 = -20 V, 4 = +2 V, 5 = 20 V, 6 = 5 V, 7 = 10 V, 8 = 1 V.
    const std::vector<double> u{0, 400, 300, -20, 2, 20, 5, 10, 1};
    net.src("hv", 1, 1);
    net.src("scr", 10, 2);
    // Beam tube, biased class A, with mismatch scale.
    net.src("g5", 10, 3);
    net.r("a5", "hv", 1000);
    add(keel::kPowerTube, {{"g5", "0"}, {"scr", "0"}, {"a5", "0"}}, 1.04);
    // Beam tube with its grid driven positive through a resistor, and a low plate.
    net.src("g4x", 1, 4);
    net.r("g4x", "g4", 10000);
    net.r("a4", "hv", 40000);
    add(keel::kPowerTube, {{"g4", "0"}, {"scr", "0"}, {"a4", "0"}});
    // Rectifier anode forward into a load, and another reverse-biased.
    net.src("ra", 10, 5);
    net.r("rk", "0", 1000);
    add(keel::kRectifier, {{"ra", "rk"}});
    net.r("rr", "0", 1000);
    add(keel::kRectifier, {{"rr", "ra"}});
    // Junction diode forward and reverse.
    net.src("da", 100, 6);
    add(keel::kDiode, {{"da", "0"}});
    net.src("db", 100, 6);
    add(keel::kDiode, {{"0", "db"}});
    // Transformer core with remembered flux and partly clamped stops.
    net.src("cv", 100, 7);
    size_t c = add(keel::kCore, {{"cv", "0"}});
    devs[c].par = &keel::OT_CORE;
    devs[c].integ = true;
    devs[c].halfT = 1e-3;
    devs[c].flux = 0.3;
    devs[c].vPrev = 5;
    for (int k = 0; k < 6; ++k)
        devs[c].mem[k] = std::min(0.3, keel::OT_CORE.width[k]) - 0.05 * k;
    // Triode drawing grid current.
    net.src("tgx", 1, 8);
    net.r("tgx", "tg", 10000);
    net.r("tp", "hv", 100e3);
    add(keel::kTriode, {{"tg", "0"}, {"tp", "0"}});

    std::vector<double> V;
    compare(net, devs, u, "device_kinds", V);
    if (HasFatalFailure())
        return;
    auto at = [&](const char* name) { return V[size_t(net.nodes.at(name))]; };
    // The operating points sit in the branches they were meant for.
    EXPECT_GT(400 - at("a5"), 0.05 * 1000);          // class-A plate current of tens of mA
    EXPECT_GT(2 - at("g4"), 1e-4);                    // grid current flows
    EXPECT_GT(at("rk"), 10);                          // rectifier conducts
    EXPECT_NEAR(at("rr"), 0.0, 1e-12);                // and blocks in reverse
    EXPECT_GT(at("da"), 0.5);
    EXPECT_NEAR(at("db"), 5 - 100e-9, 1e-9);          // reverse saturation current only
    EXPECT_GT(std::abs(10 - at("cv")), 1e-3);         // the core draws a current
    EXPECT_GT(1 - at("tg"), 1e-4);                    // triode grid current flows
}

// The exported whole amplifier is a circuit ngspice can solve, with plausible rails.
TEST_F(SpiceExport, WholeAmplifierDeckSolves) {
    keel::Parts p;
    keel::Built b = keel::build(p, keel::Setting{});
    keeltest::SpiceOptions opt;
    opt.inputs = {0, p.hvDc, p.biasDc};
    std::vector<double> V;
    std::string log;
    ASSERT_TRUE(keeltest::spiceOp(b.net, b.devs, opt, kTmp, "whole_amp", V, &log)) << log;
    auto at = [&](const char* name) { return V[size_t(b.net.nodes.at(name))]; };
    EXPECT_GT(at("B1"), 380);
    EXPECT_LT(at("B1"), p.hvDc);
    EXPECT_LT(at("B4"), at("B2"));
    EXPECT_LT(at("BIAS"), -30);
    EXPECT_GT(at("BIAS"), p.biasDc);
    // Preamp plates sit between their cathodes and the rail.
    for (const char* plate : {"p1a", "p1b", "p2a", "p2b", "pA", "pB"}) {
        EXPECT_GT(at(plate), 20) << plate;
        EXPECT_LT(at(plate), at("B4")) << plate;
    }
    // No signal: only the feedback resistor's small DC current from V3A's
    // cathode flows through the secondary, so the speaker sits near 0 V.
    EXPECT_NEAR(at("s8"), 0.0, 1e-3);
    EXPECT_NEAR(at("a5"), at("a4"), 1e-6);  // matched tubes draw equal currents
}

TEST_F(SpiceExport, AfterPreampDeckSolves) {
    keel::Parts p;
    keel::Setting s;
    s.preampTap = true;
    s.jack = keel::kJackInst;
    keel::Built b = keel::build(p, s);
    keeltest::SpiceOptions opt;
    opt.inputs = {0, p.vB4, p.vB3, p.vBias};
    std::vector<double> V;
    std::string log;
    ASSERT_TRUE(keeltest::spiceOp(b.net, b.devs, opt, kTmp, "after_preamp", V, &log)) << log;
    auto at = [&](const char* name) { return V[size_t(b.net.nodes.at(name))]; };
    EXPECT_NEAR(at("B4"), p.vB4, 0.5);
    EXPECT_NEAR(at("B3"), p.vB3, 0.5);
    EXPECT_NEAR(at("BIAS"), p.vBias, 1e-6);  // nothing draws current from the bias rail at DC
    EXPECT_NEAR(at("mix"), 0.0, 1e-3);
    EXPECT_GT(at("kA"), 0.2);
    EXPECT_GT(at("pA"), at("kA"));
    EXPECT_LT(at("pA"), at("B3"));
}

TEST(SpiceDeck, ListsEveryElementAndDevicePort) {
    keel::Built b = keel::build(keel::Parts{}, keel::Setting{});
    keeltest::SpiceOptions opt;
    std::string deck = keeltest::spiceDeck(b.net, b.devs, opt);
    auto count = [&](const std::string& prefix) {
        size_t n = 0, pos = 0;
        while ((pos = deck.find("\n" + prefix, pos)) != std::string::npos) {
            ++n;
            ++pos;
        }
        return n;
    };
    EXPECT_EQ(count("R"), b.net.res.size() + b.net.srcs.size());
    EXPECT_EQ(count("RS"), b.net.srcs.size());
    EXPECT_EQ(count("C"), b.net.caps.size());
    EXPECT_EQ(count("BD"), b.net.ports.size());
    size_t windings = 0;
    for (const auto& c : b.net.cpls)
        windings += c.w.size();
    EXPECT_EQ(count("L"), windings);
    EXPECT_NE(deck.find("\n.end\n"), std::string::npos);
}

} // namespace
