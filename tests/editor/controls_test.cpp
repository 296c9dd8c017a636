// Knob hit tests, dial positions and their quantisation into parameter
// values, the stepping rules of the strip switches, the drawn switch, and
// the hover hint texts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "editor/controls.h"
#include "editor/gui.h"
#include "editor/toggle.h"
#include "fake.h"
#include "frame.h"

namespace {

// Checks the editor's control logic against FakePlugin instead of a real plug-in. An Editor binds
// the fake's callbacks to a Gui, so the Gui reads what a test stores in fake.values, and whatever
// the Gui writes ends up in fake.log. Hit tests need just a width, dial and switch tests look at
// the log after a call, and hint tests set the pointer state and read the text. The drawn switch
// is tested without a Gui, by painting it into a Cairo image and reading pixels back. The
// callbacks hold the fake's address, so both must live together.
struct Editor {
    kgui::Gui g;
    FakePlugin fake;
    explicit Editor(int width = 1800) {
        fake.bind(g);
        g.width = width;
    }
};

} // namespace

// A panel knob is hit within 65 panel units of its centre and a small knob within 32 lower units,
// rim included; the rim cases sit on both sides of the limit, 0.01 apart. The result is the knob's
// index, 0 to 5 on the panel and 9 to 11 for the small ones, or -1 for a miss.
TEST(EditorControls, HitKnobFindsPanelKnobsThenSmallKnobs) {
    Editor e(1800); // panel units are pixels; lower units 1.5 pixels from y 260
    // KN_X is in lower units, so it has to be scaled to pixels: at width 1800 a small knob's
    // centre is at 1.5 * KN_X across and 260 + 1.5 * 72 = 368 down.
    const double IN_X = kgui::KN_X[0];
    const struct {
        double x, y;
        int want;
    } cases[] = {
        {505, 112, 0}, {1265, 112, 5},
        {505 + 65, 112, 0},       // on the rim
        {505 + 65.01, 112, -1},   // just outside
        {655, 112 - 65, 1},       {655, 112 - 65.01, -1},
        {1.5 * IN_X, 260 + 1.5 * 72, 9}, {1.5 * kgui::KN_X[1], 260 + 1.5 * 72, 10},
        {1.5 * kgui::KN_X[2], 260 + 1.5 * 72, 11},
        {1.5 * (IN_X + 32), 260 + 1.5 * 72, 9},     // small knob rim
        {1.5 * (IN_X + 32.01), 260 + 1.5 * 72, -1},
        {165, 128, -1}, {1530, 122, -1},          // jack, power toggle: not knobs
        {0, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e.g.hitKnob(c.x, c.y), c.want) << c.x << ", " << c.y;

    // The same places at another width.
    Editor half(900);
    // Half the width halves both scales: panel knob 0 moves from (505, 112) to (252.5, 56), and
    // the lower part starts at y 130 with 0.75 pixels to a unit.
    EXPECT_EQ(half.g.hitKnob(505 / 2.0, 112 / 2.0), 0);
    EXPECT_EQ(half.g.hitKnob(IN_X * 0.75, 130 + 72 * 0.75), 9);
    // The full-size position now means panel point (1010, 224), 112 units below the centres of the
    // knob row, so it must miss.
    EXPECT_EQ(half.g.hitKnob(505 + 0.0, 112 + 0.0), -1);

    Editor none(0); // no window size yet: nothing is hit
    EXPECT_EQ(none.g.hitKnob(0, 0), -1);
}

TEST(EditorControls, KnobValueIsTheDialPosition) {
    Editor e;
    const struct {
        int index, id;
        double value, dial;
    } cases[] = {
        {0, P_VOL1, 7.3, 7.3},
        {5, P_BASS2, 0, 0},
        {9, P_LEVEL, 100, 5.406910566064481},
        {9, P_LEVEL, 0.5, 0},   // below the range
        {9, P_LEVEL, 9000, 10}, // above it
        {9, P_LEVEL, 5000, 10},
        {10, P_OUTPUT, 0, 6},
        {10, P_OUTPUT, -36, 0},
        {10, P_OUTPUT, 24, 10},
        {11, P_MISMATCH, 8, 8},
    };
    for (const auto& c : cases) {
        // Stored directly, past the clamp in the fake's setValue, so that 0.5 and 9000 mV really
        // reach knobVal().
        e.fake.values[c.id] = c.value;
        EXPECT_NEAR(e.g.knobVal(c.index), c.dial, 1e-12) << c.index << " at " << c.value;
    }
    EXPECT_EQ(e.g.knobVal(20), 0); // not a knob
}

TEST(EditorControls, SetKnobQuantisesBeforeWriting) {
    const struct {
        int index;
        double dial;
        int id;
        double written;
    } cases[] = {
        {9, 0, P_LEVEL, 1},
        {9, 10, P_LEVEL, 5000},
        {9, 5, P_LEVEL, 71}, // round(sqrt 5000)
        {9, 5.406910566064481, P_LEVEL, 100},
        {9, -4, P_LEVEL, 1},
        {9, 14, P_LEVEL, 5000},
        {10, 6, P_OUTPUT, 0},
        {10, 6.1, P_OUTPUT, 0.5},
        {10, -3, P_OUTPUT, -36},
        {10, 10, P_OUTPUT, 24},
        {10, 6.04, P_OUTPUT, 0},
        {10, 6.0417, P_OUTPUT, 0.5}, // just either side of a quarter dB
        {3, 7.26, P_VOL2, 7.3},
        {0, 12, P_VOL1, 10},
        {5, -1, P_BASS2, 0},
        {2, 4.25, P_BASS1, 4.3},
        {11, 8, P_MISMATCH, 8},
        {11, 3.14, P_MISMATCH, 3.1},
        {11, NAN, P_MISMATCH, 0},
    };
    for (const auto& c : cases) {
        Editor e;
        e.g.setKnob(c.index, c.dial);
        // Stops the test here on an empty log, since log[0] is read next.
        ASSERT_EQ(e.fake.log.size(), 1u) << c.index << " to " << c.dial;
        EXPECT_EQ(e.fake.log[0].id, c.id);
        EXPECT_NEAR(e.fake.log[0].value, c.written, 1e-12) << c.index << " to " << c.dial;
    }
    Editor e;
    e.g.setKnob(20, 5); // not a knob
    e.g.setKnob(-1, 5);
    EXPECT_TRUE(e.fake.log.empty());
}

// A dir of 0 is a click, -1 a step up and +1 a step down. Up and down mean the lever's place, not
// the value: the speaker has ON at the top, so up writes 1 there, while up on the tap writes 0. A
// step past an end writes the end value again rather than nothing.
TEST(EditorControls, MoveSwitchSteps) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> start; // parameter values before
        int param, dir;
        std::vector<Call> calls;
    };
    // The supply switch keeps three positions in two parameters: DC is P_SUPPLY 0, 60 Hz is
    // P_SUPPLY 1 with P_MAINS 0, and 50 Hz is P_SUPPLY 1 with P_MAINS 1. P_MAINS is written first,
    // so the supply never goes to mains with the old frequency still set; the way to DC writes
    // P_SUPPLY alone. A click at 50 Hz wraps round to DC, while a click on the taper at its last
    // position stays there.
    const Case cases[] = {
        {"speaker click off->on", {{P_SPEAKER, 0}}, P_SPEAKER, 0, {{'v', P_SPEAKER, 1}}},
        {"speaker click on->off", {{P_SPEAKER, 1}}, P_SPEAKER, 0, {{'v', P_SPEAKER, 0}}},
        {"speaker up", {{P_SPEAKER, 1}}, P_SPEAKER, -1, {{'v', P_SPEAKER, 1}}},
        {"speaker down", {{P_SPEAKER, 1}}, P_SPEAKER, +1, {{'v', P_SPEAKER, 0}}},
        {"tap click", {{P_TAP, 0}}, P_TAP, 0, {{'v', P_TAP, 1}}},
        {"tap up", {{P_TAP, 1}}, P_TAP, -1, {{'v', P_TAP, 0}}},
        {"tap down", {{P_TAP, 0}}, P_TAP, +1, {{'v', P_TAP, 1}}},
        {"oversampling click", {{P_OVERSAMPLING, 0}}, P_OVERSAMPLING, 0, {{'v', P_OVERSAMPLING, 1}}},
        {"oversampling down at 4x", {{P_OVERSAMPLING, 2}}, P_OVERSAMPLING, +1, {{'v', P_OVERSAMPLING, 2}}},
        {"oversampling 1.6 rounds to 4x", {{P_OVERSAMPLING, 1.6}}, P_OVERSAMPLING, +1, {{'v', P_OVERSAMPLING, 2}}},
        {"oversampling up at 1x", {{P_OVERSAMPLING, 0}}, P_OVERSAMPLING, -1, {{'v', P_OVERSAMPLING, 0}}},
        {"oversampling up", {{P_OVERSAMPLING, 2}}, P_OVERSAMPLING, -1, {{'v', P_OVERSAMPLING, 1}}},
        {"taper click at linear", {{P_TAPER, 2}}, P_TAPER, 0, {{'v', P_TAPER, 2}}},
        {"taper up", {{P_TAPER, 1}}, P_TAPER, -1, {{'v', P_TAPER, 0}}},
        {"supply click DC -> 60 Hz", {{P_SUPPLY, 0}, {P_MAINS, 0}}, P_SUPPLY, 0, {{'v', P_MAINS, 0}, {'v', P_SUPPLY, 1}}},
        {"supply click 60 -> 50 Hz", {{P_SUPPLY, 1}, {P_MAINS, 0}}, P_SUPPLY, 0, {{'v', P_MAINS, 1}, {'v', P_SUPPLY, 1}}},
        {"supply click 50 Hz -> DC", {{P_SUPPLY, 1}, {P_MAINS, 1}}, P_SUPPLY, 0, {{'v', P_SUPPLY, 0}}},
        {"supply down at 50 Hz", {{P_SUPPLY, 1}, {P_MAINS, 1}}, P_SUPPLY, +1, {{'v', P_MAINS, 1}, {'v', P_SUPPLY, 1}}},
        {"supply up at DC", {{P_SUPPLY, 0}, {P_MAINS, 1}}, P_SUPPLY, -1, {{'v', P_SUPPLY, 0}}},
        {"supply up from 50 Hz", {{P_SUPPLY, 1}, {P_MAINS, 1}}, P_SUPPLY, -1, {{'v', P_MAINS, 0}, {'v', P_SUPPLY, 1}}},
        {"supply down from DC, mains kept at 50", {{P_SUPPLY, 0}, {P_MAINS, 1}}, P_SUPPLY, +1, {{'v', P_MAINS, 0}, {'v', P_SUPPLY, 1}}},
        {"not a switch", {}, P_OUTPUT, 1, {}},
    };
    for (const Case& c : cases) {
        Editor e;
        for (auto [id, v] : c.start)
            e.fake.values[id] = v;
        e.g.moveSwitch(c.param, c.dir);
        // The whole log is compared, so the order of the writes counts and an extra call, such as
        // a gesture mark, fails the case.
        EXPECT_EQ(e.fake.log, c.calls) << c.name;
    }
}

