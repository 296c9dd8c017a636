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
// -25 ... +15 dB, widened in 5 dB steps to hold both curves with 3 dB to
// spare; a 10 dB grid when the range is above 60 dB.
PlotScale plotScale(const std::vector<double>& curve, const std::vector<double>& ref);

double plotX(double frequency);
double plotY(const PlotScale& sc, double level);

} // namespace kgui
