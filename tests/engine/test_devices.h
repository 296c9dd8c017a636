// Device functions for the runner tests. One function serves all devices, as in
// the real engine; `kind` selects the law and every call is counted so that a
// test can tell how much Newton work a step did.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

#include "engine/net.h"

namespace enginetest {

enum DevKind {
    kDiode = 0,      // i = Is (exp(v / Vt) - 1)
    kLinear = 1,     // i = scale * v
    kIntegL = 2,     // integrating inductor: i = (flux + (vPrev + v) halfT) / scale
    kPoisoned = 3,   // diode whose current is NaN above `scale` volts
    kGridPlate = 4,  // two ports (grid, plate): diode grid current, plate G0 vp (1 + tanh vg)
    kSaturating = 5, // i = scale tanh(v / kKneeV): a current that saturates past a sharp knee
};

constexpr double kIs = 1e-14;
constexpr double kVt = 0.025852;
constexpr double kG0 = 1e-3;
constexpr double kKneeV = 0.1;

struct DevLog {
    long calls = 0;
    std::vector<double> firstPortV; // first port voltage of every call (when recording)
    bool record = false;
};

inline DevLog& devLog() {
    static DevLog log;
    return log;
}

inline double diodeI(double v) { return kIs * (std::exp(v / kVt) - 1.0); }
inline double diodeG(double v) { return kIs / kVt * std::exp(v / kVt); }

inline void testDevFn(const dk::Dev& d, const double* v, double* i, double* J) {
    DevLog& log = devLog();
    ++log.calls;
    if (log.record)
        log.firstPortV.push_back(v[0]);
    switch (d.kind) {
    case kDiode:
        i[0] = diodeI(v[0]);
        J[0] = diodeG(v[0]);
        break;
    case kLinear:
        i[0] = d.scale * v[0];
        J[0] = d.scale;
        break;
    case kIntegL:
        i[0] = (d.flux + (d.vPrev + v[0]) * d.halfT) / d.scale;
        J[0] = d.halfT / d.scale;
        break;
    case kPoisoned:
        if (v[0] > d.scale) {
            i[0] = std::numeric_limits<double>::quiet_NaN();
            J[0] = std::numeric_limits<double>::quiet_NaN();
        } else {
            i[0] = diodeI(v[0]);
            J[0] = diodeG(v[0]);
        }
        break;
    case kSaturating: {
        const double t = std::tanh(v[0] / kKneeV);
        i[0] = d.scale * t;
        J[0] = d.scale / kKneeV * (1.0 - t * t);
        break;
    }
    case kGridPlate: {
        const double t = std::tanh(v[0]);
        i[0] = diodeI(v[0]);
        i[1] = kG0 * v[1] * (1.0 + t);
        J[0] = diodeG(v[0]);
        J[1] = 0.0;
        J[2] = kG0 * v[1] * (1.0 - t * t);
        J[3] = kG0 * (1.0 + t);
        break;
    }
    default:
        for (int k = 0; k < d.nPorts; ++k)
            i[k] = 0.0;
        for (int k = 0; k < d.nPorts * d.nPorts; ++k)
            J[k] = 0.0;
    }
}

// A pair function for the runner (dk::DevPairFn): counts its calls, and the
// calls with devices of different kinds, and evaluates both devices alone.
struct PairLog {
    long calls = 0;
    long mixed = 0;
};
inline PairLog& pairLog() {
    static PairLog log;
    return log;
}
inline void testDevPairFn(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb, double* ia,
                          double* ib, double* Ja, double* Jb) {
    ++pairLog().calls;
    pairLog().mixed += a.kind != b.kind;
    testDevFn(a, va, ia, Ja);
    testDevFn(b, vb, ib, Jb);
}

inline dk::Dev makeDev(int kind, int port, int nPorts = 1, double scale = 1.0) {
    dk::Dev d;
    d.kind = kind;
    d.port = port;
    d.nPorts = nPorts;
    d.scale = scale;
    return d;
}

} // namespace enginetest
