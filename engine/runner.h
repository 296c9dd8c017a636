// Runner: advances a compiled system one sample at a time. The port voltages
// are found by Newton iterations on groups of devices (block Gauss-Seidel
// sweeps), then by one Newton solve over all devices, then by a damped solve
// from the previous sample's solution. A step allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/net.h"
#include "engine/sys.h"

namespace dk {

struct Runner {
    // A device's port range inside a group.
    struct Blk {
        int32_t port = 0;
        int32_t nPorts = 0;
    };

    Sys sys;                         // own copy of the compiled system
    std::vector<double> x;           // state: history currents of the state branches
    std::vector<double> v;           // port voltages, carried from sample to sample
    std::vector<double> i;           // port currents of the latest device evaluation
    std::vector<double> vb;          // state-branch voltages of the last sample
    std::vector<double> vLin;        // linear part of the port voltages
    std::vector<double> jac;         // row p: d i[p] / d v of p's device ports (16 per row)
    std::vector<double> newtonA;     // Newton matrix of the group being solved
    std::vector<double> newtonDx;    // Newton step
    std::vector<double> newtonR;     // residual
    std::vector<double> vt;          // port-voltage target vLin + Vi * i
    std::vector<double> iSaved;      // currents of a group before its re-evaluation
    std::vector<double> vLast;       // port voltages at the end of the previous sample
    std::vector<double> vSaved;      // voltages saved for the line search
    bool careful = false;            // Newton steps use the halving line search
    std::vector<Dev> devs;           // device records; integ fields advanced in place
    DevFn fn = nullptr;              // one function for all devices
    int32_t maxIter = 12;            // Newton iterations per group solve
    int32_t allTries = 4;            // all-devices solves after failed sweeps
    int32_t maxSweeps = 6;           // sweeps over the groups per sample
    double tol = 1e-5;               // convergence tolerance on the residual, volts
    double maxStep = 30.0;           // largest port-voltage change per Newton step, volts
    bool denseOk = true;             // let set() give well-filled sparse matrices a dense copy
    std::vector<std::vector<int32_t>> groupDevs;  // devices of each group; last: all devices
    std::vector<std::vector<int32_t>> groupPorts; // ports of each group, device by device
    std::vector<int32_t> devGroup;   // group of each device (missing entries: group 0)
    std::vector<int32_t> probes;     // capacitor indices whose currents are reported
    std::vector<double> probeI;      // reported capacitor currents of the last sample
    std::vector<double> z;           // combined vector [x; u; i]
    std::vector<double> ki;          // csrK * i
    std::vector<std::vector<Blk>> blocks; // per group, one block per device
    std::vector<int32_t> integs;     // devices with the integ flag
    std::vector<int32_t> piv;        // pivots of the Newton factorisation
    bool complete = false;           // the system has its coupling matrices and fits devs
    double viMax = 0;                // largest |Vi| element, for the vt resynchronisation

    // Takes a compiled system, keeping x (and v, i) when their sizes still fit.
    void set(const Sys& s);
    // Advances one sample: in holds nIn inputs, out receives nOut outputs.
    void step(const double* in, double* out);
    // One Newton solve of group g; returns the group's residual norm on entry
    // (or the norm at which it diverged).
    double solveGroup(int g);
    // Newton matrix I - K_g * J_g of group g, n x n row-major.
    void buildA(int g, double* A) const;

private:
    void evalDev(int k);
    void evalAll();
    void evalGroup(int g);
    double groupNorm(int g) const;
};

} // namespace dk
