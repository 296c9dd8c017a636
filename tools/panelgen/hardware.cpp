/*
 * Paints the panel's mounted parts over the printed sheet. mountHardware first sizes the
 * nameplates to their text, then casts the shadows, then draws the parts, so that no shadow falls
 * on top of a part. A part is a stack of shrinking layers, built from the path helpers here and
 * the shared spunDisc, bevel and softShadow. One random generator runs through all of them, so the
 * order of the calls is part of the result.
 */
#include "hardware.h"

#include <cmath>

#include "layout.h"
#include "shade.h"
#include "text.h"

namespace panel {

namespace {

void circle(cairo_t* cr, double x, double y, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, r, 0, 2 * M_PI);
}

void hexagon(cairo_t* cr, double x, double y, double r, double turn) {
    // With no current point, the first cairo_line_to below acts as a move, so the loop needs no
    // special first corner. The radius r reaches to the corners, not to the flats.
    cairo_new_sub_path(cr);
    for (int i = 0; i < 6; ++i) {
        const double a = turn + i * M_PI / 3;
        cairo_line_to(cr, x + r * std::cos(a), y + r * std::sin(a));
    }
    cairo_close_path(cr);
}

void roundRect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    // Appends to the path without painting, so the caller can fill, stroke or collect it. The
    // radius must not exceed half the shorter side, or the arcs would cross.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 1.5 * M_PI);
    cairo_close_path(cr);
}

// Flat hex nut seen from the front: shaded flats, a turned chamfer ring.
void hexNut(cairo_t* cr, Rng& rng, double x, double y, double r, double turn) {
    for (int i = 0; i < 6; ++i) {
        const double a0 = turn + i * M_PI / 3, a1 = a0 + M_PI / 3;
        // The light comes from -2.2 radians, which is up and left because y grows downward.
        // Leaving the random term aside, a flat facing it gets 0.5 + 0.32 = 0.82 and one facing
        // away 0.18.
        const double mid = (a0 + a1) / 2;
        // Flats facing up-left catch the light.
        const double lit = 0.5 + 0.32 * std::cos(mid - (-2.2)) + 0.04 * rng.sym();
        cairo_new_path(cr);
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x + r * std::cos(a0), y + r * std::sin(a0));
        cairo_line_to(cr, x + r * std::cos(a1), y + r * std::sin(a1));
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, lit * 0.98, lit * 0.99, lit);
        cairo_fill(cr);
    }
    cairo_new_path(cr);
    hexagon(cr, x, y, r, turn);
    cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 0.6);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);
    // The flats of a hexagon lie 0.866 r from its centre, so a disc of 0.84 r just fits inside
    // them. It hides the inner part of the six triangles and leaves their outer edges and corners
    // visible.
    spunDisc(cr, rng, x, y, r * 0.84, 0.95, 0.7 + rng.sym() * 0.3);
    bevel(cr, x, y, r * 0.84, 1.0, 0.45, true);
}

// Threaded bushing around a hole.
void bushing(cairo_t* cr, double x, double y, double r, double hole) {
    // Light at the upper left and dark at the lower right, as on a raised part.
    cairo_pattern_t* g = cairo_pattern_create_linear(x - r, y - r, x + r, y + r);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.82, 0.82, 0.83);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.36, 0.36, 0.38);
    cairo_new_path(cr);
    circle(cr, x, y, r);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_line_width(cr, 0.6);
    // Thread rings between the hole and the rim. A jack, with hole 7.4 and r 10.2, gets two, at
    // 8.4 and 9.55; the toggle, with 5.6 and 9.5, gets three, at 6.6, 7.75 and 8.9.
    for (double t = hole + 1.0; t < r - 0.4; t += 1.15) {
        cairo_new_path(cr);
        circle(cr, x, y, t);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.28);
        cairo_stroke(cr);
    }
    // The hole: dark, with the far inner wall faintly lit.
    cairo_pattern_t* h = cairo_pattern_create_radial(x - hole * 0.25, y - hole * 0.3, 0, x, y, hole);
    // The gradient starts up and left of the centre but ends on the hole's edge, so the lighter
    // last quarter is widest at the lower right, on the wall that faces the light.
    cairo_pattern_add_color_stop_rgb(h, 0, 0.015, 0.015, 0.017);
    cairo_pattern_add_color_stop_rgb(h, 0.75, 0.03, 0.03, 0.032);
    cairo_pattern_add_color_stop_rgb(h, 1, 0.16, 0.16, 0.17);
    cairo_new_path(cr);
    circle(cr, x, y, hole);
    cairo_set_source(cr, h);
    cairo_fill(cr);
    cairo_pattern_destroy(h);
    bevel(cr, x, y, hole, 1.0, 0.5, false);
}

