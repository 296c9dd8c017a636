/*
 * Turns the parameter values into an amplifier's settings and checks an amplifier against them.
 * Plugin::target gathers the knobs and switches into a Setting; Plugin::applyTo stores it as the
 * target, updates the mains frequency, moves jack and taper at once and, when immediate, puts the
 * chosen core straight on it. settledMatches compares the same target with the active core.
 */
#include "plugin/apply.h"

#include <algorithm>
#include <cmath>

keel::Core& activeCore(keel::Amp& a) { return a.tapMix >= 1 ? a.coreT : a.coreW; }
const keel::Core& activeCore(const keel::Amp& a) { return a.tapMix >= 1 ? a.coreT : a.coreW; }

// Exact comparison that leaves preampTap out: target() clears it while applyTo sets it on coreT,
// so counting it would keep a tapped amplifier from ever matching.
bool sameSetting(const keel::Setting& a, const keel::Setting& b) {
    return a.vol1 == b.vol1 && a.bass1 == b.bass1 && a.treble1 == b.treble1 && a.vol2 == b.vol2 &&
           a.bass2 == b.bass2 && a.treble2 == b.treble2 && a.jack == b.jack && a.mismatch == b.mismatch &&
           a.taper == b.taper;
}

bool settledMatches(const Plugin& pl, const keel::Amp& settled) {
    return sameSetting(pl.target(), activeCore(settled).setting) &&
           settled.powerOn == (pl.values[P_POWER].load() > 0.5) &&
           settled.spkOn == (pl.values[P_SPEAKER].load() > 0.5) &&
           settled.tapOn == (pl.values[P_TAP].load() > 0.5);
}

int ampKey(const keel::Amp& a) { return a.os + (a.parts.fullSupply ? kFullSupplyKey : 0); }

void snapshotValues(const Plugin& pl, double* out) {
    for (int k = 0; k < kParamCount; ++k)
        out[k] = pl.values[k].load();
    out[P_LEVEL] = out[P_LEVEL_DBU] = out[P_OUTPUT] = out[P_INREF] = 0;
}

void clearDelays(Plugin& pl) {
    std::fill(std::begin(pl.delayL), std::end(pl.delayL), 0.0);
    std::fill(std::begin(pl.delayR), std::end(pl.delayR), 0.0);
    pl.delayLPos = pl.delayRPos = 0;
}

keel::Setting Plugin::target() const {
    keel::Setting s;
    s.vol1 = keel::knobFromParam(values[P_VOL1].load());
    s.bass1 = keel::knobFromParam(values[P_BASS1].load());
    s.treble1 = keel::knobFromParam(values[P_TREBLE1].load());
    s.vol2 = keel::knobFromParam(values[P_VOL2].load());
    s.bass2 = keel::knobFromParam(values[P_BASS2].load());
    s.treble2 = keel::knobFromParam(values[P_TREBLE2].load());
    s.jack = keel::switchFromParam(values[P_JACK].load());
    s.mismatch = keel::mismatchFromParam(values[P_MISMATCH].load());
    s.taper = keel::switchFromParam(values[P_TAPER].load());
    s.preampTap = false;
    return s;
}

void Plugin::applyTo(keel::Amp* a, bool immediate) {
    if (!a)
        return;
    // Millivolts to volts: 100 becomes 0.1.
    a->inGain = values[P_LEVEL].load() / 1000.0;
    a->spkOn = values[P_SPEAKER].load() > 0.5;
    a->tapOn = values[P_TAP].load() > 0.5;
    a->powerOn = values[P_POWER].load() > 0.5;

    const double hz = values[P_MAINS].load() > 0.5 ? 50.0 : 60.0;
    if (hz != a->parts.mainsHz) {
        a->parts.mainsHz = hz;
        // The spares change too, because the next call tests only a->parts.mainsHz. mainsStep is
        // in radians per sample: 60 Hz at an fs of 48000 gives about 0.00785.
        for (keel::Core* c : {&a->coreW, &a->coreT, &a->coreWSpare, &a->coreTSpare}) {
            c->parts.mainsHz = hz;
            c->mainsStep = 2 * M_PI * hz / c->fs;
        }
    }

    a->target = target();
    // A copy of the setting in force, so the knobs keep their present positions while jack and
    // taper jump. Midway through a tap crossfade, say at tapMix 0.4, both branches below run and
    // both cores get coreW's knobs.
    const keel::Setting present = activeCore(*a).setting;
    if (a->target.jack != present.jack || a->target.taper != present.taper) {
        keel::Setting s = present;
        s.jack = a->target.jack;
        s.taper = a->target.taper;
        if (a->tapMix < 1) {
            s.preampTap = false;
            a->coreW.apply(s);
            a->refreshRefW();
        }
        if (a->tapMix > 0) {
            s.preampTap = true;
            a->coreT.apply(s);
            a->refreshRefT();
        }
    }

    if (immediate) {
        // No fade: the mixes land on their end values, and only the core selected by tapOn gets
        // the full target.
        a->tapMix = a->tapOn ? 1 : 0;
        keel::Setting s = a->target;
        s.preampTap = a->tapOn;
        if (a->tapOn) {
            a->coreT.apply(s);
            a->refreshRefT();
        } else {
            a->coreW.apply(s);
            a->refreshRefW();
        }
        a->spkMix = a->spkOn ? 1 : 0;
        a->powerMix = a->powerOn ? 1 : 0;
        a->glideTick = 0;
    }
}
