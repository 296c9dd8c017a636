// Frames of the editor rendered to images without an X server: the live
// overlays on the photograph, the meters, the status line, the plot, the
// hover hint, the cached photograph, and the signature that decides when a
// frame is drawn again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "assets/layout.h"
#include "editor/gui.h"
#include "editor/controls.h"
#include "editor/plot.h"
#include "editor/presetbar.h"
#include "editor/window.h"
#include "editor/text.h"
#include "fake.h"
#include "frame.h"

namespace {

// An editor at a chosen width with the height that belongs to it. It takes its own reference to
// the shared photograph, so a test can release its panelImage without taking the image away from
// later tests.
struct Editor {
    kgui::Gui g;
    FakePlugin fake;
    explicit Editor(int width) {
        fake.bind(g);
        g.plotData = nullptr; // curves are set directly unless a test asks
        g.width = width;
        g.height = heightOf(width);
        g.panelImage = cairo_surface_reference(sharedPanel());
    }
    void draw(Frame& f) { render(g, f); }
};

// Angles (degrees clockwise from straight up) on a circle around (cx, cy)
// where the frame has the given colour.
std::vector<double> anglesOf(const Frame& f, double cx, double cy, double radius, int r, int g, int b) {
    // Samples the circle in half-degree steps. Sine gives x and minus cosine gives y, because zero
    // points up and image rows grow downwards. The tolerance of 10 admits slightly blended edge
    // pixels. The result is empty if the colour is not found.
    std::vector<double> out;
    for (double a = -180; a < 180; a += 0.5) {
        const double t = a * M_PI / 180;
        if (near(f.at(cx + radius * std::sin(t), cy - radius * std::cos(t)), r, g, b, 10))
            out.push_back(a);
    }
    return out;
}

// Averages directions as unit vectors, since a plain mean fails at the wrap: 179 and -179 must
// give 180, not 0. An empty list gives 0, which looks like a real angle, so callers first assert
// that something was found.
double circularMean(const std::vector<double>& deg) {
    double sx = 0, sy = 0;
    for (double a : deg) {
        sx += std::sin(a * M_PI / 180);
        sy += std::cos(a * M_PI / 180);
    }
    return std::atan2(sx, sy) * 180 / M_PI;
}

// The shortest signed turn from b to a, within -180 to 180: 170 against -170 is 340 and comes out
// as -20.
double angleDiff(double a, double b) { return std::remainder(a - b, 360.0); }

// Lower units to pixels at width 1800 (s2 = 1.5, lower area from y 260).
double LX(double lx) { return lx * 1.5; }
// The plot has its own origin 150 units further down, which callers add before converting.
double LY(double ly) { return 260 + ly * 1.5; }

} // namespace

TEST(EditorFrame, RendersAtSeveralWidthsForInspection) {
    for (int width : {1400, 1000, 2600}) {
        Editor e(width);
        e.g.live = true;
        const double m[5] = {0.42, 0.8, 1.1, 0.55, 7.3};
        std::copy(m, m + 5, e.g.meters);
        e.g.peakDb = -12.34;
        e.fake.values[P_OVERSAMPLING] = 1;
        e.g.osRunning = 1;
        e.fake.values[1] = 7.3;
        e.fake.values[3] = 2;
        e.g.curve = fakeCurve(6, 14);
        e.g.curveRef = fakeCurve(2, 8);
        e.g.hover = 1;
        e.g.pointerOn = true;
        Frame f(width, heightOf(width));
        e.draw(f);
        f.save("frame_" + std::to_string(width) + ".png");
        // Background below the plot's last row of labels, photograph on top.
        EXPECT_TRUE(near(f.at(width / 2, f.h - 2), 20, 22, 26, 2)) << width;
        EXPECT_FALSE(near(f.at(width / 2, 10), 10, 10, 10, 4)) << width;
    }
    // Switch positions other than the defaults, preamp tap, no speaker, an
    // empty plot, power off.
    Editor e(1400);
    e.fake.values[P_SUPPLY] = 1;
    e.fake.values[P_MAINS] = 1;
    e.fake.values[P_TAPER] = 1;
    e.fake.values[P_TAP] = 1;
    e.fake.values[P_SPEAKER] = 1;
    e.fake.values[P_POWER] = 0;
    e.fake.values[P_JACK] = 2;
    e.fake.values[P_INREF] = 1;
    e.g.live = true;
    const double m[5] = {0.3, 0.5, 0.9, 1.2, 40};
    std::copy(m, m + 5, e.g.meters);
    e.g.dragKnob = kgui::C_MISMATCH;
    e.g.pointerOn = true;
    Frame f(1400, heightOf(1400));
    e.draw(f);
    f.save("frame_1400_switched.png");
}