// The washer, nut, bushing and hole shrink from 19.5 to 7.4, and each leaves a ring of the layer
// below it showing. A hexagon repeats every 60 degrees, so the random turn is scaled to that much.
void jack(cairo_t* cr, Rng& rng, double x, double y) {
    spunDisc(cr, rng, x, y, 19.5, 0.92, 0.8);
    bevel(cr, x, y, 19.0, 1.2, 0.55, true);
    hexNut(cr, rng, x, y, 15.5, rng.uni() * M_PI / 3);
    bushing(cr, x, y, 10.2, 7.4);
}

// Knurled ring: ridges around the rim of a round part.
void knurl(cairo_t* cr, double x, double y, double r0, double r1, int n, double base) {
    for (int i = 0; i < n; ++i) {
        // A ridge takes the first half of its pitch and the other half shows what lies beneath.
        // With n = 48 the pitch is 7.5 degrees and the ridge 3.75.
        const double a0 = 2 * M_PI * i / n, a1 = 2 * M_PI * (i + 0.5) / n;
        const double am = (a0 + a1) / 2;
        // Brightness runs from 0.30 to 1.20 times base, with the peak toward the upper left. For
        // the pilot's base of 0.85 the peak is 1.02, which cairo clamps to 1.
        const double lit = base * (0.75 + 0.45 * std::cos(am + 2.3));
        cairo_new_path(cr);
        cairo_arc(cr, x, y, r1, a0, a1);
        // The way back along the inner radius has to run backwards. A plain cairo_arc from a1 to
        // a0 would go on almost a full turn and fill the ring.
        cairo_arc_negative(cr, x, y, r0, a1, a0);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, lit, lit, lit * 1.02, 0.9);
        cairo_fill(cr);
    }
}

