// The runner's nonlinear path: state handling in set(), the Newton solve of a
// group (step limit, singular matrix, divergence), the fallbacks of a step,
// integrating devices, and solutions checked against independent solves of
// the circuit equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/compiler.h"
#include "engine/runner.h"
#include "engine_fixtures.h"
#include "test_devices.h"

namespace {

using namespace enginetest;

constexpr double kFs = 48000;

dk::Sys compiled(const dk::Net& n, double fs = kFs) {
    dk::Compiler c;
    dk::Sys s = c.compile(n, fs);
    EXPECT_TRUE(c.valid);
    return s;
}

// Diode at node d fed from input 0 through R, with a capacitor across it.
struct DiodeRc {
    dk::Net net;
    double R = 1e3, C = 0;
    explicit DiodeRc(double cap = 0, double r = 1e3) : R(r), C(cap) {
        net.src("d", R, 0);
        if (C > 0)
            net.c("d", "0", C);
        net.port("d", "0");
        net.out("d", "0");
    }
    dk::Runner runner(int kind = kDiode, double scale = 1.0) const {
        dk::Runner r;
        r.fn = testDevFn;
        r.devs = {makeDev(kind, 0, 1, scale)};
        r.set(compiled(net));
        return r;
    }
};

// Solves (u - v)/R = Is (exp(v/Vt) - 1) by bisection.
double diodeDc(double u, double R) {
    double lo = std::min(u, 0.0) - 1, hi = std::max(u, 0.0) + 1;
    for (int k = 0; k < 200; ++k) {
        const double m = 0.5 * (lo + hi);
        ((u - m) / R - diodeI(m) > 0 ? lo : hi) = m;
    }
    return 0.5 * (lo + hi);
}

// A source through R into an inductor L (with a load Rp across it when
// Rp > 0), twice: as an integrating device on a port (`dev`; its record `d`
// may be changed before start) and as a one-winding coupled set (`ref`),
// which the runner steps without any Newton iteration.
struct InductorTwins {
    dk::Net nd, nl;
    dk::Dev d;
    dk::Runner dev, ref;
    InductorTwins(double R, double L, double Rp) : d(makeDev(kIntegL, 0, 1, L)) {
        for (dk::Net* n : {&nd, &nl}) {
            n->src("a", R, 0);
            if (Rp > 0)
                n->r("a", "0", Rp);
        }
        nd.port("a", "0");
        dk::Mat Lm(1, 1);
        Lm(0, 0) = L;
        nl.coupled({{"a", "0"}}, Lm);
        nd.out("a", "0");
        nl.out("a", "0");
        d.integ = true;
    }
    // Compiles both circuits; the device circuit solves to tolerance tol.
    void start(double tol) {
        dev.fn = testDevFn;
        dev.devs = {d};
        dev.opt.tol = tol;
        dev.set(compiled(nd));
        ref.set(compiled(nl));
    }
};

TEST(RunnerSet, KeepsStateWhenSizesAllow) {
    DiodeRc c(100e-9);
    dk::Runner r = c.runner();
    for (int k = 0; k < 50; ++k) {
        double u = 2 * std::sin(0.1 * k), y;
        r.step(&u, &y);
    }
    const auto x = r.x, v = r.v, i = r.i, jac = r.carry.jac;
    dk::Runner same = r;
    same.set(r.sys);
    EXPECT_EQ(same.x, x);
    EXPECT_EQ(same.v, v);
    EXPECT_EQ(same.i, i);
    EXPECT_EQ(same.carry.jac, jac);
    EXPECT_EQ(same.vLast, v) << "vLast restarts from v";

    // A different number of states resets x but keeps v with the same ports.
    dk::Net more = c.net;
    more.c("d", "0", 1e-9);
    dk::Runner grown = r;
    grown.set(compiled(more));
    EXPECT_EQ(grown.x, std::vector<double>(2, 0.0));
    EXPECT_EQ(grown.v, v);
    EXPECT_EQ(grown.i, i);

    // A different number of ports resets v and i.
    dk::Net ports = c.net;
    ports.port("d", "0");
    dk::Runner wider = r;
    wider.devs.push_back(makeDev(kLinear, 1, 1, 0.0));
    wider.set(compiled(ports));
    EXPECT_EQ(wider.x, x);
    EXPECT_EQ(wider.v, std::vector<double>(2, 0.0));
    EXPECT_EQ(wider.i, std::vector<double>(2, 0.0));
}

// A copy continues exactly like the original, under either schedule. A re-set
// copy keeps the circuit's state: with the sweeps schedule it continues
// exactly too; the joint schedule's set() drops the kept inverse, so its
// iterations take another path to the same solution, within the tolerance.
TEST(RunnerSet, CopiesAndReSetContinueIdentically) {
    for (int32_t schedule : {dk::kScheduleJoint, dk::kScheduleSweeps}) {
        SCOPED_TRACE(schedule);
        DiodeRc c(100e-9);
        dk::Runner a = c.runner();
        a.opt.schedule = schedule;
        for (int k = 0; k < 30; ++k) {
            double u = 3 * std::sin(0.2 * k), y;
            a.step(&u, &y);
        }
        dk::Runner b = a, d = a;
        d.set(a.sys);
        EXPECT_FALSE(d.carry.inv.valid);
        for (int k = 30; k < 200; ++k) {
            double u = 3 * std::sin(0.2 * k), ya, yb, yd;
            a.step(&u, &ya);
            b.step(&u, &yb);
            d.step(&u, &yd);
            ASSERT_EQ(ya, yb);
            if (schedule == dk::kScheduleSweeps)
                ASSERT_EQ(ya, yd);
            else
                ASSERT_NEAR(ya, yd, 2 * a.opt.tol);
        }
    }
}

// take() steps exactly as set() with the same system does, and leaves the
// caller holding the runner's previous system (a compiler recompiles into it).
TEST(RunnerSet, TakeStepsAsSetAndHandsBackThePreviousSystem) {
    DiodeRc slow(200e-9), fast(100e-9);
    dk::Runner a = fast.runner();
    for (int k = 0; k < 30; ++k) {
        double u = 3 * std::sin(0.2 * k), y;
        a.step(&u, &y);
    }
    const dk::Sys previous = a.sys, next = compiled(slow.net);
    dk::Runner b = a;
    b.set(next);
    dk::Sys handed = next;
    a.take(handed);
    EXPECT_EQ(handed.gCap, previous.gCap);
    EXPECT_EQ(handed.Vx.data, previous.Vx.data);
    EXPECT_EQ(a.sys.gCap, next.gCap);
    for (int k = 30; k < 200; ++k) {
        double u = 3 * std::sin(0.2 * k), ya, yb;
        a.step(&u, &ya);
        b.step(&u, &yb);
        ASSERT_EQ(ya, yb) << k;
    }
}

TEST(RunnerSet, BuildsGroupsAndIntegrators) {
    dk::Net n;
    n.src("a", 1e3, 0);
    n.r("b", "0", 1e3);
    n.r("c", "0", 1e3);
    n.port("a", "0"); // 0: device 0
    n.port("b", "0"); // 1, 2: device 1 (two ports)
    n.port("c", "0");
    n.port("c", "b"); // 3: device 2
    dk::Runner r;
    r.fn = testDevFn;
    r.devs = {makeDev(kLinear, 0), makeDev(kGridPlate, 1, 2), makeDev(kIntegL, 3)};
    r.devs[2].integ = true;
    r.devGroup = {2, 0}; // device 2 is beyond the list: group 0
    r.set(compiled(n, 44100));
    ASSERT_EQ(r.prep.groupDevs.size(), 4u);
    EXPECT_EQ(r.prep.groupDevs[0], (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(r.prep.groupDevs[1].empty());
    EXPECT_EQ(r.prep.groupDevs[2], (std::vector<int32_t>{0}));
    EXPECT_EQ(r.prep.groupDevs[3], (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(r.prep.groupPorts[0], (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(r.prep.groupPorts[3], (std::vector<int32_t>{0, 1, 2, 3}));
    ASSERT_EQ(r.prep.blocks[0].size(), 2u);
    EXPECT_EQ(r.prep.blocks[0][0].port, 1);
    EXPECT_EQ(r.prep.blocks[0][0].nPorts, 2);
    EXPECT_EQ(r.prep.integs, (std::vector<int32_t>{2}));
    EXPECT_DOUBLE_EQ(r.devs[2].halfT, 0.5 / 44100);
    EXPECT_EQ(r.carry.jac.size(), 4u * 16u);
}

// The Newton matrix I - Vi J against a directly formed product, for a group
// with a two-port device and a one-port device.
TEST(RunnerNewton, BuildAIsIdentityMinusCouplingTimesJacobian) {
    dk::Net n;
    n.src("g", 10e3, 0);
    n.src("p", 1e3, 1);
    n.r("g", "p", 47e3);
    n.r("p", "d", 2.2e3);
    n.port("g", "0");
    n.port("p", "0");
    n.port("d", "0");
    dk::Runner r;
    r.fn = testDevFn;
    r.devs = {makeDev(kGridPlate, 0, 2), makeDev(kDiode, 2)};
    r.set(compiled(n));
    r.v = {0.3, 120.0, 0.55};
    for (auto& d : r.devs) {
        double J[4], i[2];
        testDevFn(d, r.v.data() + d.port, i, J);
        for (int a = 0; a < d.nPorts; ++a)
            for (int b = 0; b < d.nPorts; ++b)
                r.carry.jac[(d.port + a) * 16 + b] = J[a * d.nPorts + b];
    }
    // Full port Jacobian: block diagonal over devices.
    double Jf[3][3] = {};
    Jf[0][0] = diodeG(0.3);
    Jf[1][0] = kG0 * 120.0 * (1 - std::pow(std::tanh(0.3), 2));
    Jf[1][1] = kG0 * (1 + std::tanh(0.3));
    Jf[2][2] = diodeG(0.55);
    double A[9];
    r.buildA(0, A);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double e = a == b ? 1.0 : 0.0;
            for (int q = 0; q < 3; ++q)
                e -= r.sys.Vi(a, q) * Jf[q][b];
            EXPECT_NEAR(A[a * 3 + b], e, 1e-12 * (std::fabs(e) + 1)) << a << "," << b;
        }
}

// Prepares a group solve by hand: port voltages v, currents and Jacobians of
// the devices at v, and the target vt = vLin + Vi i for a given vLin.
void prime(dk::Runner& r, const std::vector<double>& v, const std::vector<double>& vLin) {
    r.v = v;
    for (auto& d : r.devs) {
        double J[256];
        testDevFn(d, r.v.data() + d.port, r.i.data() + d.port, J);
        for (int a = 0; a < d.nPorts; ++a)
            for (int b = 0; b < d.nPorts; ++b)
                r.carry.jac[(d.port + a) * 16 + b] = J[a * d.nPorts + b];
    }
    for (size_t p = 0; p < v.size(); ++p) {
        r.work.vt[p] = vLin[p];
        for (size_t q = 0; q < v.size(); ++q)
            r.work.vt[p] += r.sys.Vi(int(p), int(q)) * r.i[q];
    }
}

// Two ports to ground, 1 k each (Vi = -1000 I), each with a 1 mS conductance.
// The exact Newton step from 0 towards targets of 1000 V and 200 V is
// (500, 100) V; it is scaled to move the larger port by exactly 30 V.
TEST(RunnerNewton, StepIsLimitedTo30Volts) {
    dk::Net n;
    n.src("a", 1e3, 0);
    n.src("b", 1e3, 1);
    n.port("a", "0");
    n.port("b", "0");
    dk::Runner r;
    r.fn = testDevFn;
    r.devs = {makeDev(kLinear, 0, 1, 1e-3), makeDev(kLinear, 1, 1, 1e-3)};
    r.set(compiled(n));
    ASSERT_DOUBLE_EQ(r.sys.Vi(0, 0), -1000.0);
    prime(r, {0, 0}, {1000, 200});
    EXPECT_DOUBLE_EQ(r.solveGroup(0, 1, r.opt.maxStep, false), 1000.0);
    EXPECT_DOUBLE_EQ(r.v[0], 30.0);
    EXPECT_DOUBLE_EQ(r.v[1], 6.0);
    // The new currents reach the targets at once.
    EXPECT_DOUBLE_EQ(r.i[0], 0.03);
    EXPECT_NEAR(r.work.vt[0], 1000 - 30, 1e-12);
    EXPECT_NEAR(r.work.vt[1], 200 - 6, 1e-12);

    // Below the limit the exact step is taken.
    prime(r, {0, 0}, {40, 10});
    r.solveGroup(0, 1, r.opt.maxStep, false);
    EXPECT_NEAR(r.v[0], 20.0, 1e-12);
    EXPECT_NEAR(r.v[1], 5.0, 1e-12);
    r.solveGroup(0);
    EXPECT_NEAR(r.v[0], 20.0, 1e-12);
}

// A conductance of -1/R on a port seen through R makes I - Vi J exactly zero.
TEST(RunnerNewton, SingularMatrixAbandonsTheStep) {
    dk::Net n;
    n.src("a", 1024.0, 0);
    n.port("a", "0");
    dk::Runner r;
    r.fn = testDevFn;
    r.devs = {makeDev(kLinear, 0, 1, -1.0 / 1024.0)};
    r.set(compiled(n));
    prime(r, {0.5}, {5.0});
    const double vt = r.work.vt[0], i = r.i[0];
    devLog().calls = 0;
    EXPECT_DOUBLE_EQ(r.solveGroup(0), std::fabs(0.5 - vt));
    EXPECT_EQ(r.v[0], 0.5);
    EXPECT_EQ(r.i[0], i);
    EXPECT_EQ(r.work.vt[0], vt);
    EXPECT_EQ(devLog().calls, 0);
}

TEST(RunnerNewton, DivergedGroupReturnsItsNormUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double v, vLin;
        bool isNaN;
        double norm;
    };
    const Case cases[] = {{nan, 1.0, true, 0}, {0.0, nan, true, 0}, {0.0, 2e30, false, 2e30}, {0, 1e30, false, 1e30}};
    for (const Case& k : cases) {
        DiodeRc c;
        dk::Runner r = c.runner();
        prime(r, {k.v}, {k.vLin});
        const double vt = r.work.vt[0];
        const double got = r.solveGroup(0);
        if (k.isNaN) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_DOUBLE_EQ(got, k.norm);
        }
        EXPECT_TRUE(std::isnan(k.v) ? std::isnan(r.v[0]) : r.v[0] == k.v);
        EXPECT_TRUE(std::isnan(vt) ? std::isnan(r.work.vt[0]) : r.work.vt[0] == vt);
    }
}

// Once a diode circuit has settled at a constant input, the first Newton step
// already meets the tolerance. The sweeps schedule evaluates the device once,
// at the extrapolated start, and makes no Newton iteration; the joint
// schedule's device has not moved by skipVolts since its last evaluation, so
// it is linearised there and not evaluated at all.
TEST(RunnerStep, ConvergedPredictionDoesNoNewtonIteration) {
    for (int32_t schedule : {dk::kScheduleSweeps, dk::kScheduleJoint}) {
        SCOPED_TRACE(schedule);
        DiodeRc c(0, 1e3);
        dk::Runner r = c.runner();
        r.opt.schedule = schedule;
        const double u = 5.0;
        double y = 0;
        devLog().calls = 0;
        r.step(&u, &y);
        EXPECT_GT(devLog().calls, 2) << "the first sample needs Newton work";
        for (int k = 0; k < 20; ++k)
            r.step(&u, &y);
        devLog().calls = 0;
        r.stats = {};
        r.step(&u, &y);
        EXPECT_EQ(devLog().calls, schedule == dk::kScheduleSweeps ? 1 : 0);
        EXPECT_EQ(r.stats.inversions, 0);
        EXPECT_NEAR(y, diodeDc(u, 1e3), 2e-5); // within the runner's tolerance
    }
}

// Diode + capacitor driven by a sine, against the test's own solution of the
// trapezoidal node equation (u - v)/R = Id(v) + G v + h, h = -(G v' + i'),
// solved by bisection each sample. With the default tolerance (1e-5 V on the
// port residual) the error stays within a few tolerances after the capacitor's
// memory; with a tight tolerance the two agree to rounding.
TEST(RunnerStep, DiodeRcMatchesTrapezoidalNodeEquation) {
    const double R = 1e3, C = 1e-7, T = 1 / kFs, G = 2 * C / T;
    struct Case {
        double tol, bound;
    };
    for (const Case k : {Case{1e-5, 5e-5}, Case{1e-11, 1e-9}}) {
        DiodeRc c(C, R);
        dk::Runner r = c.runner();
        r.opt.tol = k.tol;
        double h = 0, worst = 0;
        for (int n = 0; n < 2000; ++n) {
            const double u = 3 * std::sin(2 * 3.141592653589793 * 500 * n * T);
            double lo = -5, hi = 5;
            for (int it = 0; it < 200; ++it) {
                const double m = 0.5 * (lo + hi);
                ((u - m) / R - diodeI(m) - (G * m + h) > 0 ? lo : hi) = m;
            }
            const double ve = 0.5 * (lo + hi);
            h = -(G * ve + (G * ve + h)); // next history from the exact trajectory
            double y;
            r.step(&u, &y);
            worst = std::max(worst, std::fabs(y - ve));
        }
        EXPECT_LT(worst, k.bound) << "tol " << k.tol;
    }
}

// Three coupled nonlinear ports in two groups (a two-port grid/plate device
// and a diode): the sweeps' answer equals an independent Newton solve of the
// node equations, and so do the answer with everything in one group and the
// joint schedule's answer.
TEST(RunnerStep, GroupSweepsAndJointSolveCoupledDevices) {
    dk::Net n;
    n.src("g", 10e3, 0);
    n.src("p", 1e3, 1);
    n.r("g", "p", 47e3);
    n.r("p", "d", 2.2e3);
    n.port("g", "0");
    n.port("p", "0");
    n.port("d", "0");
    n.out("g", "0");
    n.out("p", "0");
    n.out("d", "0");
    const dk::Sys sys = compiled(n);
    auto make = [&](std::vector<int32_t> groups, int32_t schedule) {
        dk::Runner r;
        r.fn = testDevFn;
        r.devs = {makeDev(kGridPlate, 0, 2), makeDev(kDiode, 2)};
        r.devGroup = groups;
        r.opt.schedule = schedule;
        r.set(sys);
        return r;
    };
    dk::Runner split = make({0, 1}, dk::kScheduleSweeps), joint = make({0, 0}, dk::kScheduleSweeps);
    dk::Runner whole = make({0, 1}, dk::kScheduleJoint);
    // Residual of the node equations (currents leaving each node).
    auto kcl = [](const double* u, const double* x, double* f) {
        const double g = x[0], p = x[1], d = x[2];
        f[0] = (g - u[0]) / 10e3 + (g - p) / 47e3 + diodeI(g);
        f[1] = (p - u[1]) / 1e3 + (p - g) / 47e3 + (p - d) / 2.2e3 + kG0 * p * (1 + std::tanh(g));
        f[2] = (d - p) / 2.2e3 + diodeI(d);
    };
    for (int k = 0; k < 300; ++k) {
        const double u[2] = {2 * std::sin(0.05 * k), 150 + 20 * std::sin(0.013 * k)};
        double ys[3], yj[3], yw[3];
        split.step(u, ys);
        joint.step(u, yj);
        whole.step(u, yw);
        // Reference: Newton with a finite-difference Jacobian from the split answer.
        double x[3] = {ys[0], ys[1], ys[2]};
        for (int it = 0; it < 30; ++it) {
            double f[3], J[3][3];
            kcl(u, x, f);
            for (int c = 0; c < 3; ++c) {
                double xp[3] = {x[0], x[1], x[2]}, fp[3];
                const double h = 1e-7 * (std::fabs(x[c]) + 1e-3);
                xp[c] += h;
                kcl(u, xp, fp);
                for (int a = 0; a < 3; ++a)
                    J[a][c] = (fp[a] - f[a]) / h;
            }
            // Cramer's rule for the 3x3 step.
            auto det3 = [](double m[3][3]) {
                return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
            };
            const double D = det3(J);
            for (int c = 0; c < 3; ++c) {
                double Jc[3][3];
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        Jc[a][b] = b == c ? -f[a] : J[a][b];
                x[c] += det3(Jc) / D;
            }
        }
        for (int o = 0; o < 3; ++o) {
            ASSERT_NEAR(ys[o], x[o], 2e-5) << "sample " << k << " node " << o;
            ASSERT_NEAR(yj[o], x[o], 2e-5) << "sample " << k << " node " << o;
            ASSERT_NEAR(yw[o], x[o], 2e-5) << "sample " << k << " node " << o;
        }
    }
}

// With a pair function the devices a pass evaluates go two of a kind at once:
// neighbours in the device list that are both due and of the same kind, never
// two of different kinds. The step is the same, bit for bit, as with the
// devices one by one.
TEST(RunnerJoint, PairsOfAKindAreEvaluatedTogether) {
    dk::Net n;
    n.src("a", 1e3, 0);
    n.src("b", 2e3, 1);
    n.r("a", "b", 10e3);
    n.r("b", "c", 1e3);
    n.c("c", "0", 1e-7);
    n.r("c", "e", 4.7e3);
    n.port("a", "0");
    n.port("b", "0");
    n.port("c", "0");
    n.port("e", "0");
    n.port("e", "a");
    n.out("c", "0");
    n.out("e", "0");
    const dk::Sys sys = compiled(n);
    auto make = [&](bool paired) {
        dk::Runner r;
        r.fn = testDevFn;
        r.fnPair = paired ? testDevPairFn : nullptr;
        r.devs = {makeDev(kDiode, 0), makeDev(kDiode, 1), makeDev(kDiode, 2), makeDev(kLinear, 3, 1, 1e-4),
                  makeDev(kDiode, 4)};
        r.set(sys);
        return r;
    };
    dk::Runner alone = make(false), paired = make(true);
    pairLog() = PairLog();
    for (int k = 0; k < 2000; ++k) {
        const double u[2] = {0.9 * std::sin(0.02 * k), 0.8 + 0.5 * std::sin(0.031 * k)};
        double ya[2], yp[2];
        alone.step(u, ya);
        paired.step(u, yp);
        ASSERT_EQ(ya[0], yp[0]) << k;
        ASSERT_EQ(ya[1], yp[1]) << k;
    }
    EXPECT_EQ(alone.stats.solves, paired.stats.solves);
    EXPECT_EQ(alone.stats.evals, paired.stats.evals);
    EXPECT_GT(pairLog().calls, 1000);
    EXPECT_EQ(pairLog().mixed, 0);
}

// Two ports coupled so strongly (through negative device conductances) that
// Gauss-Seidel sweeps over single-device groups converge too slowly: six
// sweeps leave a residual above the tolerance. The all-devices solve then
// finds the exact solution of the linear problem without falling back to the
// previous sample; with no all-devices tries the last resort finds it too,
// starting from the previous sample's voltages.
TEST(RunnerStep, SlowSweepsFallBackToAllDevicesThenLastResort) {
    dk::Net n;
    n.src("a", 1e3, 0);
    n.r("b", "0", 1e3);
    n.r("a", "b", 100.0);
    n.port("a", "0");
    n.port("b", "0");
    n.out("a", "0");
    n.out("b", "0");
    const dk::Sys sys = compiled(n);
    const double g = -8e-4;
    // Exact answer: (I + Z g) v = Z b, Z the inverse of the 2x2 nodal matrix.
    const double m11 = 1e-3 + 1e-2, m12 = -1e-2, det = m11 * m11 - m12 * m12;
    const double Z11 = m11 / det, Z12 = -m12 / det;
    const double u = 3.0, b1 = u / 1e3;
    const double A11 = 1 + Z11 * g, A12 = Z12 * g, dA = A11 * A11 - A12 * A12;
    const double r1 = Z11 * b1, r2 = Z12 * b1;
    const double va = (A11 * r1 - A12 * r2) / dA, vb = (A11 * r2 - A12 * r1) / dA;

    for (int tries : {4, 0}) {
        SCOPED_TRACE(tries);
        dk::Runner r;
        r.fn = testDevFn;
        r.devs = {makeDev(kLinear, 0, 1, g), makeDev(kLinear, 1, 1, g)};
        r.devGroup = {0, 1};
        r.opt.allTries = tries;
        r.opt.schedule = dk::kScheduleSweeps;
        r.set(sys);
        r.v = {0.3125, -0.1875};
        r.vLast = {0.0625, 0.125};
        devLog() = DevLog{};
        devLog().record = true;
        double y[2];
        const dk::RunnerOptions before = r.opt;
        r.step(&u, y);
        devLog().record = false;
        EXPECT_NEAR(y[0], va, 1e-9);
        EXPECT_NEAR(y[1], vb, 1e-9);
        const auto& seen = devLog().firstPortV;
        const bool restarted = std::find(seen.begin(), seen.end(), 0.3125) != seen.end();
        EXPECT_EQ(restarted, tries == 0);
        EXPECT_TRUE(r.opt == before) << "the last resort leaves the options as they were";
    }
}

// The extrapolated start lands where the device returns NaN. The sweeps
// schedule's sweeps and all-devices solve diverge, and its last resort
// restarts from the previous sample's voltage and finds the right answer.
// The joint schedule solves such a sample by continuation from the previous
// sample's voltage; without the continuation it is tried once more from the
// prediction, then left to the sweeps schedule and its last resort. Either
// way the options stay as they were, and the next sample, starting from a
// good solution, needs no fallback.
TEST(RunnerStep, DivergentPredictionIsSolvedFromThePreviousSample) {
    const double R = 1e3, u = 5.0;
    struct Case {
        const char* what;
        int32_t schedule;
        int32_t contStages;   // 0: no continuation
        int64_t continued;    // steps solved by continuation
        int64_t fallbacks;    // steps the joint solve left to the sweeps
        double within;        // of the DC solution, volts
    };
    const dk::RunnerOptions defaults;
    const Case cases[] = {
        {"sweeps schedule", dk::kScheduleSweeps, defaults.contStages, 0, 0, 1e-6},
        {"joint, by continuation", dk::kScheduleJoint, defaults.contStages, 1, 0, 2e-5},
        {"joint without continuation", dk::kScheduleJoint, 0, 0, 1, 1e-6},
    };
    DiodeRc c(0, R);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        dk::Runner r = c.runner(kPoisoned, 0.9);
        r.opt.schedule = k.schedule;
        r.opt.contStages = k.contStages;
        r.v = {0.8};
        r.vLast = {0.6}; // prediction 1.0 V, beyond the poisoned limit
        const dk::RunnerOptions before = r.opt;
        devLog() = DevLog{};
        devLog().record = true;
        double y;
        r.step(&u, &y);
        devLog().record = false;
        const auto& seen = devLog().firstPortV;
        ASSERT_GE(seen.size(), 2u);
        EXPECT_DOUBLE_EQ(seen[0], 1.0);
        EXPECT_NE(std::find(seen.begin(), seen.end(), 0.8), seen.end()) << "restart at the previous solution";
        EXPECT_NEAR(y, diodeDc(u, R), k.within);
        EXPECT_NEAR(r.v[0], y, 1e-5);
        EXPECT_EQ(r.vLast[0], 0.8);
        EXPECT_EQ(r.stats.continued, k.continued);
        EXPECT_EQ(r.stats.fallbacks, k.fallbacks);
        EXPECT_TRUE(r.opt == before) << "the last resort leaves the options as they were";
        r.step(&u, &y);
        EXPECT_EQ(r.stats.fallbacks, k.fallbacks);
        EXPECT_NEAR(y, diodeDc(u, R), 2e-5);
    }
}

// The joint schedule keeps the inverse of its Newton matrix while its steps
// converge: on a smooth drive a few inversions serve thousands of samples,
// most samples need one Newton step, and a re-set (a recompile) drops the
// inverse so that the next sample makes a new one.
TEST(RunnerJoint, KeepsItsInverseUntilTheSystemChanges) {
    const double T = 1 / kFs;
    DiodeRc c(1e-7, 1e3);
    dk::Runner r = c.runner();
    ASSERT_EQ(r.opt.schedule, dk::kScheduleJoint);
    double y = 0;
    // The diode conducting throughout, driven around 0.8 V.
    auto drive = [&](int n) { return 0.8 + 0.1 * std::sin(2 * 3.141592653589793 * 100 * n * T); };
    for (int n = 0; n < 4000; ++n) {
        const double u = drive(n);
        r.step(&u, &y);
    }
    EXPECT_EQ(r.stats.steps, 4000);
    EXPECT_LT(r.stats.inversions, 40);
    // Every sample's solve ends with the small step that shows it converged;
    // besides that, fewer than one Newton step in two needs another.
    EXPECT_LT(r.stats.solves, 4000 * 5 / 2);
    EXPECT_EQ(r.stats.fallbacks, 0);
    EXPECT_TRUE(r.carry.inv.valid);
    const int64_t before = r.stats.inversions;
    r.set(r.sys);
    EXPECT_FALSE(r.carry.inv.valid);
    const double u = drive(4000);
    r.step(&u, &y);
    EXPECT_EQ(r.stats.inversions, before + 1);
    EXPECT_TRUE(r.carry.inv.valid);
}

// Where a device's Jacobian moves far (a diode swept between cut-off and
// conduction), the joint schedule updates its kept inverse column by column
// instead of inverting again: the same solution (both converge), with far
// fewer inversions and about as many Newton steps.
TEST(RunnerJoint, UpdatesItsInverseWhereADeviceMoves) {
    const double T = 1 / kFs;
    DiodeRc c(1e-7, 1e3);
    auto drive = [&](int n) { return 0.3 + 0.6 * std::sin(2 * 3.141592653589793 * 200 * n * T); };
    dk::Runner plain = c.runner();
    plain.opt.updateAt = 0;
    dk::Runner updated = c.runner();
    ASSERT_GT(updated.opt.updateAt, 0);
    double worst = 0;
    for (int n = 0; n < 4000; ++n) {
        const double u = drive(n);
        double y0, y1;
        plain.step(&u, &y0);
        updated.step(&u, &y1);
        worst = std::max(worst, std::fabs(y0 - y1));
    }
    // Both solutions end with a Newton step below 1e-4 V on the port (the
    // default stepTol); the output follows the port's error.
    EXPECT_LT(worst, 1e-4);
    EXPECT_EQ(plain.stats.updates, 0);
    EXPECT_GT(updated.stats.updates, 0);
    EXPECT_LT(updated.stats.inversions * 10, plain.stats.inversions);
    EXPECT_LE(updated.stats.solves, plain.stats.solves * 51 / 50);
    EXPECT_EQ(updated.stats.fallbacks, 0);
}

// Where a Newton step converges slowly, the next one is made exact by
// updating every device that moved rather than by inverting afresh (that is
// left to every refreshAfter updated columns): the same solution with far
// fewer inversions and no more Newton steps, and the updated inverse is still
// the inverse of the Newton matrix it stands for.
TEST(RunnerJoint, SlowStepsRenewTheInverseByUpdates) {
    const double T = 1 / kFs;
    DiodeRc c(1e-7, 1e3);
    auto drive = [&](int n) { return 0.3 + 0.6 * std::sin(2 * 3.141592653589793 * 200 * n * T); };
    dk::Runner updated = c.runner();
    dk::Runner inverted = c.runner();
    inverted.opt.refreshAfter = 0;
    double worst = 0;
    for (int n = 0; n < 4000; ++n) {
        const double u = drive(n);
        double y0, y1;
        inverted.step(&u, &y0);
        updated.step(&u, &y1);
        worst = std::max(worst, std::fabs(y0 - y1));
    }
    EXPECT_LT(worst, 5e-5);
    EXPECT_LT(updated.stats.inversions * 4, inverted.stats.inversions);
    EXPECT_LE(updated.stats.solves, inverted.stats.solves * 21 / 20);
    EXPECT_EQ(updated.stats.fallbacks, 0);
    EXPECT_GT(updated.carry.updatedSince, 0);

    // The kept inverse times the Newton matrix of the Jacobian it was brought
    // to (row q of inv.a is column q of the inverse, row q of At column q of
    // the matrix) is the identity.
    dk::Runner m = updated;
    m.carry.jac = m.carry.jInv;
    std::vector<double> At(m.carry.inv.a.size());
    m.buildJointA(At.data());
    const int n = m.sys.nPorts, ld = m.prep.ldP;
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) {
            double e = 0;
            for (int k = 0; k < n; ++k)
                e += m.carry.inv.a[size_t(k) * ld + p] * At[size_t(q) * ld + k];
            EXPECT_NEAR(e, p == q ? 1.0 : 0.0, 1e-9) << p << "," << q;
        }
}

// A half-wave rectifier charging a reservoir from a 300 V, 60 Hz sine: at the
// first sample of every conduction pulse the step linearised about the
// blocking diode lands far into forward conduction, and plain Newton comes
// down from there by one thermal voltage per iteration, more than a step
// allows. With the junction's steps limited the same solution is reached in
// a few iterations, and no sample needs the fallbacks.
TEST(RunnerJoint, JunctionLimitingEndsTheCrawlDownTheExponential) {
    const double T = 1 / kFs;
    dk::Net net;
    net.src("a", 10.0, 0);
    net.port("a", "c");
    net.c("c", "0", 100e-6);
    net.r("c", "0", 10e3);
    net.out("c", "0");
    const dk::Sys sys = compiled(net);
    auto runner = [&](bool limited) {
        dk::Runner r;
        r.fn = testDevFn;
        dk::Dev d = makeDev(kDiode, 0);
        if (limited) {
            d.junctionVt = kVt;
            d.junctionCrit = kVt * std::log(kVt / (std::sqrt(2.0) * kIs));
        }
        r.devs = {d};
        r.set(sys);
        return r;
    };
    dk::Runner plain = runner(false), limited = runner(true);
    // The crawl shows in the solve from the prediction and its retry, given
    // 12 iterations as the retry has; the continuation, which would rescue
    // it, is off in both.
    plain.opt.contStages = limited.opt.contStages = 0;
    plain.opt.jointIter = limited.opt.jointIter = plain.opt.maxIter;
    double worst = 0, peak = 0;
    for (int n = 0; n < 4 * 800; ++n) {
        const double u = 300 * std::sin(2 * 3.141592653589793 * 60 * n * T);
        double y0, y1;
        plain.step(&u, &y0);
        limited.step(&u, &y1);
        worst = std::max(worst, std::fabs(y0 - y1));
        peak = std::max(peak, std::fabs(y1));
    }
    EXPECT_GT(peak, 290.0) << "the reservoir charges";
    EXPECT_GT(plain.stats.fallbacks, 0) << "the circuit shows the crawl";
    EXPECT_EQ(limited.stats.fallbacks, 0);
    EXPECT_LT(limited.stats.solves, plain.stats.solves);
    EXPECT_LT(limited.stats.inversions, plain.stats.inversions);
    // Both meet the 1e-5 V tolerance on the port; the reservoir follows.
    EXPECT_LT(worst, 1e-4);
}

// A 10 mA current that saturates past a 0.1 V knee, fed from a 50 V sine
// through 1 kOhm: every time the port crosses the knee, full Newton steps
// from the flat part of the curve swing from one side of it to the other and
// back, and without halving the joint solve leaves each such sample to the
// fallbacks.
// Halving a step after which the residual grew ends the swing: no fallback,
// fewer Newton steps, and every sample meets the exact solution.
TEST(RunnerJoint, HalvedStepsEndTheSwingAcrossAKnee) {
    const double T = 1 / kFs, R = 1e3, I0 = 1e-2;
    DiodeRc c(0, R);
    dk::Runner r = c.runner(kSaturating, I0);
    dk::Runner whole = c.runner(kSaturating, I0);
    whole.opt.maxHalvings = 0;
    // The swing shows in the solve from the prediction and its retry; the
    // continuation, which would rescue it, is off in both.
    r.opt.contStages = whole.opt.contStages = 0;
    // With the continuation on, whole steps need no fallback either.
    dk::Runner wholeContinued = c.runner(kSaturating, I0);
    wholeContinued.opt.maxHalvings = 0;
    // The port voltage of u = v + R I0 tanh(v / kKneeV), by bisection.
    auto exact = [&](double u) {
        double lo = -std::fabs(u) - 1, hi = std::fabs(u) + 1;
        for (int k = 0; k < 200; ++k) {
            const double m = 0.5 * (lo + hi);
            (m + R * I0 * std::tanh(m / kKneeV) < u ? lo : hi) = m;
        }
        return 0.5 * (lo + hi);
    };
    double worst = 0;
    for (int n = 0; n < 4800; ++n) { // ten periods of 100 Hz: twenty crossings
        const double u = 50 * std::sin(2 * 3.141592653589793 * 100 * n * T);
        double y, yWhole;
        r.step(&u, &y);
        whole.step(&u, &yWhole);
        worst = std::max(worst, std::fabs(y - exact(u)));
        wholeContinued.step(&u, &yWhole);
        worst = std::max(worst, std::fabs(yWhole - exact(u)));
    }
    EXPECT_GT(wholeContinued.stats.continued, 0);
    EXPECT_EQ(wholeContinued.stats.fallbacks, 0);
    EXPECT_GE(whole.stats.fallbacks, 10) << "whole steps swing across the knee";
    EXPECT_EQ(whole.stats.halvings, 0);
    EXPECT_EQ(r.stats.fallbacks, 0);
    EXPECT_GT(r.stats.halvings, 0);
    EXPECT_LT(r.stats.solves, whole.stats.solves);
    EXPECT_LT(worst, 1e-5);
}

// An integrating device (an inductor) across a 100 kOhm load, fed from a
// 1 kV square wave through 1 kOhm: at every edge the inductor holds its
// current and its voltage jumps by about 990 V. With its port held to 30 V a
// Newton step the joint solve crawled there for more iterations than a step
// allows; its ports are not limited (a large voltage step is a small current
// step for it), and the circuit follows a coupled-inductor netlist of the
// same L, which has no Newton iterations at all, without a fallback.
TEST(RunnerJoint, IntegratingDevicesTakeWholeSteps) {
    InductorTwins t(1e3, 0.05, 100e3);
    t.start(1e-9); // converge far enough to compare both circuits closely
    dk::Runner& rd = t.dev;
    dk::Runner& rl = t.ref;
    double peak = 0;
    for (int k = 0; k < 2400; ++k) { // 20 edges of a 400 Hz square wave
        const double u = (k / 60) % 2 ? 500.0 : -500.0;
        double yd, yl;
        rd.step(&u, &yd);
        rl.step(&u, &yl);
        ASSERT_NEAR(yd, yl, 1e-6) << k;
        peak = std::max(peak, std::fabs(yd));
    }
    EXPECT_GT(peak, 800.0) << "the edges throw the port far from its prediction";
    EXPECT_EQ(rd.stats.fallbacks, 0);
    // Two products with the kept inverse a sample (the step from the
    // prediction and the small one that ends the solve), a few more at the
    // edges: no crawl.
    EXPECT_LT(rd.stats.solves, 2 * 2400 + 200);
}

// Within a sample an integrating device is linearised over integWiden times
// the others' window (its memory is fixed there): a smooth drive then needs
// one evaluation of it per sample, where the others' window of 0.5 mV costs a
// second one whenever the first Newton step moves its port by more, and the
// circuit comes out the same.
TEST(RunnerJoint, IntegratingDevicesAreLinearisedWithinASample) {
    const double T = 1 / kFs;
    InductorTwins wide(100.0, 0.05, 0), narrow(100.0, 0.05, 0);
    wide.start(1e-5);
    narrow.start(1e-5);
    narrow.dev.opt.integWiden = 1;
    long calls[2] = {0, 0};
    double worst = 0;
    for (int k = 0; k < 2000; ++k) {
        const double u = 5 * std::sin(2 * 3.141592653589793 * 200 * k * T);
        double y[3];
        for (int w = 0; w < 2; ++w) {
            const long before = devLog().calls;
            (w == 0 ? wide : narrow).dev.step(&u, &y[w]);
            calls[w] += devLog().calls - before;
        }
        wide.ref.step(&u, &y[2]);
        worst = std::max({worst, std::fabs(y[0] - y[2]), std::fabs(y[1] - y[2])});
    }
    EXPECT_EQ(calls[0], 2000) << "one evaluation per sample";
    EXPECT_GT(calls[1], 3000) << "the narrow window evaluates again after most first steps";
    EXPECT_LT(worst, 1e-6);
    EXPECT_EQ(wide.dev.stats.fallbacks + narrow.dev.stats.fallbacks, 0);
}

// A port whose device record carries a widen factor may move that many
// windows from the device's last evaluation before it is evaluated again: a
// grid-and-plate device whose plate current is linear in the plate voltage,
// its plate swung by a sine and its grid held nearly still, is evaluated far
// less often with its plate widened, and the circuit comes out as with every
// device evaluated at every Newton step.
TEST(RunnerJoint, WidenedPortsMoveFartherBeforeAnEvaluation) {
    const double T = 1 / kFs;
    dk::Net n;
    n.src("g", 10e3, 0);
    n.src("p", 1e3, 1);
    n.port("g", "0");
    n.port("p", "0");
    n.out("p", "0");
    const dk::Sys sys = compiled(n);
    auto make = [&](double widen, double skip) {
        dk::Runner r;
        r.fn = testDevFn;
        r.devs = {makeDev(kGridPlate, 0, 2)};
        r.devs[0].widen[1] = widen;
        r.opt.skipVolts = skip;
        r.set(sys);
        return r;
    };
    dk::Runner plain = make(1, 5e-4), wide = make(20, 5e-4), exact = make(1, 0);
    long calls[3] = {0, 0, 0};
    double worst = 0;
    for (int k = 0; k < 4800; ++k) {
        const double u[2] = {-1 + 1e-3 * std::sin(2 * 3.141592653589793 * 50 * k * T),
                             0.5 * std::sin(2 * 3.141592653589793 * 100 * k * T)};
        double y[3];
        dk::Runner* rs[3] = {&plain, &wide, &exact};
        for (int w = 0; w < 3; ++w) {
            const long before = devLog().calls;
            rs[w]->step(u, &y[w]);
            calls[w] += devLog().calls - before;
        }
        worst = std::max({worst, std::fabs(y[0] - y[2]), std::fabs(y[1] - y[2])});
    }
    EXPECT_GT(calls[0], 4000) << "the plate leaves the plain window at most samples";
    EXPECT_LT(calls[1] * 2, calls[0]);
    EXPECT_LT(worst, 1e-6);
}

// A one-port device that stays where its current no longer changes is
// linearised however far it moves: a junction diode held 40 thermal voltages
// and more in reverse, and a device with offBelow, below it. Driven in
// reverse only, neither is evaluated once it got there, and the circuit
// comes out as with every evaluation; driven into conduction, both are
// evaluated as usual.
TEST(RunnerJoint, CutOffDevicesAreLinearisedWhileTheyStayThere) {
    const double T = 1 / kFs;
    DiodeRc c(1e-7, 1e3);
    dk::Runner plain = c.runner();
    dk::Runner junction = c.runner();
    junction.devs[0].junctionVt = kVt;
    junction.devs[0].junctionCrit = kVt * std::log(kVt / (std::sqrt(2.0) * kIs));
    junction.set(junction.sys);
    dk::Runner off = c.runner(kPoisoned, 1.0); // a diode that turns NaN above 1 V
    off.devs[0].offBelow = -2.0;
    off.set(off.sys);
    EXPECT_EQ(junction.prep.devOff[0], -40 * kVt);
    EXPECT_EQ(plain.prep.devOff[0], -std::numeric_limits<double>::infinity());
    for (const bool forward : {false, true}) {
        SCOPED_TRACE(forward ? "into conduction" : "in reverse");
        long calls[3] = {0, 0, 0};
        double worst = 0;
        for (int k = 0; k < 2000; ++k) {
            const double s = std::sin(2 * 3.141592653589793 * 300 * k * T);
            const double u = forward ? 0.3 + 0.6 * s : -6 + 3 * s;
            double y[3];
            dk::Runner* rs[3] = {&plain, &junction, &off};
            for (int w = 0; w < 3; ++w) {
                const long before = devLog().calls;
                rs[w]->step(&u, &y[w]);
                calls[w] += devLog().calls - before;
            }
            worst = std::max({worst, std::fabs(y[1] - y[0]), std::fabs(y[2] - y[0])});
        }
        if (forward) {
            EXPECT_GT(calls[1], 1000);
            EXPECT_GT(calls[2], 1000);
            EXPECT_LT(worst, 5e-5) << "both meet the tolerance";
        } else {
            EXPECT_GT(calls[0], 1000);
            // A few while the capacitor charges from 0 V into reverse.
            EXPECT_LE(calls[1], 5);
            EXPECT_LE(calls[2], 5);
            EXPECT_LT(worst, 1e-12);
        }
    }
}

// The careful stage's line search: in a diode circuit with a huge input, plain
// Newton from a far start overshoots into exp() overflow; the damped, halving
// steps of the last resort still reach the solution.
TEST(RunnerStep, LastResortLineSearchReachesHardSolution) {
    const double R = 10.0, u = 400.0;
    DiodeRc c(0, R);
    dk::Runner r = c.runner();
    r.opt.schedule = dk::kScheduleSweeps;
    r.opt.maxSweeps = 0;
    r.opt.allTries = 0;
    r.v = {-20.0};
    r.vLast = {-20.0};
    double y;
    r.step(&u, &y);
    EXPECT_NEAR(y, diodeDc(u, R), 1e-6);
    // The trial steps pass through currents of 1e70 A and more; the target
    // must still be exactly the linear part plus the coupled currents.
    EXPECT_NEAR(r.work.vt[0], r.work.vLin[0] + r.sys.Vi(0, 0) * r.i[0], 1e-9);
}

// An integrating device with i = flux / L is an inductor; it must match a
// one-winding coupled set of the same L. Its flux follows the trapezoidal
// integral of the port voltage, and the owner's memory function gets each
// sample's increment once, before the flux takes it (here it keeps two
// clamped copies of the flux, as play-operator stops do).
void clampedCopies(dk::Dev& d, double u) {
    EXPECT_EQ(d.mem[7], d.flux) << "called before the flux moves";
    d.mem[0] = std::clamp(d.mem[0] + u, -2e-5, 2e-5);
    d.mem[1] = std::clamp(d.mem[1] + u, -1e-3, 1e-3);
    d.mem[7] = d.flux + u;
}

TEST(RunnerStep, IntegratingDeviceMatchesInductorAndMovesItsMemory) {
    const double T = 1 / kFs;
    InductorTwins t(100.0, 0.05, 0);
    t.d.mem[2] = 123.0; // the runner itself never touches memory
    t.start(1e-11); // converge fully so both circuits are solved to rounding
    dk::Runner& rd = t.dev;
    dk::Runner& rl = t.ref;
    rd.memFn = clampedCopies;
    double flux = 0, vPrev = 0, s0 = 0, s1 = 0;
    for (int k = 0; k < 3000; ++k) {
        const double u = 5 * std::sin(2 * 3.141592653589793 * 200 * k * T) + (k > 1500 ? 1.0 : 0.0);
        double yd, yl;
        rd.step(&u, &yd);
        rl.step(&u, &yl);
        ASSERT_NEAR(yd, yl, 1e-9) << k;
        const double inc = (vPrev + yd) * T / 2;
        flux += inc;
        s0 = std::clamp(s0 + inc, -2e-5, 2e-5);
        s1 = std::clamp(s1 + inc, -1e-3, 1e-3);
        vPrev = yd;
        const dk::Dev& e = rd.devs[0];
        ASSERT_NEAR(e.flux, flux, 1e-12);
        ASSERT_NEAR(e.vPrev, yd, 1e-12);
        ASSERT_NEAR(e.mem[0], s0, 1e-12);
        ASSERT_NEAR(e.mem[1], s1, 1e-12);
        ASSERT_EQ(e.mem[7], e.flux);
    }
    EXPECT_EQ(rd.devs[0].mem[2], 123.0);
    EXPECT_DOUBLE_EQ(std::fabs(s0), 2e-5) << "the narrow stop saturated";
}

} // namespace
