// How the instance and its editor object are tied together: the editor's
// callbacks, and what every timer tick tells it.
#pragma once

#include "plugin/plugin.h"

// Binds the editor's callbacks (values, gestures, peak reset, status, plot
// data, the preset bar, the over lights) to this instance.
void bindCallbacks(Plugin& pl, kgui::Gui& g);

// Writes the editor's view of the instance: input peak, status line,
// indicators, decaying meters, and a new plot request when plot cores arrived.
void feedEditor(Plugin& pl, kgui::Gui& g);
// Writes the editor's level meters: the peaks since the last tick with their
// fall and hold, and the over lights (part of feedEditor).
void feedLevels(Plugin& pl, kgui::Gui& g);
