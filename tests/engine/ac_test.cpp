// Small-signal AC analysis: closed-form circuits, device linearisation, and a
// cross-check against ngspice on a ladder with coupled windings and a VCCS.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ac.h"

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.141592653589793;

int node(const dk::Net& net, const std::string& name) { return net.nodes.at(name); }

dk::Mat mat2(double a, double b, double c, double d) {
    dk::Mat m(2, 2);
    m(0, 0) = a;
    m(0, 1) = b;
    m(1, 0) = c;
    m(1, 1) = d;
    return m;
}

dk::Mat mat1(double a) {
    dk::Mat m(1, 1);
    m(0, 0) = a;
    return m;
}

void expectNear(cplx got, cplx want, double rel, const std::string& what) {
    EXPECT_LE(std::abs(got - want), rel * std::abs(want) + 1e-15)
        << what << ": got " << got << " want " << want;
}

TEST(AcResponse, DividerIsRealAtAnyFrequency) {
    dk::Net net;
    net.src("a", 1000.0, 0);
    net.r("a", "0", 3000.0);
    for (double f : {0.0, 1.0, 1e3, 1e6}) {
        cplx h = dk::acResponse(net, {}, {}, f, 0, node(net, "a"), 0);
        EXPECT_NEAR(h.real(), 0.75, 1e-15) << f;
        EXPECT_EQ(h.imag(), 0.0) << f;
    }
}