// The pilot lamp glows while the power is on and is dark when it is off.
TEST(EditorFrame, PilotLampFollowsThePower) {
    int red[2];
    for (int on : {0, 1}) {
        Editor e(1800);
        e.fake.values[P_POWER] = on;
        Frame f(1800, heightOf(1800));
        e.draw(f);
        red[on] = f.count(int(KEELPILOT_X - 14), int(KEELPILOT_Y - 14), int(KEELPILOT_X + 14), int(KEELPILOT_Y + 14),
                          [](Px p) { return p.r > 200 && p.r > p.g + 60; });
    }
    EXPECT_EQ(red[0], 0);
    EXPECT_GT(red[1], 300);
}

TEST(EditorFrame, PanelKnobPointersPointAtTheirValues) {
    Editor e(1800);
    const double v[6] = {0, 2.5, 5, 7.5, 10, 3.3};
    for (int k = 0; k < 6; ++k)
        e.fake.values[kgui::KPARAM[k]] = v[k];
    Frame f(1800, heightOf(1800));
    e.draw(f);
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(::testing::Message() << "knob " << k << " at " << v[k]);
        // The channel the plug is not in (channel 2 for the bass jack) is
        // shaded, its pointers grey.
        const int c = k < 3 ? 242 : 150;
        const auto a = anglesOf(f, KEELKNOB[k][0], KEELKNOB[k][1], 0.6 * KEELKNOB[k][2], c, c, c);
        ASSERT_FALSE(a.empty());
        const double want = 30 * v[k] - 150;
        EXPECT_NEAR(angleDiff(circularMean(a), want), 0, 1.5);
        for (double x : a)
            EXPECT_LT(std::abs(angleDiff(x, want)), 6);
    }
}

TEST(EditorFrame, SmallKnobPointersFollowTheirScales) {
    struct Case {
        double level, output, mismatch;
        double want[3]; // degrees
    };
    const Case cases[] = {
        {100, 0, 8, {300 * std::log(100.0) / std::log(5000.0) - 150, 30, 90}},
        {1, -36, 0, {-150, -150, -150}},
        {0.5, 24, 10, {-150, 150, 150}}, // below the level range still reads as 0
        {5000, -6, 5, {150, 0, 0}},
    };
    for (const Case& c : cases) {
        Editor e(1800);
        e.fake.values[P_LEVEL] = c.level;
        e.fake.values[P_OUTPUT] = c.output;
        e.fake.values[P_MISMATCH] = c.mismatch;
        Frame f(1800, heightOf(1800));
        e.draw(f);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(::testing::Message() << "small knob " << i << " level " << c.level);
            const auto a = anglesOf(f, LX(kgui::KN_X[i]), LY(72), 1.5 * 12.5, 242, 242, 238);
            ASSERT_FALSE(a.empty());
            EXPECT_NEAR(angleDiff(circularMean(a), c.want[i]), 0, 2);
        }
    }
}

TEST(EditorFrame, JackRingSitsAtTheSelectedJack) {
    const struct {
        double value;
        int jack;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {1.4, 1}, {2.6, 2}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "input jack value " << c.value);
        Editor e(1800);
        e.fake.values[P_JACK] = c.value;
        Frame f(1800, heightOf(1800));
        e.draw(f);
        for (int j = 0; j < 3; ++j) {
            int hits = 0;
            for (int k = 0; k < 8; ++k)
                hits += near(f.at(KEELJACK_X[j] + 29 * std::cos(k * M_PI / 4) + 0.5,
                                  KEELJACK_Y + 29 * std::sin(k * M_PI / 4) + 0.5),
                             224, 56, 42, 30);
            if (j == c.jack) {
                EXPECT_GE(hits, 7) << "jack " << j;
            } else {
                EXPECT_EQ(hits, 0) << "jack " << j;
            }
        }
    }
}

TEST(EditorFrame, PowerLeverPointsUpWhenOn) {
    for (double power : {0.0, 1.0}) {
        Editor e(1800);
        e.fake.values[P_POWER] = power;
        Frame f(1800, heightOf(1800));
        e.draw(f);
        const bool up = power > 0.5;
        EXPECT_EQ(near(f.at(1530, 92), 216, 218, 223, 8), up) << power;   // toward the tip at 82
        EXPECT_EQ(near(f.at(1530, 152), 216, 218, 223, 8), !up) << power; // toward the tip at 162
    }
}

namespace {

// Bar colours for low, near nominal and over range; WELL is the dark groove that shows where no
// bar covers it.
constexpr int GREEN[3] = {62, 194, 90}, AMBER[3] = {232, 178, 60}, RED[3] = {255, 59, 42};
constexpr int WELL[3] = {15, 17, 20};

// Meant for points inside flat areas, hence a tighter tolerance than the tests use for text and
// thin lines.
bool is(Px p, const int* c) { return near(p, c[0], c[1], c[2], 4); }

} // namespace

