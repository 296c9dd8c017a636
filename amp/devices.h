// Nonlinear device models of the amplifier: 6SL7 triode sections, 6L6GC beam
// tubes, 5AR4 rectifier anodes, the bias rectifier's junction diode and the
// saturating, hysteretic output-transformer core. One function evaluates them
// all, selected by the device record's kind.
#pragma once

#include <cstdint>

#include "amp/device_params.h"
#include "engine/net.h"

namespace keel {

// Device kinds (dk::Dev::kind). Any value not listed is a junction diode.
constexpr int32_t kTriode = 0;     // ports (grid, cathode), (plate, cathode)
constexpr int32_t kPowerTube = 1;  // ports (grid, cathode), (screen, cathode), (plate, cathode)
constexpr int32_t kRectifier = 2;  // one 5AR4 anode: port (anode, cathode)
constexpr int32_t kDiode = 3;      // junction diode: port (anode, cathode)
constexpr int32_t kCore = 4;       // transformer core: port across the whole primary

// Number of ports a device of the given kind owns.
int32_t devPorts(int32_t kind);

// Gives a junction diode's record the junction voltage limiting of the
// runner's Newton steps (dk::Dev::junctionVt and junctionCrit): the critical
// voltage is where the diode's exponential curve bends most sharply,
// Vt ln(Vt / (sqrt 2 Is)).
void markJunction(dk::Dev& d);

// Transformer core: saturation inductance `ls` (H), saturation flux `phis`
// (V*s), hysteresis weight `h`, and the play operator's stops, `nStop` of
// them with half-widths `width` (V*s). The current is the seventh-power
// saturation law phi (phi/phis)^6 / ls plus a play-operator (Prandtl-Ishlinskii)
// hysteresis of equal-weight stops. Core devices point their `par` here;
// a core's stop states are its dk::Dev::mem, moved on by coreMemory.
struct CorePar {
    double ls, phis, h;
    int32_t nStop;
    double width[dk::kDevMem];
};
// The amplifier's core. Its values have no recorded source (they came with
// the model's first version, not from a measured transformer as far as is
// known); the stops' half-widths are spread evenly, (2k + 1)/6 V*s.
inline constexpr CorePar OT_CORE = {40.0, 4.0, 0.15, 6, {1.0 / 6, 1.0 / 2, 5.0 / 6, 7.0 / 6, 3.0 / 2, 11.0 / 6}};

// The parameters a core device points to (OT_CORE where it points nowhere).
inline const CorePar& corePar(const dk::Dev& d) { return d.par ? *static_cast<const CorePar*>(d.par) : OT_CORE; }

// The stops in use of a core's parameters, 0 to dk::kDevMem.
inline int coreStops(const CorePar& p) { return p.nStop < 0 ? 0 : (p.nStop > dk::kDevMem ? dk::kDevMem : p.nStop); }

// A core's memory after a sample whose flux increment was u (dk::DevMemFn):
// each stop follows the flux, clamped to its half-width. Other devices keep
// theirs.
void coreMemory(dk::Dev& d, double u);

// Device function for every kind: port voltages v -> port currents i and the
// row-major Jacobian J. Pure, allocation-free; writes every entry of i and J.
// Runs the fused build of the models where the processor has it (see
// deviceFns), the plain one elsewhere.
void devFn(const dk::Dev& d, const double* v, double* i, double* J);

// Two devices of the same kind at once (dk::DevPairFn): each gets exactly the
// currents and Jacobian devFn gives it, bit for bit. Two triode sections, or
// two power tubes, are evaluated together, their chains in the lanes of one
// vector; other kinds one after the other.
void devFnPair(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb, double* ia, double* ib,
               double* Ja, double* Jb);

// The models are built twice: plainly, for any x86-64 processor, and with
// 256-bit vectors and fused multiply-add in their elementary functions, which
// shortens the chains of dependent operations that bound a tube's cost. The
// two differ by rounding only (each within about an ulp of the exact
// functions); on one machine every run gives the same doubles.
struct DeviceFns {
    dk::DevFn fn = nullptr;
    dk::DevPairFn pair = nullptr;
};
// True when this processor runs the fused build (AVX2 and FMA).
bool fusedDevicesRun();
// The functions of one build; the fused build's are null where it cannot run.
DeviceFns deviceFns(bool fused);

} // namespace keel
