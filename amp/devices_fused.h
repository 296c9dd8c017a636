// The device models built with 256-bit vectors and fused multiply-add
// (devices_fused.cpp). Call only where fusedDevicesRun() is true.
#pragma once

#include "engine/net.h"

namespace keel::fused {

void devFn(const dk::Dev& d, const double* v, double* i, double* J);
void devFnPair(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb, double* ia, double* ib,
               double* Ja, double* Jb);

} // namespace keel::fused
