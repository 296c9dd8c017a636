// Device models: datasheet operating points, closed forms of their laws,
// branch behaviour and the Jacobian of every kind against central finite
// differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "amp/devices.h"

namespace {

dk::Dev makeDev(int32_t kind, double scale = 1.0) {
    dk::Dev d;
    d.kind = kind;
    d.nPorts = keel::devPorts(kind);
    d.scale = scale;
    return d;
}

// A transformer-core device as the amplifier builds it.
dk::Dev makeCore(double halfT) {
    dk::Dev d = makeDev(keel::kCore);
    d.par = &keel::OT_CORE;
    d.integ = true;
    d.halfT = halfT;
    return d;
}

struct Eval {
    std::vector<double> i, J;
};

Eval eval(const dk::Dev& d, const std::vector<double>& v, dk::DevFn fn = keel::devFn) {
    int n = keel::devPorts(d.kind);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eval e{std::vector<double>(n, nan), std::vector<double>(n * n, nan)};
    fn(d, v.data(), e.i.data(), e.J.data());
    return e;
}

// Each build of the models (plain, fused); the fused one is skipped where the
// processor cannot run it.
class EachBuild : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fns = keel::deviceFns(GetParam());
        if (fns.fn == nullptr)
            GTEST_SKIP() << "this processor has no AVX2 and FMA";
    }
    keel::DeviceFns fns;
};
std::string buildName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fused" : "Plain"; }

// The runner's update of an integrating device after an accepted sample,
// with the core's memory function.
void advance(dk::Dev& d, double vc) {
    double u = (d.vPrev + vc) * d.halfT;
    keel::coreMemory(d, u);
    d.flux += u;
    d.vPrev = vc;
}

// The core's stop half-widths.
const double* widths() { return keel::OT_CORE.width; }

// The 6SL7's datasheet class-A point (RCA 6SL7GT, each section): 250 V
// plate, -2 V grid: 2.3 mA, transconductance 1600 umho, plate resistance
// 44 kohm, amplification factor 70. Tubes of a type spread by 10 to 20 %
// about these typical values; the model meets them within 5 %.
TEST(Triode, MeetsTheDatasheetClassAPoint) {
    Eval e = eval(makeDev(keel::kTriode), {-2, 250});
    EXPECT_NEAR(e.i[1], 2.3e-3, 0.05 * 2.3e-3);
    EXPECT_NEAR(e.J[2], 1.6e-3, 0.05 * 1.6e-3);
    EXPECT_NEAR(1 / e.J[3], 44e3, 0.05 * 44e3);
    EXPECT_NEAR(e.J[2] / e.J[3], 70, 0.01 * 70);
    EXPECT_LT(e.i[0], 1e-12 * e.i[1]);  // no grid current to speak of at -2 V
}

