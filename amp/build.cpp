/*
 * Turns component values and a setting into a netlist, its nonlinear devices and the indices by
 * which other code finds them. build() drives a Builder whose methods each add a part of the
 * circuit, joined by shared node names: input, both channels and phase inverter on stiff rails, or
 * the same with power stage, transformer, loudspeaker and supply. The methods append, so the order
 * of calls fixes port, device and resistor indices. retune() uses the recorded ones to rewrite
 * knob-dependent values in place, through the same helpers as build().
 */
#include "amp/build.h"

#include <cmath>
#include <string>

#include "amp/devices.h"

namespace keel {

namespace {

struct Builder {
    Built b;
    dk::Net& n = b.net;

    // Two ports (grid and plate against the cathode) and the interelectrode capacitances.
    int32_t addTriode(const Parts& parts, const std::string& g, const std::string& p, const std::string& k) {
        // A device owns nPorts consecutive ports from its first, so no other port may be added
        // between these two. The grid port comes first, which makes the return value fit
        // stagePorts.
        int32_t first = n.port(g, k);
        n.port(p, k);
        dk::Dev d;
        d.kind = kTriode;
        d.port = first;
        d.nPorts = 2;
        // The plate voltage reaches the plate current only as vp / mu beside
        // the grid voltage, so the runner linearises the section over mu
        // times as many volts on the plate as on the grid.
        d.widen[1] = k6SL7.mu;
        b.devs.push_back(d);
        n.c(g, p, parts.cTriodeGP);
        n.c(g, k, parts.cTriodeGK);
        n.c(p, k, parts.cTriodePK);
        return first;
    }

    int32_t addPowerTube(const std::string& g1, const std::string& g2, const std::string& p,
                         const std::string& k, const Setting& s, int tube) {
        b.tubes[size_t(tube)] = int32_t(b.devs.size());
        int32_t first = n.port(g1, k);
        n.port(g2, k);
        n.port(p, k);
        dk::Dev d;
        d.kind = kPowerTube;
        d.port = first;
        d.nPorts = 3;
        d.scale = tubeScale(s, tube);
        b.devs.push_back(d);
        return first;
    }

    // A one-port device of the given kind between a and b.
    void addOnePort(const std::string& a, const std::string& bn, int32_t kind) {
        dk::Dev d;
        d.kind = kind;
        d.port = n.port(a, bn);
        d.nPorts = 1;
        if (kind == kDiode)
            markJunction(d);
        if (kind == kRectifier)
            d.offBelow = k5AR4.off;  // current and slope are exactly 0 at and below it
        b.devs.push_back(d);
    }

    // Every device added since the last call belongs to section sec.
    void section(int32_t sec) {
        // Only devices without an entry yet are labelled, so the call must come right after the
        // devices it covers. After both channels the list reads 0, 0, 1, 1: two triodes each.
        while (b.groups.size() < b.devs.size())
            b.groups.push_back(sec);
    }

    void pot(const std::string& top, const std::string& wiper, const std::string& bottom, const Parts& p,
             const Setting& s, int32_t knob) {
        PotSplit ps = potValues(p, s, knob);
        // Taken before the two resistors are added, so that the pair is first and first + 1, top
        // section first. retune() finds the sections again by these indices.
        const int32_t first = int32_t(n.res.size());
        n.r(top, wiper, ps.top);
        n.r(wiper, bottom, ps.bottom);
        b.pots.push_back({knob, first, first + 1});
    }

    void input(const Parts& p, int32_t jack) {
        // The instrument jack drives the second channel through rSource alone and ties the first
        // channel's grid to ground through rIn and rInShunt. The other positions drive the first
        // channel; the guitar jack adds a leg of rIn and rInShunt to ground, which divides the
        // signal.
        if (jack == kJackInst) {
            n.src("g2a", p.rSource, 0);
            n.r("g1a", "j1", p.rIn);
            n.r("j1", "0", p.rInShunt);
            return;
        }
        n.src("in1", p.rSource, 0);
        n.r("in1", "g1a", p.rIn);
        if (jack == kJackGuitar) {
            n.r("g1a", "j1", p.rIn);
            n.r("j1", "0", p.rInShunt);
        }
        n.r("g2a", "0", p.rInShort);  // the unused channel's input is shorted
    }

