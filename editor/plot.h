// Pieces of the response plot that the tests check on their own: the key of
// the plotted setting, the level scale and the mapping into the graph (lower
// units, plot area origin).
#pragma once

#include <string>
#include <vector>

#include "editor/gui.h"

namespace kgui {

// Points of a response curve, 20 Hz to 20 kHz, logarithmically spaced.
inline constexpr int PLOT_POINTS = 120;

// "%.4g|" of the parameters that change the plotted curves: input jack,
// the six panel knobs, speaker, power supply, pot taper, signal tap.
std::string plotKeyOf(const Gui& g);

struct PlotScale {
    double lo, hi, step; // dB at the bottom and top of the graph, grid step
};
// -45 ... +15 dB with a 5 dB grid, whatever the curves: the range stays put
// when the view changes and always holds a labelled 0 dB line.
PlotScale plotScale(const std::vector<double>& curve, const std::vector<double>& ref);

double plotX(double frequency);
double plotY(const PlotScale& sc, double level);

} // namespace kgui
