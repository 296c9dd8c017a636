// The operating-point solve: small circuits against closed forms and against
// ngspice's .op of the same circuit, stepping from the solution stays put, and
// circuits without a unique DC point are refused with the runner untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/compiler.h"
#include "engine/oppoint.h"
#include "engine/runner.h"
#include "test_devices.h"

namespace {

namespace fs = std::filesystem;
using namespace enginetest;

// A compiled circuit with an output at every node listed, in that order.
struct Bench {
    dk::Net net;
    dk::Compiler comp;
    dk::Runner r;
    std::vector<std::string> probes;

    void compile(const std::vector<dk::Dev>& devs, double fs, const std::vector<std::string>& nodes) {
        probes = nodes;
        for (const std::string& n : nodes)
            net.out(n, "0");
        r.fn = testDevFn;
        r.devs = devs;
        r.set(comp.compile(net, fs));
    }
    std::vector<double> step(const std::vector<double>& u) {
        std::vector<double> y(probes.size());
        r.step(u.data(), y.data());
        return y;
    }
};

// Source, resistor, transformer primary (a short at DC) and a linear device:
// the operating point in closed form, the winding carrying the load current,
// every capacitor open.
TEST(OpPoint, LinearCircuitWithTransformerMatchesClosedForm) {
    const double Rs = 1e3, R1 = 2e3, R2 = 3e3, g = 1e-3, u0 = 10.0;
    Bench b;
    b.net.src("in", Rs, 0);
    b.net.c("in", "0", 10e-6);
    b.net.r("in", "a", R1);
    b.net.c("a", "b", 1e-6);
    dk::Mat L(2, 2);
    L(0, 0) = 0.5;
    L(1, 1) = 0.02;
    L(0, 1) = L(1, 0) = 0.99 * std::sqrt(0.5 * 0.02);
    b.net.coupled({{"a", "b"}, {"s", "0"}}, L);
    b.net.r("s", "0", 8.0);
    b.net.r("b", "0", R2);
    b.net.port("b", "0");
    b.compile({makeDev(kLinear, 0, 1, g)}, 48000, {"in", "a", "b", "s"});

    const std::vector<double> u = {u0};
    dk::OpReport rep;
    ASSERT_TRUE(b.r.solveOperatingPoint(u.data(), &rep));
    const double gb = 1 / R2 + g, load = R1 + 1 / gb;
    const double vin = u0 * load / (Rs + load), va = vin / gb / load, iw = (vin - va) / R1;
    EXPECT_NEAR(b.r.v[0], va, 1e-9 * va);
    EXPECT_NEAR(b.r.i[0], g * va, 1e-9 * g * va);
    EXPECT_EQ(b.r.vLast, b.r.v);
    // States: capacitor history currents -g vb (no current), winding currents.
    const dk::Sys& s = b.r.sys;
    EXPECT_NEAR(b.r.x[0], -s.gCap[0] * vin, 1e-9 * s.gCap[0] * vin);
    EXPECT_NEAR(b.r.x[1], 0.0, 1e-9 * s.gCap[1] * va);
    EXPECT_NEAR(b.r.x[2], iw, 1e-9 * iw);
    EXPECT_NEAR(b.r.x[3], 0.0, 1e-9 * iw);

    const std::vector<double> y = b.step(u);
    EXPECT_NEAR(y[0], vin, 1e-9 * vin);
    EXPECT_NEAR(y[1], va, 1e-9 * va);
    EXPECT_NEAR(y[2], va, 1e-9 * va);
    EXPECT_NEAR(y[3], 0.0, 1e-9);
}

// A diode fed through a resistor: the current solves Is (exp(v/Vt) - 1) = (u
// - v)/R, found here by bisection. A cold start (every port at 0 V, far from
// the forward knee at 20 V of drive) still converges.
TEST(OpPoint, DiodeFromColdStartMatchesScalarSolution) {
    for (double u0 : {0.3, 2.0, 20.0, -5.0}) {
        const double R = 1e3;
        Bench b;
        b.net.src("in", R, 0);
        b.net.c("in", "0", 1e-6);
        b.net.port("in", "0");
        b.compile({makeDev(kDiode, 0)}, 48000, {"in"});
        double lo = std::min(u0, 0.0), hi = std::max(u0, 0.0);
        for (int k = 0; k < 200; ++k) {
            const double m = 0.5 * (lo + hi);
            (diodeI(m) - (u0 - m) / R > 0 ? hi : lo) = m;
        }
        const std::vector<double> u = {u0};
        ASSERT_TRUE(b.r.solveOperatingPoint(u.data())) << u0;
        EXPECT_NEAR(b.r.v[0], 0.5 * (lo + hi), 1e-9) << u0;
        EXPECT_NEAR(b.r.i[0], diodeI(b.r.v[0]), 1e-15) << u0;
    }
}

// A rail fed only through a rectifier diode and loaded only by a device: with
// the ports open the rail and its load have no DC path at all, so only the
// devices make the rest point unique (as in a supply feeding tubes). The
// current I solves Is (exp((u - (Rs + R + 1/g) I)/Vt) - 1) = I.
TEST(OpPoint, RailFedAndLoadedOnlyThroughDevices) {
    const double Rs = 100, R = 1e3, g = 1e-3, u0 = 12.0;
    Bench b;
    b.net.src("hv", Rs, 0);
    b.net.port("hv", "rail");
    b.net.c("rail", "0", 47e-6);
    b.net.r("rail", "load", R);
    b.net.c("load", "0", 1e-6);
    b.net.port("load", "0");
    b.compile({makeDev(kDiode, 0), makeDev(kLinear, 1, 1, g)}, 48000, {"hv", "rail", "load"});
    double lo = 0, hi = u0 / (Rs + R + 1 / g);
    for (int k = 0; k < 200; ++k) {
        const double m = 0.5 * (lo + hi);
        (diodeI(u0 - (Rs + R + 1 / g) * m) < m ? hi : lo) = m;
    }
    const double I = 0.5 * (lo + hi);
    const std::vector<double> u = {u0};
    ASSERT_TRUE(b.r.solveOperatingPoint(u.data()));
    const std::vector<double> y = b.step(u);
    EXPECT_NEAR(y[0], u0 - Rs * I, 1e-9);
    EXPECT_NEAR(y[1], (R + 1 / g) * I, 1e-9);
    EXPECT_NEAR(y[2], I / g, 1e-9);
}

// A two-port grid-plate device with a cathode resistor and bypass capacitor,
// a transformer as its plate load, a diode rectifier charging a capacitor
// from the plate, and a coupling capacitor: the same circuit in ngspice. Then
// 1 s of stepping at the same inputs moves no node by more than 1e-6 relative.
struct StageCircuit {
    Bench b;
    std::vector<double> u = {0.3, 12.0};
    std::vector<std::string> nodes = {"in", "g", "k", "hv", "p", "w", "s", "o", "d", "c"};
    static constexpr double kL1 = 2.0, kL2 = 0.05, kK = 0.98;