// Built from the skirt inward, with r as the skirt's radius. The cap scales with r, but its rim,
// highlight and reflection use fixed pixel sizes, so this suits large knobs; r must exceed about
// 6.8 for the top face to have a positive radius.
void knob(cairo_t* cr, Rng& rng, double x, double y, double r) {
    const double cap = r * 0.68;
    // Skirt: turned aluminium, sloping down to its rim.
    spunDisc(cr, rng, x, y, r, 1.0, 0.65 + 0.2 * rng.sym());
    // The gradient spans only the skirt, from the cap's edge to the rim: slightly lightened at the
    // cap, untouched at 0.55 of the way, darkened at the rim. What it paints inside the cap's
    // radius is covered later.
    cairo_pattern_t* slope = cairo_pattern_create_radial(x, y, cap, x, y, r);
    cairo_pattern_add_color_stop_rgba(slope, 0, 1, 1, 1, 0.12);
    cairo_pattern_add_color_stop_rgba(slope, 0.55, 0, 0, 0, 0.0);
    cairo_pattern_add_color_stop_rgba(slope, 1, 0, 0, 0, 0.22);
    cairo_new_path(cr);
    circle(cr, x, y, r);
    cairo_set_source(cr, slope);
    cairo_fill(cr);
    cairo_pattern_destroy(slope);
    bevel(cr, x, y, r - 0.6, 1.2, 0.55, true);
    cairo_new_path(cr);
    circle(cr, x, y, r - 0.1);
    cairo_set_source_rgba(cr, 0.08, 0.08, 0.09, 0.55);
    cairo_set_line_width(cr, 0.7);
    cairo_stroke(cr);

    // The cap throws a short shadow onto the skirt.
    cairo_pattern_t* cs = cairo_pattern_create_radial(x + 2.5, y + 3.5, cap - 1, x + 2.5, y + 3.5, cap + 7);
    cairo_pattern_add_color_stop_rgba(cs, 0, 0, 0, 0, 0.55);
    cairo_pattern_add_color_stop_rgba(cs, 1, 0, 0, 0, 0);
    cairo_new_path(cr);
    // Filling within the skirt keeps the shifted shadow from spilling onto the panel.
    circle(cr, x, y, r - 1);
    cairo_set_source(cr, cs);
    cairo_fill(cr);
    cairo_pattern_destroy(cs);

    // Bakelite cap: fluted side, then a slightly domed top face.
    cairo_new_path(cr);
    circle(cr, x, y, cap);
    cairo_set_source_rgb(cr, 0.035, 0.033, 0.032);
    cairo_fill(cr);
    knurl(cr, x, y, cap - 4.2, cap - 0.3, 48, 0.11);
    const double top = cap - 4.6;
    // The bright spot sits up and left of the centre, which makes the flat disc look domed. The
    // outer circle is 2 px larger than the face, so the edge stays a little above the darkest
    // tone.
    cairo_pattern_t* face = cairo_pattern_create_radial(x - 9, y - 11, 1, x, y, top + 2);
    cairo_pattern_add_color_stop_rgb(face, 0, 0.20, 0.195, 0.19);
    cairo_pattern_add_color_stop_rgb(face, 0.45, 0.085, 0.082, 0.08);
    cairo_pattern_add_color_stop_rgb(face, 1, 0.035, 0.034, 0.033);
    cairo_new_path(cr);
    circle(cr, x, y, top);
    cairo_set_source(cr, face);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
    // Glossy edge of the top face toward the light, and a soft reflection.
    cairo_new_path(cr);
    // Angles grow clockwise on screen from the right, so this arc runs from the left side over the
    // top, from about 184 to 292 degrees.
    cairo_arc(cr, x, y, top - 0.8, M_PI * 1.02, M_PI * 1.62);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.30);
    cairo_set_line_width(cr, 1.4);
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_translate(cr, x - 8, y - 12);
    cairo_rotate(cr, -0.6);
    // Squashes the circle of radius 14 below into an ellipse 14 by 6.3, and its gradient with it.
    // The restore afterwards is needed so that the bevel is drawn in panel coordinates again.
    cairo_scale(cr, 1.0, 0.45);
    cairo_pattern_t* sheen = cairo_pattern_create_radial(0, 0, 0, 0, 0, 14);
    cairo_pattern_add_color_stop_rgba(sheen, 0, 1, 1, 1, 0.16);
    cairo_pattern_add_color_stop_rgba(sheen, 1, 1, 1, 1, 0);
    cairo_new_path(cr);
    circle(cr, 0, 0, 14);
    cairo_set_source(cr, sheen);
    cairo_fill(cr);
    cairo_pattern_destroy(sheen);
    cairo_restore(cr);
    bevel(cr, x, y, cap - 4.4, 0.9, 0.35, false);
}

// The nut of radius 16 fits inside the knurled ring, which starts at 17.5. The bushing's hole
// stays empty, since no lever is drawn here.
void toggleBezel(cairo_t* cr, Rng& rng, double x, double y) {
    spunDisc(cr, rng, x, y, 21, 0.55, 1.0);
    knurl(cr, x, y, 17.5, 21, 60, 0.75);
    bevel(cr, x, y, 20.6, 1.0, 0.6, true);
    hexNut(cr, rng, x, y, 16, rng.uni() * M_PI / 3);
    bushing(cr, x, y, 9.5, 5.6);
}