TEST(EditorControls, SupplyClicksCycleAndKeepTheMainsFrequencyOnDc) {
    Editor e;
    e.fake.values[P_SUPPLY] = 1;
    e.fake.values[P_MAINS] = 1; // 50 Hz
    e.g.moveSwitch(P_SUPPLY, 0);
    EXPECT_EQ(e.fake.values[P_SUPPLY], 0);
    EXPECT_EQ(e.fake.values[P_MAINS], 1); // left alone on the way to DC
    // P_MAINS still holds 1 here, so this click must write 0 to it; with P_SUPPLY alone the switch
    // would land on 50 Hz and skip 60 Hz.
    e.g.moveSwitch(P_SUPPLY, 0);
    EXPECT_EQ(e.fake.values[P_SUPPLY], 1);
    EXPECT_EQ(e.fake.values[P_MAINS], 0); // 60 Hz
}

namespace {

// The switch drawn alone into an image of the strip, at width 1200 lower
// units = pixels.
struct Strip {
    Frame f{200, 150};
    // The positions are spread evenly from y 61 to y 115: three of them are 54 / 2 = 27 apart, at
    // 61, 88 and 115, and five are 54 / 4 = 13.5 apart. The tests read the dots at these heights.
    Strip(int sel, int n, bool dim = false) {
        static const char* const L[5] = {"A", "B", "C", "D", "E"};
        cairo_t* cr = cairo_create(f.s);
        // This background adds up to 25 + 27 + 31 = 83 in ball(), well below the 200 that the
        // tests take as the limit for "no ball here".
        cairo_set_source_rgb(cr, 25 / 255.0, 27 / 255.0, 31 / 255.0);
        cairo_paint(cr);
        bww::toggle(cr, 100, 0, sel, n, "T", L, "caption", dim);
        cairo_destroy(cr);
        // Needed before at() reads the pixel memory directly, as Cairo may hold drawing back until
        // a flush.
        cairo_surface_flush(f.s);
    }
    // Brightness of the lever ball around a point.
    int ball(double y) const {
        const Px p = f.at(100.0, y);
        return p.r + p.g + p.b;
    }
    bool dotLit(double y) const { return near(f.at(113.0, y), 255, 217, 138, 20); }
};

} // namespace

