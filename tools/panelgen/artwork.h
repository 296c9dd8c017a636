// Everything screen-printed on the sheet: frame, group marks, dial scales,
// captions.
#pragma once

#include <cairo.h>

namespace panel {

void printArtwork(cairo_t* cr);

} // namespace panel
