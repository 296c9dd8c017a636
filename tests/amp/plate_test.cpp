// The beam tube's currents where its plate comes down to 0 V: the plate
// never draws a negative current nor one that falls as the plate rises, and
// the cathode's current (screen plus plate) is continuous through the point
// where the screen starts taking it all.
#include <gtest/gtest.h>

#include <cmath>

#include "amp/devices.h"
#include "engine/net.h"

namespace {

struct Currents {
    double screen = 0, plate = 0;
};

Currents beam(double vg, double vs, double vp) {
    dk::Dev d;
    d.kind = keel::kPowerTube;
    d.nPorts = 3;
    const double v[3] = {vg, vs, vp};
    double i[3] = {}, J[9] = {};
    keel::devFn(d, v, i, J);
    return {i[1], i[2]};
}

} // namespace

TEST(PowerTube, PlateNearZeroVoltsNeverFallsNorGoesNegative) {
    for (double vg : {-40.0, -25.0, -12.0, -4.0, 0.0})
        for (double vs : {150.0, 300.0, 450.0}) {
            SCOPED_TRACE(testing::Message() << "vg " << vg << " vs " << vs);
            const double dv = 1e-4;
            Currents last = beam(vg, vs, -0.05);
            double peak = 0;
            for (int k = 1; k <= 3500; ++k) {
                const double vp = -0.05 + k * dv;
                const Currents c = beam(vg, vs, vp);
                ASSERT_GE(c.plate, 0.0) << "at vp " << vp;
                ASSERT_GE(c.plate, last.plate) << "at vp " << vp;
                peak = std::max(peak, c.screen + c.plate);
                // Continuous cathode current: no jump beyond what its slope
                // gives over one step.
                EXPECT_NEAR(c.screen + c.plate, last.screen + last.plate, 1e-3 * (peak + 1e-12)) << "at vp " << vp;
                last = c;
            }
        }
}