TEST(AcResponse, RcLowPassMatchesClosedForm) {
    const double R = 10e3, C = 15.9e-9;
    dk::Net net;
    net.src("a", R, 0);
    net.c("a", "0", C);
    const int a = node(net, "a");
    const double fc = 1.0 / (2 * kPi * R * C);
    cplx h = dk::acResponse(net, {}, {}, fc, 0, a, 0);
    EXPECT_NEAR(std::abs(h), 1.0 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(std::arg(h) * 180.0 / kPi, -45.0, 1e-9);
    for (double f : {10.0, 300.0, 5e3, 1e5}) {
        const cplx want = 1.0 / cplx(1.0, 2 * kPi * f * R * C);
        expectNear(dk::acResponse(net, {}, {}, f, 0, a, 0), want, 1e-12, "f=" + std::to_string(f));
    }
}

// A single winding is an inductor; its orientation must not matter for a two-terminal use.
TEST(AcResponse, RlHighPassAndLowPassMatchClosedForms) {
    const double R = 220.0, R2 = 330.0, L = 0.05;
    dk::Net hp;
    hp.src("a", R, 0);
    hp.coupled({{"a", "0"}}, mat1(L));
    dk::Net lp;
    lp.src("a", R, 0);
    lp.coupled({{"b", "a"}}, mat1(L));  // reversed winding
    lp.r("b", "0", R2);
    for (double f : {5.0, 700.0, 2e3, 4e4}) {
        const cplx jwL(0.0, 2 * kPi * f * L);
        expectNear(dk::acResponse(hp, {}, {}, f, 0, node(hp, "a"), 0), jwL / (R + jwL), 1e-12, "hp");
        expectNear(dk::acResponse(lp, {}, {}, f, 0, node(lp, "b"), 0), R2 / (R + R2 + jwL), 1e-12, "lp");
    }
}

// Two tightly coupled windings: exact two-port solution, and the turns ratio sqrt(L2/L1).
TEST(AcResponse, CoupledPairActsAsTransformer) {
    const double L1 = 2.0, L2 = 8.0, k = 0.9999, M = k * std::sqrt(L1 * L2);
    const double Rs = 10.0, RL = 1e6;
    dk::Net net;
    net.src("p", Rs, 0);
    net.coupled({{"p", "0"}, {"s", "0"}}, mat2(L1, M, M, L2));
    net.r("s", "0", RL);
    const int p = node(net, "p"), s = node(net, "s");
    for (double f : {50.0, 1e3, 1e4}) {
        // Winding currents I1, I2 flow from the dotted end to ground:
        // V1 = jw(L1 I1 + M I2) = 1 - Rs I1 and V2 = jw(M I1 + L2 I2) = -RL I2, so
        // (Rs + jwL1) I1 + jwM I2 = 1 and jwM I1 + (RL + jwL2) I2 = 0.
        const cplx jw(0.0, 2 * kPi * f);
        const cplx a11 = Rs + jw * L1, a12 = jw * M, a21 = jw * M, a22 = RL + jw * L2;
        const cplx det = a11 * a22 - a12 * a21;
        const cplx I1 = a22 / det, I2 = -a21 / det;
        const cplx V1 = 1.0 - Rs * I1, V2 = -RL * I2;
        const cplx h1 = dk::acResponse(net, {}, {}, f, 0, p, 0);
        const cplx h2 = dk::acResponse(net, {}, {}, f, 0, s, 0);
        expectNear(h1, V1, 1e-9, "primary");
        expectNear(h2, V2, 1e-9, "secondary");
        EXPECT_NEAR(std::abs(h2 / h1), std::sqrt(L2 / L1), 2e-3) << f;
        EXPECT_NEAR(std::arg(h2 / h1), 0.0, 1e-3) << f;
    }
    // Swapping the secondary's ends inverts its voltage.
    dk::Net inv;
    inv.src("p", Rs, 0);
    inv.coupled({{"p", "0"}, {"0", "s"}}, mat2(L1, M, M, L2));
    inv.r("s", "0", RL);
    expectNear(dk::acResponse(inv, {}, {}, 1e3, 0, node(inv, "s"), 0),
               -dk::acResponse(net, {}, {}, 1e3, 0, s, 0), 1e-12, "reversed secondary");
}

// A device whose Jacobian is a conductance g across its port is a resistor 1/g;
// off-diagonal Jacobian entries are transconductances like a VCCS. The device's
// ports sit after another device's so that the block offset matters.
TEST(AcResponse, DeviceJacobianStampsLikeResistorsAndVccs) {
    const double g = 1.0 / 4700.0, gm = 2.5e-3;
    auto base = [](dk::Net& n) {
        n.src("in", 1000.0, 0);
        n.c("in", "0", 1e-8);
        n.r("in", "x", 2200.0);
        n.r("y", "0", 10e3);
        n.c("y", "x", 3.3e-9);
    };
    dk::Net ref;
    base(ref);
    ref.r("x", "0", 1.0 / g);  // port 0 of the device as a plain resistor
    ref.vccs.push_back({node(ref, "y"), 0, node(ref, "x"), 0, gm});
    ref.r("y", "z", 1e3);

    dk::Net dev;
    base(dev);
    const int dummy = dev.port("z", "0");    // another device's port before ours
    const int first = dev.port("x", "0");    // port 0: conductance g
    dev.port("y", "0");                      // port 1: current gm*V(x)
    dev.r("y", "z", 1e3);
    ASSERT_EQ(dummy, 0);
    const dk::AcJacs jac = {{0.0}, {g, 0.0, gm, 0.0}};
    const dk::AcBlocks blk = {{dummy, 1}, {first, 2}};
    for (const char* nm : {"x", "y", "z"})
        for (double f : {20.0, 1e3, 2e4}) {
            const cplx want = dk::acResponse(ref, {}, {}, f, 0, node(ref, nm), 0);
            const cplx got = dk::acResponse(dev, jac, blk, f, 0, node(dev, nm), 0);
            expectNear(got, want, 1e-12, std::string("node ") + nm);
        }
}

TEST(AcResponse, DegenerateQueries) {
    dk::Net net;
    net.src("a", 1000.0, 0);
    net.r("a", "b", 1000.0);
    net.c("b", "0", 1e-6);
    const int a = node(net, "a"), b = node(net, "b");
    // p = n
    EXPECT_EQ(dk::acResponse(net, {}, {}, 100.0, 0, a, a), cplx(0.0));
    EXPECT_EQ(dk::acResponse(net, {}, {}, 100.0, 0, 0, 0), cplx(0.0));
    // V(n) - V(p) is the negative of V(p) - V(n); V(0) is 0.
    const cplx ab = dk::acResponse(net, {}, {}, 100.0, 0, a, b);
    const cplx ba = dk::acResponse(net, {}, {}, 100.0, 0, b, a);
    expectNear(ba, -ab, 1e-15, "antisymmetry");
    expectNear(dk::acResponse(net, {}, {}, 100.0, 0, 0, b), -dk::acResponse(net, {}, {}, 100.0, 0, b, 0), 1e-15,
               "ground first");
    // An empty netlist answers 0.
    EXPECT_EQ(dk::acResponse(dk::Net{}, {}, {}, 100.0, 0, 0, 0), cplx(0.0));
    // Out-of-range nodes give NaN rather than reading outside the solution.
    EXPECT_TRUE(std::isnan(dk::acResponse(net, {}, {}, 100.0, 0, 3, 0).real()));
    EXPECT_TRUE(std::isnan(dk::acResponse(net, {}, {}, 100.0, 0, a, -1).real()));
}

// Only sources of the excited channel drive; the others still load their node.
// Input-driven current sources play no part.
TEST(AcResponse, OnlyTheExcitedChannelDrives) {
    dk::Net net;
    net.src("a", 1000.0, 0);
    net.src("a", 3000.0, 1);
    net.isrcs.push_back({net.node("a"), 0, 0, 1.0});
    const int a = node(net, "a");
    // Channel 0: 1 V behind 1k, loaded by 3k -> 0.75; channel 1: 1 V behind 3k, loaded by 1k -> 0.25.
    EXPECT_NEAR(dk::acResponse(net, {}, {}, 1e3, 0, a, 0).real(), 0.75, 1e-15);
    EXPECT_NEAR(dk::acResponse(net, {}, {}, 1e3, 1, a, 0).real(), 0.25, 1e-15);
    EXPECT_EQ(dk::acResponse(net, {}, {}, 1e3, 2, a, 0), cplx(0.0));
}

// A node reached only through a device with a zero Jacobian is tied to ground by
// 1e-12 S: the solve stays finite, that node sits at 0 V and the rest is unaffected.
TEST(AcResponse, FloatingNodeIsTiedToGround) {
    dk::Net net;
    net.src("a", 1000.0, 0);
    net.r("a", "0", 1000.0);
    net.port("a", "float");
    const int fl = node(net, "float");
    const dk::AcJacs jac = {{0.0}};
    const dk::AcBlocks blk = {{0, 1}};
    const cplx va = dk::acResponse(net, jac, blk, 1e3, 0, node(net, "a"), 0);
    const cplx vf = dk::acResponse(net, jac, blk, 1e3, 0, fl, 0);
    EXPECT_NEAR(va.real(), 0.5, 1e-15);
    EXPECT_EQ(vf, cplx(0.0));
    // A misspelt node mentioned by nothing but a zero-valued capacitor is tied the same way.
    net.c("typo", "0", 0.0);
    EXPECT_TRUE(std::isfinite(std::abs(dk::acResponse(net, jac, blk, 1e3, 0, node(net, "typo"), 0))));
    EXPECT_NEAR(dk::acResponse(net, jac, blk, 1e3, 0, node(net, "a"), 0).real(), 0.5, 1e-15);
}

// Malformed device blocks (outside the port list, short Jacobian) are ignored, not read.
TEST(AcResponse, MalformedDeviceBlocksAreIgnored) {
    dk::Net net;
    net.src("a", 1000.0, 0);
    net.r("a", "0", 1000.0);
    net.port("a", "0");
    const dk::AcJacs jac = {{1.0, 1.0, 1.0, 1.0}, {1.0}, {}};
    const dk::AcBlocks blk = {{0, 2}, {5, 1}, {0, 1}};
    EXPECT_NEAR(dk::acResponse(net, jac, blk, 1e3, 0, node(net, "a"), 0).real(), 0.5, 1e-15);
}

// ---------------------------------------------------------------------------
// Cross-check against ngspice.

bool haveNgspice() { return std::system("command -v ngspice >/dev/null 2>&1") == 0; }

struct SpiceRow {
    double f = 0;
    std::vector<cplx> v;
};

// Reads wrdata output: a header line, then frequency followed by (real, imag) per vector.
std::vector<SpiceRow> readWrdata(const std::string& path, size_t nVec) {
    std::vector<SpiceRow> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // vector names
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        SpiceRow r;
        if (!(ss >> r.f))
            continue;
        for (size_t i = 0; i < nVec; ++i) {
            double re = 0, im = 0;
            if (!(ss >> re >> im))
                return {};
            r.v.emplace_back(re, im);
        }
        rows.push_back(r);
    }
    return rows;
}

