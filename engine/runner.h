// Runner: advances a compiled system one sample at a time. The port voltages
// are found by one Newton solve over all ports whose inverted Newton matrix is
// kept from step to step, updated over a device's columns where its Jacobian
// moves, until the step it gives is small (the joint schedule), or by Newton
// iterations on groups of devices (block Gauss-Seidel sweeps, the sweeps
// schedule); then, should that fail, by Newton solves over all devices and
// finally by a damped solve from the previous sample's solution. A step
// allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/lu.h"
#include "engine/net.h"
#include "engine/sys.h"

namespace dk {

// Solve schedules of a step (RunnerOptions::schedule).
constexpr int32_t kScheduleJoint = 0;  // one Newton system over all ports, its inverse kept
constexpr int32_t kScheduleSweeps = 1; // Newton on each group in turn, sweeps until all converge

struct OpReport; // engine/oppoint.h

// The solver's settings. The owner sets them as a whole (Runner::opt) off
// the audio thread, between steps; step only reads them.
struct RunnerOptions {
    int32_t maxIter = 12;            // Newton iterations per group solve
    int32_t allTries = 4;            // all-devices solves after failed sweeps
    int32_t maxSweeps = 6;           // sweeps over the groups per sample
    double tol = 1e-5;               // convergence tolerance on the residual, volts (sweeps schedule;
                                     // it also caps skipVolts and stepTol below)
    // The joint schedule's convergence test: a Newton step is the last one
    // when the kept inverse makes it smaller than stepTol on every port (or
    // 10 tol if less), volts, from a residual below that too. It is taken
    // with the devices linearised at its end, since it moves no port anywhere
    // near the linearisation window; what is left is the error of that step,
    // a small fraction of it. The
    // step bounds the distance from the solution where the residual does
    // not: the Newton matrix can turn a residual within tol into an error of
    // many tol in the port voltages (it does at 4x oversampling).
    double stepTol = 1e-4;
    double maxStep = 30.0;           // largest port-voltage change per Newton step, volts (sweeps,
                                     // and the joint retry from the prediction before them)
    // The same for the joint solve from the prediction and the continuation's
    // stages, except on the ports of integrating devices. A large, fast input
    // at a low rate moves ports by hundreds of volts in a sample, and held to
    // 30 V such a solve crawls there for more iterations than it has.
    double jointMaxStep = 1000.0;
    // Newton iterations of a joint solve (from the prediction, and each of
    // the continuation's stages). A large, fast input at a low rate takes
    // devices across their knees within a sample, and such a solve converges
    // in 10 to 30 iterations: stopped sooner, it starts over by continuation
    // or in the fallbacks, which costs many times what finishing does.
    int32_t jointIter = 40;
    int32_t maxHalvings = 3;         // times a joint Newton step that made the residual grow is halved
    int32_t schedule = kScheduleJoint; // how the port voltages are solved
    // A joint step that shrinks the residual by less than renewRatio makes the
    // next iteration a true Newton step: every device whose Jacobian moved at
    // all updates the kept inverse, not only those past updateAt. With updates
    // off (updateAt 0), or once refreshAfter columns have been updated since
    // the last inversion, the Newton matrix is inverted afresh instead, so
    // the rounding of the updates cannot pile up.
    double renewRatio = 0.1;
    int64_t refreshAfter = 16384;
    // Joint iterations linearise a device whose ports all moved less than
    // this since its last evaluation (volts), instead of evaluating it: the
    // current error is half its curvature times the move squared, for an
    // exponential of a few tens of millivolts about 1e-4 of its current at
    // 0.5 mV, below what the residual tolerance resolves. A tighter
    // tolerance tightens it (at most 100 tol); 0 evaluates every device that
    // moved.
    double skipVolts = 5e-4;
    // Each port's window is that times its device's widen. A one-port
    // integrating device is linearised over integWiden times as much as
    // well: its memory is fixed within a sample and its voltage reaches its
    // current only through the flux it adds, half a sample period of
    // volt-seconds per volt, so its current is very nearly linear in the
    // voltage over a volt or more (its first pass in a sample still evaluates
    // it, since its memory moved). 1 treats it as any device.
    double integWiden = 2000;
    // When the joint solve from the prediction fails, the step is solved by
    // continuation: the linear part of the port voltages moves from the
    // previous sample's to this one's in stages, each solved from the last
    // (see solveContinued); at most contStages joint solves, then the sweeps.
    // A stage's Newton step is halved only after a residual more than
    // contGrow times the one before: a halving at any growth stalls stages
    // that are converging, none leaves them swinging for ever across a kink
    // in a device's curve.
    int32_t contStages = 24;
    int32_t contFirst = 2;           // stages the continuation starts with
    double contGrow = 2.0;
    // A device whose Jacobian drifted more (see jDrift) updates the inverse; 0: never.
    double updateAt = 0.6;