TEST(EditorFrame, MetersShowBarsReadoutsAndMarks) {
    struct Row {
        double m;
        double f;         // expected bar fraction
        const int* colour; // null: no bar
        bool over;        // readout in the over-range colour
    };
    struct Case {
        const char* name;
        bool live;
        double tap;
        Row rows[5];
    };
    const Case cases[] = {
        {"live amp",
         true,
         0,
         {{0.5, 0.5 / 1.5, GREEN, false},
          {0.99, 0.66, AMBER, false}, // 0.66 > 0.7 x 2/3
          {1.0, 1 / 1.5, RED, true},  // exactly 1 is over range
          {0.3, 0.2, GREEN, false},
          {31, 31 / 37.5, RED, true}}}, // above 30 W: red, past the mark
        {"not live", false, 0, {{0.5, 0, nullptr, false}, {0.99, 0, nullptr, false}, {1.0, 0, nullptr, false},
                                {0.3, 0, nullptr, false}, {31, 0, nullptr, false}}},
        {"preamp tap",
         true,
         1,
         {{0.5, 0.5 / 1.5, GREEN, false},
          {0.99, 0.66, AMBER, false},
          {1.2, 0.8, RED, true},
          {1.2, 0, nullptr, false}, // not computed
          {31, 0, nullptr, false}}},
        {"full scale", true, 0, {{2, 1, RED, true}, {1.6, 1, RED, true}, {0, 0, nullptr, false},
                                 {0, 0, nullptr, false}, {40, 1, RED, true}}},
        {"power", true, 0, {{0, 0, nullptr, false}, {0, 0, nullptr, false}, {0, 0, nullptr, false},
                            {0, 0, nullptr, false}, {22, 22 / 37.5, AMBER, false}}}, // 0.587 > 0.7 x 0.8
        {"power low", true, 0, {{0, 0, nullptr, false}, {0, 0, nullptr, false}, {0, 0, nullptr, false},
                                {0, 0, nullptr, false}, {20, 20 / 37.5, GREEN, false}}},
    };
    for (const Case& c : cases) {
        Editor e(1800);
        e.g.live = c.live;
        e.fake.values[P_TAP] = c.tap;
        for (int i = 0; i < 5; ++i)
            e.g.meters[i] = c.rows[i].m;
        Frame f(1800, heightOf(1800));
        e.draw(f);
        f.save(std::string("meters_") + (c.live ? "live" : "dead") + (c.tap > 0.5 ? "_preamp" : "") + ".png");
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(::testing::Message() << c.name << ", row " << i);
            const Row& r = c.rows[i];
            const double y = LY(40 + 21 * i + 7.5);
            if (r.colour && r.f > 0.05) {
                EXPECT_TRUE(is(f.at(LX(681 + 80 * r.f - 4), y), r.colour));
                EXPECT_TRUE(is(f.at(LX(683), y), r.colour));
            } else {
                EXPECT_TRUE(is(f.at(LX(684), y), WELL));
            }
            if (r.f < 0.95) {
                EXPECT_TRUE(is(f.at(LX(681 + 80 * r.f + 3), y), WELL));
            }
            // The nominal mark is drawn on every row, bar or not.
            const double mark = i < 4 ? 2.0 / 3.0 : 0.8;
            if (!r.colour || r.f < mark - 0.02) {
                const Px p = f.at(LX(681 + 80 * mark), y);
                EXPECT_GT(p.r, 90);
                EXPECT_LT(p.r, 160);
            }
            const int overPx = f.count(int(LX(764)), int(LY(40 + 21 * i)), int(LX(815)), int(LY(40 + 21 * i + 15)),
                                       [](Px p) { return near(p, 255, 179, 168, 30); });
            if (r.over) {
                EXPECT_GT(overPx, 5);
            } else {
                EXPECT_EQ(overPx, 0);
            }
        }
    }
}

// Without a lower limit, -0.5 would be a bar of minus one third, stretching about 41 units to the
// left of the well. The second sample looks for exactly that.
TEST(EditorFrame, NegativeMeterReadingDrawsNoBar) {
    Editor e(1800);
    e.g.live = true;
    for (double& m : e.g.meters)
        m = -0.5;
    Frame f(1800, heightOf(1800));
    e.draw(f);
    for (int i = 0; i < 5; ++i) {
        const double y = LY(40 + 21 * i + 7.5);
        EXPECT_TRUE(is(f.at(LX(684), y), WELL)) << i;
        EXPECT_TRUE(near(f.at(LX(678), y), 25, 27, 31, 3)) << i; // strip left of the well
    }
}

