// One frame of the editor: the panel photograph with its live overlays, the
// switch strip, the drive meters, the small knobs, the peak line, the
// response plot and the hover hint; and the signature that tells the pump
// when a new frame is due.
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "assets/layout.h"
#include "editor/controls.h"
#include "editor/gui.h"
#include "editor/hint.h"
#include "editor/presetbar.h"
#include "editor/text.h"
#include "editor/toggle.h"

namespace kgui {

// The clock is steady, so setting the system time does not move it. Its origin is arbitrary: use
// differences, as signature does for the bar message and the armed delete.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

using bww::CENTRE;
using bww::LEFT;
using bww::RIGHT;
using bww::font;
using bww::rgb;
using bww::text;

// Switch index from a parameter value: rounded, clamped to 0 ... n - 1.
int index(double v, int n) {
    // NaN is unequal to itself and ends at 0 here, because it would pass through the clamp and has
    // no defined conversion to int. Otherwise index(2.6, 3) rounds to 3 and is clamped to 2, so
    // the result can index an array of n entries.
    if (!(v == v))
        return 0;
    return int(std::clamp(std::round(v), 0.0, double(n - 1)));
}

void circle(cairo_t* cr, double x, double y, double r) {
    // Without a new sub-path cairo_arc would first draw a line from the current point to the
    // circle. The path is left for the caller to fill or stroke.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, r, 0, 2 * M_PI);
}

// The photograph is resampled once per scale: the result stays in g.panelCache and is rebuilt when
// s differs from the scale it was made for. The function works in window pixels, so drawTo has to
// call it before scaling cr to panel units, or the picture would be scaled twice.
void photograph(Gui& g, cairo_t* cr, double s) {
    if (!g.panelImage)
        return;
    if (!g.panelCache || g.panelCacheScale != s) {
        // The old copy belongs to g and must be released before the pointer is overwritten, or
        // each change of scale would leak a surface.
        if (g.panelCache)
            cairo_surface_destroy(g.panelCache);
        g.panelCache = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(std::ceil(PANEL_W * s)),
                                                  int(std::ceil(PHOTO_H * s)));
        cairo_t* c = cairo_create(g.panelCache);
        cairo_scale(c, s, s);
        cairo_set_source_surface(c, g.panelImage, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_GOOD);
        cairo_rectangle(c, 0, 0, PANEL_W, PHOTO_H);
        cairo_fill(c);
        cairo_destroy(c);
        g.panelCacheScale = s;
    }
    cairo_set_source_surface(cr, g.panelCache, 0, 0);
    cairo_rectangle(cr, 0, 0, PANEL_W * s, PHOTO_H * s);
    cairo_fill(cr);
}