    bool operator==(const RunnerOptions&) const = default;
};

struct Runner {
    // What the steps have done since the counters were last cleared; read by
    // tests and benchmarks, never by the solver.
    struct Stats {
        int64_t steps = 0;          // samples stepped
        int64_t evals = 0;          // passes over all devices (each evaluated or linearised)
        int64_t solves = 0;         // joint Newton steps (products with the kept inverse)
        int64_t inversions = 0;     // joint Newton matrices built and inverted
        int64_t updates = 0;        // rank-one updates of the kept inverse (one per device port)
        int64_t fallbacks = 0;      // steps the joint solve left to the sweeps and the later stages
        int64_t halvings = 0;       // joint Newton steps halved because the residual grew
        int64_t continued = 0;      // steps solved by continuation from the previous sample
        int64_t stages = 0;         // joint solves of the continuation's stages
    };

    // A device's port range inside a group.
    struct Blk {
        int32_t port = 0;
        int32_t nPorts = 0;
    };

    // Given by the owner before set() or take(), off the audio thread. step
    // advances the integrating devices' fields of devs (flux, vPrev, mem) in
    // place; the owner reads them, and moves them only between steps.
    std::vector<Dev> devs;           // device records
    DevFn fn = nullptr;              // one function for all devices
    DevPairFn fnPair = nullptr;      // optional: two devices of one kind at once (see evalNear)
    DevMemFn memFn = nullptr;        // optional: moves an integrating device's mem each sample
    std::vector<int32_t> devGroup;   // group of each device (missing entries: group 0)
    std::vector<int32_t> probes;     // capacitor indices whose currents are reported
    RunnerOptions opt;               // the solver's settings (read by step, set between steps)

    Sys sys;                         // own copy of the compiled system (set() and take())

    // The circuit's state, carried from sample to sample: written by step on
    // the audio thread; the owner reads it, and seeds it (an operating point,
    // a restored state) only between steps.
    std::vector<double> x;           // history currents of the state branches
    std::vector<double> v;           // port voltages
    std::vector<double> i;           // port currents of the latest device evaluation (or linearisation)
    std::vector<double> vLast;       // port voltages at the end of the previous sample
    std::vector<double> probeI;      // reported capacitor currents of the last sample (probes)

    // What prepare derives from the system and the devices: written by set()
    // and take() on the owner's thread, only read by step.
    struct Prepared {
        bool complete = false;           // the system has its coupling matrices and fits devs
        std::vector<std::vector<int32_t>> groupDevs;  // devices of each group; last: all devices
        std::vector<std::vector<int32_t>> groupPorts; // ports of each group, device by device
        std::vector<std::vector<Blk>> blocks; // per group, one block per device
        std::vector<int32_t> integs;     // devices with the integ flag
        std::vector<int32_t> junctions;  // devices with a junction voltage (junctionVt > 0)
        std::vector<uint8_t> devInteg;   // per device: 1 when it has the integ flag
        std::vector<uint8_t> portFree;   // per port: 1 when it belongs to an integrating device (no step limit)
        std::vector<double> devOff;      // per device: the voltage of a one-port device at and below which its
                                         // current is constant (offBelow, or 40 thermal voltages reverse for a
                                         // junction), -infinity for others
        double viMax = 0;                // largest |Vi| element, for the vt resynchronisation
        std::vector<double> viColMax;    // per port: largest |Vi| in its column

        // The products of a step by columns, each column padded with zeros to a
        // multiple of four rows, over one vector z = [x; u; i].
        int32_t ldP = 0;                 // padded number of ports
        int32_t ldXY = 0;                // padded nStates + nOut
        std::vector<double> mV;          // [Vx Vu]: port voltages from x and u (ldP per column)
        std::vector<double> mK;          // Vi: port voltages from i (ldP per column)
        std::vector<double> mXY;         // [Mx; Y]: the new states and the outputs from z (ldXY per column)
        std::vector<double> mB;          // [Bx Bu Bi] by rows: branch voltages, for the probed capacitors
    };
    Prepared prep;

    // What the solver carries from step to step besides the circuit state:
    // the devices' last evaluations, the kept inverse and the continuation's
    // mode. Written by step on the audio thread; set() and take() size it and
    // mark every device unevaluated; the owner reads it between steps.
    struct Carry {
        std::vector<double> jac;         // row p: d i[p] / d v of p's device ports (16 per row)
        std::vector<double> vEval;       // port voltages at each device's last evaluation (NaN: none)
        std::vector<double> iEval;       // port currents of that evaluation
        std::vector<double> vLinLast;    // linear part of the port voltages of the previous sample
        // The inverse of the joint schedule's Newton matrix I - Vi * J over all
        // ports, made at some earlier point and kept while its steps still shrink
        // the residual; dropped (valid false) by set() and by a failed inversion.
        InverseKept inv;
        std::vector<double> jInv;        // the Jacobian rows the kept inverse was made for (jac's layout)
        std::vector<double> jDrift;      // per device: largest change of its Jacobian rows from jInv's,
                                         // each row's times the largest |Vi| of its port's column
        double driftMax = 0;             // at least the largest of jDrift (updateJoint skips its
                                         // pass over the devices when none can exceed the threshold)
        int64_t updatedSince = 0;        // columns updated in the kept inverse since it was inverted
        // The continuation's mode: while the samples keep needing it (a hot tone
        // at a low rate), a step goes to it directly, starting with the increment
        // that converged last (times two); a step it solves in one stage goes back
        // to the direct solve.
        bool contNow = false;
        double contInc = 0.5;
    };
    Carry carry;