TEST(EditorFrame, StatusLineIsDrawnAtTheRightOfTheStrip) {
    // The sum of the channels separates light text from the dark strip, whatever the tint of the
    // letters.
    auto bright = [](Px p) { return p.r + p.g + p.b > 240; };
    for (bool withText : {true, false}) {
        Editor e(1800);
        if (!withText)
            e.fake.status.clear();
        Frame f(1800, heightOf(1800));
        e.draw(f);
        // Both runs count the same rectangle: zero without a status proves that the pixels found
        // with one belong to the text and not to something else nearby.
        const int n = f.count(int(LX(700)), int(LY(6)), int(LX(1190)), int(LY(25)), bright);
        if (withText) {
            EXPECT_GT(n, 50);
            // Right-aligned at 1184: ink ends close to it.
            EXPECT_GT(f.count(int(LX(1170)), int(LY(6)), int(LX(1186)), int(LY(25)), bright), 0);
            EXPECT_EQ(f.count(int(LX(1186)), int(LY(6)), int(LX(1200)), int(LY(25)), bright), 0);
        } else {
            EXPECT_EQ(n, 0);
        }
    }
}

namespace {

// Pixels of the current curve's colour inside the graph.
int curvePixels(const Frame& f) {
    // The graph spans 58 to 1182 across and 36 to 260 down within the plot. The tolerance takes in
    // blended edges of the line but not the grid.
    return f.count(int(LX(58)), int(LY(150 + 36)), int(LX(1182)), int(LY(150 + 260)),
                   [](Px p) { return near(p, 77, 163, 255, 30); });
}

} // namespace

TEST(EditorFrame, PlotShowsCurvesOnlyWhenThePlugInDeliversThem) {
    Editor e(1800);
    // Replaces the callback that the constructor removed. It reads the fake's curves at the time
    // of the call, so filling them later changes what the next request gets.
    e.g.plotData = [&](std::vector<double>& c, std::vector<double>& r) {
        c = e.fake.curve;
        r = e.fake.ref;
    };
    Frame empty(1800, heightOf(1800));
    e.draw(empty); // first request: nothing ready yet
    EXPECT_TRUE(e.g.curve.empty());
    EXPECT_EQ(curvePixels(empty), 0);

    e.fake.curve = fakeCurve(6, 14);
    e.fake.ref = fakeCurve(2, 8);
    // The parameters have not moved, so with the old key in place the next draw would take the
    // request as already made and the plot would stay empty.
    e.g.plotKey.clear(); // the tick that reports delivered curves does this
    Frame full(1800, heightOf(1800));
    e.draw(full);
    full.save("plot_curves.png");
    // Guards the fixed indices used below.
    ASSERT_EQ(e.g.curve.size(), 120u);
    EXPECT_GT(curvePixels(full), 1000);

    // The current curve passes through its value at every point: check a
    // few points by their colour.
    const kgui::PlotScale sc = kgui::plotScale(e.g.curve, e.g.curveRef);
    for (int i : {5, 40, 80, 115}) {
        // The points are spread evenly over the graph's 1124 units, so point 40 of 0 to 119 lies
        // at 58 + 377.8 = 435.8. The vertical position uses the same scale as the drawing.
        const double x = LX(58 + 1124.0 * i / 119), y = LY(150 + kgui::plotY(sc, e.g.curve[size_t(i)]));
        EXPECT_TRUE(near(full.at(x, y), 77, 163, 255, 30)) << "point " << i;
    }
}

TEST(EditorFrame, PlotGridFollowsTheScale) {
    // Rows of a grid column between the 80 and 90 Hz lines whose colour is
    // a level line, grouped into runs: one run per drawn level.
    auto levels = [](const Frame& f, double avoidA, double avoidB) {
        std::vector<double> ys;
        bool in = false;
        const int x = int(LX(295));
        for (int y = int(LY(150 + 30)); y < int(LY(150 + 266)); ++y) {
            if (std::abs(y - avoidA) < 8 || std::abs(y - avoidB) < 8) {
                in = false;
                continue;
            }
            const Px p = f.at(x, y);
            const bool line = p.r > 28 && p.r < 110 && std::abs(p.b - p.r) < 20;
            if (line && !in)
                ys.push_back(y);
            in = line;
        }
        return ys;
    };
    // One range for every view and every curve: -45 ... +15 dB in steps of 5.
    for (bool wide : {false, true})
        for (bool speaker : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (wide ? "wide curves" : "no curves") << (speaker ? ", speaker" : ""));
            Editor e(1800);
            e.fake.values[P_SPEAKER] = speaker;
            double avoidA = -100, avoidB = -100;
            const kgui::PlotScale sc{-45, 15, 5};
            if (wide) {
                e.g.curve = fakeCurve(17.5, 0); // up to +17.5 dB, past the top
                e.g.curveRef = fakeCurve(0, 0);
                e.g.curve[100] = -50.2;         // one point below the bottom
                const double i = (295 - 58) / 1124.0 * 119;
                const size_t i0 = size_t(i);
                auto at = [&](const std::vector<double>& c) {
                    return LY(150 + kgui::plotY(sc, std::clamp(c[i0] + (c[i0 + 1] - c[i0]) * (i - double(i0)),
                                                               -45.0, 15.0)));
                };
                avoidA = at(e.g.curve);
                avoidB = at(e.g.curveRef);
            }
            const kgui::PlotScale got = kgui::plotScale(e.g.curve, e.g.curveRef);
            EXPECT_EQ(got.lo, -45);
            EXPECT_EQ(got.hi, 15);
            EXPECT_EQ(got.step, 5);
            Frame f(1800, heightOf(1800));
            e.draw(f);
            const auto ys = levels(f, avoidA, avoidB);
            size_t want = 0;
            for (int k = 0; k <= 12; ++k)
                want += std::abs(LY(150 + kgui::plotY(sc, 15 - 5.0 * k)) - avoidA) >= 8 &&
                        std::abs(LY(150 + kgui::plotY(sc, 15 - 5.0 * k)) - avoidB) >= 8;
            EXPECT_EQ(ys.size(), want);
        }
}

