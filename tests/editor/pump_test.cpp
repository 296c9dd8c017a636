// Mouse input through synthetic X events: drags with their gestures,
// double-click defaults, the wheel, switch, jack, power and peak-line
// clicks, hover, and events that must be dropped. No X server is needed:
// the events are handed to the pump's per-event step one by one.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <vector>

#include "editor/controls.h"
#include "editor/gui.h"
#include "fake.h"

namespace {

// Feeds hand-made X events to Gui::handle() and checks what reaches the plug-in side. The small
// builders make a press, release, motion or bare event for the window WIN; send() hands it over
// and tells whether a frame was asked for; calls() returns the parameter writes and gesture marks
// logged so far and empties the log. The Gui keeps the dragged knob and the hovered control
// between events, so the order of the sends within a test matters. Click times are carried by the
// events, so no test has to wait.
constexpr unsigned long WIN = 0x4a0001, OTHER = 0x4a0099;

// A Gui with a width and a window id but no display behind it. The id must equal the one the event
// builders use by default, because handle() drops events for other windows.
struct Editor {
    kgui::Gui g;
    FakePlugin fake;
    bool redraw = false;
    explicit Editor(int width = 1800) {
        fake.bind(g);
        // Without this callback no 'p' entry can get into the log, which the tests compare whole.
        g.plotData = nullptr;
        g.width = width;
        g.window = WIN;
    }
    // Handles one event; returns whether it asked for a frame.
    bool send(const XEvent& ev) {
        // Cleared for each event, so that the answer belongs to this event and not to an earlier
        // one.
        redraw = false;
        g.handle(ev, redraw);
        return redraw;
    }
    std::vector<Call> calls() {
        std::vector<Call> c;
        // The swap leaves the log empty, so the next calls() shows only what happened after this
        // one.
        c.swap(fake.log);
        return c;
    }
};

XEvent button(int type, double x, double y, unsigned b, unsigned long timeMs, unsigned long w = WIN) {
    XEvent e{};
    e.type = type;
    e.xbutton.window = w;
    // Coordinates are whole pixels in X, so fractions are cut off: LY(88.5) is 392.75, sent as
    // 392, which is lower unit 88.
    e.xbutton.x = int(x);
    e.xbutton.y = int(y);
    e.xbutton.button = b;
    e.xbutton.time = timeMs;
    return e;
}
XEvent press(double x, double y, unsigned long t = 1000, unsigned b = Button1) {
    return button(ButtonPress, x, y, b, t);
}
XEvent release(double x, double y, unsigned long t = 1000, unsigned b = Button1) {
    return button(ButtonRelease, x, y, b, t);
}
// The state field stays 0, so the drags in these tests go on without a held-button bit in the
// motion events; the knob remembered at the press is what counts.
XEvent motion(double x, double y, unsigned long w = WIN) {
    XEvent e{};
    e.type = MotionNotify;
    e.xmotion.window = w;
    e.xmotion.x = int(x);
    e.xmotion.y = int(y);
    return e;
}
XEvent simple(int type, unsigned long w = WIN) {
    XEvent e{};
    e.type = type;
    e.xany.window = w;
    return e;
}

// Lower units to pixels at width 1800.
double LX(double lx) { return lx * 1.5; }
// The panel takes the top 260 pixels at width 1800, and the lower part begins below it.
double LY(double ly) { return 260 + ly * 1.5; }

} // namespace

// The value follows the total travel since the press at 0.04 per panel unit: 25 px up gives 3 + 1
// = 4, 50 px up gives 5, and 100 px down gives 3 - 4 = -1, held at 0. Sideways movement does not
// count. The begin and end marks must enclose the writes, and the release itself writes no value.
TEST(EditorPump, DragTurnsAKnobInsideOneGesture) {
    Editor e;
    e.fake.values[1] = 3;
    EXPECT_TRUE(e.send(press(505, 112)));
    EXPECT_EQ(e.g.dragKnob, 0);
    EXPECT_TRUE(e.g.pointerOn);
    EXPECT_TRUE(e.send(motion(505, 87)));  // 25 px up: +1
    EXPECT_TRUE(e.send(motion(505, 62)));  // from the start, not the last event: +2
    EXPECT_TRUE(e.send(motion(600, 212))); // 100 px down: -4, clamped at 0
    EXPECT_TRUE(e.send(release(600, 212)));
    EXPECT_EQ(e.g.dragKnob, -1);
    const std::vector<Call> want = {{'b', P_VOL1, 0}, {'v', P_VOL1, 4}, {'v', P_VOL1, 5}, {'v', P_VOL1, 0}, {'e', P_VOL1, 0}};
    EXPECT_EQ(e.calls(), want);
    // A second release ends nothing.
    EXPECT_FALSE(e.send(release(600, 212)));
    EXPECT_TRUE(e.calls().empty());
}