// Overlays on the photograph, in panel units.
void panelOverlays(const Gui& g, cairo_t* cr, const double* v, int jack) {
    // The plug in the selected input jack.
    const double jx = KEELJACK_X[jack], jy = KEELJACK_Y;
    circle(cr, jx, jy, 29);
    rgb(cr, 224, 56, 42);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
    circle(cr, jx, jy, 10.5);
    rgb(cr, 32, 32, 32);
    cairo_fill_preserve(cr);
    rgb(cr, 138, 138, 138);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);

    // Knob pointers: 0 at -150 degrees, 5 straight up, 10 at +150. The
    // channel the plug is not in is shaded: its knobs are not heard.
    for (int k = 0; k < 6; ++k) {
        const double x = KEELKNOB[k][0], y = KEELKNOB[k][1], r = KEELKNOB[k][2];
        // Knobs 0 to 2 go with jacks 0 and 1, knobs 3 to 5 with jack 2. With jack 0, knob 1
        // compares true with false and counts as used; knob 4 compares false with false and is
        // shaded.
        const bool unused = (k < 3) == (jack == 2);
        if (unused) {
            circle(cr, x, y, 1.12 * r);
            cairo_set_source_rgba(cr, 0.04, 0.04, 0.05, 0.5);
            cairo_fill(cr);
        }
        // The pointer is drawn straight up from the knob's centre and the rotation turns it into
        // place. The restore drops that transform, so the highlight ring below is placed in panel
        // units again.
        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_rotate(cr, (30 * v[KPARAM[k]] - 150) * M_PI / 180);
        if (unused)
            rgb(cr, 150, 150, 150);
        else
            rgb(cr, 242, 242, 242);
        cairo_set_line_width(cr, 4.5);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, 0, -0.25 * r);
        cairo_line_to(cr, 0, -0.92 * r);
        cairo_stroke(cr);
        cairo_restore(cr);
        if (g.dragKnob == k || g.hover == k) {
            circle(cr, x, y, 1.08 * r);
            rgb(cr, 255, 211, 77);
            cairo_set_line_width(cr, 3);
            cairo_stroke(cr);
        }
    }

    // The pilot lamp: glowing while the power is on, dark when it is off.
    if (v[P_POWER] > 0.5) {
        // The last colour stop is fully transparent and lies at the radius of the circle that is
        // filled, so the glow fades out without a rim.
        cairo_pattern_t* glow = cairo_pattern_create_radial(KEELPILOT_X, KEELPILOT_Y, 0, KEELPILOT_X, KEELPILOT_Y,
                                                            2.2 * KEELPILOT_R);
        cairo_pattern_add_color_stop_rgba(glow, 0, 1, 0.78, 0.55, 0.95);
        cairo_pattern_add_color_stop_rgba(glow, 0.35, 1, 0.3, 0.12, 0.75);
        cairo_pattern_add_color_stop_rgba(glow, 1, 1, 0.1, 0.05, 0);
        circle(cr, KEELPILOT_X, KEELPILOT_Y, 2.2 * KEELPILOT_R);
        cairo_set_source(cr, glow);
        cairo_fill(cr);
        cairo_pattern_destroy(glow);
    } else {
        circle(cr, KEELPILOT_X, KEELPILOT_Y, KEELPILOT_R);
        cairo_set_source_rgba(cr, 0.05, 0.02, 0.02, 0.6);
        cairo_fill(cr);
    }

    // Power lever: up when on.
    const double d = v[P_POWER] > 0.5 ? -1 : 1, px = KEELPOWER_X, py = KEELPOWER_Y;
    cairo_move_to(cr, px - 6, py);
    cairo_line_to(cr, px - 8, py + 40 * d);
    // The two control points have absolute x values, centred on 1530, while the other points
    // follow KEELPOWER_X: a change of that constant has to change them as well.
    cairo_curve_to(cr, 1527.3333333333333, py + 45.333333333333336 * d, 1532.6666666666667,
                   py + 45.333333333333336 * d, px + 8, py + 40 * d);
    cairo_line_to(cr, px + 6, py);
    cairo_close_path(cr);
    rgb(cr, 216, 218, 223);
    cairo_fill_preserve(cr);
    rgb(cr, 74, 77, 82);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    if (g.hover == C_POWER) {
        circle(cr, px, py, 26);
        rgb(cr, 255, 211, 77);
        cairo_set_line_width(cr, 3);
        cairo_stroke(cr);
    }
}

