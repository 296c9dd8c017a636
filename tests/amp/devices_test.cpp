// Device models: reference operating points, branch behaviour and the
// Jacobian of every kind against central finite differences.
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

TEST(Triode, ReferenceOperatingPoint) {
    dk::Dev d = makeDev(keel::kTriode);
    Eval e = eval(d, {-2, 200});
    EXPECT_NEAR(e.i[1], 1.195e-3, 0.5e-6);
    // Grid 5 V below the cathode: the grid current is cut off exactly.
    Eval off = eval(d, {-5, 200});
    EXPECT_EQ(off.i[0], 0.0);
    EXPECT_EQ(off.J[0], 0.0);
    EXPECT_GT(off.i[1], 0.0);
    // Positive grid draws grid current, more for a higher grid voltage.
    Eval g1 = eval(d, {1, 200}), g2 = eval(d, {2, 200});
    EXPECT_GT(g1.i[0], 0.0);
    EXPECT_GT(g2.i[0], g1.i[0]);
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

TEST(PowerTube, ReferenceOperatingPointAndMismatchScale) {
    Eval e = eval(makeDev(keel::kPowerTube), {-20, 300, 300});
    EXPECT_NEAR(e.i[2], 78.0e-3, 0.05e-3);
    EXPECT_NEAR(e.i[1], 4.95e-3, 0.005e-3);
    EXPECT_EQ(e.i[0], 0.0);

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

TEST(Rectifier, ForwardReferenceAndReverseCutOff) {
    dk::Dev d = makeDev(keel::kRectifier);
    Eval f = eval(d, {10});
    EXPECT_NEAR(f.i[0], 0.1015, 0.0001);
    EXPECT_NEAR(f.J[0], 0.0152, 0.0001);
    // At and below kRectifierOff nothing flows and nothing changes (the
    // runner linearises an anode that stays there however far it moves);
    // just above it the current has begun.
    for (double va : {keel::k5AR4.off, -20.0, -350.0, -1e6}) {
        Eval r = eval(d, {va});
        EXPECT_EQ(r.i[0], 0.0) << va;
        EXPECT_EQ(r.J[0], 0.0) << va;
    }
    EXPECT_GT(eval(d, {keel::k5AR4.off + 0.1}).J[0], 0.0);
    // Far forward it follows the 3/2-power law of the anode voltage.
    EXPECT_NEAR(eval(d, {100}).i[0], 0.00321 * std::pow(100.0, 1.5), 1e-12);
}

TEST(Diode, ExponentialThenLinearContinuation) {
    const double vt = 0.041360000000000008;
    const double slope = 5691133144.0285292;
    for (int32_t kind : {keel::kDiode, 5, 99, -1}) {
        SCOPED_TRACE(kind);
        dk::Dev d = makeDev(kind);
        EXPECT_NEAR(eval(d, {-1}).i[0], -1e-9, 1e-18);
        EXPECT_EQ(eval(d, {0}).i[0], 0.0);
        EXPECT_NEAR(eval(d, {0.3}).i[0], (std::exp(0.3 / vt) - 1) * 1e-9, 1e-12 * std::exp(0.3 / vt) * 1e-9);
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
    double q = 0.15 / 3 / 40;
    double r6 = std::pow(1.0 / 4.0, 6);
    EXPECT_NEAR(e.J[0], 1e-4 * (7 * r6 / 40 - 6 * q + 6 * q), 1e-18);
    // A hair further and every stop clamps.
    Eval c = eval(d, {-2.9});
    double r6c = std::pow((1.0 + 1e-4 * 0.1) / 4.0, 6);
    EXPECT_NEAR(c.J[0], 1e-4 * (7 * r6c / 40 - 6 * q), 1e-18);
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

double gridCurrent(double vg, double g, double& dIg) {
    dIg = 0;
    if (9.901 * vg < -30)
        return 0;
    double s, sig;
    softPlus(9.901 * vg, s, sig);
    const double e = s / 9.901;
    const double p = std::pow(e, 0.31400000000000006);
    dIg = g * 0.0008116578 * p * sig;
    return g * 0.0006177 * e * p;
}

Out triode(double vg, double vp) {
    Out o;
    o.i[0] = gridCurrent(vg, 0.602, o.J[0]);
    const double y = 1.66175 * (vg + vp / 70);
    if (vp <= 0 || y < -40)
        return o;
    double s, sig;
    softPlus(y, s, sig);
    const double e2 = s / 1.66175;
    const double p = std::exp(0.26 * std::log(e2));
    const double a = 0.001215197 * e2 * p, da = 0.00153114822 * p * sig;
    const double f = std::exp(-vp);
    o.i[1] = a * (1 - f);
    o.J[2] = da * (1 - f);
    o.J[3] = da / 70 * (1 - f) + a * f;
    return o;
}

Out powerTube(double vg, double vs, double vp, double scale) {
    Out o;
    o.i[0] = gridCurrent(vg, 0.486, o.J[0]);
    const bool screenLive = vs > 1;
    const double l = screenLive ? vs : 1.0;
    const double m = std::sqrt(l * l + 3205.1);
    const double kO = 38.95452056, kC = 1 / 20571.06154;
    const double x = kO * (vg / m + 0.12154050423755479);
    if (x < -40)
        return o;
    double s, u;
    softPlus(x, s, u);
    const double f = l * s / kO;
    const double d = std::exp(1.606514837 * std::log(f));
    const double d1 = 1.606514837 * d / f;
    const double dG = d1 * (u * l / m);
    const double dS = d1 * (screenLive ? s / kO - vg * u * l * l / (m * m * m) : 0.0);
    if (vp > 0) {
        const double F = std::tanh(-0.017 * (vp - (l / 14.66 - 3.08 * vg + 5)));
        const double dFk = 0.017 * (1 - F * F);
        const double a = 0.069 * vp;
        const double K = std::exp(-a * std::sqrt(a));
        const double dKp = -0.10350000000000001 * std::sqrt(a) * K;
        const double D = 0.031 * vp * (1 + F);
        const double dDp = 0.031 * (1 + F) - 0.031 * vp * dFk;
        const double dDg = 0.031 * vp * dFk * -3.08;
        const double dDs = 0.031 * vp * dFk * (screenLive ? 1 / 14.66 : 0.0);
        const double sb = 1 + 8.1 * K + D;
        const double pb = (1 - K) * 0.0006423308712868953 + 0.00064963321 * vp / 1447.297704 - D * kC;
        o.i[1] = d * sb * kC;
        o.J[3] = (dG * sb + d * dDg) * kC;
        o.J[4] = (dS * sb + d * dDs) * kC;
        o.J[5] = d * (8.1 * dKp + dDp) * kC;
        o.i[2] = d * pb;
        o.J[6] = dG * pb - d * dDg * kC;
        o.J[7] = dS * pb - d * dDs * kC;
        o.J[8] = d * (-dKp * 0.0006423308712868953 + 4.4885942139240758e-07 - dDp * kC);
    } else {
        o.i[1] = d * 9.1 * kC;
        o.J[3] = 9.1 * kC * dG;
        o.J[4] = 9.1 * kC * dS;
    }
    o.i[1] *= scale;
    o.i[2] *= scale;
    for (int k = 3; k < 9; ++k)
        o.J[k] *= scale;
    return o;
}

Out rectifier(double va) {
    Out o;
    if (2 * va <= -40)
        return o;
    double s, sig;
    softPlus(2 * va, s, sig);
    const double e = s / 2;
    o.i[0] = 0.00321 * e * std::sqrt(e);
    o.J[0] = 0.004815 * std::sqrt(e) * sig;
    return o;
}

Out diode(double va) {
    Out o;
    const double vt = 0.041360000000000008;
    if (va / vt <= 40) {
        o.i[0] = (std::exp(va / vt) - 1) * 1e-9;
        o.J[0] = std::exp(va / vt) * 1e-9 / vt;
    } else {
        o.i[0] = ((va / vt + 1 - 40) * 2.3538526683702e17 - 1) * 1e-9;
        o.J[0] = 5691133144.0285292;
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
    for (double edge : {-30 / 9.901, 35 / 9.901})  // grid current cut-off, soft-plus linear
        for (double vg : around(edge))
            grids.push_back(vg);
    const double plates[] = {-5, 0, 1e-9, 0.5, 6, 30, 59.99, 60, 60.01, 120, 300, 745, 2000};
    for (double vp : plates)
        for (double vg : grids)
            expectAsPlain(fns.fn, d, {vg, vp});
    // The plate soft-plus at its cut-off and where it turns linear.
    for (double vp : {1.0, 100.0, 300.0, 2000.0})
        for (double y : {-40.0, 35.0})
            for (double vg : around(y / 1.66175 - vp / 70))
                expectAsPlain(fns.fn, d, {vg, vp});
}

TEST_P(DevicesAsPlainFormulas, PowerTubeOverEveryBranch) {
    std::vector<double> grids = {-400, -300, -176, -150, -120, -100, -80, -60, -50, -40, -30, -20, -10,
                                 -5, -3.1, -2, -1, -0.3, 0, 0.2, 0.7, 1.5, 3, 4, 10, 300};
    for (double vg : around(-30 / 9.901))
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
            const double m = std::sqrt(vs * vs + 3205.1);
            for (double vg : around((-40 / 38.95452056 - 0.12154050423755479) * m))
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
        for (double va : around(x * 0.041360000000000008))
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
