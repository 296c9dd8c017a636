/*
 * Prints the panel's markings: fold shading first, then the frame, the dial scales, the group
 * marks and the captions. Lines are built as closed outlines and filled through printPath, while
 * lettering goes through printText. The path helpers only append to the current path, so their
 * callers begin with cairo_new_path and can print several shapes in one go.
 */
#include "artwork.h"

#include <cmath>
#include <cstdio>

#include "layout.h"
#include "text.h"

namespace panel {

namespace {

constexpr Font CAPTION{"DejaVu Sans", true, false, 13, 2.2};
constexpr Font SMALL{"DejaVu Sans", true, false, 10.5, 1.6};
constexpr Font DIGIT{"DejaVu Sans Condensed", true, false, 11, 0};

void roundRect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    // The new sub-path stops cairo from joining the previous shape to the first arc. The straight
    // sides need no calls, because cairo links one arc to the next.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 1.5 * M_PI);
    cairo_close_path(cr);
}

// A printed line as a filled outline, so it gets the same ink edges as text.
void lineOutline(cairo_t* cr, double x0, double y0, double x1, double y1, double w) {
    const double dx = x1 - x0, dy = y1 - y0, l = std::hypot(dx, dy);
    // Half the width along the line's normal. From (0, 0) to (10, 0) with w = 2 this gives nx = 0
    // and ny = 1, so the outline spans y from -1 to 1. The ends must differ, because l is a
    // divisor.
    const double nx = -dy / l * w / 2, ny = dx / l * w / 2;
    cairo_move_to(cr, x0 + nx, y0 + ny);
    cairo_line_to(cr, x1 + nx, y1 + ny);
    cairo_line_to(cr, x1 - nx, y1 - ny);
    cairo_line_to(cr, x0 - nx, y0 - ny);
    cairo_close_path(cr);
}

// The sheet is folded back at its top and bottom edges; the fold catches
// light at the top and falls into shadow at the bottom.
void folds(cairo_t* cr) {
    cairo_pattern_t* t = cairo_pattern_create_linear(0, 0, 0, 6);
    cairo_pattern_add_color_stop_rgba(t, 0, 0, 0, 0, 0.35);
    // The highlight peaks 1.8 px below the edge, 0.3 of the 6 px strip.
    cairo_pattern_add_color_stop_rgba(t, 0.3, 1, 1, 1, 0.35);
    cairo_pattern_add_color_stop_rgba(t, 1, 1, 1, 1, 0);
    cairo_rectangle(cr, 0, 0, W, 6);
    cairo_set_source(cr, t);
    cairo_fill(cr);
    cairo_pattern_destroy(t);
    cairo_pattern_t* b = cairo_pattern_create_linear(0, H - 7, 0, H);
    cairo_pattern_add_color_stop_rgba(b, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba(b, 1, 0, 0, 0, 0.45);
    cairo_rectangle(cr, 0, H - 7, W, 7);
    cairo_set_source(cr, b);
    cairo_fill(cr);
    cairo_pattern_destroy(b);
}

void frame(cairo_t* cr) {
    cairo_new_path(cr);
    roundRect(cr, 9, 9, W - 9, H - 9, 10);
    // Inset by 2.4 with the radius cut by the same 2.4, which keeps the band equally wide round
    // the corners. Even-odd filling then leaves the inside empty.
    roundRect(cr, 11.4, 11.4, W - 11.4, H - 11.4, 7.6);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    printPath(cr);
    // Later outlines overlap where they meet, and even-odd filling would punch holes there.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

// "-- NAME --" over a run of controls, with short drops at the ends.
void groupMark(cairo_t* cr, const char* name, double x0, double x1, double y) {
    const double mid = (x0 + x1) / 2;
    const double half = textWidth(cr, SMALL, name) / 2 + 10;
    cairo_new_path(cr);
    lineOutline(cr, x0, y - 4, mid - half, y - 4, 1.3);
    lineOutline(cr, mid + half, y - 4, x1, y - 4, 1.3);
    // Moved in by half the stroke width, so the drop ends flush with the horizontal line at its
    // side and top.
    lineOutline(cr, x0 + 0.65, y - 4.65, x0 + 0.65, y + 3, 1.3);
    lineOutline(cr, x1 - 0.65, y - 4.65, x1 - 0.65, y + 3, 1.3);
    printPath(cr);
    printText(cr, SMALL, name, mid, y, Align::Centre);
}

// 0 ... 10 around a knob, over the dial's travel.
void dialScale(cairo_t* cr, double cx, double cy) {
    cairo_new_path(cr);
    for (int i = 0; i <= 20; ++i) {
        // Steps of 15 degrees: i = 0 lies at -150, i = 10 at 0 and i = 20 at 150. Angles count
        // from straight up, hence sine for x and negative cosine for y, which grows downward.
        const double a = (DIAL_START_DEG + DIAL_SPAN_DEG * i / 20.0) * M_PI / 180;
        const double s = std::sin(a), c = -std::cos(a);
        const bool major = i % 2 == 0;
        const double r0 = 56.5, r1 = major ? 62 : 59.5;
        lineOutline(cr, cx + r0 * s, cy + r0 * c, cx + r1 * s, cy + r1 * c, major ? 1.7 : 1.1);
    }
    printPath(cr);
    for (int i = 0; i <= 10; ++i) {
        const double a = (DIAL_START_DEG + DIAL_SPAN_DEG * i / 10.0) * M_PI / 180;
        const double r = i == 10 || i == 0 ? 70 : 67.5;
        char num[4];
        std::snprintf(num, sizeof num, "%d", i);
        // Centre the digits' ink box on the point.
        printText(cr, DIGIT, num, cx + r * std::sin(a), cy - r * std::cos(a) + 4.0, Align::Centre);
    }
}

} // namespace

void printArtwork(cairo_t* cr) {
    folds(cr);
    frame(cr);

    for (int k = 0; k < 6; ++k) {
        dialScale(cr, KNOB[k][0], KNOB[k][1]);
        printText(cr, CAPTION, KNOB_LABEL[k], KNOB[k][0], CAPTION_Y, Align::Centre);
    }
    // The 62 beyond the outer knobs' centres equals the outer radius of the long dial ticks.
    groupMark(cr, "CHANNEL 1", KNOB[0][0] - 62, KNOB[2][0] + 62, 30);
    groupMark(cr, "CHANNEL 2", KNOB[3][0] - 62, KNOB[5][0] + 62, 30);

    for (int j = 0; j < 3; ++j)
        printText(cr, SMALL, JACK_LABEL[j], JACK_X[j], JACK_Y - 36, Align::Centre);
    groupMark(cr, "1", JACK_X[0] - 22, JACK_X[1] + 22, JACK_Y + 52);
    groupMark(cr, "2", JACK_X[2] - 27, JACK_X[2] + 27, JACK_Y + 52);
    printText(cr, CAPTION, "INPUTS", (JACK_X[0] + JACK_X[2]) / 2, CAPTION_Y, Align::Centre);

    printText(cr, SMALL, "ON", POWER_X, POWER_Y - 62, Align::Centre);
    printText(cr, SMALL, "OFF", POWER_X, POWER_Y + 64, Align::Centre);
    printText(cr, CAPTION, "POWER", POWER_X, CAPTION_Y, Align::Centre);
    printText(cr, CAPTION, "PILOT", PILOT_X, CAPTION_Y, Align::Centre);

    printText(cr, SMALL, "TUBE BASS AMPLIFIER", MODEL_X, 172, Align::Centre);
}

} // namespace panel