// The lever has three poses, with its ball at y 57, 88 or 119: up for the first position, down for
// the last, and the middle one for what lies between. With five positions only the dot tells the
// middle ones apart.
TEST(EditorToggle, LeverAndDotFollowTheSelectedPosition) {
    {
        Strip s(1, 2); // two positions, second selected: lever down
        s.f.save("toggle_2_down.png");
        EXPECT_GT(s.ball(119), 450);
        EXPECT_LT(s.ball(57), 200);
        EXPECT_TRUE(s.dotLit(115));
        EXPECT_FALSE(s.dotLit(61));
    }
    {
        Strip s(0, 2);
        EXPECT_GT(s.ball(57), 450);
        EXPECT_LT(s.ball(119), 200);
        EXPECT_TRUE(s.dotLit(61));
    }
    {
        Strip s(1, 3); // middle: a ball at the nut, no shaft
        s.f.save("toggle_3_middle.png");
        EXPECT_GT(s.ball(88), 450);
        EXPECT_LT(s.ball(60), 200);
        EXPECT_LT(s.ball(116), 200);
        EXPECT_TRUE(s.dotLit(88));
        EXPECT_FALSE(s.dotLit(61));
        EXPECT_FALSE(s.dotLit(115));
    }
    {
        Strip s(2, 3);
        EXPECT_GT(s.ball(119), 450);
        EXPECT_TRUE(s.dotLit(115));
    }
    {
        Strip s(7, 3); // out of range: the last position
        EXPECT_TRUE(s.dotLit(115));
    }
    {
        Strip s(3, 5); // five positions, 13.5 units apart: the fourth one is a middle one
        s.f.save("toggle_5_fourth.png");
        EXPECT_GT(s.ball(88), 450);
        // The fourth position's dot is at 61 + 3 * 13.5 = 101.5, although the ball stays at 88.
        EXPECT_TRUE(s.dotLit(101.5));
        for (double y : {61.0, 74.5, 88.0, 115.0})
            EXPECT_FALSE(s.dotLit(y)) << y;
    }
    {
        Strip s(4, 5);
        EXPECT_GT(s.ball(119), 450);
        EXPECT_TRUE(s.dotLit(115));
        EXPECT_FALSE(s.dotLit(101.5));
    }
}

