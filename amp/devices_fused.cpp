// The device models compiled for processors with AVX2 and fused multiply-add:
// every vector operation in 256-bit registers and the elementary functions'
// multiply-adds fused (see device_math.h). devices.cpp calls these only where
// the processor has both.
//
// Everything the models define lives in this file's anonymous namespace. The
// object must not define any function with external linkage other than the
// two below (an out-of-line copy of a template from a header, say): the
// linker could pick this file's AVX2 copy for the whole program. `nm` on the
// object lists only these two.
#include "amp/devices_fused.h"

#include "amp/device_models.h"

#ifndef __FMA__
#error "devices_fused.cpp is compiled with -mavx2 -mfma"
#endif

namespace keel::fused {

void devFn(const dk::Dev& d, const double* v, double* i, double* J) { evalDevice(d, v, i, J); }

void devFnPair(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb, double* ia, double* ib,
               double* Ja, double* Jb) {
    evalPair(a, b, va, vb, ia, ib, Ja, Jb, triodePairBody, powerPairBody);
}

} // namespace keel::fused
