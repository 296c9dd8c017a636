// The triode skips e^-Vp at high plate voltages where it cannot change the
// result; here the plate current and its derivatives are compared with the
// model's full formula, written with libm, across the switch-over. The device
// computes its exponentials and logarithms itself, an ulp or so off libm's,
// so the comparison allows 1e-14 relative; dropping e^-Vp where it matters
// (2.5e-3 at 6 V, 3e-14 at 31 V) shows above that.
#include <gtest/gtest.h>

#include <cmath>

#include "amp/devices.h"

namespace {

struct Plate {
    double i, dVg, dVp;
};

// The 6SL7 plate branch evaluated in full, exponential included, from the
// law's equation with the device's coefficients.
Plate plateFull(double vg, double vp) {
    const keel::TriodePar& t = keel::k6SL7;
    const double gamma = 1 + t.gm1;
    if (vp <= 0)
        return {0, 0, 0};
    const double y = t.c * (vg + vp / t.mu);
    if (y < t.cut)
        return {0, 0, 0};
    double s, sig;
    if (y > 35) {
        s = y;
        sig = 1;
    } else {
        const double e = std::exp(y);
        s = std::log1p(e);
        sig = e / (1 + e);
    }
    const double e2 = s / t.c;
    const double p = std::exp((gamma - 1) * std::log(e2));
    const double a = t.g * e2 * p;
    const double da = t.g * gamma * p * sig;
    const double f = std::exp(-vp);
    return {a * (1 - f), da * (1 - f), da / t.mu * (1 - f) + a * f};
}

TEST(Triode, PlateBranchMatchesFullFormulaAcrossTheHighVoltageShortcut) {
    dk::Dev d;
    d.kind = keel::kTriode;
    d.nPorts = 2;
    for (double vg = -45; vg <= 6; vg += 0.37) {
        for (double vp : {6.0, 20.0, 31.0, 40.0, 59.999, 60.0, 60.001, 61.0, 75.0, 100.0, 165.0, 250.0, 430.0, 744.0,
                          746.0, 2000.0}) {
            const double v[2] = {vg, vp};
            double i[2], J[4];
            keel::devFn(d, v, i, J);
            const Plate ref = plateFull(vg, vp);
            EXPECT_NEAR(i[1], ref.i, 1e-14 * std::abs(ref.i)) << vg << " " << vp;
            EXPECT_NEAR(J[2], ref.dVg, 1e-14 * std::abs(ref.dVg)) << vg << " " << vp;
            EXPECT_NEAR(J[3], ref.dVp, 1e-14 * std::abs(ref.dVp)) << vg << " " << vp;
        }
    }
}

} // namespace
