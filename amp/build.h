// The amplifier's circuit as a netlist plus its nonlinear devices.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "amp/parts.h"
#include "amp/setting.h"
#include "amp/speaker/filter.h"
#include "engine/net.h"

namespace keel {

// Device sections: the runner solves devices section by section.
constexpr int32_t kSecChannel1 = 0;
constexpr int32_t kSecChannel2 = 1;
constexpr int32_t kSecPower = 2;   // phase inverter and power stage
constexpr int32_t kSecSupply = 3;

// Indices of the five metered stages in Built::stagePorts.
constexpr int kStageFirst = 0;   // active channel's first triode
constexpr int kStageSecond = 1;  // active channel's second triode
constexpr int kStageV3A = 2;
constexpr int kStageV5 = 3;
constexpr int kStageV4 = 4;

// The knobs that turn potentiometers of the circuit.
constexpr int32_t kKnobVol1 = 0;
constexpr int32_t kKnobBass1 = 1;
constexpr int32_t kKnobTreble1 = 2;
constexpr int32_t kKnobVol2 = 3;
constexpr int32_t kKnobBass2 = 4;
constexpr int32_t kKnobTreble2 = 5;

// A potentiometer of a build: the knob that turns it and its two sections
// (indices in net.res).
struct Pot {
    int32_t knob = 0;
    int32_t top = 0;
    int32_t bottom = 0;
};

struct Built {
    dk::Net net;
    std::vector<dk::Dev> devs;              // in creation order
    std::vector<int32_t> groups;            // section of each device
    std::array<int32_t, 5> stagePorts{};    // grid-cathode port of each metered stage
    int32_t spkCap = -1;                    // loudspeaker's motional capacitor in net.caps, or -1
    double spkC = 0;                        // its value, 0 when there is none
    std::vector<Pot> pots;                  // every potentiometer, in creation order
    std::array<int32_t, 2> tubes{-1, -1};   // devices of V5 and V4 (their mismatch), -1 when absent
};

// The complete circuit for the given values and setting. Pure: equal inputs give
// identical netlists, and knob positions change resistor values only.
Built build(const Parts& p, const Setting& s);

// The sections of a knob's potentiometer at setting s (taper included).
PotSplit potValues(const Parts& p, const Setting& s, int32_t knob);

// Emission scale of power tube k (0: V5, 1: V4) at setting s.
double tubeScale(const Setting& s, int k);

// Writes into b the values that the knobs, taper and mismatch of s give: b
// must be a build of the same parts and of a setting with the same jack and
// preampTap. Equal to build(p, s), without allocating.
void retune(const Parts& p, const Setting& s, Built& b);

// The loudspeaker's Thiele-Small values from the parts (filter fields left
// at their defaults): the one source of its motional R, C and L, which the
// circuit, the response reference and the after-preamp filter share.
spkv::Params speakerParams(const Parts& p);

} // namespace keel