// Grid current: exactly 0 well below the cathode, and where the soft-plus
// is linear (cg vg above 35) the law's own power gg vg^xi, computed here
// with libm's pow.
TEST(GridCurrent, CutOffBelowAndPowerLawAbove) {
    const keel::GridCurrentPar& q = keel::kGridCurrent;
    const double xi = 1.314;  // the law's exponent as published
    struct Case {
        int32_t kind;
        std::vector<double> v;  // grid first
        double scale;
    };
    const Case cases[] = {
        {keel::kTriode, {-5, 200}, keel::k6SL7.gridScale},
        {keel::kPowerTube, {-5, 300, 300}, keel::k6L6GC.gridScale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        dk::Dev d = makeDev(c.kind);
        Eval off = eval(d, c.v);
        EXPECT_EQ(off.i[0], 0.0);
        EXPECT_EQ(off.J[0], 0.0);
        for (double vg : {4.0, 10.0, 40.0}) {
            std::vector<double> v = c.v;
            v[0] = vg;
            Eval e = eval(d, v);
            EXPECT_NEAR(e.i[0], c.scale * q.gg * std::pow(vg, xi), 1e-13 * e.i[0]) << vg;
            EXPECT_NEAR(e.J[0], c.scale * q.gg * xi * std::pow(vg, xi - 1), 1e-13 * e.J[0]) << vg;
            for (size_t k = 1; k < v.size(); ++k)
                EXPECT_EQ(e.J[k], 0.0) << "grid current depends on port " << k;
        }
    }
}

TEST(Triode, NoPlateCurrentWithoutPositivePlate) {
    dk::Dev d = makeDev(keel::kTriode);
    for (double vg : {-10.0, 0.0, 5.0}) {
        for (double vp : {0.0, -1.0, -300.0}) {
            Eval e = eval(d, {vg, vp});
            EXPECT_EQ(e.i[1], 0.0) << vg << " " << vp;
            EXPECT_EQ(e.J[2], 0.0);
            EXPECT_EQ(e.J[3], 0.0);
        }
    }
    // Just above zero plate voltage the current starts from zero.
    EXPECT_LT(eval(d, {0, 1e-9}).i[1], 1e-12);
    EXPECT_GT(eval(d, {0, 1e-9}).i[1], 0.0);
}

// The 6L6GC's datasheet class-A1 points (RCA 6L6GC, single tube): plate,
// screen and grid voltages; plate current, screen current, transconductance
// and plate resistance. 0 where a value is not checked: at 350 V the model's
// screen current is 3.2 mA against the datasheet's 2.5 mA.
TEST(PowerTube, MeetsTheDatasheetClassAPoints) {
    struct Case {
        double vp, vs, vg, ip, is, gm, rp;
    };
    const Case cases[] = {
        {250, 250, -14, 72e-3, 5e-3, 6000e-6, 22.5e3},
        {350, 250, -18, 54e-3, 0, 5200e-6, 33e3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vp);
        Eval e = eval(makeDev(keel::kPowerTube), {c.vg, c.vs, c.vp});
        EXPECT_NEAR(e.i[2], c.ip, 0.05 * c.ip);
        if (c.is > 0) {
            EXPECT_NEAR(e.i[1], c.is, 0.05 * c.is);
        }
        EXPECT_NEAR(e.J[6], c.gm, 0.05 * c.gm);
        EXPECT_NEAR(1 / e.J[8], c.rp, 0.1 * c.rp);
        EXPECT_EQ(e.i[0], 0.0);
    }
}

TEST(PowerTube, MismatchScalesScreenAndPlateOnly) {
    // The scale multiplies screen and plate current and their Jacobian rows only;
    // checked where the grid conducts too.
    for (const std::vector<double>& v : {std::vector<double>{-20, 300, 300}, std::vector<double>{1, 280, 150},
                                         std::vector<double>{-10, 300, -5}}) {
        Eval a = eval(makeDev(keel::kPowerTube, 1.0), v);
        Eval b = eval(makeDev(keel::kPowerTube, 1.1), v);
        EXPECT_EQ(b.i[0], a.i[0]);
        EXPECT_NEAR(b.i[1], 1.1 * a.i[1], 1e-14 * std::abs(a.i[1]));
        EXPECT_NEAR(b.i[2], 1.1 * a.i[2], 1e-14 * std::abs(a.i[2]));
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(b.J[k], a.J[k]);
        for (int k = 3; k < 9; ++k)
            EXPECT_NEAR(b.J[k], 1.1 * a.J[k], 1e-14 * std::abs(a.J[k]));
    }
    EXPECT_GT(eval(makeDev(keel::kPowerTube), {1, 280, 150}).i[0], 0.0);
}

TEST(PowerTube, ScreenClampedAtOneVolt) {
    dk::Dev d = makeDev(keel::kPowerTube);
    for (double vp : {300.0, 2.0, -5.0}) {
        Eval ref = eval(d, {-1, 1, vp});
        for (double vs : {0.3, 0.0, -50.0}) {
            Eval e = eval(d, {-1, vs, vp});
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(e.i[k], ref.i[k]) << vs << " " << vp;
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(e.J[r * 3 + 1], 0.0) << vs << " " << vp;
        }
    }
}

TEST(PowerTube, NonPositivePlateSendsAllCurrentToTheScreen) {
    dk::Dev d = makeDev(keel::kPowerTube);
    for (double vp : {0.0, -1.0, -100.0}) {
        Eval e = eval(d, {-20, 300, vp});
        EXPECT_EQ(e.i[2], 0.0);
        EXPECT_EQ(e.J[6], 0.0);
        EXPECT_EQ(e.J[7], 0.0);
        EXPECT_EQ(e.J[8], 0.0);
        EXPECT_EQ(e.J[5], 0.0);  // screen current does not depend on the plate here
    }
    // Both branches meet at zero plate voltage.
    Eval at0 = eval(d, {-20, 300, 0});
    Eval above = eval(d, {-20, 300, 1e-7});
    EXPECT_NEAR(above.i[1], at0.i[1], 1e-9 * at0.i[1]);
    EXPECT_NEAR(above.i[2], 0.0, 1e-9 * at0.i[1]);
    EXPECT_GT(at0.i[1], 0.0);
}

TEST(PowerTube, CutOffDrawsNothing) {
    Eval e = eval(makeDev(keel::kPowerTube), {-400, 300, 300});
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(e.i[k], 0.0);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(e.J[k], 0.0);
}

TEST(Rectifier, ChildLawForwardAndReverseCutOff) {
    dk::Dev d = makeDev(keel::kRectifier);
    // At and below its cut-off nothing flows and nothing changes (the
    // runner linearises an anode that stays there however far it moves);
    // just above it the current has begun.
    for (double va : {keel::k5AR4.off, -20.0, -350.0, -1e6}) {
        Eval r = eval(d, {va});
        EXPECT_EQ(r.i[0], 0.0) << va;
        EXPECT_EQ(r.J[0], 0.0) << va;
    }
    EXPECT_GT(eval(d, {keel::k5AR4.off + 0.1}).J[0], 0.0);
    // Far forward the Child-Langmuir law: doubling the voltage multiplies the
    // current by 2^1.5 and the slope by 2^0.5, and I = P V^1.5.
    for (double va : {30.0, 100.0, 250.0}) {
        Eval a = eval(d, {va}), b = eval(d, {2 * va});
        EXPECT_NEAR(b.i[0] / a.i[0], std::pow(2.0, 1.5), 1e-12) << va;
        EXPECT_NEAR(b.J[0] / a.J[0], std::sqrt(2.0), 1e-12) << va;
        EXPECT_NEAR(a.i[0], keel::k5AR4.perveance * std::pow(va, 1.5), 1e-12 * a.i[0]) << va;
        EXPECT_NEAR(a.J[0], 1.5 * a.i[0] / va, 1e-12 * a.J[0]) << va;
    }
}

// The junction diode's n Vt is n times kT/q at 300 K, and its exponential's
// stored e^40 is libm's.
TEST(Diode, ThermalVoltageAndStoredExponential) {
    const double kT_q = 1.380649e-23 * 300 / 1.602176634e-19;
    EXPECT_NEAR(keel::kDiodeNVt, keel::kBiasDiode.n * kT_q, 1e-4 * keel::kDiodeNVt);
    EXPECT_EQ(keel::kBiasDiode.expLinear, std::exp(keel::kBiasDiode.linearAbove));
}

TEST(Diode, ExponentialThenLinearContinuation) {
    const double vt = keel::kDiodeNVt, is = keel::kBiasDiode.is;
    const double slope = std::exp(40.0) * is / vt;
    for (int32_t kind : {keel::kDiode, 5, 99, -1}) {
        SCOPED_TRACE(kind);
        dk::Dev d = makeDev(kind);
        EXPECT_NEAR(eval(d, {-1}).i[0], -is, 1e-9 * is);
        EXPECT_EQ(eval(d, {0}).i[0], 0.0);
        EXPECT_NEAR(eval(d, {0.3}).i[0], (std::exp(0.3 / vt) - 1) * is, 1e-12 * std::exp(0.3 / vt) * is);
        // Continuous in value and slope at the switch-over.
        double vs = 40 * vt;
        Eval below = eval(d, {vs}), above = eval(d, {std::nextafter(vs, 10.0)});
        EXPECT_NEAR(above.i[0], below.i[0], 1e-12 * below.i[0]);
        EXPECT_NEAR(below.J[0], slope, 1e-9 * slope);
        // Straight line above it.
        Eval a = eval(d, {2.0}), b = eval(d, {3.0});
        EXPECT_EQ(a.J[0], slope);
        EXPECT_EQ(b.J[0], slope);
        EXPECT_NEAR(b.i[0] - a.i[0], slope, 1e-9 * slope);
        EXPECT_NEAR(a.i[0] - below.i[0], slope * (2.0 - vs), 1e-9 * a.i[0]);
    }
}

TEST(Core, GentleDriveKeepsStopsOnTheFluxSoOnlySaturationRemains) {
    dk::Dev d = makeCore(0.5 / 48000);
    const double ls = keel::OT_CORE.ls, phis = keel::OT_CORE.phis;
    // 50 Hz at 4 V peak: flux amplitude 4/(2*pi*50) = 0.0127 V*s, far inside the first stop.
    for (int n = 0; n < 4800; ++n) {
        double vc = 4 * std::sin(2 * M_PI * 50 * n / 48000.0);
        Eval e = eval(d, {vc});
        double phi = d.flux + d.halfT * (d.vPrev + vc);
        double sat = phi * std::pow(phi / phis, 6) / ls;
        ASSERT_NEAR(e.i[0], sat, 1e-15 + 1e-12 * std::abs(sat)) << n;
        advance(d, vc);
        for (int k = 0; k < 6; ++k)
            ASSERT_EQ(d.mem[k], d.flux) << n;
    }
}

TEST(Core, HysteresisOpposesTheLastSweep) {
    dk::Dev d = makeCore(0.5 / 1000);
    // Sweep the flux up to 2.5 V*s (past every stop) and back to zero.
    for (int n = 0; n < 250; ++n)
        advance(d, 10);
    advance(d, 0);
    EXPECT_NEAR(d.flux, 2.5, 1e-9);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(d.mem[k], widths()[k]);
    for (int n = 0; n < 250; ++n)
        advance(d, -10);
    advance(d, 0);
    EXPECT_NEAR(d.flux, 0.0, 1e-9);
    // At zero flux on the way down a negative (coercive) current is needed.
    double down = eval(d, {0}).i[0];
    EXPECT_LT(down, -1e-3);
    // The mirror-image sweep gives the mirror-image current.
    dk::Dev u = makeCore(0.5 / 1000);
    for (int n = 0; n < 250; ++n)
        advance(u, -10);
    advance(u, 0);
    for (int n = 0; n < 250; ++n)
        advance(u, 10);
    advance(u, 0);
    EXPECT_NEAR(eval(u, {0}).i[0], -down, 1e-12);
}

TEST(Core, StopExactlyAtItsWidthCountsAsInside) {
    dk::Dev d = makeCore(1e-4);
    for (int k = 0; k < 6; ++k)
        d.mem[k] = widths()[k];
    d.flux = 1.0;
    d.vPrev = 3;
    Eval e = eval(d, {-3});  // no flux increment: every stop sits exactly on its width
    const keel::CorePar& p = keel::OT_CORE;
    const double q = p.h / (3 * p.ls);
    double r6 = std::pow(1.0 / p.phis, 6);
    EXPECT_NEAR(e.J[0], 1e-4 * (7 * r6 / p.ls - 6 * q + 6 * q), 1e-18);
    // A hair further and every stop clamps.
    Eval c = eval(d, {-2.9});
    double r6c = std::pow((1.0 + 1e-4 * 0.1) / p.phis, 6);
    EXPECT_NEAR(c.J[0], 1e-4 * (7 * r6c / p.ls - 6 * q), 1e-18);
}

// Jacobian against central differences over operating points that cover
// every branch of every model. Each point keeps its stencil inside one branch.
struct JacCase {
    std::string name;
    dk::Dev dev;
    std::vector<double> v;
};

std::vector<JacCase> jacCases() {
    std::vector<JacCase> c;
    auto tri = makeDev(keel::kTriode);
    c.push_back({"triode grid cut off", tri, {-5, 200}});
    c.push_back({"triode grid near cut-off", tri, {-3.0, 200}});
    c.push_back({"triode class A", tri, {-2, 200}});
    c.push_back({"triode grid conducting", tri, {0.5, 150}});
    c.push_back({"triode grid soft-plus linear", tri, {5, 100}});
    c.push_back({"triode plate cut off", tri, {-30, 100}});
    c.push_back({"triode plate just above cut-off", tri, {-24, 100}});
    c.push_back({"triode plate soft-plus linear", tri, {5, 1200}});
    c.push_back({"triode low plate", tri, {-1, 0.5}});
    c.push_back({"triode reverse plate", tri, {-1, -5}});

    auto pt = makeDev(keel::kPowerTube);
    auto ptm = makeDev(keel::kPowerTube, 1.04);
    c.push_back({"6L6 reference", pt, {-20, 300, 300}});
    c.push_back({"6L6 reference scaled", ptm, {-20, 300, 300}});
    c.push_back({"6L6 knee", pt, {-20, 300, 40}});
    c.push_back({"6L6 low plate", pt, {-20, 300, 2}});
    c.push_back({"6L6 reverse plate", pt, {-20, 300, -5}});
    c.push_back({"6L6 reverse plate scaled", ptm, {-20, 300, -5}});
    c.push_back({"6L6 screen clamped", pt, {-2, 0.5, 300}});
    c.push_back({"6L6 screen and plate reverse", pt, {-2, -10, -3}});
    c.push_back({"6L6 grid conducting", ptm, {2, 280, 150}});
    c.push_back({"6L6 near cut-off", pt, {-300, 300, 300}});
    c.push_back({"6L6 cut off", pt, {-400, 300, 300}});
    c.push_back({"6L6 soft-plus linear", pt, {300, 300, 600}});
    c.push_back({"6L6 high plate", pt, {-40, 420, 800}});

    auto rect = makeDev(keel::kRectifier);
    for (double va : {-25.0, -19.0, 0.0, 10.0, 17.4, 20.0})
        c.push_back({"5AR4 " + std::to_string(va), rect, {va}});

    auto dio = makeDev(keel::kDiode);
    for (double va : {-1.0, 0.0, 0.5, 1.6, 1.7, 5.0})
        c.push_back({"diode " + std::to_string(va), dio, {va}});

    const double h = 0.5 / 96000;
    dk::Dev fresh = makeCore(h);
    c.push_back({"core fresh", fresh, {10}});
    dk::Dev sat = makeCore(h);
    sat.flux = 3.9;
    sat.vPrev = 100;
    for (int k = 0; k < 6; ++k)
        sat.mem[k] = widths()[k];
    c.push_back({"core saturating", sat, {100}});
    dk::Dev mixed = makeCore(h);
    mixed.flux = 0.5;
    mixed.vPrev = 20;
    for (int k = 0; k < 6; ++k)
        mixed.mem[k] = std::min(0.5, widths()[k]);
    c.push_back({"core some stops clamped", mixed, {20}});
    dk::Dev neg = makeCore(h);
    neg.flux = -2.5;
    neg.vPrev = -50;
    for (int k = 0; k < 6; ++k)
        neg.mem[k] = -widths()[k];
    c.push_back({"core negative saturation", neg, {-50}});
    dk::Dev turn = neg;
    c.push_back({"core turning back", turn, {60}});
    return c;
}

TEST(DeviceJacobian, MatchesCentralDifferencesOnEveryBranch) {
    for (const JacCase& jc : jacCases()) {
        SCOPED_TRACE(jc.name);
        const dk::Dev& d = jc.dev;
        const int n = keel::devPorts(d.kind);
        ASSERT_EQ(int(jc.v.size()), n);
        Eval e = eval(d, jc.v);
        for (double x : e.i)
            ASSERT_TRUE(std::isfinite(x));
        for (double x : e.J)
            ASSERT_TRUE(std::isfinite(x));
        for (int c = 0; c < n; ++c) {
            std::vector<double> vp = jc.v, vm = jc.v;
            double step = 1e-6 * std::max(1.0, std::abs(jc.v[c]));
            if (d.kind == keel::kCore)
                step = 1e-3;  // the core sees the voltage only through halfT
            vp[c] += step;
            vm[c] -= step;
            Eval ep = eval(d, vp), em = eval(d, vm);
            for (int r = 0; r < n; ++r) {
                double fd = (ep.i[r] - em.i[r]) / (2 * step);
                double rowScale = 0;
                for (int k = 0; k < n; ++k)
                    rowScale = std::max(rowScale, std::abs(e.J[r * n + k]));
                double tol = 1e-6 * std::max(rowScale, std::abs(fd)) + 1e-12 * std::abs(e.i[r]) / step + 1e-18;
                EXPECT_NEAR(e.J[r * n + c], fd, tol) << "row " << r << " col " << c;
            }
        }
    }
}

// The models written as plainly as possible with libm, branch for branch and
// with the powers as the models define them (pow for the grid, e^(c ln x) for
// plate and cathode): the device computes its own exponentials and logarithms
// (both chains of a tube at once) and must agree with these to rounding.
namespace plain {

struct Out {
    double i[3] = {0, 0, 0};
    double J[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

void softPlus(double x, double& s, double& sig) {
    if (x > 35) {
        s = x;
        sig = 1;
        return;
    }
    const double e = std::exp(x);
    s = std::log1p(e);
    sig = e / (1 + e);
}

// The laws of device_params.h written out from their equations; the
// derivatives are the laws' own, differentiated by hand.
double gridCurrent(double vg, double scale, double& dIg) {
    const keel::GridCurrentPar& q = keel::kGridCurrent;
    const double xi = 1 + q.xm1;
    dIg = 0;
    if (q.cg * vg < q.cut)
        return 0;
    double s, sig;
    softPlus(q.cg * vg, s, sig);
    const double e = s / q.cg;  // dE/dVg = sig
    dIg = scale * q.gg * xi * std::pow(e, xi - 1) * sig;
    return scale * q.gg * std::pow(e, xi);
}

Out triode(double vg, double vp) {
    const keel::TriodePar& t = keel::k6SL7;
    const double gamma = 1 + t.gm1;
    Out o;
    o.i[0] = gridCurrent(vg, t.gridScale, o.J[0]);
    const double y = t.c * (vg + vp / t.mu);
    if (vp <= 0 || y < t.cut)
        return o;
    double s, sig;
    softPlus(y, s, sig);
    const double e2 = s / t.c;  // dE2/dVg = sig, dE2/dVp = sig / mu
    const double a = t.g * std::exp(gamma * std::log(e2));
    const double da = t.g * gamma * std::exp((gamma - 1) * std::log(e2)) * sig;
    const double f = std::exp(-vp);
    o.i[1] = a * (1 - f);
    o.J[2] = da * (1 - f);
    o.J[3] = da / t.mu * (1 - f) + a * f;
    return o;
}

Out powerTube(double vg, double vs, double vp, double scale) {
    const keel::BeamTubePar& b = keel::k6L6GC;
    Out o;
    o.i[0] = gridCurrent(vg, b.gridScale, o.J[0]);
    const bool screenLive = vs > 1;
    const double l = screenLive ? vs : 1.0;
    const double m = std::sqrt(l * l + b.kVB);
    const double x = b.kP * (1 / b.mu + vg / m);
    if (x < b.cut)
        return o;
    double s, u;
    softPlus(x, s, u);
    // Koren's E1 and d = E1^ex with their derivatives (dd/df as ex d / f,
    // which keeps the device's infinities and NaNs at absurd voltages).
    const double kC = 1 / b.kG2;
    const double f = l * s / b.kP;
    const double d = std::exp(b.ex * std::log(f));
    const double d1 = b.ex * d / f;
    const double dG = d1 * (u * l / m);
    const double dS = d1 * (screenLive ? s / b.kP - vg * u * l * l / (m * m * m) : 0.0);
    if (vp > 0) {
        const double knee = l / b.lambda - b.nu * vg + b.w;
        const double F = std::tanh(-b.ap * (vp - knee));
        const double dFk = b.ap * (1 - F * F);  // dF/dknee
        const double a = b.beta * vp;
        const double K = std::exp(-std::pow(a, 1.5));
        const double dKp = -1.5 * b.beta * std::sqrt(a) * K;
        const double D = b.s * vp * (1 + F);
        const double dDp = b.s * (1 + F) - b.s * vp * dFk;
        const double dDg = b.s * vp * dFk * -b.nu;
        const double dDs = b.s * vp * dFk * (screenLive ? 1 / b.lambda : 0.0);
        const double sb = 1 + b.alphaS * K + D;
        const double share = 1 / b.kG1 - 1 / b.kG2;
        const double pb = (1 - K) * share + b.a * vp / b.kG1 - D * kC;
        o.i[1] = d * sb * kC;
        o.J[3] = (dG * sb + d * dDg) * kC;
        o.J[4] = (dS * sb + d * dDs) * kC;
        o.J[5] = d * (b.alphaS * dKp + dDp) * kC;
        o.i[2] = d * pb;
        o.J[6] = dG * pb - d * dDg * kC;
        o.J[7] = dS * pb - d * dDs * kC;
        o.J[8] = d * (-dKp * share + b.a / b.kG1 - dDp * kC);
        if (o.i[2] < 0) {  // the plate emits nothing: the screen takes what it would lack
            o.i[1] += o.i[2];
            for (int k = 3; k < 6; ++k)
                o.J[k] += o.J[k + 3];
            o.i[2] = 0;
            o.J[6] = o.J[7] = o.J[8] = 0;
        }
    } else {
        o.i[1] = d * (1 + b.alphaS) * kC;
        o.J[3] = (1 + b.alphaS) * kC * dG;
        o.J[4] = (1 + b.alphaS) * kC * dS;
    }
    o.i[1] *= scale;
    o.i[2] *= scale;
    for (int k = 3; k < 9; ++k)
        o.J[k] *= scale;
    return o;
}

Out rectifier(double va) {
    const keel::RectifierPar& r = keel::k5AR4;
    Out o;
    if (va <= r.off)
        return o;
    double s, sig;
    softPlus(r.k * va, s, sig);
    const double e = s / r.k;  // de/dVa = sig
    o.i[0] = r.perveance * std::pow(e, 1.5);
    o.J[0] = 1.5 * r.perveance * std::sqrt(e) * sig;
    return o;
}

Out diode(double va) {
    const keel::DiodePar& p = keel::kBiasDiode;
    const double vt = p.n * keel::kThermalVoltage;
    const double x = va / vt, x0 = p.linearAbove;
    Out o;
    if (x <= x0) {
        o.i[0] = (std::exp(x) - 1) * p.is;
        o.J[0] = std::exp(x) * p.is / vt;
    } else {
        // The tangent at x0.
        o.i[0] = (std::exp(x0) * (1 + (x - x0)) - 1) * p.is;
        o.J[0] = std::exp(x0) * p.is / vt;
    }
    return o;
}

Out eval(const dk::Dev& d, const std::vector<double>& v) {
    switch (d.kind) {
    case keel::kTriode:
        return triode(v[0], v[1]);
    case keel::kPowerTube:
        return powerTube(v[0], v[1], v[2], d.scale);
    case keel::kRectifier:
        return rectifier(v[0]);
    default:
        return diode(v[0]);
    }
}

} // namespace plain

// Every output of the device within 1e-14 of its scale: its own size, for the
// power tube's screen and plate currents the larger of the two, for a Jacobian
// entry the largest finite entry of its row (outputs that are differences of
// nearly equal terms are held to that scale). NaN and infinities exactly where
// the plain formula has them. `floor` is an absolute allowance for the power
// tube far in cut-off: its currents there (1e-20 A and less) are e^(c ln f)
// with |ln f| up to 45, where an ulp of ln f is 1e-14 of the result and the
// device's logarithm and libm's may round a value to different sides.
void expectAsPlain(dk::DevFn fn, const dk::Dev& d, const std::vector<double>& v, double floor = 0) {
    const int n = keel::devPorts(d.kind);
    const Eval e = eval(d, v, fn);
    const plain::Out ref = plain::eval(d, v);
    double currentScale = 0;
    for (int k = 1; k < n; ++k)
        if (std::isfinite(ref.i[k]))
            currentScale = std::max(currentScale, std::abs(ref.i[k]));
    auto check = [&](double got, double want, double scale, const char* what, int k) {
        if (std::isnan(want) || std::isinf(want)) {
            EXPECT_EQ(std::isnan(got), std::isnan(want)) << what << k;
            if (std::isinf(want)) {
                EXPECT_EQ(got, want) << what << k;
            }
            return;
        }
        EXPECT_NEAR(got, want, 1e-14 * std::max(std::abs(want), scale) + floor) << what << k;
    };
    std::string at = "at";
    for (double x : v) {
        at += ' ';
        at += std::to_string(x);
    }
    SCOPED_TRACE(at);
    for (int k = 0; k < n; ++k)
        check(e.i[k], ref.i[k], d.kind == keel::kPowerTube && k > 0 ? currentScale : 0.0, "i", k);
    for (int r = 0; r < n; ++r) {
        double rowScale = 0;
        for (int c = 0; c < n; ++c)
            if (std::isfinite(ref.J[r * n + c]))
                rowScale = std::max(rowScale, std::abs(ref.J[r * n + c]));
        for (int c = 0; c < n; ++c)
            check(e.J[r * n + c], ref.J[r * n + c], rowScale, "J", r * n + c);
    }
}

// Values just below and above x, and x itself.
std::vector<double> around(double x) {
    return {std::nextafter(std::nextafter(x, -INFINITY), -INFINITY), std::nextafter(x, -INFINITY), x,
            std::nextafter(x, INFINITY), std::nextafter(std::nextafter(x, INFINITY), INFINITY)};
}

using DevicesAsPlainFormulas = EachBuild;

TEST_P(DevicesAsPlainFormulas, TriodeOverEveryBranch) {
    const dk::Dev d = makeDev(keel::kTriode);
    std::vector<double> grids;
    for (double vg = -45; vg <= 8; vg += 0.0173)
        grids.push_back(vg);
    const double cg = keel::kGridCurrent.cg;
    for (double edge : {keel::kGridCurrent.cut / cg, 35 / cg})  // grid current cut-off, soft-plus linear
        for (double vg : around(edge))
            grids.push_back(vg);
    const double plates[] = {-5, 0, 1e-9, 0.5, 6, 30, 59.99, 60, 60.01, 120, 300, 745, 2000};
    for (double vp : plates)
        for (double vg : grids)
            expectAsPlain(fns.fn, d, {vg, vp});
    // The plate soft-plus at its cut-off and where it turns linear.
    for (double vp : {1.0, 100.0, 300.0, 2000.0})
        for (double y : {keel::k6SL7.cut, 35.0})
            for (double vg : around(y / keel::k6SL7.c - vp / keel::k6SL7.mu))
                expectAsPlain(fns.fn, d, {vg, vp});
}

TEST_P(DevicesAsPlainFormulas, PowerTubeOverEveryBranch) {
    std::vector<double> grids = {-400, -300, -176, -150, -120, -100, -80, -60, -50, -40, -30, -20, -10,
                                 -5, -3.1, -2, -1, -0.3, 0, 0.2, 0.7, 1.5, 3, 4, 10, 300};
    for (double vg : around(keel::kGridCurrent.cut / keel::kGridCurrent.cg))
        grids.push_back(vg);
    const double screens[] = {-10, 0.5, 1, std::nextafter(1.0, 2.0), 1.5, 150, 300, 350, 420, 450};
    const double plates[] = {-5, 0, 1e-6, 0.5, 2, 20, 40, 80, 150, 300, 450, 600, 700, 1000, 2000};
    for (double scale : {1.0, 1.04}) {
        const dk::Dev d = makeDev(keel::kPowerTube, scale);
        for (double vg : grids)
            for (double vs : screens)
                for (double vp : plates)
                    expectAsPlain(fns.fn, d, {vg, vs, vp}, 1e-18);
        // The cathode soft-plus at its cut-off.
        for (double vs : {1.0, 300.0, 420.0}) {
            const keel::BeamTubePar& b = keel::k6L6GC;
            const double m = std::sqrt(vs * vs + b.kVB);
            for (double vg : around((b.cut / b.kP - 1 / b.mu) * m))
                expectAsPlain(fns.fn, d, {vg, vs, 300}, 1e-18);
        }
    }
}

TEST_P(DevicesAsPlainFormulas, RectifierAndDiodeOverEveryBranch) {
    const dk::Dev rect = makeDev(keel::kRectifier);
    for (double va = -25; va <= 25; va += 0.0037)
        expectAsPlain(fns.fn, rect, {va});
    for (double edge : {-20.0, 17.5})  // cut-off, soft-plus linear
        for (double va : around(edge))
            expectAsPlain(fns.fn, rect, {va});
    const dk::Dev dio = makeDev(keel::kDiode);
    for (double va = -40; va <= 2.5; va += 0.00071)
        expectAsPlain(fns.fn, dio, {va});
    for (double x : {-746.0, -745.0, 40.0})  // e^x rounding to 0, the straight-line continuation
        for (double va : around(x * keel::kDiodeNVt))
            expectAsPlain(fns.fn, dio, {va});
}

// NaN in a port comes out as NaN wherever the plain formula gives NaN, and
// infinite or absurdly large voltages give the plain formula's infinities,
// zeros and NaNs (the device hands such arguments to libm).
TEST_P(DevicesAsPlainFormulas, NonFiniteVoltages) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        dk::Dev dev;
        std::vector<double> v;
    };
    const std::vector<Case> cases = {
        {makeDev(keel::kTriode), {-1, 200}},          {makeDev(keel::kTriode), {0.5, 20}},
        {makeDev(keel::kTriode), {-5, 200}},          {makeDev(keel::kPowerTube), {-20, 300, 300}},
        {makeDev(keel::kPowerTube), {1, 300, 150}},   {makeDev(keel::kPowerTube, 1.04), {-60, 420, 650}},
        {makeDev(keel::kPowerTube), {-20, 0.5, -5}},  {makeDev(keel::kRectifier), {5}},
        {makeDev(keel::kDiode), {-1}},
    };
    for (const Case& c : cases) {
        for (size_t port = 0; port < c.v.size(); ++port) {
            for (double bad : {nan, inf, -inf, 1e300, -1e300}) {
                std::vector<double> v = c.v;
                v[port] = bad;
                expectAsPlain(fns.fn, c.dev, v, c.dev.kind == keel::kPowerTube ? 1e-18 : 0);
            }
        }
    }
    // A NaN grid voltage reaches every current of a tube.
    Eval t = eval(makeDev(keel::kTriode), {nan, 200}, fns.fn);
    EXPECT_TRUE(std::isnan(t.i[0]) && std::isnan(t.i[1]) && std::isnan(t.J[3]));
    Eval p = eval(makeDev(keel::kPowerTube), {nan, 300, 300}, fns.fn);
    EXPECT_TRUE(std::isnan(p.i[0]) && std::isnan(p.i[1]) && std::isnan(p.i[2]) && std::isnan(p.J[8]));
}

} // namespace