// Red jewel in a knurled chrome bezel; unlit (the lamp's state is not in the photograph).
void pilot(cairo_t* cr, Rng& rng, double x, double y) {
    spunDisc(cr, rng, x, y, 20, 0.9, 0.9);
    knurl(cr, x, y, 17.2, 20, 56, 0.85);
    bevel(cr, x, y, 19.6, 1.0, 0.6, true);
    bevel(cr, x, y, 14.2, 1.4, 0.6, false);
    const double r = 13.5;
    // The glow is brightest at the lower right, away from the light, while the glints further down
    // put the main reflection at the upper left.
    cairo_pattern_t* body = cairo_pattern_create_radial(x + 2, y + 3, 1, x, y, r);
    cairo_pattern_add_color_stop_rgb(body, 0, 0.78, 0.16, 0.10);
    cairo_pattern_add_color_stop_rgb(body, 0.6, 0.45, 0.05, 0.04);
    cairo_pattern_add_color_stop_rgb(body, 1, 0.20, 0.02, 0.02);
    cairo_new_path(cr);
    circle(cr, x, y, r);
    cairo_set_source(cr, body);
    cairo_fill(cr);
    cairo_pattern_destroy(body);
    // Facets: a table octagon and eight wedges around it, each lit differently.
    const double t = 5.5;
    for (int i = 0; i < 8; ++i) {
        // Wedges are 45 degrees wide and start at 22.5, the same angles as the table's corners
        // below, so the edges meet.
        const double a0 = i * M_PI / 4 + M_PI / 8, a1 = a0 + M_PI / 4, am = (a0 + a1) / 2;
        const double lit = 0.5 + 0.5 * std::cos(am + 2.2);
        cairo_new_path(cr);
        cairo_move_to(cr, x + t * std::cos(a0), y + t * std::sin(a0));
        cairo_line_to(cr, x + r * std::cos(a0), y + r * std::sin(a0));
        cairo_arc(cr, x, y, r, a0, a1);
        cairo_line_to(cr, x + t * std::cos(a1), y + t * std::sin(a1));
        cairo_close_path(cr);
        // Wedges toward the light get a warm tint, the others a dark one, and the tint is stronger
        // the further lit is from 0.5. The wedge at 225 degrees (i = 4) has lit of about 0.99 and
        // an opacity of about 0.19.
        cairo_set_source_rgba(cr, lit > 0.5 ? 1 : 0.1, lit > 0.5 ? 0.55 : 0, lit > 0.5 ? 0.5 : 0,
                              0.08 + 0.22 * std::abs(lit - 0.5));
        // The path is kept so that the stroke can draw the seams along the same edges.
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 0.15, 0, 0, 0.35);
        cairo_set_line_width(cr, 0.5);
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4 + M_PI / 8;
        cairo_line_to(cr, x + t * std::cos(a), y + t * std::sin(a));
    }
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 0.45, 0.35, 0.25);
    cairo_fill(cr);
    // Specular glints.
    cairo_pattern_t* gl = cairo_pattern_create_radial(x - 5, y - 6, 0, x - 5, y - 6, 4.5);
    cairo_pattern_add_color_stop_rgba(gl, 0, 1, 1, 1, 0.9);
    cairo_pattern_add_color_stop_rgba(gl, 1, 1, 1, 1, 0);
    cairo_new_path(cr);
    circle(cr, x - 5, y - 6, 4.5);
    cairo_set_source(cr, gl);
    cairo_fill(cr);
    cairo_pattern_destroy(gl);
    cairo_new_path(cr);
    circle(cr, x + 4.5, y + 5, 1.4);
    cairo_set_source_rgba(cr, 1, 0.8, 0.75, 0.45);
    cairo_fill(cr);
}

void screw(cairo_t* cr, Rng& rng, double x, double y) {
    const double r = 6.5;
    spunDisc(cr, rng, x, y, r, 0.85, 0.9);
    bevel(cr, x, y, r - 0.5, 1.0, 0.6, true);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    // A slot looks the same after half a turn, so the angle is scaled by pi rather than a full
    // circle.
    cairo_rotate(cr, rng.uni() * M_PI);
    cairo_new_path(cr);
    // The slot stops 0.8 short of the rim at both ends: with r = 6.5 it runs from -5.7 to 5.7.
    cairo_rectangle(cr, -r + 0.8, -1.0, 2 * r - 1.6, 2.0);
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.13);
    cairo_fill(cr);
    cairo_new_path(cr);
    cairo_move_to(cr, -r + 0.8, 1.2);
    cairo_line_to(cr, r - 0.8, 1.2);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
    cairo_set_line_width(cr, 0.6);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Enamelled nameplate with raised chrome lettering and two rivets.
