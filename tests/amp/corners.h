// The corners of the controls that the amplifier tests sweep: every
// combination of the settings that can change the circuit's gain structure or
// topology, with the remaining controls spread evenly across the table.
#pragma once

#include <vector>

#include "amp/setting.h"

namespace amptest {

// One corner of the controls the shell can set.
struct Corner {
    keel::Setting s;
    bool spk, tap, power;
};

// The corners swept for one supply. The full product (64 knob corners x 3
// jacks x 3 tapers x 2 mismatches x 2 x 2 x 2 switches, 9216 per supply) would
// take far too long. What can blow the circuit up is the active channel's
// gain structure (its volume, bass and treble at the ends of their tracks, the
// 1-ohm pot sections), the topology (jack, tap) and the taper of the volume
// law; so every combination of jack, taper, tap and the active channel's three
// knobs at 0 or 1 is run (144 corners). The remaining controls (the other
// channel's knobs, the mismatch, the speaker model and the power switch) are
// set from bits of the corner's index so that each takes both values evenly
// across the table and in combination with every jack and tap.
inline std::vector<Corner> corners() {
    std::vector<Corner> out;
    int idx = 0;
    for (int jack = 0; jack < 3; ++jack)
        for (int taper = 0; taper < 3; ++taper)
            for (int tap = 0; tap < 2; ++tap)
                for (int knobs = 0; knobs < 8; ++knobs, ++idx) {
                    Corner c{};
                    keel::Setting& s = c.s;
                    const double vol = knobs & 1, bass = (knobs >> 1) & 1, treble = (knobs >> 2) & 1;
                    const int h = idx * 2654435761u >> 7;  // scrambled bits for the rest
                    const double other[3] = {double(h & 1), double((h >> 1) & 1), double((h >> 2) & 1)};
                    if (jack == keel::kJackInst) {
                        s.vol2 = vol, s.bass2 = bass, s.treble2 = treble;
                        s.vol1 = other[0], s.bass1 = other[1], s.treble1 = other[2];
                    } else {
                        s.vol1 = vol, s.bass1 = bass, s.treble1 = treble;
                        s.vol2 = other[0], s.bass2 = other[1], s.treble2 = other[2];
                    }
                    s.jack = jack;
                    s.taper = taper;
                    s.mismatch = (h >> 3) & 1 ? 0.1 : 0.0;
                    c.spk = (h >> 4) & 1;
                    c.power = (h >> 5) & 1;
                    c.tap = tap;
                    out.push_back(c);
                }
    return out;
}

} // namespace amptest