    StageCircuit() {
        dk::Net& n = b.net;
        n.src("in", 1e3, 0);
        n.r("in", "g", 10e3);
        n.r("g", "0", 470e3);
        n.src("hv", 100.0, 1);
        n.c("hv", "0", 47e-6);
        dk::Mat L(2, 2);
        L(0, 0) = kL1;
        L(1, 1) = kL2;
        L(0, 1) = L(1, 0) = kK * std::sqrt(kL1 * kL2);
        n.coupled({{"hv", "w"}, {"s", "0"}}, L);
        n.r("s", "0", 100.0);
        n.r("w", "p", 4.7e3);
        n.r("k", "0", 1e3);
        n.c("k", "0", 100e-6);
        n.c("p", "o", 1e-6);
        n.r("o", "0", 100e3);
        n.r("p", "d", 2.2e3);
        n.c("d", "c", 2.2e-9);
        n.r("c", "0", 47e3);
        n.c("c", "0", 10e-6);
        n.port("g", "k");
        n.port("p", "k");
        n.port("d", "c");
        b.compile({makeDev(kGridPlate, 0, 2), makeDev(kDiode, 2)}, 96000, nodes);
    }

    std::string deck(const fs::path& out) const {
        const dk::Net& n = b.net;
        auto node = [&](int32_t k) {
            if (k == 0)
                return std::string("0");
            for (const auto& [name, idx] : n.nodes)
                if (idx == k)
                    return "n_" + name;
            return std::string("?");
        };
        std::ostringstream o;
        o.precision(17);
        // Plain Newton from ngspice's zero start diverges on the exponential
        // of the rectifier; source stepping alone gets there.
        o << "* grid-plate stage\n.options reltol=1e-10 abstol=1e-16 vntol=1e-12 itl1=500\n"
          << ".options noopiter gminsteps=0 srcsteps=20\n";
        for (size_t k = 0; k < n.res.size(); ++k)
            o << "R" << k << " " << node(n.res[k].a) << " " << node(n.res[k].b) << " " << n.res[k].v << "\n";
        for (size_t k = 0; k < n.caps.size(); ++k)
            o << "C" << k << " " << node(n.caps[k].a) << " " << node(n.caps[k].b) << " " << n.caps[k].v << "\n";
        for (size_t k = 0; k < n.srcs.size(); ++k)
            o << "V" << k << " s" << k << " 0 DC " << u[size_t(n.srcs[k].in)] << "\nRS" << k << " s" << k << " "
              << node(n.srcs[k].n) << " " << n.srcs[k].rs << "\n";
        o << "L1 " << node(n.cpls[0].w[0].first) << " " << node(n.cpls[0].w[0].second) << " " << kL1 << "\n"
          << "L2 " << node(n.cpls[0].w[1].first) << " " << node(n.cpls[0].w[1].second) << " " << kL2 << "\n"
          << "K1 L1 L2 " << kK << "\n";
        o << "BG n_g n_k I=" << kIs << "*(exp(V(n_g,n_k)/" << kVt << ")-1)\n"
          << "BP n_p n_k I=" << kG0 << "*V(n_p,n_k)*(1+tanh(V(n_g,n_k)))\n"
          << "BD n_d n_c I=" << kIs << "*(exp(V(n_d,n_c)/" << kVt << ")-1)\n";
        o << ".control\nset numdgt=15\nop\nprint line all > " << out.string() << "\n.endc\n.end\n";
        return o.str();
    }
};

bool haveNgspice() { return std::system("command -v ngspice > /dev/null 2>&1") == 0; }

TEST(OpPoint, StageWithTransformerAndRectifierMatchesNgspice) {
    if (!haveNgspice())
        GTEST_SKIP() << "ngspice not on PATH";
    StageCircuit sc;
    const fs::path dir = fs::path(KEEL_TEST_TMP) / "oppoint_stage";
    fs::create_directories(dir);
    const fs::path out = dir / "op.txt";
    fs::remove(out);
    std::ofstream(dir / "stage.cir") << sc.deck(out);
    const std::string cmd = "ngspice -b '" + (dir / "stage.cir").string() + "' > '" + (dir / "log.txt").string() +
                            "' 2>&1";
    ASSERT_NE(std::system(cmd.c_str()), -1);
    std::map<std::string, double> ref;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" = ");
        if (line.rfind("n_", 0) == 0 && eq != std::string::npos)
            ref[line.substr(2, eq - 2)] = std::strtod(line.c_str() + eq + 3, nullptr);
    }
    ASSERT_EQ(ref.size(), sc.nodes.size()) << "see " << (dir / "log.txt");

    dk::OpReport rep;
    ASSERT_TRUE(sc.b.r.solveOperatingPoint(sc.u.data(), &rep));
    const std::vector<double> y = sc.b.step(sc.u);
    for (size_t k = 0; k < sc.nodes.size(); ++k)
        EXPECT_NEAR(y[k], ref[sc.nodes[k]], 1e-8 + 1e-8 * std::fabs(ref[sc.nodes[k]])) << sc.nodes[k];
    // The device is conducting: a real operating point, not a trivial one.
    EXPECT_GT(ref["k"], 1e-3);
    EXPECT_LT(ref["p"], 12.0 - 1e-3);
}

