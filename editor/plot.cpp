// The response plot in the lower area: when to ask the plug-in for curves,
// and the graph with its grid, note markers, the two curves and a legend.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/gui.h"
#include "editor/plot.h"
#include "editor/text.h"

namespace kgui {

// Four significant digits decide what counts as a change: 5 and 5.00001 both give "5|", so such a
// step asks for no new curves. snprintf returns the length it wanted to write, hence the cap that
// keeps n inside buf.
std::string plotKeyOf(const Gui& g) {
    static const int IDS[] = {0, 1, 2, 3, 4, 5, 6, 9, 15, 16, 18};
    char buf[256];
    size_t n = 0;
    for (int id : IDS) {
        const int w = std::snprintf(buf + n, sizeof buf - n, "%.4g|", g.value(id));
        if (w < 0)
            break;
        n = std::min(sizeof buf - 1, n + size_t(w));
    }
    return std::string(buf, n);
}

PlotScale plotScale(const std::vector<double>&, const std::vector<double>&) {
    // One fixed range for every view, so the graph never jumps when the
    // speaker or the tap is switched, and 0 dB is always a labelled line.
    // Curves beyond it run along the edge.
    return PlotScale{-45, 15, 5};
}

// Logarithmic over three decades: 20 Hz falls on 58, 200 Hz on about 432.7 and 20 kHz on 1182.
double plotX(double f) { return 58 + 1124 * std::log(f / 20) / std::log(1000.0); }

double plotY(const PlotScale& sc, double level) { return 260 - (level - sc.lo) * 224 / (sc.hi - sc.lo); }

// Fetches curves when the key differs from that of the last fetch, and otherwise clears any
// pending request, for instance when a setting has returned to the plotted one. While a knob
// moves, fetches are more than 0.1 apart in the units of now; an empty curve does not wait.
void Gui::requestCurves(double now) {
    const std::string key = plotKeyOf(*this);
    if (!plotData || key == plotKey) {
        plotPending = false;
        return;
    }
    if (now - plotTime > 0.1 || curve.empty()) {
        plotData(curve, curveRef);
        // The key and the time are stored together with the fetch, so the next call with the same
        // setting returns early.
        plotKey = key;
        plotTime = now;
        plotPending = false;
    } else {
        plotPending = true; // the signature ticks until a later frame asks
    }
}

namespace {

using bww::CENTRE;
using bww::LEFT;
using bww::RIGHT;
using bww::rgb;
using bww::text;

void vline(cairo_t* cr, double x) {
    cairo_move_to(cr, x, 36);
    cairo_line_to(cr, x, 260);
    cairo_stroke(cr);
}

// A curve as a path through its points, clamped to the graph. At most 120
// points are read, whatever the vector holds.
void curvePath(cairo_t* cr, const PlotScale& sc, const std::vector<double>& c) {
    const size_t n = std::min<size_t>(c.size(), PLOT_POINTS);
    for (size_t i = 0; i < n; ++i) {
        // Equal steps in x match the logarithmic spacing of the points, so index 0 lands on 58 and
        // index 119 on 1182, in line with plotX.
        const double x = 58 + 1124.0 * double(i) / (PLOT_POINTS - 1);
        double y = plotY(sc, c[i]);
        // NaN has to be caught first because std::clamp would pass it through. It is drawn on the
        // bottom line, and infinite values end at the nearer edge.
        y = std::isnan(y) ? 260 : std::clamp(y, 36.0, 260.0);
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
}

} // namespace

// Paints from back to front: background, grids, note markers, reference, current curve, legend. It
// only reads the stored curves; requestCurves is what renews them.
void Gui::drawPlot(cairo_t* cr) const {
    const PlotScale sc = plotScale(curve, curveRef);
    const double dash1[2] = {2, 4}, dash2[2] = {8, 6};

    cairo_save(cr);
    // From here to the final restore, coordinates are relative to the plot area, as plotX and
    // plotY expect.
    cairo_translate(cr, 0, 150);
    cairo_rectangle(cr, 0, 0, LOWER_W, 300);
    rgb(cr, 20, 22, 26);
    cairo_fill(cr);

    const bool speaker = value(P_SPEAKER) > 0.5, pre = value(P_TAP) > 0.5;
    const char* title = speaker ? (pre ? "FREQUENCY RESPONSE  (small signal, preamp out + speaker filter, re 1 kHz)"
                                       : "FREQUENCY RESPONSE  (small signal, re 1 kHz, sound pressure)")
                                : (pre ? "FREQUENCY RESPONSE  (small signal, preamp out at V3A grid, re 1 kHz)"
                                       : "FREQUENCY RESPONSE  (small signal, speaker terminal, re 1 kHz)");
    rgb(cr, 200, 204, 212);
    bww::font(cr, 13, true);
    text(cr, title, 58, 22, LEFT);

    // Minor frequency grid: every multiple of a decade from 20 Hz to 20 kHz.
    cairo_set_line_width(cr, 1);
    rgb(cr, 35, 38, 43);
    for (double decade : {10.0, 100.0, 1000.0, 10000.0})
        for (int m = 1; m <= 9; ++m) {
            const double f = m * decade;
            // The first decade contributes only 20 to 90 Hz, and the last one stops after 20 kHz.
            if (f < 20)
                continue;
            if (f > 20000)
                break;
            vline(cr, plotX(f));
        }

    // Level grid with its labels.
    bww::font(cr, 12);
    // The tolerance keeps the top line from being lost to rounding in the running sum.
    for (double L = sc.lo; L <= sc.hi + 0.000000001; L += sc.step) {
        const double y = plotY(sc, L);
        if (L == 0)
            rgb(cr, 90, 94, 102);
        else
            rgb(cr, 42, 45, 51);
        cairo_move_to(cr, 58, y);
        cairo_line_to(cr, 1182, y);
        cairo_stroke(cr);
        char label[16];
        // Zero has its own case because "%+.0f" would print it as "+0".
        if (L == 0)
            std::snprintf(label, sizeof label, "0");
        else
            std::snprintf(label, sizeof label, "%+.0f", L);
        rgb(cr, 154, 158, 166);
        text(cr, label, 47, y + 4, RIGHT);  // clear of the 20 Hz label below the lowest line
    }

    static const double LABELLED[10] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
    static const char* const LABEL[10] = {"20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"};
    for (int i = 0; i < 10; ++i) {
        rgb(cr, 58, 62, 70);
        vline(cr, plotX(LABELLED[i]));
        rgb(cr, 154, 158, 166);
        text(cr, LABEL[i], plotX(LABELLED[i]), 277, CENTRE);
    }

    // The open strings of a bass: low E, and low B of a five-string.
    static const double NOTE_F[2] = {41.2, 30.9};
    static const char* const NOTE[2] = {"E", "B"};
    for (int i = 0; i < 2; ++i) {
        const double x = plotX(NOTE_F[i]);
        bww::rgba(cr, 141, 145, 154, 0.8);
        cairo_set_dash(cr, dash1, 2, 0);
        vline(cr, x);
        // The dash stays set in the context, so it is cleared before the next solid line.
        cairo_set_dash(cr, nullptr, 0, 0);
        bww::font(cr, 12, true);
        text(cr, NOTE[i], x + 4, 50, LEFT);
    }

    bww::font(cr, 12);
    rgb(cr, 154, 158, 166);
    text(cr, "Hz", 620, 294, CENTRE);
    cairo_save(cr);
    // Moving the origin first makes the quarter turn pivot on the label's own place, so it reads
    // upwards beside the axis.
    cairo_translate(cr, 18, 148);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, "dB", 0, 4, CENTRE);
    cairo_restore(cr);

