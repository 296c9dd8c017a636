// Loudspeaker filter: the acoustic output of a 15-inch driver in a sealed box,
// modelled as the current of the driver's motional capacitance per terminal volt
// (proportional to cone acceleration), followed by an optional low-pass, an
// optional high-pass and peaking sections. All sections come from analogue
// prototypes by the bilinear transform; `gain` normalises |H(1 kHz)| to 1.
#pragma once

#include <complex>
#include <vector>

#include "amp/speaker/bilinear.h"
#include "amp/speaker/iir.h"
#include "amp/speaker/params.h"

namespace spkv {

struct Filter {
    IIR mainSec;                // driver in its box, order 3 after design
    IIR lpSec;                  // low-pass, order 2 or 0
    IIR hpSec;                  // high-pass, order 2 or 0
    std::vector<IIR> peakSecs;  // one order-2 section per peaking entry
    double gain = 1.0;          // 1 / |H(1 kHz)| of the cascade
    Params params;              // parameters of the last design
    double rate = 48000;        // sample rate of the last design, hertz

    // Designs every section for sample rate fs, computes `gain` and clears the state.
    void design(const Params& p, double fs);

    // Runs one sample through mainSec, lpSec, hpSec and the peaking sections,
    // without `gain`. Real-time safe.
    double sections(double x) {
        double y = mainSec.process(x);
        y = lpSec.process(y);
        y = hpSec.process(y);
        for (IIR& s : peakSecs)
            y = s.process(y);
        return y;
    }

    // One filtered sample: the cascade's output times `gain`. Real-time safe.
    double process(double x) { return sections(x) * gain; }

    // Zeroes the state of every section.
    void clear();

    // Digital response at f hertz (bilinear warping included), `gain` applied.
    std::complex<double> response(double f) const;
};

// The driver-in-box values derived from the Thiele-Small parameters.
struct Motional {
    double alpha = 1;  // sqrt(1 + vas/vBox), 1 in free air
    double fc = 0;     // resonance in the box, hertz
    double qec = 0;    // electrical Q in the box
    double res = 0;    // motional resistance, ohms
    double cmes = 0;   // motional capacitance, farads
    double lces = 0;   // motional inductance, henries
};

Motional motional(const Params& p);

// Analogue prototype of the driver in its box: current through the motional
// capacitance per terminal volt; b[i], a[i] multiply s^i.
void driverPrototype(const Params& p, double b[4], double a[4]);

} // namespace spkv
