#include "amp/core.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "amp/devices.h"
#include "engine/lu.h"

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

void Core::apply(const Setting& s) {
    setting = s;
    Built b = build(parts, s);
    net = std::move(b.net);

    // The transformer core's magnetic memory survives the rebuild.
    std::vector<dk::Dev>& old = runner.devs;
    for (size_t k = 0; k < b.devs.size() && k < old.size(); ++k) {
        dk::Dev& d = b.devs[k];
        const dk::Dev& o = old[k];
        if (d.integ && o.integ) {
            d.flux = o.flux;
            d.vPrev = o.vPrev;
            for (int j = 0; j < 8; ++j)
                d.stop[j] = o.stop[j];
        }
    }
    runner.devs = b.devs;
    runner.devGroup = b.groups;
    runner.fn = devFn;
    runner.probes.clear();
    if (b.spkCap >= 0)
        runner.probes.push_back(b.spkCap);
    built = std::move(b);
    built.net = dk::Net();

    runner.set(compiler.compile(net, fs));
}

void Core::init(double rate, const Parts& p, const Setting& s) {
    fs = rate;
    parts = p;
    runner = dk::Runner();
    apply(s);
    mainsPhase = 0;
    mainsStep = kTwoPi * parts.mainsHz / fs;

    std::vector<double> V(size_t(net.nNodes) + 1, 0.0);
    for (const auto& [name, volts] : kStartVolts) {
        auto it = net.nodes.find(name);
        if (it != net.nodes.end())
            V[size_t(it->second)] = volts;
    }
    const dk::Sys& sys = runner.sys;
    for (size_t k = 0; k < net.caps.size() && k < runner.x.size() && k < sys.gCap.size(); ++k) {
        const dk::Net::R2& c = net.caps[k];
        runner.x[k] = -sys.gCap[k] * (V[size_t(c.a)] - V[size_t(c.b)]);
    }
    for (size_t k = 0; k < net.ports.size() && k < runner.v.size(); ++k) {
        const dk::Net::Port& pt = net.ports[k];
        const double v = V[size_t(pt.a)] - V[size_t(pt.b)];
        runner.v[k] = v;
        runner.vLast[k] = v;
    }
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

std::vector<double> nodeVoltages(const Core& c) {
    dk::Net n = c.net;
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