    // Drawn before the current curve, which therefore stays visible where the two coincide.
    if (!curveRef.empty()) {
        rgb(cr, 141, 145, 154);
        cairo_set_line_width(cr, 2);
        cairo_set_dash(cr, dash2, 2, 0);
        curvePath(cr, sc, curveRef);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    if (!curve.empty()) {
        rgb(cr, 77, 163, 255);
        cairo_set_line_width(cr, 3);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        curvePath(cr, sc, curve);
        cairo_stroke(cr);
    }

    // Legend, top right.
    bww::font(cr, 12);
    cairo_text_extents_t ea, ec;
    cairo_text_extents(cr, "all knobs at 5, same input", &ea);
    cairo_text_extents(cr, "current setting", &ec);
    // Laid out from the right: the reference text ends at 1182 and its line sample occupies xa -
    // 38 to xa - 8. The other text starts at xc + 38 and so ends at xa - 46, which leaves 8 units
    // before that sample.
    const double xa = 1182 - ea.x_advance, xc = xa - 44 - ec.x_advance - 40;
    rgb(cr, 77, 163, 255);
    cairo_set_line_width(cr, 3);
    cairo_move_to(cr, xc, 18);
    cairo_line_to(cr, xc + 30, 18);
    cairo_stroke(cr);
    rgb(cr, 200, 204, 212);
    text(cr, "current setting", xc + 38, 22, LEFT);
    rgb(cr, 141, 145, 154);
    cairo_set_line_width(cr, 2);
    cairo_set_dash(cr, dash2, 2, 0);
    cairo_move_to(cr, xa - 38, 18);
    cairo_line_to(cr, xa - 8, 18);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    rgb(cr, 200, 204, 212);
    text(cr, "all knobs at 5, same input", xa, 22, LEFT);

    cairo_restore(cr);
}

} // namespace kgui