TEST(EditorToggle, DimDrawsTheSameSwitchFainter) {
    Strip lit(0, 2), dim(0, 2, true);
    EXPECT_LT(dim.ball(57), lit.ball(57) - 150);
    EXPECT_FALSE(dim.dotLit(61));
}

// The first line of every hint: the control and its value; a second line
// always says in words what it does.
TEST(EditorHint, TextsForEachControl) {
    struct Case {
        int hover, drag;
        std::vector<std::pair<int, double>> values;
        const char* text;
    };
    // The dBu figure takes the level as the peak of a sine: 100 mV peak is 70.7 mV RMS, and 20 *
    // log10(0.0707 / 0.7746) = -20.8. Jack value 2 belongs to channel 2, while the fake's default
    // of 0 belongs to channel 1, so a channel 2 knob without a P_JACK entry gets the "not heard"
    // note.
    const Case cases[] = {
        {0, -1, {{P_VOL1, 5}, {P_TAPER, 0}}, "VOLUME 1  5.0  (pot 15 %, log 15 %)"},
        {0, -1, {{P_VOL1, 5}, {P_TAPER, 1}}, "VOLUME 1  5.0  (pot 10 %, log 10 %)"},
        {3, -1, {{P_VOL2, 5}, {P_TAPER, 2}, {P_JACK, 2}}, "VOLUME 2  5.0  (pot 50 %, linear)"},
        {3, -1, {{P_VOL2, 10}, {P_TAPER, 0}, {P_JACK, 2}}, "VOLUME 2  10.0  (pot 100 %, log 15 %)"},
        {3, -1, {{P_VOL2, 5}, {P_TAPER, 2}}, "VOLUME 2  5.0  (pot 50 %, linear)  (not heard: your plug is in the other channel)"},
        {0, -1, {{P_VOL1, 0}, {P_TAPER, 7}}, "VOLUME 1  0.0  (pot 0 %, linear)"}, // taper clamped
        {1, -1, {{P_TREBLE1, 7.3}}, "TREBLE 1  7.3  (pot 73 %, linear)"},
        {5, -1, {{P_BASS2, 2}, {P_JACK, 2}}, "BASS 2  2.0  (pot 20 %, linear)"},
        {1, -1, {{P_TREBLE1, 7.3}, {P_JACK, 2}}, "TREBLE 1  7.3  (pot 73 %, linear)  (not heard: your plug is in the other channel)"},
        {9, -1, {{P_LEVEL, 100}}, "INPUT  100 mV \u00b7 -20.8 dBu"},
        {9, -1, {{P_LEVEL, 5000}}, "INPUT  5000 mV \u00b7 +13.2 dBu"},
        {10, -1, {{P_OUTPUT, 0}}, "OUTPUT  +0.0 dB"},
        {11, -1, {{P_MISMATCH, 8}}, "TUBE MISMATCH  8.0 %"},
        {20, -1, {{P_POWER, 1}}, "POWER: ON"},
        {20, -1, {{P_POWER, 0}}, "POWER: OFF (muted)"},
        {20, 2, {{P_BASS1, 4}}, "BASS 1  4.0  (pot 40 %, linear)"}, // the dragged knob wins
        {kgui::C_SWITCH + 0, -1, {{P_SPEAKER, 1}}, "SPEAKER: ON"},
        {kgui::C_SWITCH + 0, -1, {{P_SPEAKER, 0}}, "SPEAKER: OFF"},
        {kgui::C_SWITCH + 1, -1, {}, "OVERSAMPLING"},
        {kgui::C_SWITCH + 2, -1, {{P_SUPPLY, 0}}, "SUPPLY: DC"},
        {kgui::C_SWITCH + 2, -1, {{P_SUPPLY, 1}}, "SUPPLY: MAINS"},
        {kgui::C_SWITCH + 3, -1, {}, "POT TAPER"},
        {kgui::C_SWITCH + 4, -1, {{P_TAP, 1}}, "TAP: PREAMP"},
        {kgui::C_JACK + 1, -1, {}, "GUITAR INPUT"},
        {kgui::C_LEVEL_IN, -1, {}, "INPUT LEVEL  peak below -60 dBFS"},
        {kgui::C_DRIVE, -1, {}, "DRIVE"},
        {kgui::C_PEAK, -1, {{P_INREF, 1}}, "INPUT REFERENCE: 0 dBFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Editor e;
        // Raw values again, so that a taper of 7 arrives at hint() unclamped.
        for (auto [id, v] : c.values)
            e.fake.values[id] = v;
        e.g.hover = c.hover;
        e.g.dragKnob = c.drag;
        e.g.pointerOn = true;
        const std::string h = e.g.hint();
        const size_t nl = h.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(h.substr(0, nl), c.text);
        // The difference includes the newline itself, so at least 30 bytes must follow it.
        EXPECT_GT(h.size() - nl, 30u) << "a sentence of plain words follows";
        EXPECT_EQ(h.find('\n', nl + 1), std::string::npos) << "two lines at most";
        e.g.pointerOn = false;
        EXPECT_EQ(e.g.hint(), "");
    }
    Editor e;
    e.g.pointerOn = true;
    // Index 1 is the output side. Both numbers round to -3.0, and the flag brings the OVER mark.
    e.g.levels[1] = {-3.04, -2.96, true};
    e.g.hover = kgui::C_LEVEL_OUT;
    EXPECT_EQ(e.g.hint().substr(0, e.g.hint().find('\n')), "OUTPUT LEVEL  peak -3.0 dBFS  \u00b7 OVER");
    e.g.menuOpen = true;
    EXPECT_EQ(e.g.hint(), "") << "no hint over the open preset menu";
}
