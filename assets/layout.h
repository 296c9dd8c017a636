// Where the live parts of the front panel sit, in panel units (the
// photograph is one pixel per unit). The panel generator paints them here,
// and the editor draws its overlays and places its hit areas at the same
// points, so both read this one table.
#pragma once

// The six large knobs: centre x, centre y, skirt radius. Volume, Treble,
// Bass of channel 1, then of channel 2.
inline constexpr double KEELKNOB[6][3] = {
    {505, 112, 50}, {655, 112, 50}, {805, 112, 50},
    {965, 112, 50}, {1115, 112, 50}, {1265, 112, 50},
};

// Input jack centres, indexed by the value of the Input jack parameter:
// 0 Bass (channel 1), 1 Guitar (channel 1), 2 Inst. (channel 2). On the
// panel they read Guitar, Bass, Inst. from left to right.
inline constexpr double KEELJACK_X[3] = {265, 165, 370};
inline constexpr double KEELJACK_Y = 128;

// Centre of the power toggle's bushing.
inline constexpr double KEELPOWER_X = 1530, KEELPOWER_Y = 122;

// Centre and radius of the pilot lamp's jewel (painted unlit).
inline constexpr double KEELPILOT_X = 1440, KEELPILOT_Y = 122, KEELPILOT_R = 13.5;
