// What the player turns while playing, and the laws that turn knob positions
// into potentiometer sections.
#pragma once

#include <cstdint>

namespace keel {

// Input jack positions.
constexpr int32_t kJackBass = 0;   // "Bass (channel 1)"
constexpr int32_t kJackGuitar = 1; // "Guitar (channel 1)"
constexpr int32_t kJackInst = 2;   // "Inst. (channel 2)"

// Volume-pot tapers.
constexpr int32_t kTaperLog15 = 0; // "Log 15 % (original)"
constexpr int32_t kTaperLog10 = 1; // "Log 10 %"
constexpr int32_t kTaperLinear = 2; // "Linear"

struct Setting {
    double vol1 = 0.5;     // knob positions, 0 to 1
    double bass1 = 0.5;
    double treble1 = 0.5;
    double vol2 = 0.5;
    double bass2 = 0.5;
    double treble2 = 0.5;
    int32_t jack = 0;      // kJack*
    double mismatch = 0;   // power-tube mismatch as a fraction
    int32_t taper = 0;     // kTaper*
    bool preampTap = false; // the circuit ends after the phase inverter
};

// The two sections of a potentiometer: top end to wiper, wiper to bottom end.
struct PotSplit {
    double top = 0;
    double bottom = 0;
};

// Any integer switch value mapped to 0, 1 or 2: below 1 is 0, 2 and above is 2.
int32_t switchPos(int32_t v);

// Fraction of the volume track between wiper and ground for knob position x.
double volumeFraction(double x, int32_t taper);

// A track of resistance r split at fraction t from the bottom; no section below 1 ohm.
PotSplit potSplit(double t, double r);

// Parameter values (knobs 0 to 10, choices as numbers, mismatch in percent)
// to the fields of a Setting.
double knobFromParam(double value);
int32_t switchFromParam(double value);
double mismatchFromParam(double percent);

} // namespace keel