namespace {

// Same double, or both NaN.
bool same(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : (a != a && b != b); }

void expectPairAsAlone(const keel::DeviceFns& fns, const dk::Dev& a, const dk::Dev& b, const std::vector<double>& va,
                       const std::vector<double>& vb) {
    const Eval ea = eval(a, va, fns.fn), eb = eval(b, vb, fns.fn);
    std::vector<double> ia(va.size(), -7.0), ib(vb.size(), -7.0), Ja(va.size() * va.size(), -7.0),
        Jb(vb.size() * vb.size(), -7.0);
    fns.pair(a, b, va.data(), vb.data(), ia.data(), ib.data(), Ja.data(), Jb.data());
    auto where = [&] {
        std::string s;
        for (double x : va)
            s += std::to_string(x) + " ";
        s += "| ";
        for (double x : vb)
            s += std::to_string(x) + " ";
        return s;
    };
    for (size_t k = 0; k < ia.size(); ++k)
        ASSERT_TRUE(same(ia[k], ea.i[k])) << "first i" << k << " at " << where();
    for (size_t k = 0; k < Ja.size(); ++k)
        ASSERT_TRUE(same(Ja[k], ea.J[k])) << "first J" << k << " at " << where();
    for (size_t k = 0; k < ib.size(); ++k)
        ASSERT_TRUE(same(ib[k], eb.i[k])) << "second i" << k << " at " << where();
    for (size_t k = 0; k < Jb.size(); ++k)
        ASSERT_TRUE(same(Jb[k], eb.J[k])) << "second J" << k << " at " << where();
}

} // namespace

