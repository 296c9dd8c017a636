// When the editor asks the plug-in for response curves, and the level scale
// of the plot.
#include <gtest/gtest.h>

#include <vector>

#include "editor/gui.h"
#include "editor/plot.h"
#include "fake.h"

namespace {

struct Editor {
    kgui::Gui g;
    FakePlugin fake;
    Editor() {
        fake.bind(g);
        fake.curve = fakeCurve(3, 6);
        fake.ref = fakeCurve(1, 2);
    }
    int requests() {
        int n = 0;
        for (const Call& c : fake.log)
            n += c.kind == 'p';
        fake.log.clear();
        return n;
    }
};

} // namespace

TEST(EditorPlot, KeyHoldsOnlyTheParametersThatShapeTheCurves) {
    Editor e;
    EXPECT_EQ(kgui::plotKeyOf(e.g), "0|5|5|5|5|5|5|0|0|0|0|");
    const std::string base = kgui::plotKeyOf(e.g);
    for (int id = 0; id < kgui::N_PARAMS; ++id) {
        Editor c;
        c.fake.values[id] += 1;
        const bool shapes = id <= P_BASS2 || id == P_SPEAKER || id == P_SUPPLY || id == P_TAPER || id == P_TAP;
        EXPECT_EQ(kgui::plotKeyOf(c.g) != base, shapes) << "parameter " << id;
    }
}

TEST(EditorPlot, RequestsAreThrottledToTenASecond) {
    Editor e;
    e.g.requestCurves(100.0); // first frame: asks at once
    EXPECT_EQ(e.requests(), 1);
    EXPECT_EQ(e.g.curve.size(), 120u);
    EXPECT_FALSE(e.g.plotPending);

    e.g.requestCurves(100.01); // same setting: nothing
    EXPECT_EQ(e.requests(), 0);

    // A knob moving continuously: postponed within 0.1 s of the last request.
    e.fake.values[P_TREBLE1] = 6;
    e.g.requestCurves(100.05);
    EXPECT_EQ(e.requests(), 0);
    EXPECT_TRUE(e.g.plotPending);
    e.fake.values[P_TREBLE1] = 7;
    e.g.requestCurves(100.09);
    EXPECT_EQ(e.requests(), 0);
    // The last position is asked for once 0.1 s have passed.
    e.g.requestCurves(100.11);
    EXPECT_EQ(e.requests(), 1);
    EXPECT_FALSE(e.g.plotPending);
    EXPECT_EQ(e.g.plotKey, kgui::plotKeyOf(e.g));
    EXPECT_DOUBLE_EQ(e.g.plotTime, 100.11);

    // Parameters that do not shape the curves never ask.
    for (int id : {P_STANDBY, P_POWER, P_LEVEL, P_OVERSAMPLING, P_OUTPUT, P_MISMATCH, P_MAINS, P_INREF}) {
        e.fake.values[id] += 1;
        e.g.requestCurves(200.0 + id);
        EXPECT_EQ(e.requests(), 0) << id;
        EXPECT_FALSE(e.g.plotPending);
    }
}

TEST(EditorPlot, EmptyCurvesAreAskedForAgainAtOnce) {
    Editor e;
    e.fake.curve.clear();
    e.fake.ref.clear();
    e.g.requestCurves(50.0);
    EXPECT_EQ(e.requests(), 1);
    EXPECT_TRUE(e.g.curve.empty());
    // Same setting: waits for the tick that reports delivered curves.
    e.g.requestCurves(50.5);
    EXPECT_EQ(e.requests(), 0);
    // A new setting within 0.1 s is asked for at once while nothing is shown.
    e.fake.values[P_TAPER] = 1;
    e.g.requestCurves(50.52);
    EXPECT_EQ(e.requests(), 1);
    // The tick empties the key when curves arrive: the next frame fetches them.
    e.fake.curve = fakeCurve(3, 6);
    e.fake.ref = fakeCurve(1, 2);
    e.g.plotKey.clear();
    e.g.requestCurves(50.53);
    EXPECT_EQ(e.requests(), 1);
    EXPECT_EQ(e.g.curve.size(), 120u);
}

TEST(EditorPlot, WithoutPlotDataNothingIsPending) {
    Editor e;
    e.g.plotData = nullptr;
    e.g.plotPending = true;
    e.g.requestCurves(10.0);
    EXPECT_FALSE(e.g.plotPending);
    EXPECT_TRUE(e.g.plotKey.empty());
}

// The range stays put whatever the curves hold, so the graph never jumps.
TEST(EditorPlot, ScaleIsFixed) {
    for (double lo : {-2.0, -50.2, -80.0})
        for (double hi : {4.0, 12.01, 20.5}) {
            std::vector<double> cur(120, 0), ref(120, 0);
            cur[10] = lo;
            ref[30] = hi;
            const kgui::PlotScale sc = kgui::plotScale(cur, ref);
            EXPECT_EQ(sc.lo, -45);
            EXPECT_EQ(sc.hi, 15);
            EXPECT_EQ(sc.step, 5);
        }
    const kgui::PlotScale none = kgui::plotScale({}, {});
    EXPECT_EQ(none.lo, -45);
    EXPECT_EQ(none.hi, 15);
}

TEST(EditorPlot, GraphMapping) {
    EXPECT_DOUBLE_EQ(kgui::plotX(20), 58);
    EXPECT_DOUBLE_EQ(kgui::plotX(20000), 1182);
    EXPECT_NEAR(kgui::plotX(632.4555320336759), 620, 1e-9); // geometric middle
    const kgui::PlotScale sc{-25, 15, 5};
    EXPECT_DOUBLE_EQ(kgui::plotY(sc, -25), 260);
    EXPECT_DOUBLE_EQ(kgui::plotY(sc, 15), 36);
    EXPECT_DOUBLE_EQ(kgui::plotY(sc, 0), 260 - 25 * 224 / 40.0);
}