TEST(OpPoint, SteppingFromTheSolutionStaysPut) {
    StageCircuit sc;
    // A poor start: every port 5 V off.
    for (double& v : sc.b.r.v)
        v += 5.0;
    ASSERT_TRUE(sc.b.r.solveOperatingPoint(sc.u.data()));
    const std::vector<double> y0 = sc.b.step(sc.u);
    const std::vector<double> x0 = sc.b.r.x;
    double worst = 0;
    for (int k = 0; k < 96000; ++k) {
        const std::vector<double> y = sc.b.step(sc.u);
        for (size_t j = 0; j < y.size(); ++j)
            worst = std::max(worst, std::fabs(y[j] - y0[j]) / std::max(std::fabs(y0[j]), 1e-3));
    }
    EXPECT_LT(worst, 1e-6);
    for (size_t j = 0; j < x0.size(); ++j)
        EXPECT_NEAR(sc.b.r.x[j], x0[j], 1e-6 * std::fabs(x0[j]) + 1e-12) << j;
}

// An integrating device across a winding (a short at DC): its flux memory is
// kept, its previous-sample voltage becomes its port voltage, and stepping
// leaves the memory where it is.
TEST(OpPoint, IntegratingDeviceKeepsItsMemory) {
    Bench b;
    b.net.src("in", 50.0, 0);
    b.net.r("in", "a", 1e3);
    dk::Mat L(1, 1);
    L(0, 0) = 1.0;
    b.net.coupled({{"a", "0"}}, L);
    b.net.port("a", "0");
    dk::Dev d = makeDev(kIntegL, 0, 1, 10.0);
    d.integ = true;
    d.flux = 0.2;
    d.vPrev = 3.0;
    b.compile({d}, 48000, {"a"});
    const std::vector<double> u = {1.0};
    ASSERT_TRUE(b.r.solveOperatingPoint(u.data()));
    EXPECT_NEAR(b.r.v[0], 0.0, 1e-12);
    EXPECT_EQ(b.r.devs[0].flux, 0.2);
    EXPECT_EQ(b.r.devs[0].vPrev, b.r.v[0]);
    // The device's current (flux / 10) and the source's (1 V / 1050 ohm) both
    // flow through the winding.
    EXPECT_NEAR(b.r.x[0], 1.0 / 1050.0 - 0.02, 1e-12);
    for (int k = 0; k < 4800; ++k)
        b.step(u);
    EXPECT_NEAR(b.r.devs[0].flux, 0.2, 1e-12);
    EXPECT_NEAR(b.r.x[0], 1.0 / 1050.0 - 0.02, 1e-10);
}

