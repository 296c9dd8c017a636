// One complete amplifier for one audio channel at one host sample rate: the
// whole circuit and the after-preamp circuit run at an oversampled rate, with
// knob glides, a crossfade between the two signal taps, the loudspeaker's
// acoustic output, the power switch, drive meters and recovery from a circuit
// that has blown up. A value type: copies continue where their source stands.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "amp/core.h"
#include "amp/fir_design.h"
#include "amp/parts.h"
#include "amp/setting.h"
#include "amp/speaker/filter.h"

namespace keel {

// Second-order section b0, b1, b2, a1, a2 with its state z1, z2 (transposed
// direct form II).
struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;

    double process(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    void clear() { z1 = z2 = 0; }
};

// Gain from the after-preamp circuit's V3A grid voltage to the level of the
// whole amplifier's output.
constexpr double kTapGain = 13.277;
// Output magnitudes beyond which the circuit counts as blown up: the sample
// is replaced by silence and the settled circuit restored. The whole
// amplifier's output is its loudspeaker voltage over 24, about 3.5 at most
// when driven flat out, so 10 leaves a wide margin. The after-preamp tap is
// kTapGain/24 times V3A's grid voltage: with the volume and treble up and a
// hot input a healthy preamp gives about 70 there, and knob jumps, tap
// switches and steps of a clamped input give transients beyond 200. The grid
// cannot swing further than the supply rail (about 430 V, 238 at the output),
// so 500 leaves a factor of two even over that. A threshold of 10 there would
// mute and reset a healthy circuit on every loud note.
constexpr double kBlowUpWhole = 10;
constexpr double kBlowUpTap = 500;

struct Amp {
    double fs = 48000;              // host sample rate
    int32_t os = 1;                 // oversampling factor
    Core coreW;                     // whole amplifier, live
    Parts parts;                    // the instance's component values
    Setting target;                 // setting the cores glide towards
    bool ready = false;             // init has completed
    int32_t glideTick = 0;          // input samples since the last glide step
    double inGain = 0.1;            // instrument volts per unit input sample
    bool spkOn = false;             // target: loudspeaker model (acoustic output)
    bool powerOn = true;            // target: power switch
    double spkMix = 0;              // terminal voltage (0) to loudspeaker model (1)
    double powerMix = 0;            // present output gain of the power switch
    bool tapOn = false;             // target: after-preamp tap
    double tapMix = 0;              // whole amplifier (0) to after-preamp circuit (1)
    Core coreT;                     // after-preamp circuit, live
    Core coreTSpare;                // settled copy of coreT
    spkv::Filter spk;               // loudspeaker filter of the after-preamp path
    double spkRef = 1.0;            // motional-capacitor amperes to volts
    Biquad lp3k;                    // 3 kHz low-pass on the loudspeaker model
    std::array<double, 5> refW{};   // settled grid-cathode voltages of coreW's stages
    std::array<double, 5> refT{};   // the same for coreT
    std::array<double, 5> peakStage{}; // largest deviation from the references
    double peakOut = 0;             // largest output voltage magnitude
    int32_t firLen = 0;             // taps W of the oversampling filter; 0 at os 1
    std::vector<double> fir;        // low-pass prototype (oversamplingPrototype), W taps
    std::vector<double> poly;       // the prototype as os phases of 32 taps
    std::vector<double> phaseIn;    // the interpolated input of one sample, os phases
    std::array<double, 2 * kPhaseTaps> inRing{}; // input history, stored twice
    std::vector<double> outRing;    // high-rate output history, W values stored twice
    int32_t inPos = 0;
    int32_t outPos = 0;
    Core coreWSpare;                // settled copy of coreW
    int32_t holdoff = 0;            // samples before another recovery may happen

    // Builds and settles the instance for host rate `rate` and oversampling
    // factor `factor`. When cancel becomes set the settling stops early; the
    // instance is then complete but unsettled. Slow; never on the audio thread.
    void init(double rate, int factor, const Parts& p, const Setting& s, const std::atomic<bool>* cancel);

    // Processes n mono samples in place. Allocates nothing, knob glides, tap
    // switches and recoveries included (the cores re-apply settings in place).
    // The circuit runs in double precision either way; the double form takes
    // and gives samples without rounding them to single precision.
    void process(float* buf, int n);
    void process(double* buf, int n);

    // One oversampled step: (output before decimation, crossfaded signal
    // before the power gain and the 1/24 scale).
    std::pair<double, double> run1(double x);

    // One host sample x through the interpolating filter, step(v) for each
    // of the os high-rate samples v, and the decimating filter; os > 1.
    // process() steps run1; a test steps anything. Allocates nothing.
    template <typename Step>
    double oversample(double x, Step&& step) {
        interpolate(x);
        double y = 0;
        for (int ph = 0; ph < os; ++ph)
            decimateIn(step(os * phaseIn[size_t(ph)]), ph, y);
        return y;
    }

    // Stage references refreshed from the cores' present port voltages.
    void refreshRefW();
    void refreshRefT();

private:
    template <typename Sample>
    void processSamples(Sample* buf, int n);
    void glideStep();
    void recover();
    // The input history and every phase of the interpolated input, into phaseIn.
    void interpolate(double x);
    // One high-rate output into the decimator's history; at phase os - 2 the
    // decimated output into y: there the two filters' delays (16 os - 1
    // high-rate samples each) and the phase add up to 31 host samples.
    void decimateIn(double v, int ph, double& y);
};

} // namespace keel