void switches(const Gui& g, cairo_t* cr, const double* v) {
    static const char* const SPEAKER[2] = {"ON", "OFF"};
    static const char* const OS[5] = {"1x", "2x", "4x", "8x", "16x"};
    static const char* const SUPPLY[3] = {"DC", "60 Hz", "50 Hz"};
    static const char* const TAPER[3] = {"LOG 15 %", "LOG 10 %", "LINEAR"};
    static const char* const TAP[2] = {"AMP", "PREAMP"};
    const char* switching = "switching ...";

    bww::toggle(cr, SW_X[0], 0, v[P_SPEAKER] > 0.5 ? 0 : 1, 2, "SPEAKER", SPEAKER, "CTS 15\", sealed", false);
    // osRunning is compared as a switch position, not as a factor: 4x is 2. As long as it differs
    // from the parameter, the caption says that the change is still under way.
    const int os = index(v[P_OVERSAMPLING], 5);
    bww::toggle(cr, SW_X[1], 0, os, 5, "OVERSAMPLING", OS, g.osRunning == os ? "against aliasing" : switching,
                false);
    const int supply = v[P_SUPPLY] <= 0.5 ? 0 : v[P_MAINS] > 0.5 ? 2 : 1;
    // A fullSupplyRunning of 0 or less counts as DC, above 0 as the mains supply. It tells nothing
    // of the frequency, so going from 60 to 50 Hz does not bring up the switching caption.
    const char* supplyCaption = supply == 0 ? (g.fullSupplyRunning <= 0 ? "DC, no hum" : switching)
                                            : (g.fullSupplyRunning > 0 ? "mains, 5AR4" : switching);
    bww::toggle(cr, SW_X[2], 0, supply, 3, "SUPPLY", SUPPLY, supplyCaption, false);
    bww::toggle(cr, SW_X[3], 0, index(v[P_TAPER], 3), 3, "POT TAPER", TAPER, "volume 1 and 2", false);
    const bool pre = v[P_TAP] > 0.5;
    bww::toggle(cr, SW_X[4], 0, pre ? 1 : 0, 2, "TAP", TAP, pre ? "no power amp" : "speaker output", false);
}

// Width of the drive meters' bars (lower units): full scale is 150 % drive.
constexpr double DRIVE_W = 80;

void driveMeters(const Gui& g, cairo_t* cr, const double* v, int jack) {
    rgb(cr, 220, 222, 226);
    font(cr, 13, true);
    text(cr, "DRIVE", 592, 35, LEFT);
    // The scale in words: up to the mark the stage plays clean, past it
    // the tube runs out of its bias and clips.
    font(cr, 12);
    rgb(cr, 120, 196, 136);
    text(cr, "clean", 681, 35, LEFT);
    rgb(cr, 255, 150, 130);
    text(cr, "clips", 681 + DRIVE_W * 2 / 3.0 + 3, 35, LEFT);
    const char* labels[5] = {jack == 2 ? "V2A" : "V1A", jack == 2 ? "V2B" : "V1B", "V3 phase inv.", "6L6GC grid",
                             "power"};
    const bool preamp = v[P_TAP] > 0.5;
    for (int i = 0; i < 5; ++i) {
        const double y = 40 + 21 * i, m = g.meters[i];
        font(cr, 12);
        rgb(cr, 154, 158, 166);
        text(cr, labels[i], 592, y + 12, LEFT);

        cairo_rectangle(cr, 680, y, DRIVE_W + 2, 15);
        rgb(cr, 15, 17, 20);
        cairo_fill(cr);
        cairo_rectangle(cr, 680.5, y + 0.5, DRIVE_W + 1, 14);
        rgb(cr, 46, 49, 56);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);

        double f, mark;
        bool over;
        char readout[24];
        // Readings past three digits read ">999": the readout column is
        // laid out for that width.
        if (i < 4) {
            // A reading of 1 reaches the mark at two thirds of the bar, and 1.5 fills it. A
            // reading of 0.9 gives f = 0.6, which is past 0.7 * mark = 0.467 and so drawn amber;
            // red starts at 1.
            f = std::min(m / 1.5, 1.0);
            mark = 2.0 / 3.0;
            over = m >= 1;
            // The limit is 999.5 and not 1000, because %.0f would round anything from there on to
            // four digits. The fixed text leaves the extra argument unused, which printf allows.
            std::snprintf(readout, sizeof readout, 100 * m < 999.5 ? "%.0f %%" : ">999 %%", 100 * m);
        } else {
            // This row is in watts: 30 W gives 30 / 30 / 1.25 = 0.8, the mark, and 37.5 W fills
            // the bar. Amber starts above 0.7 * 0.8 * 37.5 = 21 W.
            f = std::min(m / 30 / 1.25, 1.0);
            mark = 0.8;
            over = m > 30;
            if (m < 0.05)
                std::snprintf(readout, sizeof readout, "-");
            else
                std::snprintf(readout, sizeof readout, m < 10 ? "%.1f W" : m < 999.5 ? "%.0f W" : ">999 W", m);
        }
        // A reading below zero (or not a number) draws no bar rather than one
        // growing to the left over the label.
        if (!(f > 0))
            f = 0;
        // With the tap at PREAMP the first three rows stay live, while the 6L6GC grid and power
        // rows show a dash and no bar. Without g.live all five do.
        const bool shown = g.live && (!preamp || i <= 2);
        if (shown) {
            cairo_rectangle(cr, 681, y + 1, DRIVE_W * f, 13);
            if (over)
                rgb(cr, 255, 59, 42);
            else if (f > 0.7 * mark)
                rgb(cr, 232, 178, 60);
            else
                rgb(cr, 62, 194, 90);
            cairo_fill(cr);
        }
        cairo_rectangle(cr, 681 + DRIVE_W * mark - 0.5, y, 1, 15);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
        cairo_fill(cr);

        font(cr, 12);
        if (shown && over)
            rgb(cr, 255, 179, 168);
        else
            rgb(cr, 207, 209, 214);
        text(cr, shown ? readout : "-", 681 + DRIVE_W + 7, y + 12, LEFT);
    }
}

