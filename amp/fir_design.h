// Design of linear-phase low-pass filters by the Remez exchange (equiripple,
// Parks-McClellan): the oversampling filters' prototype. Runs off the audio
// thread; allocates.
#pragma once

#include <vector>

namespace keel {

// Result of one design: the taps and the weighted error the exchange reached.
struct LowpassDesign {
    std::vector<double> taps;  // n taps, symmetric
    double ripple = 0;         // passband deviation |A - 1| at the extremal set
    int iterations = 0;        // exchanges made
    bool converged = false;    // the extremal error levelled out within the limit
};

// Odd length n (type I, even-symmetric): passband [0, pass] and stopband
// [stop, 0.5], in cycles per sample. The error weighs 1 in the passband,
// stopWeight in the stopband below `deep` and deepWeight from there on, so
// the ripple there is ripple / weight. The taps keep the amplitude of the
// exchange (not rescaled to a DC gain of exactly 1).
LowpassDesign equirippleLowpass(int n, double pass, double stop, double stopWeight, double deep, double deepWeight);

// The oversampling filters' prototype, in host-rate units, kPhaseTaps taps
// per phase of the polyphase filters. Two designs, both flat within 0.1 dB
// through both filters to 18 kHz and more than 90 dB down for everything
// that decimation folds below 20 kHz (and every image of the input below
// 20 kHz):
// - where 0.38 of the host rate reaches 18 kHz (48 kHz and above), flat to
//   0.38 of the rate and stopping from half of it: 79 dB down to 0.5833 of
//   the rate (28 kHz at 48 kHz), so that what folds into the top of the band
//   is gone too, and 92 dB beyond;
// - at lower rates (44.1 kHz), where a stopband from half the rate would cost
//   the passband at 18 kHz, flat to 0.41 of the rate (18 kHz at 44.1 kHz)
//   and 95 dB down from 0.546 of it (24.1 kHz, whatever folds below 20 kHz).
constexpr int kPhaseTaps = 32;
constexpr double kNyquistPass = 0.38;
constexpr double kNyquistDeep = 0.5833;
constexpr double kNyquistWeight = 20;  // from half the rate to kNyquistDeep
constexpr double kWidePass = 0.41;
constexpr double kWideStop = 0.546;
constexpr double kStopWeight = 100;

// Whether the host rate takes the design that stops from half its rate.
bool nyquistPrototype(double rate);

// The prototype at factor os > 1 for host rate `rate`: kPhaseTaps os - 1
// taps, scaled to a DC gain of 1. Designed once per factor and design for the
// process (the first call takes up to a few tens of milliseconds) and copied
// out; safe from any thread but the audio thread.
std::vector<double> oversamplingPrototype(int os, double rate);

} // namespace keel
