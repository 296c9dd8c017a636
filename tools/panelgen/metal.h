// The bare panel sheet and the photographic finish applied over the
// finished artwork.
#pragma once

#include <cairo.h>

#include "noise.h"

namespace panel {

// Fills an opaque ARGB32 surface with brushed aluminium: horizontal grain of
// several lengths over a slightly warm grey.
void brushedSheet(cairo_surface_t* s, Rng& rng);

// What the camera adds: light falloff toward the ends and edges, a broad
// soft reflection of the studio light, a touch of warmth and sensor grain.
void photoFinish(cairo_surface_t* s, Rng& rng);

} // namespace panel
