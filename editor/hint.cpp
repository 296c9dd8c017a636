/*
 * Turns the dragged or hovered control into a one-line text and draws it as a label beside that
 * control. drawHint asks Gui::hint for the text, which picks its control through hintControl; an
 * empty text ends the drawing there. Otherwise hintAnchor places the label in window pixels, and
 * drawHint converts that point to its own units.
 */
#include "editor/hint.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "assets/layout.h"
#include "editor/controls.h"
#include "editor/text.h"

namespace kgui {

// Peak millivolts become volts, then RMS by the root of two, then a ratio to the 0 dBu voltage:
// about 1095.4 mV peak reads +0.0 dBu. The floor keeps the logarithm finite at zero or below; the
// mV figure is printed unfloored.
void readoutInput(char* buf, size_t size, double mv) {
    const double dbu = 20 * std::log10(std::max(mv, 0.000001) / 1000 / std::sqrt(2.0) / 0.7745966692);
    std::snprintf(buf, size, "%.0f mV \u00b7 %+.1f dBu", mv, dbu);
}

void readoutOutput(char* buf, size_t size, double db) { std::snprintf(buf, size, "%+.1f dB", db); }

void readoutMismatch(char* buf, size_t size, double percent) { std::snprintf(buf, size, "%.1f %%", percent); }

double taperFraction(double x, int taper) {
    x = std::clamp(x, 0.0, 1.0);
    if (taper == 2)
        return x;
    // The base sets the value at half travel: 81 gives (9 - 1) / 80 = 0.10, and 32.11 gives 4.667
    // / 31.11 = 0.15. Both curves run from 0 at x = 0 to 1 at x = 1.
    const double b = taper == 1 ? 81 : 32.111111111111114;
    return (std::pow(b, x) - 1) / (b - 1);
}

int hintControl(const Gui& g) {
    if (!g.pointerOn)
        return -1;
    return g.dragKnob >= 0 ? g.dragKnob : g.hover;
}

std::string Gui::hint() const {
    const int c = hintControl(*this);
    char buf[128];
    if (c >= 0 && c < 6) {
        const double v = value(KPARAM[c]);
        if (c == 0 || c == 3) {
            static const char* const TAPER[3] = {"log 15 %", "log 10 %", "linear"};
            const double tv = value(P_TAPER);
            // NaN fails tv == tv and falls back to taper 0, because converting it to int would be
            // undefined. Rounding and clamping keep the index inside TAPER.
            const int taper = tv == tv ? int(std::clamp(std::round(tv), 0.0, 2.0)) : 0;
            std::snprintf(buf, sizeof buf, "%s  %.1f  (pot %.0f %%, %s)", KNAME[c], v,
                          100 * taperFraction(v / 10, taper), TAPER[taper]);
        } else {
            std::snprintf(buf, sizeof buf, "%s  %.1f  (pot %.0f %%, linear)", KNAME[c], v, 10 * v);
        }
        return buf;
    }
    switch (c) {
    case C_INPUT: readoutInput(buf, sizeof buf, value(P_LEVEL)); return buf;
    case C_OUTPUT: readoutOutput(buf, sizeof buf, value(P_OUTPUT)); return buf;
    case C_MISMATCH: {
        char r[40];
        readoutMismatch(r, sizeof r, value(P_MISMATCH));
        std::snprintf(buf, sizeof buf, "6L6GC MISMATCH %s (idle current difference)", r);
        return buf;
    }
    case C_POWER: return value(P_POWER) > 0.5 ? "POWER: ON" : "POWER: OFF (muted)";
    default: return {};
    }
}

void hintAnchor(const Gui& g, int c, double& x, double& y, bool& above) {
    const Units u(g.width);
    // Callers pass a control that has a hint; -1 would land in the last branch, but drawHint has
    // returned by then.
    above = false;
    if (c >= 0 && c < 6) { // below the knob's skirt
        x = KEELKNOB[c][0] * u.s;
        y = (KEELKNOB[c][1] + KEELKNOB[c][2] + 10) * u.s;
    } else if (c >= C_INPUT && c <= C_MISMATCH) { // above the small knob
        x = KN_X[c - C_INPUT] * u.s2;
        y = u.lowerTop + (72 - 22 - 10) * u.s2;
        above = true;
    } else { // below the power lever
        x = KEELPOWER_X * u.s;
        y = (KEELPOWER_Y + 52 + 6) * u.s;
    }
}

void drawHint(const Gui& g, cairo_t* cr) {
    const std::string h = g.hint();
    if (h.empty() || g.width <= 0)
        return;
    double ax, ay;
    bool above;
    hintAnchor(g, hintControl(g), ax, ay, above);

    // The label is laid out in lower units (1200 across) so that it grows
    // with the window like everything else.
    const double k = g.width / LOWER_W;
    cairo_save(cr);
    cairo_scale(cr, k, k);
    // From window pixels to label units, since the context is now scaled by k.
    ax /= k;
    ay /= k;
    bww::font(cr, 13);
    cairo_text_extents_t e;
    cairo_text_extents(cr, h.c_str(), &e);
    const double padX = 9, hgt = 25, w = e.x_advance + 2 * padX;
    // Centred on the anchor but kept 4 units inside both sides: ax = 20 with w = 200 gives -80, so
    // the label starts at 4. The inner max keeps the upper bound from falling below the lower one,
    // which std::clamp requires.
    const double left = std::clamp(ax - w / 2, 4.0, std::max(4.0, LOWER_W - 4 - w));
    const double top = above ? ay - hgt : ay;

    // Shadow, body, thin amber edge.
    const double r = 4;
    auto box = [&](double dx, double dy) {
        // Starts a fresh path, so no line joins an earlier current point to the first arc.
        cairo_new_sub_path(cr);
        cairo_arc(cr, left + w - r + dx, top + r + dy, r, -M_PI / 2, 0);
        cairo_arc(cr, left + w - r + dx, top + hgt - r + dy, r, 0, M_PI / 2);
        cairo_arc(cr, left + r + dx, top + hgt - r + dy, r, M_PI / 2, M_PI);
        cairo_arc(cr, left + r + dx, top + r + dy, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    };
    box(1.5, 2);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);
    box(0, 0);
    bww::rgba(cr, 28, 30, 35, 0.96);
    cairo_fill_preserve(cr);
    bww::rgba(cr, 255, 211, 77, 0.7);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    bww::rgb(cr, 236, 237, 240);
    cairo_move_to(cr, left + padX - e.x_bearing, top + 17.5);
    cairo_show_text(cr, h.c_str());
    cairo_restore(cr);
}

} // namespace kgui