    void channel(const Parts& p, const Setting& s, int ch, bool active) {
        const std::string i = std::to_string(ch);
        const std::string ga = "g" + i + "a", pa = "p" + i + "a", ka = "k" + i + "a";
        const std::string gb = "g" + i + "b", pb = "p" + i + "b", kb = "k" + i + "b";
        const std::string vt = "vt" + i, I = "I" + i, P = "P" + i, W = "W" + i, Q = "Q" + i;
        const std::string T = "T" + i, U = "U" + i, Y = "Y" + i;

        n.r(ga, "0", ch == 1 ? p.rGrid1 : p.rGrid2);
        int32_t first = addTriode(p, ga, pa, ka);
        if (active)
            b.stagePorts[kStageFirst] = first;
        n.r(ka, "0", p.rkA);
        n.r(pa, "B4", p.rpA);
        n.c(pa, vt, p.cCpl1);
        pot(vt, gb, "0", p, s, ch == 1 ? kKnobVol1 : kKnobVol2);
        int32_t second = addTriode(p, gb, pb, kb);
        if (active)
            b.stagePorts[kStageSecond] = second;
        n.r(kb, "0", p.rkB);
        n.r(pb, "B4", p.rpB);
        n.c(pb, I, p.cCpl2);

        // Tone network: bass pot P-W-Q, treble pot T-Y-U, output at Y.
        n.r(I, P, p.rTone1);
        pot(P, W, Q, p, s, ch == 1 ? kKnobBass1 : kKnobBass2);
        n.r(Q, "0", p.rTone2);
        n.c(P, W, p.cBass1);
        n.c(Q, W, p.cBass2);
        n.r(W, "0", p.rTone3);
        n.r(W, Y, p.rTone4);
        n.c(I, T, p.cTreble1);
        pot(T, Y, U, p, s, ch == 1 ? kKnobTreble1 : kKnobTreble2);
        n.c(U, "0", p.cTreble2);
        n.r(Y, "mix", p.rMix);
        section(ch == 1 ? kSecChannel1 : kSecChannel2);
    }

    // Cathode-coupled inverter. The whole amplifier closes the feedback loop from
    // the 16-ohm tap and feeds the power grids through stoppers; the after-preamp
    // circuit returns the feedback resistor to ground and ends at the coupling network.
    void phaseInverter(const Parts& p, bool whole) {
        b.stagePorts[kStageV3A] = addTriode(p, "mix", "pA", "kA");
        n.r("pA", "B3", p.rpPI);
        n.r("kA", "N", p.rkPI);
        addTriode(p, "gB", "pB", "N");
        n.r("pB", "B3", p.rpPI);
        n.r("N", "0", p.rTail);
        n.c("N", "0", p.cTail);
        n.r("pA", "J", p.rPI1);
        n.r("J", "pB", p.rPI2);
        n.c("J", "gB", p.cPI);
        n.r("gB", "0", p.rgPI);
        if (whole)
            n.r("s16", "kA", p.rFeedback);
        else
            n.r("kA", "0", p.rFeedback);
        n.c("pA", "c5", p.cOut);
        n.r("c5", "BIAS", p.rBiasFeed);
        if (whole)
            n.r("c5", "g5", p.rGridStop);
        n.c("pB", "c4", p.cOut);
        n.r("c4", "BIAS", p.rBiasFeed);
        if (whole)
            n.r("c4", "g4", p.rGridStop);
    }

    void powerStage(const Parts& p, const Setting& s) {
        b.stagePorts[kStageV5] = int32_t(n.ports.size());
        addPowerTube("g5", "B2", "a5", "0", s, 0);
        b.stagePorts[kStageV4] = int32_t(n.ports.size());
        addPowerTube("g4", "B2", "a4", "0", s, 1);
        if (p.otSat) {
            dk::Dev d;
            d.kind = kCore;
            d.port = n.port("a5w", "a4w");
            d.nPorts = 1;
            d.par = &OT_CORE;
            d.integ = true;
            b.devs.push_back(d);
        }
        section(kSecPower);
    }