// The input and output level meters: vertical bars from -60 to 0 dBFS, a
// hold line, the over light above each, the held peak below.
void levelMeters(const Gui& g, cairo_t* cr) {
    static const char* const NAME[2] = {"IN", "OUT"};
    for (int k = 0; k < 2; ++k) {
        const LevelView& m = g.levels[k];
        const double x = LEVEL_X[k];
        // The over light.
        cairo_rectangle(cr, x - 8, LEVEL_OVER_Y, 16, 7);
        if (m.over)
            rgb(cr, 255, 59, 42);
        else
            rgb(cr, 52, 22, 20);
        cairo_fill(cr);
        // The bar.
        cairo_rectangle(cr, x - 6, LEVEL_TOP, 12, LEVEL_BOTTOM - LEVEL_TOP);
        rgb(cr, 15, 17, 20);
        cairo_fill_preserve(cr);
        rgb(cr, 46, 49, 56);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        const double f = levelFraction(m.db), h = levelFraction(m.holdDb);
        if (f > 0) {
            // y grows downwards, so the bar is drawn from its computed top to LEVEL_BOTTOM: at -30
            // dBFS f is 0.5 and the top lies at 112 - 0.5 * 70 = 77.
            const double top = LEVEL_BOTTOM - f * (LEVEL_BOTTOM - LEVEL_TOP);
            cairo_rectangle(cr, x - 5, top, 10, LEVEL_BOTTOM - top);
            if (m.db >= -0.1)
                rgb(cr, 255, 59, 42);
            else if (m.db > -12)
                rgb(cr, 232, 178, 60);
            else
                rgb(cr, 62, 194, 90);
            cairo_fill(cr);
        }
        if (h > 0) {
            cairo_rectangle(cr, x - 6, LEVEL_BOTTOM - h * (LEVEL_BOTTOM - LEVEL_TOP) - 1, 12, 2);
            rgb(cr, 240, 240, 240);
            cairo_fill(cr);
        }
        // Scale marks at -48, -24, -12 and -6 dBFS.
        for (double db : {-48.0, -24.0, -12.0, -6.0}) {
            cairo_rectangle(cr, x - 6, LEVEL_BOTTOM - levelFraction(db) * (LEVEL_BOTTOM - LEVEL_TOP) - 0.5, 3, 1);
            cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
            cairo_fill(cr);
        }
        rgb(cr, 154, 158, 166);
        font(cr, 12);
        text(cr, NAME[k], x, LEVEL_BOTTOM + 13, CENTRE);
        char readout[16];
        // A hold at or below -60 dBFS, or NaN, shows a dash; the cap at 99 keeps the number
        // narrow.
        if (m.holdDb > -60)
            std::snprintf(readout, sizeof readout, "%.0f", std::min(m.holdDb, 99.0));
        else
            std::snprintf(readout, sizeof readout, "-");
        if (m.holdDb >= -0.05)
            rgb(cr, 255, 179, 168);
        else
            rgb(cr, 207, 209, 214);
        text(cr, readout, x, LEVEL_BOTTOM + 27, CENTRE);
    }
}

