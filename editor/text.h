// Text and colour helpers of the editor's drawing: the face "Sans", upright,
// placed by its Cairo extents.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

namespace bww {

enum Align : int { LEFT = 0, CENTRE = 1, RIGHT = 2 };

// Sets the font: "Sans", upright, bold or normal, at size.
void font(cairo_t* cr, double size, bool bold = false);

// Shows text with its baseline at y. LEFT puts the pen at x minus the x
// bearing, CENTRE at x minus half the width minus the bearing, RIGHT at x
// minus the width minus the bearing.
void text(cairo_t* cr, const char* s, double x, double y, Align align);

// The ink box of a text that text() showed, in device pixels.
struct TextBox {
    std::string text;
    double x0, y0, x1, y1;
    double px = 0;  // the font's size in device pixels
};
// While set, text() appends the box of every text it shows on this thread:
// the layout tests read where the texts of a frame landed.
extern thread_local std::vector<TextBox>* textBoxes;

// Sets an opaque colour given as 8-bit red, green, blue.
void rgb(cairo_t* cr, int r, int g, int b);
void rgba(cairo_t* cr, int r, int g, int b, double alpha);

} // namespace bww