    // Push-pull output transformer: two primary halves, secondary in two sections
    // (ground to the 8-ohm tap, 8-ohm to 16-ohm tap).
    void outputTransformer(const Parts& p) {
        // Voltage ratios are the roots of impedance ratios, taken against the whole primary. With
        // otZpp at 6400 and taps of 8 and 16 ohms, t8 is 0.0354, t16 is 0.05 and the upper section
        // d is 0.0146.
        const double t8 = std::sqrt(p.otZ8 / p.otZpp), t16 = std::sqrt(p.otZ16 / p.otZpp), d = t16 - t8;
        const double L = p.otLpri, k = p.otKps, kp = p.otKpp;
        n.r("a5", "a5w", p.otRpri / 2);
        n.r("a4", "a4w", p.otRpri / 2);
        n.r("s8w", "s8", p.otR8);
        n.r("s16w", "s16", p.otR16 - p.otR8);
        dk::Mat m(4, 4);
        // Inductance goes with the square of the turns, so half the primary has L / 4. A mutual
        // term is a coupling factor times the root of the two self-inductances: k * sqrt(L / 4 *
        // t8 * t8 * L) = k * t8 * L / 2. With kp at 1 the halves in series add up to L / 4 + L / 4
        // + 2 * L / 4 = L.
        m(0, 0) = m(1, 1) = L / 4;
        m(0, 1) = m(1, 0) = kp * L / 4;
        m(0, 2) = m(2, 0) = m(1, 2) = m(2, 1) = k * t8 * L / 2;
        m(0, 3) = m(3, 0) = m(1, 3) = m(3, 1) = k * d * L / 2;
        m(2, 2) = t8 * t8 * L;
        m(3, 3) = d * d * L;
        m(2, 3) = m(3, 2) = p.otKss * t8 * d * L;
        // The primary halves run in the same sense from a5w through B1 to a4w, so equal plate
        // currents drawn from B1 cancel in the core. The matrix rows follow this order of
        // windings.
        n.coupled({{"a5w", "B1"}, {"B1", "a4w"}, {"s8w", "0"}, {"s16w", "s8"}}, m);
        n.r("s16", "0", p.otRs16Leak);
        n.c("a5w", "a4w", p.otCpri);
        n.r("a5w", "a4w", p.otRcore);
    }

    // Sealed-box loudspeaker as an electrical load: voice coil, then the
    // mechanical resonance as a parallel R, C, L at the motional node.
    void loudspeaker(const Parts& p) {
        const spkv::Motional m = spkv::motional(speakerParams(p));
        const double res = m.res, cmes = m.cmes, lces = m.lces;
        n.r("s8", "sl", p.spkRe);
        dk::Mat le(1, 1);
        le(0, 0) = p.spkLe;
        n.coupled({{"sl", "sm"}}, le);
        n.r("sl", "sm", p.spkRle);
        n.r("sm", "0", res);
        // Index of the capacitor added below; Core::apply probes its current, from which run1
        // derives the loudspeaker signal.
        b.spkCap = int32_t(n.caps.size());
        b.spkC = cmes;
        n.c("sm", "0", cmes);
        dk::Mat lm(1, 1);
        lm(0, 0) = lces;
        n.coupled({{"sm", "0"}}, lm);
    }

    void filter(const Parts& p) {
        n.c("B1", "0", p.cFilt1);
        n.r("B1", "B2", p.rFilt1);
        n.c("B2", "0", p.cFilt2);
        n.r("B2", "B3", p.rFilt2);
        n.c("B3", "0", p.cFilt3);
        n.r("B2", "B4", p.rFilt3);
        n.c("B4", "0", p.cFilt4);
    }