using DevicePairs = EachBuild;

// Two devices of a kind evaluated together get exactly what each gets alone,
// bit for bit, whatever branch either is on: both conducting, one or both
// cut off, grid current on or off, the power tube's side lanes in one tube
// and not the other, a plate at or below zero, a screen below its clamp,
// non-finite and huge voltages, mismatched scales; and devices of other or
// different kinds, which are evaluated one after the other.
TEST_P(DevicePairs, GiveEachDeviceExactlyWhatItGetsAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> triodes = {
        {-1, 200}, {0.5, 20},   {-5, 200},   {-45, 300},  {-3.0300, 150}, {-3.0299, 150}, {2, 0},
        {1, -5},   {-2, 60.01}, {-1.5, 745}, {8, 2000},   {-20, 1},       {nan, 200},     {-1, nan},
        {inf, 100}, {-1, -inf}, {1e300, 5}, {-1e300, 300}};
    const std::vector<std::vector<double>> tubes = {
        {-20, 300, 300}, {1, 300, 150},   {-60, 420, 650},  {-20, 0.5, -5},   {-400, 300, 300}, {-3.03, 300, 300},
        {0.7, 420, 0},   {-176, 450, 80}, {-40, 1, 1e-6},   {4, 150, 2000},   {-10, -10, 300},  {-30, 350, 40},
        {nan, 300, 300}, {-20, nan, 300}, {-20, 300, inf},  {1e300, 300, 5},  {-5, 1e300, -1e300}};
    const dk::Dev triode = makeDev(keel::kTriode);
    for (const auto& a : triodes)
        for (const auto& b : triodes)
            expectPairAsAlone(fns, triode, triode, a, b);
    for (double sa : {1.0, 1.04})
        for (double sb : {1.0, 0.97})
            for (const auto& a : tubes)
                for (const auto& b : tubes)
                    expectPairAsAlone(fns, makeDev(keel::kPowerTube, sa), makeDev(keel::kPowerTube, sb), a, b);
    expectPairAsAlone(fns, makeDev(keel::kRectifier), makeDev(keel::kRectifier), {5}, {-30});
    expectPairAsAlone(fns, makeDev(keel::kDiode), makeDev(keel::kDiode), {0.4}, {nan});
    expectPairAsAlone(fns, triode, makeDev(keel::kDiode), {-1, 200}, {0.4});
    expectPairAsAlone(fns, makeDev(keel::kPowerTube), triode, {-20, 300, 300}, {-1, 200});
}

INSTANTIATE_TEST_SUITE_P(Builds, DevicesAsPlainFormulas, ::testing::Values(false, true), buildName);
INSTANTIATE_TEST_SUITE_P(Builds, DevicePairs, ::testing::Values(false, true), buildName);
