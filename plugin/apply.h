// How parameter values reach an amplifier instance, and the small questions
// the shell asks of one.
#pragma once

#include "amp/amp.h"
#include "plugin/plugin.h"

// The core whose setting is the present one: the after-preamp core once the
// tap crossfade has reached it, else the whole amplifier.
keel::Core& activeCore(keel::Amp& a);
const keel::Core& activeCore(const keel::Amp& a);

// Settings compared as the player sets them: knobs, jack, mismatch and taper.
bool sameSetting(const keel::Setting& a, const keel::Setting& b);

// A settled amplifier stands where the present values put it: its active
// core's setting (as sameSetting compares) and its Power, Speaker and signal
// tap switches.
bool settledMatches(const Plugin& pl, const keel::Amp& settled);

// Configuration key of an amplifier: its oversampling plus 10 with the full supply.
int ampKey(const keel::Amp& a);

// The parameter snapshot a pack is compared by: the values without the ones
// that never need a new amplifier (level in both units, output gain, input reference).
void snapshotValues(const Plugin& pl, double* out);

// Zeroes both 31-sample delay lines and their positions.
void clearDelays(Plugin& pl);
