// The metal and bakelite parts mounted on the panel, with their shadows.
#pragma once

#include <cairo.h>

#include "noise.h"

namespace panel {

void mountHardware(cairo_t* cr, Rng& rng);

} // namespace panel
