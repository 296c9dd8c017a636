#include "amp/core.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "amp/devices.h"
#include "engine/lu.h"
#include "engine/oppoint.h"

namespace keel {

namespace {

// Starting operating point: node voltages looked up by name; nodes missing
// from the netlist are skipped, and all others start at 0 V.
const std::pair<const char*, double> kStartVolts[] = {
    {"B1", 430},  {"hvdc", 445}, {"B2", 425},  {"B3", 345},  {"B4", 350},  {"BIAS", -50},
    {"br", -60},  {"p1a", 165},  {"p2a", 165}, {"p1b", 175}, {"p2b", 175}, {"k1a", 2.2},
    {"k2a", 2.2}, {"k1b", 2},    {"k2b", 2},   {"pA", 235},  {"pB", 225},  {"kA", 2.4},
    {"N", 2.2},   {"J", 230},    {"c5", -50},  {"c4", -50},  {"g5", -50},  {"g4", -50},
};

} // namespace

namespace {

// The runner takes the devices of a build; the transformer core's magnetic
// memory survives (same index, both integrating).
void takeDevices(std::vector<dk::Dev>& run, const std::vector<dk::Dev>& devs) {
    for (size_t k = 0; k < devs.size(); ++k) {
        dk::Dev d = devs[k];
        if (k < run.size()) {
            const dk::Dev& o = run[k];
            if (d.integ && o.integ) {
                d.flux = o.flux;
                d.vPrev = o.vPrev;
                std::copy_n(o.mem, dk::kDevMem, d.mem);
            }
            run[k] = d;
        } else {
            run.push_back(d);
        }
    }
    run.resize(devs.size());
}

// Grows the storage of b to hold o, so that o, or any circuit no larger, is
// later copied into b without allocating.
void reserveFor(Built& b, const Built& o) {
    b.net.reserve(o.net);
    b.devs.reserve(o.devs.size());
    b.groups.reserve(o.groups.size());
    b.pots.reserve(o.pots.size());
}

// The parts a build depends on: all but the mains frequency.
bool sameBuild(const Parts& a, const Parts& b) {
    Parts x = a;
    x.mainsHz = b.mainsHz;
    return x == b;
}

} // namespace

Core::Core(const Core& o) : Core() {
    *this = o;
    reserve();
}

void Core::apply(const Setting& s) {
    const int32_t jack = switchPos(s.jack);
    // New parts or a new preampTap build the circuits anew, which allocates.
    const bool fresh = !shaped || shapeTap != s.preampTap || !sameBuild(parts, shapeParts);
    if (fresh) {
        size_t k = 0;
        for (int32_t j = 0; j < 3; ++j) {
            Setting sj = s;
            sj.jack = j;
            if (j == jack) {
                built = build(parts, sj);
            } else {
                others[k] = build(parts, sj);
                otherJack[k++] = j;
            }
        }
        liveJack = jack;
        shapeParts = parts;
        shapeTap = s.preampTap;
        shaped = true;
    } else if (jack != liveJack) {
        const size_t k = otherJack[0] == jack ? 0 : 1;
        std::swap(built, others[k]);
        otherJack[k] = liveJack;
        liveJack = jack;
    }
    setting = s;
    retune(parts, s, built);

    takeDevices(runner.devs, built.devs);
    runner.devGroup = built.groups;
    runner.fn = devFn;
    runner.fnPair = devFnPair;
    runner.memFn = coreMemory;
    runner.probes.clear();
    if (built.spkCap >= 0)
        runner.probes.push_back(built.spkCap);

    // A fresh core copies its first system, so that the runner and the
    // compiler both hold storage for one; later compiles hand it over.
    compiler.compileKept(built.net, fs);
    if (fresh) {
        runner.set(compiler.out);
        reserve();
    } else {
        runner.take(compiler.out);
    }
}

void Core::reserve() {
    int32_t nodes = 0;
    size_t resistors = 0;
    Built* const circuits[3] = {&built, &others[0], &others[1]};
    for (const Built* b : circuits) {
        for (Built* c : circuits)
            reserveFor(*c, *b);
        compiler.prev.reserve(b->net);
        nodes = std::max(nodes, b->net.nNodes);
        resistors = std::max(resistors, b->net.res.size());
    }
    compiler.reserve(nodes, resistors);
    runner.sys.reserve();
    runner.probeI.reserve(runner.probes.size());
}

void Core::init(double rate, const Parts& p, const Setting& s) {
    fs = rate;
    parts = p;
    runner = dk::Runner();
    apply(s);
    mainsPhase = 0;
    mainsStep = kTwoPi * parts.mainsHz / fs;

    const dk::Net& net = built.net;
    std::vector<double> V(size_t(net.nNodes) + 1, 0.0);
    for (const auto& [name, volts] : kStartVolts) {
        auto it = net.nodes.find(name);
        if (it != net.nodes.end())
            V[size_t(it->second)] = volts;
    }
    startFrom(*this, V);
}

void Core::inputs(double x, double u[kCoreInputs]) const {
    u[0] = x;
    if (setting.preampTap) {
        u[1] = parts.vB4;
        u[2] = parts.vB3;
        u[3] = parts.vBias;
        return;
    }
    u[1] = parts.fullSupply != 0 ? std::sqrt(2.0) * parts.mainsV * std::sin(mainsPhase) : parts.hvDc;
    u[2] = parts.biasDc;
    u[3] = 0;
}

void settle(Core& c, int64_t n, const std::atomic<bool>* cancel) {
    double y[kCoreOutputs];
    for (int64_t k = 0; k < n; ++k) {
        if ((k & 2047) == 0 && cancel && cancel->load(std::memory_order_relaxed))
            return;
        c.step(0.0, y);
    }
}

void startFrom(Core& c, const std::vector<double>& V) {
    const dk::Net& net = c.built.net;
    dk::Runner& r = c.runner;
    auto at = [&](int32_t n) { return size_t(n) < V.size() ? V[size_t(n)] : 0.0; };
    const dk::Sys& sys = r.sys;
    for (size_t k = 0; k < net.caps.size() && k < r.x.size() && k < sys.gCap.size(); ++k) {
        const dk::Net::R2& cap = net.caps[k];
        r.x[k] = -sys.gCap[k] * (at(cap.a) - at(cap.b));
    }
    for (size_t k = 0; k < net.ports.size() && k < r.v.size(); ++k) {
        const dk::Net::Port& pt = net.ports[k];
        const double v = at(pt.a) - at(pt.b);
        r.v[k] = v;
        r.vLast[k] = v;
    }
}

namespace {

// Settling after the full supply's last restart: the ripple and the
// rectifier's periodic state take a few mains periods (fifteen at 60 Hz); the
// slow parts of the circuit already start where the corrected equivalent
// put them.
constexpr double kFullRestSeconds = 0.25;
// Rounds of the full supply's correction, and the mains periods each lets
// the fast transients of a restart (the reservoir, the rectifier) die away.
constexpr int kFullRounds = 3;
constexpr int64_t kRoundPeriods = 4;

// Node names by index (element 0 is ground).
std::vector<std::string> nodeNames(const dk::Net& net) {
    std::vector<std::string> names(size_t(net.nNodes) + 1, "0");
    for (const auto& [name, k] : net.nodes)
        names[size_t(k)] = name;
    return names;
}

// The operating point of the core's own circuit at its present inputs.
bool solveOwn(Core& c) {
    double u[kCoreInputs];
    c.inputs(0.0, u);
    return c.runner.solveOperatingPoint(u);
}

// Starts the full-supply core c from eq, the same circuit with the simple
// supply at rest: node voltages by name (the nodes of the mains side start at
// 0 V), and the currents of every set of windings that eq has with the same
// nodes (the output transformer's and the loudspeaker's).
void startFromEquivalent(Core& c, const Core& eq) {
    const dk::Net &cn = c.built.net, &en = eq.built.net;
    const std::vector<double> Ve = nodeVoltages(eq);
    std::vector<double> V(size_t(cn.nNodes) + 1, 0.0);
    for (const auto& [name, k] : cn.nodes) {
        auto it = en.nodes.find(name);
        if (it != en.nodes.end())
            V[size_t(k)] = Ve[size_t(it->second)];
    }
    startFrom(c, V);

    const std::vector<std::string> names = nodeNames(cn), eqNames = nodeNames(en);
    auto same = [&](const dk::Net::Cpl& a, const dk::Net::Cpl& b) {
        if (a.w.size() != b.w.size())
            return false;
        for (size_t k = 0; k < a.w.size(); ++k)
            if (names[size_t(a.w[k].first)] != eqNames[size_t(b.w[k].first)] ||
                names[size_t(a.w[k].second)] != eqNames[size_t(b.w[k].second)])
                return false;
        return true;
    };
    const dk::Sys& sc = c.runner.sys;
    const dk::Sys& se = eq.runner.sys;
    for (size_t s = 0; s < cn.cpls.size() && s < sc.cplFirst.size(); ++s)
        for (size_t t = 0; t < en.cpls.size() && t < se.cplFirst.size(); ++t)
            if (same(cn.cpls[s], en.cpls[t]))
                for (size_t k = 0; k < cn.cpls[s].w.size(); ++k)
                    c.runner.x[size_t(sc.cplFirst[s]) + k] = eq.runner.x[size_t(se.cplFirst[t]) + k];
}

// The mains transformer's primary carries, besides the reflected load, the
// magnetising current of its inductance, which lags the mains voltage by a
// quarter period: -V/(w L) cos(phase). Starting it at zero instead leaves a
// DC offset of that amplitude that decays only with L over the mains
// resistance (5 s with the default parts) and shifts every rail meanwhile.
void startMagnetising(Core& c) {
    const dk::Net& net = c.built.net;
    auto mp = net.nodes.find("mp");
    if (mp == net.nodes.end())
        return;
    const dk::Sys& sys = c.runner.sys;
    for (size_t s = 0; s < net.cpls.size() && s < sys.cplFirst.size(); ++s) {
        const dk::Net::Cpl& set = net.cpls[s];
        if (set.w.empty() || set.w[0].first != mp->second || set.w[0].second != 0)
            continue;
        const double w = Core::kTwoPi * c.parts.mainsHz;
        const double peak = std::sqrt(2.0) * c.parts.mainsV;
        c.runner.x[size_t(sys.cplFirst[s])] = -peak / (w * set.L(0, 0)) * std::cos(c.mainsPhase);
    }
}

// Mean current of every capacitor (from its node a to b) over the next n
// samples with the instrument silent. A capacitor's current in a sample is
// half the change of its history current, so the mean needs only the states
// at both ends.
std::vector<double> meanCapCurrents(Core& c, int64_t n) {
    const size_t nC = std::min(size_t(std::max(c.runner.sys.nCap, 0)), c.runner.x.size());
    std::vector<double> ic(c.runner.x.begin(), c.runner.x.begin() + std::ptrdiff_t(nC));
    settle(c, n, nullptr);
    for (size_t k = 0; k < nC; ++k)
        ic[k] = (ic[k] - c.runner.x[k]) / (2.0 * double(n));
    return ic;
}

// The full supply at rest. Its mains has no DC value, so the circuit is
// solved with the simple supply in its place (the open-circuit voltages and
// source resistances of Parts are its DC equivalent), and the full circuit
// starts from that solution. The equivalent is not exact: the capacitors of
// the started circuit still charge on average over a mains period. Each round
// measures those mean currents after a few periods, adds them to the
// equivalent as current sources across the capacitors (the equivalent then
// sees what the full supply delivers on top of it), solves again and
// restarts the full circuit from there: a Newton step on the periodic state
// with the equivalent's Jacobian. The sources ride on the high-voltage input,
// a constant of the equivalent, so that its inputs stay the core's own.
bool solveFull(Core& c, const std::atomic<bool>* cancel) {
    Parts p = c.parts;
    p.fullSupply = 0;
    Core eq;
    eq.init(c.fs, p, c.setting);
    if (!solveOwn(eq) || p.hvDc == 0)
        return false;
    dk::Net& eqNet = eq.built.net;
    const dk::Net base = eqNet;
    const int64_t period = std::max<int64_t>(1, std::llround(c.fs / c.parts.mainsHz));
    std::vector<double> d;
    for (int round = 0;; ++round) {
        startFromEquivalent(c, eq);
        startMagnetising(c);
        if (round == kFullRounds || (cancel && cancel->load(std::memory_order_relaxed)))
            return true;
        settle(c, kRoundPeriods * period, cancel);
        const std::vector<double> ic = meanCapCurrents(c, period);
        d.resize(ic.size(), 0.0);
        eqNet = base;
        for (size_t k = 0; k < ic.size() && k < base.caps.size(); ++k) {
            d[k] += ic[k];
            eqNet.isrcs.push_back({base.caps[k].b, base.caps[k].a, 1, d[k] / p.hvDc});
        }
        eq.runner.set(eq.compiler.compile(eqNet, eq.fs));
        if (!solveOwn(eq))
            return false;
    }
}

} // namespace

bool solveRest(Core& c, const std::atomic<bool>* cancel) {
    if (c.setting.preampTap || c.parts.fullSupply == 0)
        return solveOwn(c);
    return solveFull(c, cancel);
}

void rest(Core& c, int64_t fallback, const std::atomic<bool>* cancel) {
    if (cancel && cancel->load(std::memory_order_relaxed))
        return;
    if (!solveRest(c, cancel))
        settle(c, fallback, cancel);
    else if (!c.setting.preampTap && c.parts.fullSupply != 0)
        settle(c, int64_t(std::floor(kFullRestSeconds * c.fs)), cancel);
}

std::vector<double> nodeVoltages(const Core& c) {
    dk::Net n = c.built.net;
    n.outs.clear();
    for (int32_t k = 1; k <= n.nNodes; ++k)
        n.outs.push_back({k, 0});
    dk::Sys sys;
    dk::branches br;
    dk::Mat M;
    dk::compileHead(n, c.fs, sys, br, M);
    std::vector<double> V(size_t(n.nNodes) + 1, 0.0);
    if (!dk::invert(M))
        return V;
    dk::compileTail(n, sys, br, M);

    const dk::Runner& r = c.runner;
    const size_t nS = size_t(sys.nStates), nU = size_t(sys.nIn), nP = size_t(sys.nPorts);
    double u[kCoreInputs];
    c.inputs(0.0, u);
    std::vector<double> z(nS + nU + nP, 0.0);
    for (size_t k = 0; k < nS && k < r.x.size(); ++k)
        z[k] = r.x[k];
    for (size_t k = 0; k < nU && k < size_t(kCoreInputs); ++k)
        z[nS + k] = u[k];
    for (size_t k = 0; k < nP && k < r.i.size(); ++k)
        z[nS + nU + k] = r.i[k];
    sys.csrY.apply(z.data(), V.data() + 1);
    return V;
}

} // namespace keel
