// The drawn toggle switch of the editor's switch strip: title, a dark body
// with position dots, a hexagon nut with its lever, position labels and a
// caption.
#pragma once

#include <cairo.h>

namespace bww {

// Draws one switch centred at x in strip coordinates, shifted down by y
// (every switch of the panel sits at y 0). sel is the selected position
// (top to bottom) of n positions, 2 or 3; labels holds one text per
// position; title and caption may be null. With dim set the whole switch is
// drawn at reduced opacity (an unavailable switch); the panel never dims.
//
// Two positions: the lever points up or down. Three: up, at the viewer
// (middle) or down.
void toggle(cairo_t* cr, double x, double y, int sel, int n, const char* title, const char* const* labels,
            const char* caption, bool dim);

} // namespace bww