TEST(AcResponseVsNgspice, LadderWithCoupledSetVccsAndDevice) {
    if (!haveNgspice())
        GTEST_SKIP() << "ngspice not on PATH";

    // Three coupled windings with pairwise coefficients; M = k * sqrt(Lp * Lq).
    const double L[3] = {10e-3, 40e-3, 2.5e-3};
    const double K12 = 0.95, K13 = 0.9, K23 = 0.85;
    dk::Mat Lm(3, 3);
    const double Kp[3][3] = {{1, K12, K13}, {K12, 1, K23}, {K13, K23, 1}};
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
            Lm(p, q) = Kp[p][q] * std::sqrt(L[p] * L[q]);
    const double gm1 = 1e-3, gm2 = 2e-4;
    const double J[4] = {1e-3, 2e-4, -3e-4, 5e-4};  // device: port0 (h, 0), port1 (g, h)

    dk::Net net;
    net.src("in", 50.0, 0);
    net.r("in", "a", 1000.0);
    net.c("a", "0", 100e-9);
    net.coupled({{"a", "b"}, {"c", "0"}, {"d", "e"}}, Lm);
    net.r("b", "0", 220.0);
    net.r("c", "0", 10e3);
    net.c("c", "0", 10e-9);
    net.r("d", "0", 1000.0);
    net.r("e", "0", 47.0);
    net.c("d", "e", 1e-6);
    net.r("f", "0", 4700.0);
    net.c("f", "0", 2.2e-9);
    net.r("f", "g", 1000.0);
    net.c("g", "0", 47e-9);
    net.r("h", "0", 2000.0);
    net.vccs.push_back({net.node("f"), 0, net.node("c"), 0, gm1});
    net.vccs.push_back({net.node("g"), net.node("d"), net.node("c"), net.node("e"), gm2});
    const int firstPort = net.port("h", "0");
    net.port("g", "h");
    const dk::AcJacs jac = {{J[0], J[1], J[2], J[3]}};
    const dk::AcBlocks blk = {{firstPort, 2}};

    const std::filesystem::path dir = std::filesystem::path(KEEL_TEST_TMP) / "ac_ngspice";
    std::filesystem::create_directories(dir);
    const std::string cir = (dir / "ladder.cir").string();
    const std::string dat = (dir / "ladder.txt").string();
    std::filesystem::remove(dat);
    const std::vector<std::string> probes = {"a", "b", "c", "d", "e", "f", "g", "h"};
    {
        std::ofstream o(cir);
        o.precision(17);
        o << "ac ladder\n"
          << "V1 vin 0 DC 0 AC 1\n"
          << "RS vin in 50\n"
          << "R1 in a 1000\nC1 a 0 100n\n"
          << "L1 a b " << L[0] << "\nL2 c 0 " << L[1] << "\nL3 d e " << L[2] << "\n"
          << "K12 L1 L2 " << K12 << "\nK13 L1 L3 " << K13 << "\nK23 L2 L3 " << K23 << "\n"
          << "R2 b 0 220\nR3 c 0 10k\nC3 c 0 10n\nR4 d 0 1000\nR5 e 0 47\nC5 d e 1u\n"
          << "R6 f 0 4700\nC6 f 0 2.2n\nR7 f g 1000\nC7 g 0 47n\nR8 h 0 2000\n"
          << "G1 f 0 c 0 " << gm1 << "\n"
          << "G2 g d c e " << gm2 << "\n"
          // The device's Jacobian as four transconductances between its ports.
          << "GJ00 h 0 h 0 " << J[0] << "\nGJ01 h 0 g h " << J[1] << "\n"
          << "GJ10 g h h 0 " << J[2] << "\nGJ11 g h g h " << J[3] << "\n"
          << ".control\nset wr_singlescale\nset wr_vecnames\noption numdgt=15\n"
          << "ac dec 4 10 100k\nwrdata " << dat;
        for (const auto& p : probes)
            o << " v(" << p << ")";
        o << "\nquit 0\n.endc\n.end\n";
    }
    const std::string cmd = "ngspice -b '" + cir + "' >'" + (dir / "ladder.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ngspice failed, see " << dir;
    const auto rows = readWrdata(dat, probes.size());
    ASSERT_GE(rows.size(), 17u) << "could not parse " << dat;

    // Relative 1e-6 of the node voltage, with a small absolute floor for nodes near a null.
    for (const auto& r : rows)
        for (size_t i = 0; i < probes.size(); ++i) {
            const cplx got = dk::acResponse(net, jac, blk, r.f, 0, net.nodes.at(probes[i]), 0);
            const cplx want = r.v[i];
            EXPECT_LE(std::abs(got - want), 1e-6 * std::abs(want) + 1e-12)
                << "v(" << probes[i] << ") at " << r.f << " Hz: got " << got << " ngspice " << want;
        }
}

} // namespace
