/*
 * Paints a toggle switch in layers, so that later parts cover earlier ones: title, body, dots,
 * nut, lever, labels, caption. toggle() clamps the position data, moves the origin down by y and
 * picks the lever drawing from the selected position. The helpers take x as a parameter but use
 * fixed heights built around the nut's centre at y 88, so they depend on that translation. Each
 * helper sets its own source and ends with its path consumed.
 */
#include "editor/toggle.h"

#include <cmath>

#include "editor/text.h"

namespace bww {
namespace {

// Four quarter arcs, which Cairo joins with straight lines, outline a rounded box from x - 19 to x
// + 19 and y 52 to 124. The gradient spans the same heights.
void body(cairo_t* cr, double x) {
    // Showing text leaves a current point behind; without a new sub-path the first arc would be
    // joined to the end of the title by a line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + 13, 58, 6, -M_PI / 2, 0);
    cairo_arc(cr, x + 13, 118, 6, 0, M_PI / 2);
    cairo_arc(cr, x - 13, 118, 6, M_PI / 2, M_PI);
    cairo_arc(cr, x - 13, 58, 6, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 52, 0, 124);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.17, 0.18, 0.2);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.08, 0.085, 0.095);
    cairo_set_source(cr, g);
    // Preserving the path lets the stroke below reuse it as the border.
    cairo_fill_preserve(cr);
    // This drops only the local reference; the context keeps its own while the pattern is its
    // source.
    cairo_pattern_destroy(g);
    rgb(cr, 62, 65, 72);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);
}

void nut(cairo_t* cr, double x) {
    for (int k = 0; k < 6; ++k) {
        // Starting at 30 degrees puts corners straight above and below the centre: k = 1 gives 90
        // degrees, the point (x, 101).
        const double a = (30 + 60 * k) * M_PI / 180;
        const double px = x + 13 * std::cos(a), py = 88 + 13 * std::sin(a);
        if (k == 0)
            cairo_move_to(cr, px, py);
        else
            cairo_line_to(cr, px, py);
    }
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(x - 13, 75, x + 13, 101);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.9, 0.91);
    cairo_pattern_add_color_stop_rgb(g, 0.5, 0.62, 0.63, 0.65);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.38, 0.39, 0.41);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    rgb(cr, 43, 44, 48);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_arc(cr, x, 88, 7.5, 0, 2 * M_PI);
    rgb(cr, 27, 28, 31);
    cairo_fill(cr);
}

// Lever thrown up (d = -1, tip at y 57) or down (d = +1, tip at y 119).
void lever(cairo_t* cr, double x, double d) {
    const double T = d < 0 ? 57 : 119;
    // The translucent shadow comes first, shifted right and ending 3 lower than the shaft, so that
    // the shaft and tip partly cover it.
    cairo_move_to(cr, x - 2, 88);
    cairo_line_to(cr, x + 6, T + 3);
    cairo_line_to(cr, x + 12, T + 3);
    cairo_line_to(cr, x + 5, 88);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);

    // The shaft widens from 7 at the nut to 11 at the tip, as if the end were nearer to the
    // viewer.
    cairo_move_to(cr, x - 3.5, 88);
    cairo_line_to(cr, x - 5.5, T);
    cairo_line_to(cr, x + 5.5, T);
    cairo_line_to(cr, x + 3.5, 88);
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(x - 6, 0, x + 6, 0);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.5, 0.51, 0.53);
    cairo_pattern_add_color_stop_rgb(g, 0.45, 0.97, 0.97, 0.98);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.45, 0.46, 0.48);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);

    cairo_arc(cr, x, T, 7, 0, 2 * M_PI);
    // The highlight's centre is moved from the tip towards the nut for both throws: y 58 for a tip
    // at 57, y 116 for a tip at 119.
    g = cairo_pattern_create_radial(x - 2, T - 2 * d - 1, 1, x, T, 7.5);
    cairo_pattern_add_color_stop_rgb(g, 0, 1, 1, 1);
    cairo_pattern_add_color_stop_rgb(g, 0.6, 0.78, 0.79, 0.81);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.45, 0.46, 0.48);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
}

// Lever of a three-position switch in the middle: pointing at the viewer.
void leverMiddle(cairo_t* cr, double x) {
    cairo_arc(cr, x, 88, 9, 0, 2 * M_PI);
    cairo_pattern_t* g = cairo_pattern_create_radial(x - 3, 85, 1, x, 88, 10);
    cairo_pattern_add_color_stop_rgb(g, 0, 1, 1, 1);
    cairo_pattern_add_color_stop_rgb(g, 0.6, 0.75, 0.76, 0.78);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.42, 0.43, 0.45);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
}

} // namespace

void toggle(cairo_t* cr, double x, double y, int sel, int n, const char* title, const char* const* labels,
            const char* caption, bool dim) {
    // Two to five positions, spread evenly from the top to the bottom throw.
    n = n >= 5 ? 5 : n >= 2 ? n : 2;
    // This must follow the clamp of n, whose result is the limit here: with n = 3, a sel of 7
    // becomes 2.
    sel = sel < 0 ? 0 : sel >= n ? n - 1 : sel;
    double dotY[5], labelY[5];
    for (int i = 0; i < n; ++i) {
        // n is at least 2 here, so the divisor is never zero. Three positions give 61, 88 and 115,
        // the middle one level with the nut.
        dotY[i] = 61 + 54.0 * i / (n - 1);
        labelY[i] = dotY[i] + 5;
    }
    const double labelSize = n > 3 ? 12 : 12.5;

    cairo_save(cr);
    cairo_translate(cr, 0, y);
    // A group fades the finished switch as one picture; fading each part separately would let
    // covered parts show through.
    if (dim)
        cairo_push_group(cr);

    if (title) {
        rgb(cr, 220, 222, 226);
        font(cr, 14, true);
        text(cr, title, x, 40, CENTRE);
    }
    body(cr, x);
    for (int i = 0; i < n; ++i) {
        cairo_arc(cr, x + 13, dotY[i], 2, 0, 2 * M_PI);
        if (i == sel)
            rgb(cr, 255, 217, 138);
        else
            rgb(cr, 80, 83, 90);
        cairo_fill(cr);
    }
    nut(cr, x);
    // Only the end positions throw the lever. With n = 4, positions 1 and 2 share the middle lever
    // and differ just in the lit dot and label.
    if (sel == 0)
        lever(cr, x, -1);
    else if (sel == n - 1)
        lever(cr, x, +1);
    else
        leverMiddle(cr, x);

    for (int i = 0; i < n; ++i) {
        // The array or single entries may be null, but a non-null array needs as many entries as
        // the clamped n: an n of 1 still reads two.
        if (!labels || !labels[i])
            continue;
        if (i == sel)
            rgb(cr, 255, 217, 138);
        else
            rgb(cr, 141, 145, 154);
        font(cr, labelSize, i == sel);
        text(cr, labels[i], x + 24, labelY[i], LEFT);
    }
    if (caption) {
        rgb(cr, 154, 158, 166);
        font(cr, 12);
        text(cr, caption, x, 144, CENTRE);
    }

    // The group has to be popped before the restore below, because pushing it saved the context
    // state a second time.
    if (dim) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, 0.4);
    }
    cairo_restore(cr);
}

} // namespace bww