    void supply(const Parts& p) {
        if (p.fullSupply == 0) {
            // The input numbers must agree with Core::inputs: u[1] is the DC high voltage here and
            // the mains sine in the other branch, and u[2] is the bias voltage, which only this
            // branch uses.
            n.src("hvdc", p.hvR, 1);
            addOnePort("hvdc", "B1", kRectifier);  // the 5AR4 as one diode
            filter(p);
            n.src("br", p.biasR, 2);
        } else {
            n.src("mp", p.mainsR, 1);
            // Turns ratio of one half of the secondary to the primary. With mainsV at 120 and
            // ptVsec at 360 it is 3, so each half has 9 times the primary's inductance.
            const double r = p.ptVsec / p.mainsV, lp = p.ptLpri, k = p.ptKps, ks = p.ptKss;
            dk::Mat m(3, 3);
            m(0, 0) = lp;
            m(1, 1) = m(2, 2) = r * r * lp;
            m(0, 1) = m(1, 0) = m(0, 2) = m(2, 0) = k * r * lp;
            m(1, 2) = m(2, 1) = ks * r * r * lp;
            // The halves run in the same sense through ct, so their outer ends swing oppositely
            // around it and the two rectifiers take turns.
            n.coupled({{"mp", "0"}, {"hvaw", "ct"}, {"ct", "hvbw"}}, m);
            n.r("ct", "0", p.ptRct);
            n.r("hvaw", "hva", p.ptRsec);
            n.r("hvbw", "hvb", p.ptRsec);
            n.r("hvb", "0", p.ptRhvbLeak);
            addOnePort("hva", "B1", kRectifier);  // full-wave: both anodes
            addOnePort("hvb", "B1", kRectifier);
            filter(p);
            n.r("hva", "br", p.rBiasTap);
            n.r("br", "0", p.rBiasDiv);
        }
        addOnePort("BIAS", "br", kDiode);  // bias rectifier conducts from BIAS to br
        n.r("BIAS", "0", p.rBiasLoad);
        n.c("BIAS", "0", p.cBias);
        section(kSecSupply);
    }
};

} // namespace

PotSplit potValues(const Parts& p, const Setting& s, int32_t knob) {
    // Only the volume knobs go through the taper; the tone knobs give the wiper position directly.
    // Any number not listed counts as the second treble knob.
    switch (knob) {
    case kKnobVol1:
        return potSplit(volumeFraction(s.vol1, s.taper), p.rVolume);
    case kKnobVol2:
        return potSplit(volumeFraction(s.vol2, s.taper), p.rVolume);
    case kKnobBass1:
        return potSplit(s.bass1, p.rBass);
    case kKnobBass2:
        return potSplit(s.bass2, p.rBass);
    case kKnobTreble1:
        return potSplit(s.treble1, p.rTreble1);
    default:
        return potSplit(s.treble2, p.rTreble2);
    }
}

// The two scales average 1, so a mismatch shifts emission from one tube to the other: 0.1 gives
// 1.05 and 0.95.
double tubeScale(const Setting& s, int k) { return k == 0 ? 1 + s.mismatch / 2 : 1 - s.mismatch / 2; }

void retune(const Parts& p, const Setting& s, Built& b) {
    for (const Pot& pot : b.pots) {
        const PotSplit ps = potValues(p, s, pot.knob);
        b.net.res[size_t(pot.top)].v = dk::Net::resistance(ps.top);
        b.net.res[size_t(pot.bottom)].v = dk::Net::resistance(ps.bottom);
    }
    for (int k = 0; k < 2; ++k)
        if (b.tubes[size_t(k)] >= 0)
            b.devs[size_t(b.tubes[size_t(k)])].scale = tubeScale(s, k);
}

spkv::Params speakerParams(const Parts& p) {
    spkv::Params sp;
    sp.re = p.spkRe;
    sp.le = p.spkLe;
    sp.rle = p.spkRle;
    sp.fRes = p.spkFs;
    sp.qms = p.spkQms;
    sp.qes = p.spkQes;
    sp.vas = p.spkVas;
    sp.vBox = p.spkVb;
    return sp;
}

Built build(const Parts& p, const Setting& s) {
    Builder bl;
    dk::Net& n = bl.n;
    // Out-of-range switch values act as the nearest position.
    const int32_t jack = switchPos(s.jack);
    const bool ch2 = jack == kJackInst;

    bl.input(p, jack);
    // Channel 1 comes first whatever the jack: device indices are then the same for each jack
    // position, and takeDevices carries the transformer core's state across a jack change by
    // index.
    bl.channel(p, s, 1, !ch2);
    bl.channel(p, s, 2, ch2);

    if (s.preampTap) {
        // Rails as stiff sources; the circuit ends after the phase inverter.
        n.src("B4", p.rRail, 1);
        n.src("B3", p.rRail, 2);
        n.src("BIAS", p.rRail, 3);
        bl.phaseInverter(p, false);
        bl.section(kSecPower);
        // There are no power tubes here; a valid port keeps readers of all five entries, such as
        // refsOf, in range.
        bl.b.stagePorts[kStageV5] = bl.b.stagePorts[kStageV4] = bl.b.stagePorts[kStageV3A];
        // Doubled to give four outputs like the whole amplifier; run1 reads the first as V3A's
        // grid voltage.
        n.out("mix", "0");
        n.out("mix", "0");
        n.out("B4", "0");
        n.out("BIAS", "0");
        // A member is not moved implicitly on return as a local variable is, so without std::move
        // the whole netlist would be copied.
        return std::move(bl.b);
    }

    bl.phaseInverter(p, true);
    bl.powerStage(p, s);
    bl.outputTransformer(p);
    bl.loudspeaker(p);
    bl.supply(p);
    // The 8-ohm tap must be the first output: run1 takes that one as the loudspeaker's terminal
    // voltage.
    n.out("s8", "0");
    n.out("sm", "0");
    n.out("B1", "0");
    n.out("BIAS", "0");
    return std::move(bl.b);
}

} // namespace keel
