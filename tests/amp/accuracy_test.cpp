// How close the amplifier's output stays to a tight-tolerance solve of the
// same circuit: the joint schedule (one Newton system over all ports with a
// kept inverse, the default) must be at least as close as the sweeps
// schedule (Newton on each device group in turn), on a plucked bass line at a
// clean and a hot level, at 1x and 4x with both supplies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "amp/amp.h"
#include "amp_fixtures.h"
#include "bench/bass_line.h"

namespace {

struct Deviation {
    double max = 0, rms = 0;
};

// Output of a copy of `proto` whose circuit runners use the given schedule and
// tolerance, on n samples of the bass line from 1.25 s (a note onset) at gain g.
std::vector<float> render(const keel::Amp& proto, int32_t schedule, double tol, double g, size_t n) {
    keel::Amp a = proto;
    for (keel::Core* c : {&a.coreW, &a.coreT, &a.coreWSpare, &a.coreTSpare}) {
        c->runner.opt.schedule = schedule;
        c->runner.opt.tol = tol;
        // The reference makes every iteration a true Newton step at devices
        // evaluated where they are, never linearised.
        if (tol < 1e-9) {
            c->runner.opt.renewRatio = 0;
            c->runner.opt.refreshAfter = 0;  // inverted afresh rather than updated
            c->runner.opt.skipVolts = 0;
        }
    }
    a.inGain = g;
    const std::vector<float>& sig = keelbench::bassLine();
    std::vector<float> out(sig.begin() + 60000, sig.begin() + 60000 + long(n));
    for (size_t pos = 0; pos < n; pos += 256)
        a.process(out.data() + pos, int(std::min<size_t>(256, n - pos)));
    return out;
}

Deviation deviation(const std::vector<float>& y, const std::vector<float>& ref) {
    Deviation d;
    double peak = 0;
    for (size_t k = 0; k < y.size(); ++k) {
        const double e = double(y[k]) - double(ref[k]);
        d.max = std::max(d.max, std::fabs(e));
        d.rms += e * e;
        peak = std::max(peak, std::fabs(double(ref[k])));
    }
    d.rms = std::sqrt(d.rms / double(y.size()));
    // Relative to the reference's peak, so clean and hot cases read alike.
    d.max /= peak;
    d.rms /= peak;
    return d;
}

struct Case {
    int os, full;
    double gain;
    size_t samples;
};

TEST(Accuracy, JointScheduleIsAtLeastAsCloseToTheTightSolveAsTheSweeps) {
    // The joint schedule ends a solve with a Newton step below 1e-4 V, taken
    // with the devices linearised; the sweeps end where every group's
    // residual is below 1e-5 V. A residual says less: at 4x the Newton
    // matrix turns it into an error of many times its size. At 4x with the
    // hot signal both schedules leave the reference by about 1e-2 of the peak
    // for a few samples at one transient (sample 1328, the onset of the next
    // note), where the circuit is very sensitive; elsewhere the joint
    // schedule is 5 to 200 times closer.
    const Case cases[] = {
        {1, 0, 0.05, 12000}, {1, 0, 1.0, 12000}, {1, 1, 0.05, 12000}, {1, 1, 1.0, 12000},
        {4, 0, 0.05, 3000},  {4, 0, 1.0, 3000},  {4, 1, 0.05, 3000},  {4, 1, 1.0, 3000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.os << "x full " << k.full << " gain " << k.gain);
        const keel::Amp& proto = amptest::settledAmp(k.os, k.full);
        ASSERT_EQ(proto.os, k.os);
        const std::vector<float> ref = render(proto, dk::kScheduleJoint, 1e-11, k.gain, k.samples);
        const Deviation joint = deviation(render(proto, dk::kScheduleJoint, 1e-5, k.gain, k.samples), ref);
        const Deviation sweeps = deviation(render(proto, dk::kScheduleSweeps, 1e-5, k.gain, k.samples), ref);
        std::printf("  %dx full %d gain %.2f: joint max %.2e rms %.2e, sweeps max %.2e rms %.2e\n", k.os, k.full,
                    k.gain, joint.max, joint.rms, sweeps.max, sweeps.rms);
        EXPECT_LE(joint.max, sweeps.max);
        EXPECT_LE(joint.rms, sweeps.rms);
        if (!(k.os == 4 && k.gain > 0.5 && !k.full)) {
            EXPECT_LT(joint.max, 1e-5);
        }
    }
}

} // namespace