// Travel is measured in layout units, not pixels. At width 900, 100 px are 200 panel units, so 200
// * 0.04 = +8 takes 1 to 9. Small knobs turn 0.05 per lower unit: 60 px at width 1800 are 40
// units, +2 on the dial, and at 6 dB per dial unit the output goes from 0 to 12 dB.
TEST(EditorPump, DragRateScalesWithTheWindow) {
    const struct {
        int width;
        double x, y, dy; // press point and upward travel in pixels
        int id;
        double start, end;
    } cases[] = {
        {1800, 805, 112, 100, 3, 5, 9},      // 0.04 per panel unit
        {900, 402.5, 56, 100, 3, 1, 9},      // the same 100 px is twice the travel
        {1800, LX(kgui::KN_X[1]), LY(72), 60, 12, 0, 12}, // small knob: 60 px = 40 lower units -> +2 -> +12 dB
        {1200, kgui::KN_X[2], 173.33 + 72, 100, 13, 2, 7}, // 100 lower units: +5
    };
    for (const auto& c : cases) {
        Editor e(c.width);
        e.fake.values[c.id] = c.start;
        e.send(press(c.x, c.y));
        // Window y grows downwards, so a smaller y is upward travel and raises the value.
        e.send(motion(c.x, c.y - c.dy));
        e.send(release(c.x, c.y - c.dy));
        EXPECT_NEAR(e.fake.values[c.id], c.end, 1e-9) << "width " << c.width << " id " << c.id;
    }
}

// The time limit lies between 0.3 s and 0.36 s and holds for two presses on the same knob. The
// second press writes the default without gesture marks and starts no drag, so its release adds
// nothing to the log. A third quick press writes the default once more.
TEST(EditorPump, DoubleClickSetsTheDefault) {
    struct Press {
        double x, y;
        unsigned long t;
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
        std::vector<Call> calls;
    };
    const double bx = 805, by = 112; // Bass 1, id 3, starts at 2
    const Case cases[] = {
        {"0.3 s apart", {{bx, by, 1000}, {bx, by, 1300}}, {{'b', P_BASS1, 0}, {'e', P_BASS1, 0}, {'v', P_BASS1, 5}}},
        {"0.36 s apart", {{bx, by, 1000}, {bx, by, 1360}}, {{'b', P_BASS1, 0}, {'e', P_BASS1, 0}, {'b', P_BASS1, 0}, {'e', P_BASS1, 0}}},
        {"other knob", {{bx, by, 1000}, {965, 112, 1100}}, {{'b', P_BASS1, 0}, {'e', P_BASS1, 0}, {'b', P_VOL2, 0}, {'e', P_VOL2, 0}}},
        {"third quick press", {{bx, by, 1000}, {bx, by, 1200}, {bx, by, 1400}},
         {{'b', P_BASS1, 0}, {'e', P_BASS1, 0}, {'v', P_BASS1, 5}, {'v', P_BASS1, 5}}},
        {"input knob",
         {{LX(kgui::KN_X[0]), LY(72), 5000}, {LX(kgui::KN_X[0]), LY(72), 5100}},
         {{'b', P_LEVEL, 0}, {'e', P_LEVEL, 0}, {'v', P_LEVEL, 100}}},
        {"output knob",
         {{LX(kgui::KN_X[1]), LY(72), 5000}, {LX(kgui::KN_X[1]), LY(72), 5100}},
         {{'b', P_OUTPUT, 0}, {'e', P_OUTPUT, 0}, {'v', P_OUTPUT, 0}}},
        {"mismatch knob", {{LX(kgui::KN_X[2]), LY(72), 5000}, {LX(kgui::KN_X[2]), LY(72), 5100}},
         {{'b', P_MISMATCH, 0}, {'e', P_MISMATCH, 0}, {'v', P_MISMATCH, 8}}},
    };
    for (const Case& c : cases) {
        Editor e;
        // Bass 1 starts away from its default of 5, and a plain click must not write to it.
        e.fake.values[3] = 2;
        for (const Press& p : c.presses) {
            EXPECT_TRUE(e.send(press(p.x, p.y, p.t)));
            e.send(release(p.x, p.y, p.t + 50));
        }
        EXPECT_EQ(e.calls(), c.calls) << c.name;
        EXPECT_EQ(e.g.dragKnob, -1) << c.name;
    }
}

