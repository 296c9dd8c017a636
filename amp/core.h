// One runnable copy of the amplifier's circuit at one sample rate: component
// values, the setting last applied, the circuit of every input jack position
// built from them, the compiler with its cached inverse, and the runner
// holding the circuit's state. The circuit of the setting's jack runs, and a
// setting change writes the values of the new setting into it; since knobs
// only change resistors, the compiler updates incrementally and the runner
// keeps its state. With every jack position built ahead, a change of the
// knobs, taper, mismatch or jack allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include "amp/build.h"
#include "amp/parts.h"
#include "amp/setting.h"
#include "amp/speaker/filter.h"
#include "engine/compiler.h"
#include "engine/net.h"
#include "engine/runner.h"

namespace keel {

// Input channels of the core's circuit: instrument plus at most three supply inputs.
constexpr int kCoreInputs = 4;
// Outputs of the core's circuit (terminal, motional node, B1, BIAS; or mix, mix, B4, BIAS).
constexpr int kCoreOutputs = 4;

struct Core {
    double fs = 48000;          // rate at which the circuit runs, hertz
    Parts parts;                // component values
    Setting setting;            // the setting last applied
    Built built;                // the circuit that runs: the one of the applied jack
    dk::Runner runner;          // compiled system and circuit state
    double mainsPhase = 0;      // radians, [0, 2*pi)
    double mainsStep = 0;       // phase increment per sample
    dk::Compiler compiler;      // cache of the previous compile
    bool plotSpeaker = false;   // response: include the loudspeaker
    double spkRef = 1.0;        // response: terminal volts per motional-capacitor ampere at 1 kHz
    double outGain = 1.0;       // response: gain on the after-preamp output
    spkv::Filter speaker;       // loudspeaker filter for the after-preamp response
    // The circuits of the other two input jack positions. Together with
    // `built` they are built for `parts` and the preampTap of the setting
    // when those were last new to apply; a jack change exchanges `built` with
    // the one of the new jack, and apply writes the knob, taper and mismatch
    // values of its setting into `built` (retune). The ones that do not run
    // keep the values of the setting they last ran or were built with.
    std::array<Built, 2> others;
    std::array<int32_t, 2> otherJack{1, 2};  // the jack position of each of `others`
    int32_t liveJack = 0;       // the jack position of `built`
    Parts shapeParts;           // the parts the circuits were built with
    bool shapeTap = false;      // the preampTap they were built with
    bool shaped = false;        // the circuits are built

    Core() = default;
    // A copy continues exactly where its source stands, and gets storage for
    // every jack position, so that a later apply or copy into it allocates nothing.
    Core(const Core& o);
    Core& operator=(const Core& o) = default;

    // Prepares the core to run at rate `rate` from the starting operating point.
    void init(double rate, const Parts& p, const Setting& s);

    // Makes s the setting of the running circuit, keeping the circuit state
    // whenever the numbers of state branches and ports stay the same. Once
    // the core has run an apply with its present parts and preampTap, a
    // change of the knobs, taper, mismatch or jack allocates nothing: the
    // audio thread calls it. A new preampTap or new parts (mainsHz aside,
    // which the circuit does not contain) build the circuits first, which allocates.
    void apply(const Setting& s);

    // Grows the storage of the circuits, the compiler and the runner so that
    // each holds the circuit at any jack position.
    void reserve();

    // Small-signal gain from the instrument input to the output at f hertz,
    // linearised at the runner's last device evaluation. Allocates.
    std::complex<double> response(double f) const;

    // The input vector of the present instant for instrument voltage x:
    // (x, vB4, vB3, vBias) after the preamp, else (x, supply, biasDc).
    void inputs(double x, double u[kCoreInputs]) const;

    // One circuit sample with instrument voltage x; advances the mains phase.
    // y receives the kCoreOutputs outputs. Allocation-free.
    void step(double x, double y[kCoreOutputs]) {
        double u[kCoreInputs];
        inputs(x, u);
        advanceMains();
        runner.step(u, y);
    }

    void advanceMains() {
        mainsPhase += mainsStep;
        if (mainsPhase > kTwoPi)
            mainsPhase -= kTwoPi;
    }

    static constexpr double kTwoPi = 6.283185307179586;
};

// Runs the core silently (instrument at 0 V) for n samples; before every
// sample whose index is a multiple of 2048 it stops early when cancel is set.
void settle(Core& c, int64_t n, const std::atomic<bool>* cancel);

// Starts the circuit from the node voltages V (index = node number, element
// 0 is ground; nodes beyond V's end at 0 V): every capacitor gets the history
// current that holds its voltage with no current flowing, every port the
// voltage between its nodes as its present and previous-sample voltage. The
// windings' states are left as they are.
void startFrom(Core& c, const std::vector<double>& V);

// Puts the core at its operating point with the instrument silent, solved
// directly rather than settled; with a constant supply that is the circuit at
// rest. The full supply's mains has no DC value: the circuit is solved with
// the simple supply in its place, started from there and corrected in a few
// rounds of some mains periods each (which run the core, and stop early when
// cancel is set); the ripple and the rectifier's periodic state then still
// need a short settling. The solve starts from the runner's present port
// voltages. False when it fails; a core with a constant supply is then
// unchanged.
bool solveRest(Core& c, const std::atomic<bool>* cancel);

// Brings a core to rest with the instrument silent: solveRest, and with the
// full supply a short settling after it; when the solve fails, `fallback`
// samples of settling from where the core stands. Stops early when cancel is
// set (see settle).
void rest(Core& c, int64_t fallback, const std::atomic<bool>* cancel);

// Voltage of every node of the core at its present state (index = node
// number, element 0 is ground): a copy of the netlist with an output at every
// node is compiled from scratch and its output equation evaluated on the
// present state, the present inputs (instrument 0 V) and the present device
// currents.
std::vector<double> nodeVoltages(const Core& c);

} // namespace keel
