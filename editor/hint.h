// Readouts of the small knobs and the hover hint: a one-line text about the
// dragged or hovered control, drawn as a small label beside it.
#pragma once

#include <cstddef>

#include "editor/gui.h"

namespace kgui {

// "%.0f mV · %+.1f dBu": instrument level in mV peak and as dBu.
void readoutInput(char* buf, size_t size, double mv);
// "%+.1f dB".
void readoutOutput(char* buf, size_t size, double db);
// "%.1f %%".
void readoutMismatch(char* buf, size_t size, double percent);

// Fraction of the volume pot's track below the wiper at dial fraction x
// (clamped to 0 ... 1) for taper 0 (log 15 %), 1 (log 10 %) or 2 (linear).
double taperFraction(double x, int taper);

// Control the hint is about: the dragged knob, else the hovered control,
// while pointerOn is set; -1 when there is no hint.
int hintControl(const Gui& g);
// Top of the hint label in lower units: inside the response plot, below
// its title and legend.
inline constexpr double HINT_TOP = 184;
// Where the hint label is anchored, in window pixels: the centre of its top
// edge, at HINT_TOP under the control's x (`above` is always false).
void hintAnchor(const Gui& g, int control, double& x, double& y, bool& above);
// Draws the hint label (nothing when there is no hint). The label stays at
// its control rather than following the pointer, so a frame depends only on
// what the signature covers.
void drawHint(const Gui& g, cairo_t* cr);

} // namespace kgui