// A wheel click is 0.2 on the dial, without gesture marks, followed by the usual rounding. The
// input at 100 mV goes from 5.407 to 5.607, and 5000^0.5607 = 118.6 is written as 119. The output
// at 0 dB goes from 6 to 5.8, which is -1.2 dB, written as -1. Over a switch, wheel up is a step
// up and wheel down a step down.
TEST(EditorPump, WheelStepsKnobsAndSwitches) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> start;
        double x, y;
        unsigned b;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"Bass 1 up at 10 stays", {{P_BASS1, 10}}, 805, 112, Button4, {{'v', P_BASS1, 10}}},
        {"Bass 1 down", {{P_BASS1, 5}}, 805, 112, Button5, {{'v', P_BASS1, 4.8}}},
        {"input up from 100 mV", {{P_LEVEL, 100}}, LX(kgui::KN_X[0]), LY(72), Button4, {{'v', P_LEVEL, 119}}}, // 5000^0.5607
        {"output down", {{P_OUTPUT, 0}}, LX(kgui::KN_X[1]), LY(72), Button5, {{'v', P_OUTPUT, -1}}},
        {"supply down at 50 Hz stays", {{P_SUPPLY, 1}, {P_MAINS, 1}}, LX(280), LY(100), Button5, {{'v', P_MAINS, 1}, {'v', P_SUPPLY, 1}}},
        {"supply up at 50 Hz", {{P_SUPPLY, 1}, {P_MAINS, 1}}, LX(280), LY(100), Button4, {{'v', P_MAINS, 0}, {'v', P_SUPPLY, 1}}},
        {"speaker up", {{P_SPEAKER, 0}}, LX(100), LY(140), Button4, {{'v', P_SPEAKER, 1}}}, // label side of the switch area
        {"tap down", {{P_TAP, 0}}, LX(504), LY(30), Button5, {{'v', P_TAP, 1}}},
        {"nothing under the wheel", {}, LX(600), LY(300), Button4, {}},
    };
    for (const Case& c : cases) {
        Editor e;
        for (auto [id, v] : c.start)
            e.fake.values[id] = v;
        EXPECT_TRUE(e.send(press(c.x, c.y, 1000, c.b))) << c.name; // every wheel click redraws
        const auto calls = e.calls();
        // The lengths must match before the loop, which uses one index for both lists.
        ASSERT_EQ(calls.size(), c.calls.size()) << c.name;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].kind, c.calls[i].kind) << c.name;
            EXPECT_EQ(calls[i].id, c.calls[i].id) << c.name;
            EXPECT_NEAR(calls[i].value, c.calls[i].value, 1e-9) << c.name;
        }
        EXPECT_EQ(e.g.dragKnob, -1);
    }
}

