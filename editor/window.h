// The editor's X side: the child window inside the host's window, its Xlib
// Cairo surface, the decoded photograph, sizing and the present sequence.
// The plug-in's gui extension calls these with its editor lock held; each
// runs inside its own bwx::Guard as well, so X errors on the editor's
// display never reach the host's handler.
#pragma once

#include <cstdint>

#include "editor/gui.h"

namespace kgui {

// Default window size in pixels.
inline constexpr int DEFAULT_W = 1400;
// The narrowest and widest window. Below 1000 pixels the lower area's text
// (12 lower units) would be drawn smaller than 10 pixels.
inline constexpr int MIN_W = 1000, MAX_W = 2600;
// Height for a width by the fixed aspect 1800 : 935, exact (not rounded).
double heightFor(double width);
// The size the editor accepts for a requested one: width clamped to
// MIN_W ... MAX_W, height from the aspect, rounded to nearest. The requested
// height is ignored.
void adjustSize(uint32_t& width, uint32_t& height);
// A size within the limits adjustSize keeps to: width MIN_W ... MAX_W and height
// between the heights of those two widths. The aspect is not checked, so a
// host's rounding of it stays accepted.
bool sizeAllowed(uint32_t width, uint32_t height);
// Rounds a size in pixels to nearest, halves away from zero.
uint32_t roundSize(double v);

// Decodes the embedded panel photograph into an RGB24 image surface
// (1800 x 260). Null if it cannot be decoded.
cairo_surface_t* decodePanel();

// Puts the editor into a host window (parent 0: the root window of the
// default screen) at w x h pixels: drops an existing window first (surface,
// scaled photograph, window), then creates the child window and its surface
// and decodes the photograph if it is not held yet. The window stays
// unmapped. False, with nothing created, when display is null or the parent
// is no window on it.
bool attach(Gui& g, Display* display, unsigned long parent, int w, int h);
// Maps the window and draws a frame.
void show(Gui& g);
// Unmaps the window.
void hide(Gui& g);
// New window size: records it and, with a window and surface, resizes both
// and draws a frame.
void resize(Gui& g, int w, int h);
// Releases the surface, the scaled photograph and the window, in that
// order, and syncs the display. The object keeps its photograph and
// callbacks; delete it after.
void detach(Gui& g);
// Composes one frame off screen and copies it to the window in one paint.
void present(Gui& g);

} // namespace kgui
