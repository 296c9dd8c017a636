// Potentiometer laws and the mapping from parameter values to a Setting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "amp/parts.h"
#include "amp/setting.h"

namespace {

// Pins how a knob position becomes a pair of resistances. A travel from 0 to 1 goes through
// volumeFraction, which applies the selected taper and limits the travel, and the resulting
// fraction goes to potSplit, which divides the track into top and bottom parts of at least 1 ohm.
// Tone positions go to potSplit directly, so no limit applies to them. The remaining tests cover
// the rounding of raw parameter values to switch positions and knob travel, and the defaults of a
// fresh Setting and Parts.
TEST(VolumeLaw, MidTravelFractionFollowsTaper) {
    struct Case {
        int32_t taper;
        double t;
    };
    const Case cases[] = {{keel::kTaperLog15, 0.15}, {keel::kTaperLog10, 0.10}, {keel::kTaperLinear, 0.5}};
    const double track = keel::Parts{}.rVolume;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taper);
        double t = keel::volumeFraction(0.5, c.taper);
        EXPECT_NEAR(t, c.t, 1e-12);
        keel::PotSplit s = keel::potSplit(t, track);
        // The expected values assume a 1 Mohm default track: the 15 % law at mid travel gives 150
        // kohm below the wiper and 850 kohm above.
        EXPECT_NEAR(s.bottom, c.t * 1e6, 1e-5);
        EXPECT_NEAR(s.top, (1 - c.t) * 1e6, 1e-5);
    }
}

TEST(VolumeLaw, EndPointsAreExactAndFloorAtOneOhm) {
    for (int32_t taper : {0, 1, 2}) {
        SCOPED_TRACE(taper);
        for (double x : {-1.0, 0.0}) {
            EXPECT_EQ(keel::volumeFraction(x, taper), 0.0);
            keel::PotSplit s = keel::potSplit(keel::volumeFraction(x, taper), 1e6);
            // The floor is not taken from the other part: at the stop the two sum to 1e6 + 1 ohm.
            EXPECT_EQ(s.bottom, 1.0);
            EXPECT_EQ(s.top, 1e6);
        }
        for (double x : {1.0, 3.0}) {
            EXPECT_EQ(keel::volumeFraction(x, taper), 1.0);
            keel::PotSplit s = keel::potSplit(keel::volumeFraction(x, taper), 1e6);
            EXPECT_EQ(s.top, 1.0);
            EXPECT_EQ(s.bottom, 1e6);
        }
        // Just inside the ends the law is continuous with them.
        EXPECT_NEAR(keel::volumeFraction(1e-9, taper), 0.0, 1e-8);
        // A step of 1e-9 against a tolerance of 1e-8 leaves room for a law whose slope at the end
        // is well above 1.
        EXPECT_NEAR(keel::volumeFraction(1 - 1e-9, taper), 1.0, 1e-8);
    }
}

TEST(VolumeLaw, RisesMonotonicallyAndLogTapersStayBelowLinear) {
    for (int32_t taper : {0, 1, 2}) {
        double prev = 0;
        for (int k = 1; k <= 100; ++k) {
            double x = k / 100.0;
            double t = keel::volumeFraction(x, taper);
            EXPECT_GT(t, prev) << "taper " << taper << " x " << x;
            // Full travel is left out because every taper gives exactly 1 there, so t < x cannot
            // hold.
            if (taper != keel::kTaperLinear && k < 100) {
                EXPECT_LT(t, x);
            }
            prev = t;
        }
    }
    // The 10 % law is the steeper log law everywhere inside the track.
    for (int k = 1; k < 100; ++k)
        EXPECT_LT(keel::volumeFraction(k / 100.0, 1), keel::volumeFraction(k / 100.0, 0));
}

