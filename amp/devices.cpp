// The device functions: the plain build of the models (device_models.h) and
// the choice between it and the fused build at load time.
#include "amp/devices.h"

#include <algorithm>
#include <cmath>

#include "amp/device_models.h"
#include "amp/devices_fused.h"

namespace keel {

namespace {

// The plain build's pairs, for the baseline processor (each four-lane
// operation two of two lanes) and for processors with 256-bit vectors (one).
// Neither fuses a multiply-add: every lane rounds exactly as the device alone
// does in this build.
void triodePairBase(const double* va, const double* vb, double* ia, double* ib, double* Ja, double* Jb) {
    triodePairBody(va, vb, ia, ib, Ja, Jb);
}
[[gnu::target("avx2")]] void triodePairAvx2(const double* va, const double* vb, double* ia, double* ib, double* Ja,
                                            double* Jb) {
    triodePairBody(va, vb, ia, ib, Ja, Jb);
}
void powerPairBase(const double* va, const double* vb, double scaleA, double scaleB, double* ia, double* ib,
                   double* Ja, double* Jb) {
    powerPairBody(va, vb, scaleA, scaleB, ia, ib, Ja, Jb);
}
[[gnu::target("avx2")]] void powerPairAvx2(const double* va, const double* vb, double scaleA, double scaleB,
                                           double* ia, double* ib, double* Ja, double* Jb) {
    powerPairBody(va, vb, scaleA, scaleB, ia, ib, Ja, Jb);
}

const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}();
const bool kFused = kAvx2 && __builtin_cpu_supports("fma");

void devFnPlain(const dk::Dev& d, const double* v, double* i, double* J) { evalDevice(d, v, i, J); }

void devFnPairPlain(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb, double* ia, double* ib,
                    double* Ja, double* Jb) {
    evalPair(a, b, va, vb, ia, ib, Ja, Jb, kAvx2 ? triodePairAvx2 : triodePairBase,
             kAvx2 ? powerPairAvx2 : powerPairBase);
}

} // namespace

void markJunction(dk::Dev& d) {
    d.junctionVt = kDiodeNVt;
    d.junctionCrit = kDiodeNVt * std::log(kDiodeNVt / (std::sqrt(2.0) * kBiasDiode.is));
}

void coreMemory(dk::Dev& d, double u) {
    if (d.kind != kCore)
        return;
    const CorePar& p = corePar(d);
    const int n = coreStops(p);
    for (int s = 0; s < n; ++s)
        d.mem[s] = std::max(std::min(d.mem[s] + u, p.width[s]), -p.width[s]);
}

int32_t devPorts(int32_t kind) {
    switch (kind) {
    case kTriode:
        return 2;
    case kPowerTube:
        return 3;
    default:
        return 1;
    }
}

bool fusedDevicesRun() { return kFused; }

DeviceFns deviceFns(bool fused) {
    if (!fused)
        return {devFnPlain, devFnPairPlain};
    if (!kFused)
        return {};
    return {fused::devFn, fused::devFnPair};
}

void devFn(const dk::Dev& d, const double* v, double* i, double* J) {
    if (kFused)
        fused::devFn(d, v, i, J);
    else
        devFnPlain(d, v, i, J);
}

void devFnPair(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb, double* ia, double* ib,
               double* Ja, double* Jb) {
    if (kFused)
        fused::devFnPair(a, b, va, vb, ia, ib, Ja, Jb);
    else
        devFnPairPlain(a, b, va, vb, ia, ib, Ja, Jb);
}

} // namespace keel
