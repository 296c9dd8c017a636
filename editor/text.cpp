/*
 * Wraps Cairo's text and colour calls for the editor's drawing. Colour and font are state of the
 * context, so callers set them before text(), which measures and shows with whatever is current.
 * While textBoxes points to a vector, text() also records where the ink landed.
 */
#include "editor/text.h"

#include <algorithm>
#include <cmath>

namespace bww {

thread_local std::vector<TextBox>* textBoxes = nullptr;

void font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

void text(cairo_t* cr, const char* s, double x, double y, Align align) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s, &e);
    double px = x - e.x_bearing;
    if (align == CENTRE)
        px -= e.width / 2;
    else if (align == RIGHT)
        px -= e.width;
    cairo_move_to(cr, px, y);
    cairo_show_text(cr, s);
    if (textBoxes) {
        // The four corners of the ink box, turned and scaled as drawn.
        cairo_matrix_t fm;
        cairo_get_font_matrix(cr, &fm);
        // Mapping the vertical vector (0, size) to device space gives the drawn size: size 12
        // under a scale of 1.5 gives 18, and a rotation leaves it unchanged.
        double sx = 0, sy = fm.yy;
        cairo_user_to_device_distance(cr, &sx, &sy);
        TextBox b{s, 1e300, 1e300, -1e300, -1e300, std::hypot(sx, sy)};
        // Bit 0 of k picks the right edge and bit 1 the bottom. All four corners are needed
        // because under rotation any of them can be the extreme.
        for (int k = 0; k < 4; ++k) {
            double cx = px + e.x_bearing + (k & 1 ? e.width : 0), cy = y + e.y_bearing + (k & 2 ? e.height : 0);
            cairo_user_to_device(cr, &cx, &cy);
            b.x0 = std::min(b.x0, cx), b.y0 = std::min(b.y0, cy);
            b.x1 = std::max(b.x1, cx), b.y1 = std::max(b.y1, cy);
        }
        textBoxes->push_back(b);
    }
}

void rgb(cairo_t* cr, int r, int g, int b) { cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0); }

void rgba(cairo_t* cr, int r, int g, int b, double alpha) {
    cairo_set_source_rgba(cr, r / 255.0, g / 255.0, b / 255.0, alpha);
}

} // namespace bww