TEST(VolumeLaw, OutOfRangeTaperIsClampedToTheNearestChoice) {
    for (double x : {0.1, 0.5, 0.9}) {
        // Exact equality holds only if the taper index is limited before the law is evaluated.
        EXPECT_EQ(keel::volumeFraction(x, 7), keel::volumeFraction(x, keel::kTaperLinear));
        EXPECT_EQ(keel::volumeFraction(x, -3), keel::volumeFraction(x, keel::kTaperLog15));
    }
}

TEST(ToneLaw, LinearWithoutClampingButNeverBelowOneOhm) {
    const double r = 1e6;
    keel::PotSplit mid = keel::potSplit(0.5, r);
    EXPECT_EQ(mid.top, 5e5);
    EXPECT_EQ(mid.bottom, 5e5);
    keel::PotSplit lo = keel::potSplit(0.0, r);
    EXPECT_EQ(lo.top, r);
    EXPECT_EQ(lo.bottom, 1.0);
    keel::PotSplit hi = keel::potSplit(1.0, r);
    EXPECT_EQ(hi.top, 1.0);
    EXPECT_EQ(hi.bottom, r);
    // Beyond the track the position is taken as it is; the short end stays at 1 ohm.
    keel::PotSplit over = keel::potSplit(1.2, r);
    EXPECT_EQ(over.top, 1.0);
    // (1 - 1.2) * 1e6 is negative and becomes 1 ohm, while the bottom part grows past the whole
    // track.
    EXPECT_DOUBLE_EQ(over.bottom, 1.2e6);
    keel::PotSplit under = keel::potSplit(-0.2, r);
    EXPECT_DOUBLE_EQ(under.top, 1.2e6);
    EXPECT_EQ(under.bottom, 1.0);
}

TEST(ParamMapping, ChoicesRoundAndClampToThreePositions) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        int32_t pos;
    };
    // Halves round up, so 0.5 gives 1 and 1.5 gives 2. Values such as 1e300 and infinity don't fit
    // an int32_t, so they must be limited before the conversion; NaN has to land on 0.
    const Case cases[] = {{-3, 0}, {-0.6, 0}, {0, 0},  {0.49, 0}, {0.5, 1}, {1, 1},   {1.49, 1},
                          {1.5, 2}, {2, 2},   {7, 2}, {1e300, 2}, {inf, 2}, {-inf, 0}, {nan, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(keel::switchFromParam(c.value), c.pos) << c.value;
    EXPECT_EQ(keel::switchPos(7), 2);
    EXPECT_EQ(keel::switchPos(2), 2);
    EXPECT_EQ(keel::switchPos(1), 1);
    EXPECT_EQ(keel::switchPos(0), 0);
    EXPECT_EQ(keel::switchPos(-1), 0);
}

TEST(ParamMapping, KnobsAndMismatchScale) {
    EXPECT_EQ(keel::knobFromParam(0), 0.0);
    EXPECT_EQ(keel::knobFromParam(5), 0.5);
    EXPECT_EQ(keel::knobFromParam(10), 1.0);
    // Knobs divide by 10, the mismatch by 100.
    EXPECT_DOUBLE_EQ(keel::mismatchFromParam(8), 0.08);
    EXPECT_EQ(keel::mismatchFromParam(0), 0.0);
}

TEST(SettingDefaults, KnobsCentredEverythingElseOff) {
    keel::Setting s;
    for (double k : {s.vol1, s.bass1, s.treble1, s.vol2, s.bass2, s.treble2})
        EXPECT_EQ(k, 0.5);
    EXPECT_EQ(s.jack, 0);
    EXPECT_EQ(s.mismatch, 0.0);
    // Taper 0 is the 15 % law, so a centred volume knob taps 0.15 of the track, not half.
    EXPECT_EQ(s.taper, 0);
    EXPECT_FALSE(s.preampTap);
    keel::Parts p;
    EXPECT_EQ(p.fullSupply, 0);
    // Unlike the other switches checked here, this one starts on.
    EXPECT_TRUE(p.otSat);
}

} // namespace