namespace {

// The texts of a frame whose text is exactly `s`.
std::vector<bww::TextBox> textsNamed(kgui::Gui& g, const std::string& s) {
    std::vector<bww::TextBox> boxes, out;
    Frame f(g.width, heightOf(g.width));
    bww::textBoxes = &boxes;
    render(g, f);
    bww::textBoxes = nullptr;
    for (const bww::TextBox& b : boxes)
        if (b.text == s)
            out.push_back(b);
    return out;
}

} // namespace

// The plot always labels its 0 dB line.
TEST(EditorFrame, PlotAlwaysLabelsZeroDb) {
    for (double bump : {0.0, 30.0, -30.0}) {
        Editor e(1400);
        e.g.curve = fakeCurve(bump, 0);
        e.g.curveRef = fakeCurve(bump / 2, 0);
        EXPECT_EQ(textsNamed(e.g, "0").size(), 1u) << bump;
    }
}

TEST(EditorFrame, HintLabelAppearsForTheHoveredControlOnly) {
    Editor e(1800);
    Frame plain(1800, heightOf(1800));
    e.draw(plain);
    e.g.hover = 2;
    e.g.pointerOn = true;
    Frame hinted(1800, heightOf(1800));
    e.draw(hinted);
    hinted.save("hint_bass1.png");
    // The label hangs at the top of the plot under Bass 1, and nowhere else
    // changed but the ring.
    auto body = [](Px p) { return near(p, 28, 30, 35, 4); };
    EXPECT_GT(hinted.count(700, 545, 910, 590, body), 1000);
    int outside = 0, bx0 = 9999, by0 = 9999, bx1 = -1, by1 = -1;
    for (int y = 0; y < hinted.h; ++y)
        for (int x = 0; x < hinted.w; ++x) {
            const bool inHint = x >= 400 && x < 1210 && y >= 530 && y < 610;
            const bool inRing = std::hypot(x - 805, y - 112) < 60;
            if (!inHint && !inRing && !near(plain.at(x, y), hinted.at(x, y).r, hinted.at(x, y).g, hinted.at(x, y).b, 0)) {
                ++outside;
                bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x), by1 = std::max(by1, y);
            }
        }
    EXPECT_EQ(outside, 0) << bx0 << "," << by0 << " - " << bx1 << "," << by1;
}

TEST(EditorFrame, PhotographIsScaledOncePerWidth) {
    Editor e(1400);
    Frame a(1400, heightOf(1400));
    e.draw(a);
    cairo_surface_t* cache = e.g.panelCache;
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(cache), 1400);
    // 260 x 1400 / 1800 is 202.2, rounded up to 203 so that the partly covered last row has a
    // source.
    EXPECT_EQ(cairo_image_surface_get_height(cache), int(std::ceil(260 * 1400 / 1800.0)));
    // Changes what is drawn but not the width; the same pointer afterwards shows that the scaled
    // image was reused.
    e.fake.values[1] = 9;
    e.draw(a);
    EXPECT_EQ(e.g.panelCache, cache);

    e.g.width = 1000;
    Frame b(1000, heightOf(1000));
    e.draw(b);
    EXPECT_NE(e.g.panelCache, nullptr);
    // The width is checked instead of comparing pointers, because a new surface may be given the
    // address of a freed one.
    EXPECT_EQ(cairo_image_surface_get_width(e.g.panelCache), 1000);
    EXPECT_DOUBLE_EQ(e.g.panelCacheScale, 1000 / 1800.0);
}

TEST(EditorFrame, DrawsWithoutPhotographOrWidth) {
    Editor e(1400);
    // Gives up the reference taken in the constructor. The pointer has to be cleared as well, so
    // that the Gui sees that there is no photograph and does not use a reference it no longer
    // holds.
    cairo_surface_destroy(e.g.panelImage);
    e.g.panelImage = nullptr;
    Frame f(1400, heightOf(1400));
    e.draw(f);
    EXPECT_TRUE(near(f.at(700, 5), 10, 10, 10, 0)); // background where the photograph would be
    EXPECT_EQ(e.g.panelCache, nullptr);

    // With width 0 the scale would be 0 too. The frame gets a size of its own, and just the
    // background is expected in it.
    e.g.width = 0;
    Frame z(20, 20);
    e.draw(z);
    EXPECT_TRUE(near(z.at(10, 10), 10, 10, 10, 0));
}