void smallKnobs(const Gui& g, cairo_t* cr, const double* v) {
    static const char* const CAPTION[3] = {"INPUT", "OUTPUT", "TUBE MISMATCH"};
    char readout[3][40];
    readoutInput(readout[0], sizeof readout[0], v[P_LEVEL]);
    readoutOutput(readout[1], sizeof readout[1], v[P_OUTPUT]);
    readoutMismatch(readout[2], sizeof readout[2], v[P_MISMATCH]);
    // Fractions of each dial's travel, on the scales of Gui::knobVal divided by 10. Both places
    // must change together, or the pointer no longer shows the position that the knob code
    // computes. An input of 100 gives 0.541, an output of 0 dB gives 36 / 60 = 0.6, which the
    // rotation below turns into 300 * 0.6 - 150 = 30 degrees.
    const double p[3] = {v[P_LEVEL] >= 5000 ? 1 : std::log(std::max(v[P_LEVEL], 1.0)) / std::log(5000.0),
                         (v[P_OUTPUT] + 36) / 60, v[P_MISMATCH] / 10};
    for (int i = 0; i < 3; ++i) {
        const double x = KN_X[i], y = 72;
        circle(cr, x, y, 22);
        rgb(cr, 12, 12, 12);
        cairo_fill_preserve(cr);
        rgb(cr, 69, 71, 76);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);

        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_rotate(cr, (300 * p[i] - 150) * M_PI / 180);
        rgb(cr, 242, 242, 238);
        cairo_set_line_width(cr, 4);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_move_to(cr, 0, -6);
        cairo_line_to(cr, 0, -19);
        cairo_stroke(cr);
        cairo_restore(cr);

        if (g.dragKnob == C_INPUT + i || g.hover == C_INPUT + i) {
            circle(cr, x, y, 28);
            rgb(cr, 255, 211, 77);
            cairo_set_line_width(cr, 3);
            cairo_stroke(cr);
        }
        rgb(cr, 220, 222, 226);
        font(cr, 13, true);
        text(cr, CAPTION[i], x, 114, CENTRE);
        rgb(cr, 207, 209, 214);
        font(cr, 12);
        text(cr, readout[i], x, 131, CENTRE);
    }
}

void peakLine(const Gui& g, cairo_t* cr, const double* v) {
    char line[64];
    // The fixed reference is tested first, so a measured peak is not shown while it is on. A
    // peakDb below -900 stands for no peak so far.
    if (v[P_INREF] > 0.5)
        std::snprintf(line, sizeof line, "at 0 dBFS (old) \u00b7 click: auto");
    else if (g.peakDb < -900)
        std::snprintf(line, sizeof line, "at your peak (not heard yet)");
    else
        std::snprintf(line, sizeof line, "at your peak (%.1f dBFS) \u00b7 reset", g.peakDb);
    rgb(cr, 154, 158, 166);
    font(cr, 12);
    text(cr, line, PEAK_X, PEAK_Y, CENTRE);
}

} // namespace