void nameplate(cairo_t* cr, Rng& rng, double x0, double y0, double x1, double y1, const Font& f,
               const char* name, double baseline) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.16, 0.15, 0.15);
    cairo_pattern_add_color_stop_rgb(g, 0.5, 0.07, 0.065, 0.065);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.05, 0.045, 0.045);
    cairo_new_path(cr);
    roundRect(cr, x0, y0, x1, y1, 5);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // Polished rim.
    cairo_new_path(cr);
    roundRect(cr, x0 + 1.2, y0 + 1.2, x1 - 1.2, y1 - 1.2, 4);
    cairo_pattern_t* rim = cairo_pattern_create_linear(x0, y0, x0 + 30, y1 + 30);
    cairo_pattern_add_color_stop_rgb(rim, 0, 0.92, 0.92, 0.93);
    cairo_pattern_add_color_stop_rgb(rim, 1, 0.40, 0.40, 0.42);
    cairo_set_source(cr, rim);
    cairo_set_line_width(cr, 2.2);
    cairo_stroke(cr);
    cairo_pattern_destroy(rim);
    chromeText(cr, f, name, (x0 + x1) / 2, baseline, Align::Centre);
    // The fasteners sit 11 px in from the ends, in the room that mountHardware adds beside the
    // lettering.
    const double ry = (y0 + y1) / 2;
    screw(cr, rng, x0 + 11, ry);
    screw(cr, rng, x1 - 11, ry);
}

} // namespace

void mountHardware(cairo_t* cr, Rng& rng) {
    // Nameplates: the brand at the left, the model at the right, each sized
    // to its lettering plus room for the rivets.
    const Font brand{"DejaVu Serif", true, true, 34, 3};
    const Font model{"DejaVu Sans", true, false, 22, 2};
    // Half the plate's width. A fastener's centre is 11 px from the end and its radius is 6.5, so
    // 17.5 of the 34 px are taken and 16.5 stay free before the text; the model plate keeps 9.5.
    const double bw = textWidth(cr, brand, "GRUNDEL") / 2 + 34;
    const double mw = textWidth(cr, model, "KEELHORN") / 2 + 27;
    const double brandX = 192;
    // Left, top, right and bottom, used for both the shadow and the plate so that they cannot
    // part.
    const double plateL[4] = {brandX - bw, 22, brandX + bw, 70};
    const double plateR[4] = {MODEL_X - mw, 96, MODEL_X + mw, 146};

    // Shadows first, all cast by the same light: long ones for the tall
    // knobs, short ones for the low nuts and plates.
    softShadow(cr, 6, 8, 5, 0.62, [](cairo_t* m) {
        // The circles form one path that is filled once, so shadows that meet do not darken each
        // other.
        for (const auto& k : KNOB)
            circle(m, k[0], k[1], k[2] - 1);
        cairo_fill(m);
    });
    // The radii repeat the outer radii used in jack, toggleBezel, pilot and screw, and must change
    // together with them.
    softShadow(cr, 2, 3, 2, 0.55, [&](cairo_t* m) {
        for (double x : JACK_X)
            circle(m, x, JACK_Y, 19.5);
        circle(m, POWER_X, POWER_Y, 21);
        circle(m, PILOT_X, PILOT_Y, 20);
        roundRect(m, plateL[0], plateL[1], plateL[2], plateL[3], 5);
        roundRect(m, plateR[0], plateR[1], plateR[2], plateR[3], 5);
        for (double x : {22.0, W - 22.0})
            for (double y : {24.0, H - 24.0})
                circle(m, x, y, 6.5);
        cairo_fill(m);
    });

    // From here on the parts draw on rng in turn. Adding, removing or reordering one changes the
    // random details of those after it, and so the finished image.
    for (double x : JACK_X)
        jack(cr, rng, x, JACK_Y);
    for (const auto& k : KNOB)
        knob(cr, rng, k[0], k[1], k[2]);
    toggleBezel(cr, rng, POWER_X, POWER_Y);
    pilot(cr, rng, PILOT_X, PILOT_Y);

    nameplate(cr, rng, plateL[0], plateL[1], plateL[2], plateL[3], brand, "GRUNDEL", 58);
    nameplate(cr, rng, plateR[0], plateR[1], plateR[2], plateR[3], model, "KEELHORN", 129);

    // The four corners, at x 22 and 1778 and y 24 and 236. The literals are doubles because a
    // braced list in a range for must have a single type.
    for (double x : {22.0, W - 22.0})
        for (double y : {24.0, H - 24.0})
            screw(cr, rng, x, y);
}

} // namespace panel
