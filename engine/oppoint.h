// Operating point of a compiled circuit at constant inputs: the state at which
// stepping the runner changes nothing. At a fixed point of the trapezoidal
// update every capacitor carries no current (it is open) and every coupled
// winding has no voltage (it is a short carrying its DC current), so this is
// the circuit's DC solution. The states and the port voltages are solved
// together by damped Newton iterations, falling back to stepping the inputs
// up from zero when the iterations from the runner's present state fail.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runner.h"

namespace dk {

// What an operating-point solve did.
struct OpReport {
    int32_t newton = 0;      // Newton iterations, all stages together
    int32_t ramps = 0;       // input levels tried by the source stepping (0: not needed)
    double residual = 0;     // largest port-voltage residual of the result against the runner's system, volts
};

// An operating point, as Runner::solveOperatingPoint takes it.
struct OpPoint {
    std::vector<double> x;     // history currents of the state branches
    std::vector<double> v;     // port voltages
    std::vector<double> i;     // port currents there
    std::vector<double> jac;   // the devices' Jacobian rows there (the runner's layout, 16 per port)
    std::vector<Dev> devs;     // the runner's devices, the integrating ones' previous-sample voltage
                               // their port voltage (their flux and memory as they were)
};

// Solves the runner's compiled system for its operating point at the inputs
// `in` (nIn values), starting the Newton iterations from the runner's present
// port voltages (an owner with a good guess puts it there), and fills `point`.
// False on an incomplete system, a state that has no DC solution (a node
// reached only through capacitors) or Newton iterations that do not converge.
// Reads the runner only; allocates.
bool findOpPoint(const Runner& r, const double* in, OpPoint& point, OpReport* report = nullptr);

} // namespace dk