// Three coordinate systems follow each other: window pixels for the photograph and the hint, panel
// units for the overlays, lower units for the rest. Each scaled stretch has its own save and
// restore, so none leaks into the next. Later calls paint over earlier ones, so their order is the
// stacking order.
void Gui::drawTo(cairo_t* cr) {
    double v[N_PARAMS];
    // The parameters are read once up front, so that the helpers given v agree with each other
    // even if a value changes during the frame.
    for (int id = 0; id < N_PARAMS; ++id)
        v[id] = value(id);
    const int jack = index(v[P_JACK], 3);

    cairo_save(cr);
    rgb(cr, 10, 10, 10);
    cairo_paint(cr);
    if (width <= 0) { // nothing fits a window without width
        cairo_restore(cr);
        return;
    }
    const Units u(width);
    photograph(*this, cr, u.s);

    cairo_save(cr);
    cairo_scale(cr, u.s, u.s);
    panelOverlays(*this, cr, v, jack);
    cairo_restore(cr);

    cairo_save(cr);
    // lowerTop is in pixels, so the translation has to come before the scaling; after it the
    // offset would be multiplied by u.s2.
    cairo_translate(cr, 0, u.lowerTop);
    cairo_scale(cr, u.s2, u.s2);
    cairo_rectangle(cr, 0, 0, LOWER_W, 150);
    rgb(cr, 25, 27, 31);
    cairo_fill(cr);
    cairo_rectangle(cr, 0, 0, LOWER_W, 1);
    rgb(cr, 42, 45, 51);
    cairo_fill(cr);

    switches(*this, cr, v);
    driveMeters(*this, cr, v, jack);
    levelMeters(*this, cr);
    smallKnobs(*this, cr, v);
    peakLine(*this, cr, v);

    requestCurves(nowSeconds());
    drawPlot(cr);
    rgb(cr, 108, 112, 121);
    font(cr, 12);
    text(cr, "PLUGIN VERSION 1.31", 16, 444, LEFT);
    // The bar along the top line last: its menu hangs over the plot.
    drawPresetBar(cr);
    cairo_restore(cr);

    drawHint(*this, cr);
    cairo_restore(cr);
}

// Joins the state the frame is drawn from into one text, rounded so that tiny changes leave it
// equal. Whatever new state drawTo comes to show has to be added here as well, or a change of it
// alone leaves the signature as it was.
std::string Gui::signature() const {
    char buf[512];
    size_t n = 0;
    // Appends like one snprintf into buf: stops when the buffer is full.
    auto add = [&](const char* fmt, auto... args) {
        if (n >= sizeof buf - 1)
            return;
        // snprintf returns the length the whole text would have needed, so after a cut n + w can
        // lie past the buffer. The minimum holds n at 511, and later calls then return at the
        // check above.
        const int w = std::snprintf(buf + n, sizeof buf - n, fmt, args...);
        if (w > 0)
            n = std::min(sizeof buf - 1, n + size_t(w));
    };
    for (int id = 0; id < N_PARAMS; ++id)
        add("%.4g|", value(id));
    add("%.1f|", peakDb);
    for (double m : meters) {
        // Logarithmic steps: fine near zero, coarse at high readings.
        const double e = m > 999 ? 1000 : m >= 0 ? 1 + m : 1;
        // A meter at 1 gives 60 * log10(2), rounded 18; at 1.1 it gives 19, at 9 it gives 60.
        // Negative and NaN readings were mapped to 1 above and give 0, so lround is not handed a
        // NaN.
        add("%d|", int(std::lround(60 * std::log10(e))));
    }
    // While a plot is pending the tick changes ten times a second, and the signature with it;
    // otherwise it stays 0.
    const int tick = plotPending ? int(nowSeconds() * 10) : 0;
    add("%d|%d|%d|%d|%d|%d|%d|%d", int(live), osRunning, fullSupplyRunning, dragKnob, hover, int(pointerOn), width,
        tick);
    std::string sig(buf, n);
    // The preset bar and the level meters, after the fixed part.
    const double now = nowSeconds();
    const PresetNow pn = presetNow ? presetNow() : PresetNow{};
    char more[160];
    // The two time tests turn from 1 to 0 when their span runs out, which changes the signature
    // once more so that the expired state can be cleared from the window. Hold and over light
    // share one number: a hold of -6 gives -12 with the light out and -11 with it on.
    std::snprintf(more, sizeof more, "|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|", int(pn.edited), int(pn.user),
                  int(menuOpen), menuTop, menuHot, editing, int(now - barMessageTime < MESSAGE_S),
                  int(now - deleteArmedTime < DELETE_ARM_S), int(std::lround(levels[0].db)),
                  int(std::lround(levels[0].holdDb)) * 2 + int(levels[0].over), int(std::lround(levels[1].db)),
                  int(std::lround(levels[1].holdDb)) * 2 + int(levels[1].over));
    sig += more;
    // These texts have no fixed length, so they are appended to the string and not printed into
    // the bounded buffers.
    sig += pn.name + "|" + editText + "|" + barMessage + "|";
    if (statusText)
        sig += statusText();
    return sig;
}

} // namespace kgui
