/*
 * Sets text one glyph at a time as cairo paths, then fills the same outline several times with
 * small offsets to suggest depth. textPath relies on textWidth both for alignment and for
 * selecting the font its glyphs use, and that font stays set on the context. The finishes copy the
 * path first because each fill consumes it, and they leave the path empty.
 */
#include "text.h"

#include <cstring>

namespace panel {

namespace {

void setFont(cairo_t* cr, const Font& f) {
    cairo_select_font_face(cr, f.face, f.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           f.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, f.size);
}

// Text is handled byte by byte, so it must be ASCII: cairo expects UTF-8, and part of a multi-byte
// character is not valid alone.
double advance(cairo_t* cr, char c) {
    const char one[2] = {c, 0};
    cairo_text_extents_t e;
    cairo_text_extents(cr, one, &e);
    return e.x_advance;
}

// Fills the path `p` translated by (dx, dy) in the given colour.
void fillAt(cairo_t* cr, cairo_path_t* p, double dx, double dy, double r, double g, double b, double a) {
    cairo_save(cr);
    // Must precede the append, since cairo maps the copied path through the transform in force at
    // that moment.
    cairo_translate(cr, dx, dy);
    cairo_new_path(cr);
    cairo_append_path(cr, p);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_fill(cr);
    cairo_restore(cr);
}

} // namespace

double textWidth(cairo_t* cr, const Font& f, const char* s) {
    setFont(cr, f);
    const size_t n = std::strlen(s);
    double w = 0;
    for (size_t i = 0; i < n; ++i)
        w += advance(cr, s[i]);
    // Spacing goes between letters only: three advances of 10 with track 2 give 34. The test for
    // zero also keeps the unsigned n - 1 from wrapping.
    return n ? w + f.track * double(n - 1) : 0;
}

void textPath(cairo_t* cr, const Font& f, const char* s, double x, double y, Align a) {
    const double w = textWidth(cr, f, s);
    double pen = a == Align::Left ? x : a == Align::Centre ? x - w / 2 : x - w;
    for (const char* c = s; *c; ++c) {
        const char one[2] = {*c, 0};
        cairo_move_to(cr, pen, y);
        cairo_text_path(cr, one);
        pen += advance(cr, *c) + f.track;
    }
}

void printPath(cairo_t* cr) {
    cairo_path_t* p = cairo_copy_path(cr);
    cairo_new_path(cr);
    // Order matters: the nearly opaque ink goes last and leaves only thin slivers of the two
    // offset fills showing.
    fillAt(cr, p, 0.8, 0.9, 1, 1, 0.98, 0.42);
    fillAt(cr, p, -0.5, -0.6, 0, 0, 0, 0.22);
    fillAt(cr, p, 0, 0, 0.075, 0.072, 0.078, 0.96);
    cairo_path_destroy(p);
}

void printText(cairo_t* cr, const Font& f, const char* s, double x, double y, Align a) {
    cairo_new_path(cr);
    textPath(cr, f, s, x, y, a);
    printPath(cr);
}

void chromeText(cairo_t* cr, const Font& f, const char* s, double x, double y, Align a) {
    cairo_new_path(cr);
    textPath(cr, f, s, x, y, a);
    cairo_path_t* p = cairo_copy_path(cr);
    cairo_new_path(cr);
    fillAt(cr, p, 1.5, 2.0, 0, 0, 0, 0.75);
    fillAt(cr, p, -0.6, -0.8, 1, 1, 1, 0.55);

    // For size 100 and baseline 200 the gradient spans 126 to 200, with its darkest band near 164.
    // Descenders below the baseline keep the last colour.
    const double top = y - f.size * 0.74, bottom = y;
    cairo_pattern_t* g = cairo_pattern_create_linear(0, top, 0, bottom);
    cairo_pattern_add_color_stop_rgb(g, 0.00, 0.96, 0.96, 0.97);
    cairo_pattern_add_color_stop_rgb(g, 0.38, 0.80, 0.81, 0.83);
    cairo_pattern_add_color_stop_rgb(g, 0.52, 0.42, 0.43, 0.46);
    cairo_pattern_add_color_stop_rgb(g, 0.70, 0.66, 0.67, 0.70);
    cairo_pattern_add_color_stop_rgb(g, 1.00, 0.88, 0.88, 0.90);
    cairo_new_path(cr);
    cairo_append_path(cr, p);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_path_destroy(p);
}

} // namespace panel