TEST(EditorSignature, ChangesWhenTheFrameChanges) {
    // Each change is applied to a fresh editor; the signature must differ
    // from the baseline whenever the frame does, and stay put (with an
    // identical frame) for changes to state that is not drawn.
    using Change = std::function<void(Editor&)>;
    // kind 'd': drawn, both change; 'n': neither; 's': the signature
    // changes though this frame does not (it holds every value, the peak to
    // 0.1 dB and the pointer flag).
    struct Case {
        const char* name;
        Change change;
        char kind = 'd';
    };
    std::vector<Case> cases;
    for (int id = 0; id < kgui::N_PARAMS; ++id)
        cases.push_back({"parameter", [id](Editor& e) { e.fake.values[id] += id == 10 ? 50 : 1; }});
    cases.push_back({"knob by 0.1", [](Editor& e) { e.fake.values[2] = 5.1; }});
    cases.push_back({"peak", [](Editor& e) { e.g.peakDb = -12.3; }});
    cases.push_back({"peak by 0.1 dB", [](Editor& e) { e.g.peakDb = -12.4; }});
    cases.push_back({"peak not heard, other value", [](Editor& e) { e.g.peakDb = -998.9; }, 's'});
    for (int i = 0; i < 5; ++i)
        cases.push_back({"meter", [i](Editor& e) {
                             e.g.live = true;
                             e.g.meters[i] = 0.5;
                         }});
    cases.push_back({"live", [](Editor& e) { e.g.live = true; }});
    cases.push_back({"oversampling running", [](Editor& e) { e.g.osRunning = 2; }});
    cases.push_back({"supply running", [](Editor& e) { e.g.fullSupplyRunning = 1; }});
    cases.push_back({"drag", [](Editor& e) { e.g.dragKnob = 3; }});
    cases.push_back({"hover", [](Editor& e) { e.g.hover = 20; }});
    cases.push_back({"hover with hint", [](Editor& e) {
                         e.g.hover = 10;
                         e.g.pointerOn = true;
                     }});
    cases.push_back({"status", [](Editor& e) { e.fake.status = "CPU 26 %"; }});
    cases.push_back({"preset", [](Editor& e) { e.fake.preset = {"Clean DI", false, "", false}; }});
    cases.push_back({"preset edited", [](Editor& e) { e.fake.preset = {"", false, "", true}; }, 's'});
    cases.push_back({"menu", [](Editor& e) { e.g.menuOpen = true; }});
    cases.push_back({"menu row", [](Editor& e) {
                         e.g.menuOpen = true;
                         e.g.menuHot = 2;
                     }});
    cases.push_back({"name entry", [](Editor& e) {
                         e.g.editing = 1;
                         e.g.editText = "Mine";
                     }});
    cases.push_back({"message", [](Editor& e) { e.g.say("saved 'Mine'", false); }});
    cases.push_back({"input level", [](Editor& e) { e.g.levels[0] = {-20, -20, false}; }});
    cases.push_back({"output over", [](Editor& e) { e.g.levels[1].over = true; }});
    // Not drawn:
    cases.push_back({"meter below a step", [](Editor& e) { e.g.meters[0] = 0.004; }, 'n'}); // not live: no bar
    cases.push_back({"drag origin", [](Editor& e) { e.g.dragY = 77; }, 'n'});
    cases.push_back({"drag start", [](Editor& e) { e.g.dragStart = 3; }, 'n'});
    cases.push_back({"last click", [](Editor& e) {
                         e.g.lastClick = 4;
                         e.g.lastClickTime = 99;
                     }, 'n'});
    cases.push_back({"height", [](Editor& e) { e.g.height = 700; }, 'n'});
    cases.push_back({"pointer on without control", [](Editor& e) { e.g.pointerOn = true; }, 's'});

    Editor base(1200);
    Frame fb(1200, heightOf(1200));
    base.draw(fb);
    const std::string sb = base.g.signature();
    EXPECT_EQ(sb, base.g.signature());
    for (const Case& c : cases) {
        Editor e(1200);
        c.change(e);
        Frame f(1200, heightOf(1200));
        e.draw(f);
        const bool frameChanged = !f.sameAs(fb), sigChanged = e.g.signature() != sb;
        if (frameChanged) {
            EXPECT_TRUE(sigChanged) << c.name;
        }
        if (std::string(c.name) == "parameter") {
            EXPECT_TRUE(sigChanged); // every value is in it, drawn or not (Standby is not)
        } else if (c.kind == 's') {
            EXPECT_TRUE(sigChanged) << c.name;
            EXPECT_FALSE(frameChanged) << c.name;
        } else {
            EXPECT_EQ(sigChanged, frameChanged) << c.name;
            EXPECT_EQ(frameChanged, c.kind == 'd') << c.name;
        }
    }
}