// No unique DC point: a node reached only through capacitors floats, and a
// device that cannot satisfy its port (a negative conductance cancelling the
// only path, so the Newton matrix is singular at every point). The solve
// reports failure and leaves the runner as it was.
TEST(OpPoint, CircuitsWithoutUniqueSolutionAreRefused) {
    struct Case {
        const char* what;
        bool floating;
    };
    for (const Case& c : {Case{"floating node", true}, Case{"singular port", false}}) {
        Bench b;
        b.net.src("in", 1e3, 0);
        if (c.floating) {
            b.net.c("in", "f", 1e-6);
            b.net.c("f", "0", 1e-6);
            b.net.r("in", "a", 1e3);
            b.net.port("a", "0");
            b.compile({makeDev(kDiode, 0)}, 48000, {"in", "f"});
        } else {
            b.net.port("in", "0");
            b.compile({makeDev(kLinear, 0, 1, -1e-3)}, 48000, {"in"});
        }
        const std::vector<double> u = {1.0};
        b.r.x.assign(b.r.x.size(), 0.25);
        b.r.v.assign(b.r.v.size(), 0.5);
        const std::vector<double> x = b.r.x, v = b.r.v, vLast = b.r.vLast;
        EXPECT_FALSE(b.r.solveOperatingPoint(u.data())) << c.what;
        EXPECT_EQ(b.r.x, x) << c.what;
        EXPECT_EQ(b.r.v, v) << c.what;
        EXPECT_EQ(b.r.vLast, vLast) << c.what;
    }
}

} // namespace
