// Component values of the amplifier and the configuration choices that need a
// new amplifier instance when they change (supply kind, transformer-core model).
// The member initialisers are the default table; the builder reads these values.
#pragma once

#include <cstdint>

namespace keel {

struct Parts {
    // Input and first stages.
    double rIn = 120000;          // input series resistor: in1-g1a, also g1a-j1
    double rInShunt = 100000;     // j1 to ground
    double rGrid1 = 5600000;      // g1a to ground
    double rGrid2 = 2200000;      // g2a to ground
    double rkA = 5600;            // first-stage cathode resistors
    double rpA = 470000;          // first-stage plate resistors to B4
    double cCpl1 = 2.2e-08;       // first-stage coupling capacitors to the volume pots
    double rVolume = 1000000;     // volume pot, whole track
    double rkB = 2200;            // second-stage cathode resistors
    double rpB = 220000;          // second-stage plate resistors to B4
    double cCpl2 = 2.2e-08;       // second-stage coupling capacitors into the tone network
    double rInShort = 1;          // the unused channel's input to ground, shorted (ohm)

    // Interelectrode capacitances of every 6SL7 section (farad); no source
    // is recorded for them.
    double cTriodeGP = 2.8e-12;   // grid to plate (the one the stage's gain multiplies)
    double cTriodeGK = 3.2e-12;   // grid to cathode
    double cTriodePK = 3.5e-12;   // plate to cathode

    // Tone network (per channel).
    double rTone1 = 220000;       // I-P
    double rBass = 1000000;       // bass pot, whole track (P-W-Q)
    double rTone2 = 22000;        // Q to ground
    double cBass1 = 1e-09;        // P-W
    double cBass2 = 1e-08;        // Q-W
    double rTone3 = 270000;       // W to ground
    double rTone4 = 120000;       // W-Y
    double cTreble1 = 4.7e-10;    // I-T
    double rTreble2 = 1000000;    // treble pot of channel 2, whole track (T-Y-U)
    double cTreble2 = 4.7e-09;    // U to ground
    double rTreble1 = 1000000;    // treble pot of channel 1, whole track
    double rMix = 270000;         // mixing resistor of each channel, Y-mix

    // Phase inverter.
    double rpPI = 120000;         // plate resistors pA, pB to B3
    double rkPI = 220;            // kA-N
    double rTail = 1000;          // N to ground
    double cTail = 2.5e-05;       // across the tail
    double rPI1 = 470000;         // pA-J
    double rPI2 = 510000;         // J-pB
    double cPI = 2.2e-08;         // J-gB
    double rgPI = 470000;         // gB to ground
    double rFeedback = 10000;     // 16-ohm tap to kA

    // Power stage coupling and bias feed.
    double cOut = 2.2e-08;        // pA-c5, pB-c4
    double rBiasFeed = 270000;    // c5, c4 to BIAS
    double rGridStop = 1000;      // c5-g5, c4-g4

    // Supply filter.
    double cFilt1 = 3e-05;        // B1 to ground
    double rFilt1 = 1000;         // B1-B2
    double cFilt2 = 4e-05;        // B2 to ground
    double rFilt2 = 22000;        // B2-B3
    double cFilt3 = 4e-05;        // B3 to ground
    double rFilt3 = 22000;        // B2-B4
    double cFilt4 = 4e-05;        // B4 to ground

    // Bias supply.
    double rBiasTap = 100000;     // full supply: hva-br
    double rBiasDiv = 56000;      // full supply: br to ground
    double rBiasLoad = 47000;     // BIAS to ground
    double cBias = 0.0001;        // BIAS to ground

    // Output transformer.
    double otZpp = 6500;          // plate-to-plate impedance that sets the turns ratios
    double otRpri = 290;          // resistance of the whole primary
    double otR8 = 1;              // secondary resistance, ground to the 8-ohm tap
    double otR16 = 1.4;           // secondary resistance, ground to the 16-ohm tap
    double otLpri = 40;           // inductance of the whole primary
    double otKps = 0.9998;        // coupling primary to secondary
    double otKpp = 0.9995;        // coupling between the primary halves
    double otCpri = 5e-10;        // capacitance across the primary
    double otRcore = 150000;      // loss resistance across the primary
    double otZ8 = 8;              // load impedance of the 8-ohm tap (ohm)
    double otZ16 = 16;            // load impedance of the 16-ohm tap (ohm)
    double otKss = 0.99999;       // coupling between the two secondary sections
    double otRs16Leak = 1e6;      // 16-ohm tap to ground: a DC path for the secondary (ohm)

    // Power transformer and mains (full supply).
    double ptVsec = 375;          // RMS voltage of each high-voltage half winding
    double ptRsec = 380;          // resistance of each high-voltage half winding
    double mainsHz = 60;
    double mainsV = 120;          // RMS
    double mainsR = 0.3;          // source resistance of the mains
    double ptLpri = 1.5;          // primary inductance
    double ptKps = 0.998;         // coupling primary to secondary
    double ptKss = 0.9995;        // coupling between the secondary halves
    double ptRct = 0.01;          // centre tap of the high-voltage winding to ground (ohm)
    double ptRhvbLeak = 1e6;      // second anode's end of the winding to ground: a DC path (ohm)
    int32_t fullSupply = 0;       // 0: simple DC supply; non-zero: mains transformer and rectifier

    // Simple supply.
    double hvDc = 482.14;         // open-circuit high voltage behind hvR
    double hvR = 846.3;
    double biasDc = -87.408;      // open-circuit bias voltage behind biasR
    double biasR = 35900;

    // Loudspeaker (electrical model).
    double spkRle = 20;           // resistance across the voice-coil inductance
    double spkRe = 6.3;           // voice-coil resistance
    double spkLe = 0.001;         // voice-coil inductance
    double spkFs = 40;            // free-air resonance
    double spkQms = 5;
    double spkQes = 0.55;
    double spkVas = 280;          // only the ratio to spkVb matters
    double spkVb = 85;            // sealed-box volume

    double rSource = 1000;        // source resistance of the instrument

    // Fixed rails of the after-preamp circuit; replaced by settled voltages.
    double vB3 = 345;
    double vB4 = 350;
    double vBias = -50;
    double rRail = 10;            // source resistance of each of those fixed rails (ohm)

    bool otSat = true;            // the transformer core's saturation and hysteresis device is present

    bool operator==(const Parts&) const = default;
};

} // namespace keel