TEST(EditorSignature, FollowsTheFixedLayout) {
    Editor e(1400);
    e.fake.status = "S";
    e.g.meters[0] = -1;   // e = 1 -> 0
    e.g.meters[1] = 0.5;  // 60 log10 1.5 = 10.6 -> 11
    e.g.meters[2] = 5000; // e = 1000 -> 180
    e.g.meters[3] = 9;    // 60 log10 10 = 60
    e.g.meters[4] = NAN;  // no reading
    e.g.live = true;
    e.g.osRunning = 2;
    e.g.dragKnob = 4;
    EXPECT_EQ(e.g.signature(),
              "0|5|5|5|5|5|5|0|1|0|100|0|0|8|0|0|0|0|0|-999.0|0|11|180|60|0|1|2|0|4|-1|0|1400|0"
              "|0|0|0|0|-1|0|0|0|-120|-240|-120|-240||||S");

    // While a plot request waits, the signature ticks ten times a second.
    e.g.plotPending = true;
    const std::string a = e.g.signature();
    const double t0 = kgui::nowSeconds();
    while (kgui::nowSeconds() - t0 < 0.11) {
    }
    EXPECT_NE(a, e.g.signature());
}

TEST(EditorSignature, IsCutAt511CharactersBeforeTheStatus) {
    Editor e(1400);
    e.g.peakDb = 1e300; // "%.1f" of it alone is over 300 characters
    e.g.getValue = [](int) { return -1.234567e-300; };
    e.fake.status = "<status>";
    const std::string s = e.g.signature();
    const std::string bar = "|0|0|0|0|-1|0|0|0|-120|-240|-120|-240||||";
    ASSERT_EQ(s.size(), 511u + bar.size() + 8u);
    EXPECT_EQ(s.substr(0, 12), "-1.235e-300|");
    EXPECT_EQ(s.substr(511), bar + "<status>");
}

namespace {

// The texts of one frame in the lower area, as drawn.
std::vector<bww::TextBox> lowerTexts(kgui::Gui& g, Frame& f) {
    std::vector<bww::TextBox> boxes;
    // Drawing appends to the vector behind this global pointer while it is set. It is cleared
    // right after the frame, because the vector is local and later draws must not write to it.
    bww::textBoxes = &boxes;
    render(g, f);
    bww::textBoxes = nullptr;
    // Text that starts above the lower area belongs to the panel and is left out.
    const double top = kgui::Units(g.width).lowerTop;
    std::vector<bww::TextBox> lower;
    for (const bww::TextBox& b : boxes)
        if (b.y0 >= top)
            lower.push_back(b);
    return lower;
}

} // namespace

