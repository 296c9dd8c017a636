// Shading helpers for round parts: soft shadows, spun-metal discs and
// bevelled edges.
#pragma once

#include <cairo.h>

#include <functional>

#include "noise.h"

namespace panel {

// Draws the shapes that `shapes` fills (in any colour) as a blurred shadow of
// the given darkness, moved by (dx, dy). Blur radius in pixels.
void softShadow(cairo_t* cr, double dx, double dy, int blur, double alpha,
                const std::function<void(cairo_t*)>& shapes);

// Spun (lathe-turned) metal disc of radius r: concentric fine grooves and
// the bow-tie reflection of turned metal. `tint` scales the brightness,
// `phase` turns the reflection.
void spunDisc(cairo_t* cr, Rng& rng, double cx, double cy, double r, double tint, double phase);

// A thin edge ring: dark on the lower right, light on the upper left (raised)
// or the other way round (sunk).
void bevel(cairo_t* cr, double cx, double cy, double r, double width, double strength, bool raised);

} // namespace panel