// On the three-way supply and taper switches and on oversampling, a click by the lever steps up or
// down by the half it falls in, with the border at y 88. The speaker and tap toggle from either
// half. A click on a label goes straight to that position, so at the same height x 170 steps
// oversampling from 0 to 1 while x 200 picks 2.
TEST(EditorPump, ClicksOnSwitchesJacksPowerAndPeakLine) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> start;
        double x, y;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"oversampling upper half at 1x", {{P_OVERSAMPLING, 0}}, LX(168), LY(60), {{'v', P_OVERSAMPLING, 0}}},
        {"oversampling lower half", {{P_OVERSAMPLING, 0}}, LX(168), LY(110), {{'v', P_OVERSAMPLING, 1}}},
        {"oversampling at y 88 is the lower half", {{P_OVERSAMPLING, 0}}, LX(170), LY(88.5), {{'v', P_OVERSAMPLING, 1}}},
        {"the 4x label selects 4x", {{P_OVERSAMPLING, 0}}, LX(200), LY(88.5), {{'v', P_OVERSAMPLING, 2}}},
        {"the 2x label selects 2x", {{P_OVERSAMPLING, 0}}, LX(168 + 30), LY(76), {{'v', P_OVERSAMPLING, 1}}},
        {"the OFF label selects off", {{P_SPEAKER, 1}}, LX(56 + 40), LY(118), {{'v', P_SPEAKER, 0}}},
        {"the ON label keeps on", {{P_SPEAKER, 1}}, LX(56 + 40), LY(62), {{'v', P_SPEAKER, 1}}},
        {"the 50 Hz label", {{P_SUPPLY, 0}, {P_MAINS, 0}}, LX(280 + 30), LY(116), {{'v', P_MAINS, 1}, {'v', P_SUPPLY, 1}}},
        {"the DC label", {{P_SUPPLY, 1}, {P_MAINS, 1}}, LX(280 + 30), LY(62), {{'v', P_SUPPLY, 0}}},
        {"the LINEAR label", {{P_TAPER, 0}}, LX(392 + 60), LY(116), {{'v', P_TAPER, 2}}},
        {"the PREAMP label", {{P_TAP, 0}}, LX(504 + 50), LY(116), {{'v', P_TAP, 1}}},
        {"taper lower half", {{P_TAPER, 1}}, LX(392), LY(120), {{'v', P_TAPER, 2}}},
        {"supply upper half at 60 Hz", {{P_SUPPLY, 1}, {P_MAINS, 0}}, LX(280), LY(40), {{'v', P_SUPPLY, 0}}},
        {"speaker anywhere toggles", {{P_SPEAKER, 1}}, LX(56), LY(50), {{'v', P_SPEAKER, 0}}},
        {"tap toggles", {{P_TAP, 1}}, LX(510), LY(140), {{'v', P_TAP, 0}}},
        {"guitar jack", {}, 165, 128, {{'v', P_JACK, 1}}},
        {"bass jack", {{P_JACK, 2}}, 265 + 30, 128, {{'v', P_JACK, 0}}},
        {"inst. jack", {}, 370, 128 + 39, {{'v', P_JACK, 2}}},
        {"power off", {{P_POWER, 1}}, 1530, 122, {{'v', P_POWER, 0}}},
        {"power on at the corner", {{P_POWER, 0}}, 1530 - 32, 122 + 52, {{'v', P_POWER, 1}}},
        {"peak line resets the peak", {{P_INREF, 0}}, LX(kgui::PEAK_X), LY(145), {{'r', -1, 0}}},
        {"peak line with the fixed reference", {{P_INREF, 1}}, LX(kgui::PEAK_X + 95), LY(kgui::PEAK_Y - 11), {{'v', P_INREF, 0}}},
    };
    for (const Case& c : cases) {
        Editor e;
        for (auto [id, v] : c.start)
            e.fake.values[id] = v;
        // A frame is asked for even when the write leaves the value as it was, as with the ON
        // label while the speaker is on.
        EXPECT_TRUE(e.send(press(c.x, c.y))) << c.name;
        EXPECT_EQ(e.calls(), c.calls) << c.name;
        EXPECT_EQ(e.g.dragKnob, -1) << c.name;
    }

    // Peak line twice while the reference is fixed: first back to auto, then a reset.
    Editor e;
    // Index 17 is P_INREF. The two presses are only 100 ms apart and still act one by one: the
    // first writes 0, and the second finds the reference no longer fixed and resets the peak.
    e.fake.values[17] = 1;
    e.send(press(LX(kgui::PEAK_X), LY(145), 1000));
    e.send(press(LX(kgui::PEAK_X), LY(145), 1100));
    const std::vector<Call> want = {{'v', P_INREF, 0}, {'r', -1, 0}};
    EXPECT_EQ(e.calls(), want);
}

TEST(EditorPump, ClicksOnNothingDoNothing) {
    const struct {
        double x, y;
        unsigned b;
    } cases[] = {
        {20, 20, Button1},                 // panel corner
        {1530 + 33, 122, Button1},         // just right of the power toggle
        {165 + 40, 128, Button1},          // just outside the guitar jack
        {LX(kgui::PEAK_X + 96), LY(145), Button1},  // end of the peak line
        {LX(kgui::PEAK_X), LY(kgui::PEAK_Y + 6), Button1},
        {LX(24 - 0.5), LY(100), Button1},  // left of the speaker switch area
        {LX(600), LY(300), Button1},       // plot
        {805, 112, Button3},               // other buttons on a knob
        {805, 112, Button2},
        {805, 112, 6},
    };
    for (const auto& c : cases) {
        Editor e;
        EXPECT_FALSE(e.send(press(c.x, c.y, 1000, c.b))) << c.x << ", " << c.y;
        EXPECT_TRUE(e.calls().empty()) << c.x << ", " << c.y;
        EXPECT_EQ(e.g.dragKnob, -1);
    }
}

