// Small-signal AC analysis: complex transfer function of a netlist at one
// frequency, with the nonlinear devices linearised by caller-supplied Jacobians.
#pragma once

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/net.h"

namespace dk {

// Device Jacobians dI/dV, one row-major n x n list per device in device order.
using AcJacs = std::vector<std::vector<double>>;
// Per device: (first port index in Net::ports, number of ports).
using AcBlocks = std::vector<std::pair<int32_t, int32_t>>;

// V(p) - V(n) at frequency f (hertz) when input channel `in` is driven by 1 volt
// through every source of that channel. Capacitors and coupled inductors enter
// with their analogue admittances; each device enters as the transconductances
// of its Jacobian between its ports. Input-driven current sources and outputs
// are ignored. A singular admittance matrix yields non-finite numbers; a node
// index outside 0..nNodes yields NaN.
std::complex<double> acResponse(const Net& net, const AcJacs& devJac, const AcBlocks& devBlk,
                                double f, int in, int p, int n);

} // namespace dk
