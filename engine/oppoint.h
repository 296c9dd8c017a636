// Operating point of a compiled circuit at constant inputs: the state at which
// stepping the runner changes nothing. At a fixed point of the trapezoidal
// update every capacitor carries no current (it is open) and every coupled
// winding has no voltage (it is a short carrying its DC current), so this is
// the circuit's DC solution. The states and the port voltages are solved
// together by damped Newton iterations, falling back to stepping the inputs
// up from zero when the iterations from the runner's present state fail.
#pragma once

#include <cstdint>

#include "engine/runner.h"

namespace dk {

// What an operating-point solve did.
struct OpReport {
    int32_t newton = 0;      // Newton iterations, all stages together
    int32_t ramps = 0;       // input levels tried by the source stepping (0: not needed)
    double residual = 0;     // largest port-voltage residual of the result against the runner's system, volts
};

// Solves the runner's compiled system for its operating point at the inputs
// `in` (nIn values), starting the Newton iterations from the runner's present
// port voltages (an owner with a good guess puts it there). On success the
// runner's x, v, vLast, i and Jacobian rows hold the operating point, the
// integrating devices' previous-sample voltage is their port voltage (their
// flux and memory are kept: a DC point says nothing about them), and the next
// step re-evaluates every device; the result is true. On failure (an
// incomplete system, a state that has no DC solution such as a node reached
// only through capacitors, or Newton iterations that do not converge) the
// runner is left exactly as it was and the result is false. Allocates; not
// for the audio thread.
bool solveOpPoint(Runner& r, const double* in, OpReport* report = nullptr);

} // namespace dk
