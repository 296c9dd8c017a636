// Where things sit on the front panel, in panel pixels (the image is the
// panel at one pixel per unit). The editor draws its live overlays at these
// same places, so they must not drift.
#pragma once

#include "assets/layout.h"

namespace panel {

inline constexpr int W = 1800;
inline constexpr int H = 260;

// Large knobs: centre x, centre y, skirt radius. Volume, Treble, Bass of
// channel 1, then of channel 2.
inline constexpr const double (&KNOB)[6][3] = KEELKNOB;
inline constexpr const char* KNOB_LABEL[6] = {"VOLUME", "TREBLE", "BASS", "VOLUME", "TREBLE", "BASS"};

// The dial runs from 0 at -150 degrees to 10 at +150 degrees, clockwise from
// straight up.
inline constexpr double DIAL_START_DEG = -150;
inline constexpr double DIAL_SPAN_DEG = 300;

// Input jacks, left to right.
inline constexpr double JACK_Y = KEELJACK_Y;
inline constexpr double JACK_X[3] = {KEELJACK_X[1], KEELJACK_X[0], KEELJACK_X[2]};
inline constexpr const char* JACK_LABEL[3] = {"GUITAR", "BASS", "INST."};

// Power toggle bushing and the pilot jewel beside it.
inline constexpr double POWER_X = KEELPOWER_X, POWER_Y = KEELPOWER_Y;
inline constexpr double PILOT_X = 1440, PILOT_Y = 122;

// Centre of the model nameplate at the right end.
inline constexpr double MODEL_X = 1679;

// Baseline of the control captions under the knobs and switches.
inline constexpr double CAPTION_Y = 214;

} // namespace panel