// Every text of the lower area (preset bar, strip, switches, meters, small
// knobs, peak line, status, plot, the open preset menu) with the widest
// values it can show, at the narrowest, two middle and the widest editor:
// no two ink boxes come closer than 3 lower units, and no text is smaller
// than 10 pixels. A request for 700 pixels gets the narrowest, 1000.
TEST(EditorLayout, LowerAreaTextsKeepAGapAtEveryWidth) {
    uint32_t w = 700, h = 0;
    kgui::adjustSize(w, h);
    EXPECT_EQ(w, 1000u) << "the narrowest editor";
    using Setup = std::function<void(Editor&)>;
    const struct {
        const char* name;
        Setup setup;
    } cases[] = {
        {"widest",
         [](Editor& e) {
             e.fake.values[P_LEVEL] = 5000;  // "5000 mV · +13.2 dBu"
             e.fake.values[P_OUTPUT] = 24;   // "+24.0 dB"
             e.fake.values[P_MISMATCH] = 10; // "10.0 %"
             e.g.live = true;
             for (int i = 0; i < 4; ++i)
                 e.g.meters[i] = 12.34;            // far past full scale
             e.g.meters[4] = 5000;                 // watts
             e.g.levels[0] = {-58.7, -58.7, true};
             e.g.levels[1] = {12, 12, true};       // "12" over full scale
             e.g.peakDb = -758.6;                  // the smallest float peak
             e.fake.status = "CPU 999 % of one core \u00b7 16x oversampling \u00b7 full power supply \u00b7 192000 Hz "
                             "\u00b7 host not processing";
             e.fake.preset = {std::string(200, 'W'), true, "/x", true};
             e.fake.values[P_OVERSAMPLING] = 4;
             e.fake.values[P_SUPPLY] = 1;
             e.fake.values[P_MAINS] = 1;
             e.g.curve = fakeCurve(6, 14);
             e.g.curveRef = fakeCurve(2, 8);
         }},
        {"other",
         [](Editor& e) {
             e.fake.values[P_LEVEL] = 1;
             e.fake.values[P_OUTPUT] = -36;
             e.fake.values[P_TAP] = 1;
             e.fake.values[P_INREF] = 1;
             e.fake.values[P_JACK] = 2;
             e.fake.values[P_SPEAKER] = 1;
             e.fake.values[P_TAPER] = 2;
             e.g.osRunning = 2;
             e.g.fullSupplyRunning = 1;
             e.fake.status = "CPU 999 % of one core \u00b7 2x oversampling \u00b7 44100 Hz \u00b7 idle (silent input)";
             e.g.live = true;
             for (double& m : e.g.meters)
                 m = 9.99;
             e.g.editing = 1;
             e.g.editText = std::string(200, 'M');
             e.g.say(std::string(300, 'x') + " the longest message there is", true);
         }},
        {"menu",
         [](Editor& e) {
             e.g.presetList = [](std::vector<kgui::PresetItem>& items, std::string&) {
                 items.clear();
                 for (int k = 0; k < 10; ++k)
                     items.push_back({"Factory preset with a long name " + std::to_string(k), false, "k"});
                 for (int k = 0; k < 30; ++k)
                     items.push_back({std::string(200, 'W'), true, "/u" + std::to_string(k)});
             };
             e.g.presetList(e.g.presetItems, e.fake.status);
             e.g.menuOpen = true;
             e.g.menuHot = 3;
             e.fake.status = "CPU 1 %";
         }},
    };
    for (const auto& c : cases)
        for (int width : {1000, 1400, 2600}) {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << width);
            Editor e(width);
            c.setup(e);
            Frame f(width, heightOf(width));
            std::vector<bww::TextBox> texts = lowerTexts(e.g, f);
            f.save("layout_" + std::to_string(width) + "_" + c.name + ".png");
            EXPECT_GT(texts.size(), 40u);
            // The open menu hides what it covers: texts drawn before it
            // under its box are not seen.
            const auto first = std::find_if(texts.begin(), texts.end(),
                                            [](const bww::TextBox& b) { return b.text == "FACTORY"; });
            if (first != texts.end()) {
                const double s2 = width / 1200.0, top = kgui::Units(width).lowerTop;
                const double mx0 = kgui::MENU_X0 * s2, mx1 = kgui::MENU_X1 * s2, my0 = top + kgui::MENU_TOP * s2,
                             my1 = top + (kgui::MENU_TOP + kgui::MENU_ROWS * kgui::MENU_ROW + 8) * s2;
                const size_t menuAt = size_t(first - texts.begin());
                std::vector<bww::TextBox> seen;
                for (size_t k = 0; k < texts.size(); ++k) {
                    const bww::TextBox& b = texts[k];
                    const bool under = k < menuAt && b.x1 > mx0 && b.x0 < mx1 && b.y1 > my0 && b.y0 < my1;
                    if (!under)
                        seen.push_back(b);
                }
                texts = seen;
            }
            const double gap = 3 * width / 1200.0;
            for (size_t i = 0; i < texts.size(); ++i) {
                EXPECT_GE(texts[i].px, 10 - 1e-9) << "\"" << texts[i].text << "\"";
                for (size_t j = i + 1; j < texts.size(); ++j) {
                    const bww::TextBox &a = texts[i], &b = texts[j];
                    const double apart = std::max({b.x0 - a.x1, a.x0 - b.x1, b.y0 - a.y1, a.y0 - b.y1});
                    EXPECT_GE(apart, gap) << "\"" << a.text << "\" and \"" << b.text << "\"";
                }
            }
        }
}

// A hint never covers the label of the control it explains, nor any text of
// the strip: it hangs in the plot.
TEST(EditorLayout, HintsLeaveTheirLabelsFree) {
    const int controls[] = {0, 3, 5, kgui::C_INPUT, kgui::C_OUTPUT, kgui::C_MISMATCH, kgui::C_POWER,
                            kgui::C_SWITCH + 0, kgui::C_SWITCH + 4, kgui::C_JACK + 2, kgui::C_LEVEL_OUT, kgui::C_DRIVE,
                            kgui::C_PEAK};
    for (int width : {1000, 2600})
        for (int c : controls) {
            SCOPED_TRACE(::testing::Message() << "control " << c << " at " << width);
            Editor e(width);
            e.g.hover = c;
            e.g.pointerOn = true;
            std::vector<bww::TextBox> boxes;
            Frame f(width, heightOf(width));
            bww::textBoxes = &boxes;
            render(e.g, f);
            bww::textBoxes = nullptr;
            const std::string h = e.g.hint();
            const std::string line1 = h.substr(0, h.find('\n'));
            // The hint is drawn last.
            const auto hint = std::find_if(boxes.rbegin(), boxes.rend(),
                                           [&](const bww::TextBox& b) { return b.text == line1; });
            ASSERT_NE(hint, boxes.rend());
            EXPECT_GE(hint->px, 10.8 - 1e-9);
            // Everything above the plot stays uncovered: the photograph, the
            // bar, the strip with its captions and readouts.
            EXPECT_GE(hint->y0 - 12 * width / 1200.0, kgui::Units(width).lowerTop + 150 * width / 1200.0);
        }
}
