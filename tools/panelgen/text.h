// Lettering with Cairo's toy text interface: letter-spaced text paths and the
// two finishes used on the panel (screen print and raised chrome).
#pragma once

#include <cairo.h>

namespace panel {

enum class Align { Left, Centre, Right };

struct Font {
    const char* face;
    bool bold;
    bool italic;
    double size;
    double track; // extra space between letters, pixels
};

// Width of `s` set in `f`, including the letter spacing.
double textWidth(cairo_t* cr, const Font& f, const char* s);

// Appends the outline of `s` to the current path, baseline y, aligned at x.
void textPath(cairo_t* cr, const Font& f, const char* s, double x, double y, Align a);

// Screen-printed ink pressed into the brushed sheet: a faint light edge
// below right and a faint dark edge above left of the dark ink.
void printText(cairo_t* cr, const Font& f, const char* s, double x, double y, Align a);

// Fills the current path as printed ink, with the same edges; clears the path.
void printPath(cairo_t* cr);

// Raised polished letters on a dark plate: shadow, chrome gradient, bright top edge.
void chromeText(cairo_t* cr, const Font& f, const char* s, double x, double y, Align a);

} // namespace panel