// The steps share one editor and depend on their order, since a frame is asked for only when the
// hovered control changes: (806, 113) is quiet because the step before already set Bass 1. Off the
// controls hover is -1 and pointerOn is false.
TEST(EditorPump, HoverFollowsEveryControl) {
    Editor e;
    const struct {
        double x, y;
        int hover;
        bool redraw;
    } steps[] = {
        {805, 112, 2, true},        // Bass 1
        {806, 113, 2, false},       // same knob: no frame
        {165, 128, kgui::C_JACK + 1, true}, // the guitar jack
        {20, 20, -1, true},         // the panel's corner
        {1530, 122, 20, true},      // power toggle
        {LX(168), LY(100), kgui::C_SWITCH + 1, true}, // oversampling
        {LX(kgui::LEVEL_X[1]), LY(80), kgui::C_LEVEL_OUT, true},
        {LX(700), LY(60), kgui::C_DRIVE, true},
        {LX(600), LY(300), -1, true}, // the plot
        {LX(kgui::KN_X[2]), LY(72), 11, true},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(e.send(motion(s.x, s.y)), s.redraw) << s.x;
        EXPECT_EQ(e.g.hover, s.hover) << s.x;
        EXPECT_EQ(e.g.pointerOn, s.hover >= 0) << s.x;
    }
    EXPECT_TRUE(e.send(simple(LeaveNotify)));
    EXPECT_EQ(e.g.hover, -1);
    EXPECT_FALSE(e.g.pointerOn);
    EXPECT_FALSE(e.send(simple(LeaveNotify))); // nothing was hovered
    EXPECT_TRUE(e.calls().empty());
}

// Leaving the window clears the hover state only when no knob is held. The motion afterwards still
// counts from the press: 112 - 12 = 100 px up is +4, taking Volume 1 from its default 5 to 9.
TEST(EditorPump, DragSurvivesLeavingTheWindow) {
    Editor e;
    e.send(press(505, 112));
    e.send(simple(LeaveNotify));
    EXPECT_EQ(e.g.dragKnob, 0);
    EXPECT_TRUE(e.g.pointerOn);
    e.send(motion(505, 12)); // still turning
    e.send(release(505, 12));
    const std::vector<Call> want = {{'b', P_VOL1, 0}, {'v', P_VOL1, 9}, {'e', P_VOL1, 0}};
    EXPECT_EQ(e.calls(), want);
}

TEST(EditorPump, EventsOfOtherWindowsAreDroppedAndDestroyEndsTheWindow) {
    Editor e;
    EXPECT_FALSE(e.send(button(ButtonPress, 805, 112, Button1, 1000, OTHER)));
    EXPECT_FALSE(e.send(motion(805, 112, OTHER)));
    EXPECT_FALSE(e.send(simple(Expose, OTHER)));
    EXPECT_TRUE(e.calls().empty());
    EXPECT_EQ(e.g.hover, -1);
    EXPECT_TRUE(e.send(simple(Expose)));

    // Another window's destruction leaves ours alone.
    XEvent d{};
    d.type = DestroyNotify;
    // A DestroyNotify carries two window ids, the one it is reported to and the one destroyed. The
    // first has the same place in the XEvent union as xany.window, so both are set to keep the
    // event consistent.
    d.xdestroywindow.event = OTHER;
    d.xdestroywindow.window = OTHER;
    e.send(d);
    EXPECT_EQ(e.g.window, WIN);

    d.xdestroywindow.event = WIN;
    d.xdestroywindow.window = WIN;
    e.send(d);
    // The Gui must forget the window id and the surface, since the X window they belonged to no
    // longer exists.
    EXPECT_EQ(e.g.window, 0u);
    EXPECT_EQ(e.g.surface, nullptr);
    // Without a window everything is dropped.
    EXPECT_FALSE(e.send(press(805, 112)));
    // Window id 0 equals the Gui's own id by now, so comparing ids alone would let this event
    // through; having no window must be a reason of its own to drop it.
    EXPECT_FALSE(e.send(simple(Expose, 0)));
    EXPECT_TRUE(e.calls().empty());
}

TEST(EditorPump, PumpWithoutDisplayDoesNothing) {
    Editor e;
    e.g.pump(); // no display: returns at once
    // drawnSig is still empty, so pump() returned without recording a drawn frame.
    EXPECT_TRUE(e.g.drawnSig.empty());
}