    // Scratch of a step: sized by set() and take(), used by step on the audio
    // thread; nothing in it means anything between steps.
    struct Work {
        std::vector<double> vLin;        // linear part of the port voltages (ldP, the padding zero)
        std::vector<double> vLinStep;    // vLin of the sample being solved, while a continuation moves vLin
        std::vector<double> vGood;       // port voltages of the continuation's last solved stage
        std::vector<double> vt;          // port-voltage target vLin + Vi * i
        std::vector<double> ki;          // Vi * i (ldP)
        std::vector<double> newtonA;     // Newton matrix of the group being solved
        std::vector<double> newtonDx;    // Newton step
        std::vector<double> newtonR;     // residual
        std::vector<int32_t> piv;        // pivots of the Newton factorisation
        std::vector<double> iSaved;      // currents of a group before its re-evaluation
        std::vector<double> vSaved;      // voltages saved for the line search, and the prediction
        std::vector<double> jr;          // step, residual and update column of the joint solve, ldP each
        std::vector<double> vBack;       // port voltages before the latest joint Newton step
        std::vector<int32_t> due;        // devices a pass of evalNear evaluates
        std::vector<uint8_t> devStale;   // per device: 1 while its last evaluation predates the memory of
                                         // the sample being solved (integrating devices until evaluated)
        std::vector<double> xy;          // the product of mXY, ldXY
        std::vector<double> z;           // [x; u; i]
    };
    Work work;

    // What the steps have done; written by step on the audio thread, read
    // and cleared by the owner between steps.
    Stats stats;

    // Takes a compiled system, keeping x (and v, i) when their sizes still fit.
    void set(const Sys& s);
    // The same, exchanging storage with s instead of copying it: s is left
    // holding the runner's previous system. A compiler that recompiles into
    // that storage (a knob glide) then copies nothing and allocates nothing.
    void take(Sys& s);
    // Moves the runner to the operating point of its system at the inputs
    // `in` (nIn values), the state at which stepping changes nothing (see
    // engine/oppoint.h), solved from the present port voltages (an owner
    // with a good guess puts it there). On success x, v, vLast, i and the
    // Jacobian rows hold the operating point, the integrating devices'
    // previous-sample voltage is their port voltage (their flux and memory
    // are kept: a DC point says nothing about them), and the next step
    // evaluates every device afresh and makes its kept inverse again; the
    // result is true. On failure the runner is left exactly as it was and
    // the result is false. Allocates; owner's thread, between steps.
    bool solveOperatingPoint(const double* in, OpReport* report = nullptr);
    // Advances one sample: in holds nIn inputs, out receives nOut outputs.
    void step(const double* in, double* out);
    // One Newton solve of group g; returns the group's residual norm on entry
    // (or the norm at which it diverged). At most `iters` iterations, each
    // step limited to `limit` volts on any port; with `careful` each step is
    // halved, five times at most, until it shrinks the group's residual (a
    // line search). The short
    // form takes maxIter and maxStep from the options, without the search.
    double solveGroup(int g);
    double solveGroup(int g, int32_t iters, double limit, bool careful);
    // Newton matrix I - K_g * J_g of group g, n x n row-major.
    void buildA(int g, double* A) const;
    // The Newton matrix of all ports, I - Vi * J, from the present Jacobian
    // rows, column by column: row q of At (stride ldP) is column q.
    void buildJointA(double* At) const;

private:
    // Everything a step needs from the system and the devices (engine/runner_prepare.cpp).
    void prepare();
    bool devicesFit() const;
    void prepareStorage();
    void prepareGroups(bool fits);
    void prepareDevices(bool fits);
    void prepareProducts(bool fits);
    void forgetEvaluations();
    void evalDev(int k);
    double keep(int k, const double* J);
    void evalPair(int a, int b);
    void limitJunctions();
    void evalAll();
    void syncVt();
    void evalGroup(int g);
    double groupNorm(int g) const;
    bool invertJoint();
    bool updateJoint(double at);
    double stepFactor(const double* dx, double limit) const;
    bool solveJoint(double norm, bool evaluated, int32_t iters, int32_t halvings, double grow, double limit);
    double evalNear(double within);
    void linearStep(const double* dx);
    bool solveContinued();
    void solveSweeps();
};

} // namespace dk
