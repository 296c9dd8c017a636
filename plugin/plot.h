// Frequency-response curves for the editor's plot, computed on 1x copies of
// the amplifier's cores that a plot thread builds.
#pragma once

#include <vector>

#include "plugin/plugin.h"

constexpr int kPlotPoints = 120;

// Frequency of plot point i: 20 Hz to 20 kHz, logarithmically spaced.
double plotFreq(int i);

// Fills the current setting's curve and the all-knobs-at-5 curve, in dB
// relative to 1 kHz; both empty while the plot cores are still being built
// (the first call for a sample rate and supply starts that build).
void plotData(Plugin& pl, std::vector<double>& current, std::vector<double>& reference);

// Starts a plot job on plotThread (plotBusy already set).
void startPlotJob(Plugin& pl, double sampleRate, bool fullSupply);

// Cancels and joins the plot thread, and frees every plot core.
void stopPlots(Plugin& pl);
