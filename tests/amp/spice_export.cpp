/*
 * Translates a netlist and its devices into ngspice text, runs an operating-point analysis and
 * parses the printed node voltages. The device laws are built as strings: portV gives a port's
 * voltage as an expression, the law functions paste it into their formulas, and spiceDevCurrent
 * picks the law by device kind. spiceDeck puts one behavioural source per device port after the
 * linear elements. spiceOp writes that deck, runs it and reads back lines named as spiceNode names
 * them, so the naming and the parser must change together.
 */
#include "amp/spice_export.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include "amp/device_params.h"
#include "amp/devices.h"

namespace keeltest {

namespace {

// Expressions are joined as plain text, so a sum needs brackets before it is multiplied, divided
// or negated by its surroundings.
std::string par(const std::string& s) { return "(" + s + ")"; }

// Voltage of a port as its a node minus its b node. Ground is left out of the expression: a = 0, b
// = 3 gives (-v(n3)), bracketed so that a minus sign or a factor can be put in front.
std::string portV(const dk::Net& net, int32_t port) {
    const dk::Net::Port& p = net.ports[size_t(port)];
    if (p.a == p.b)
        return "(0)";
    if (p.b == 0)
        return "v(" + spiceNode(p.a) + ")";
    if (p.a == 0)
        return "(-v(" + spiceNode(p.b) + "))";
    return "v(" + spiceNode(p.a) + "," + spiceNode(p.b) + ")";
}

// ln(1 + e^x), taken as x above 35 like the device function.
std::string softPlus(const std::string& x) {
    // Above 35 the dropped term is below e^-35, about 6e-16, which is lost in rounding next to 35;
    // the switch also keeps exp from overflowing. The argument is pasted three times, so it must
    // arrive bracketed.
    return "(" + x + " > 35 ? " + x + " : ln(1+exp(" + x + ")))";
}

// The device laws written out from the same coefficient records the device
// functions use (amp/device_params.h), so that a changed coefficient reaches
// ngspice too.
std::string gridCurrent(const std::string& vg, double scale) {
    const keel::GridCurrentPar& p = keel::kGridCurrent;
    // For large x, softPlus(x)/cg tends to vg, so the current becomes a plain power of the grid
    // voltage with exponent 1 + xm1.
    std::string x = par(spiceNum(p.cg) + "*" + vg);
    return "(" + x + " < " + spiceNum(p.cut) + " ? 0 : " + spiceNum(scale * p.gg) + "*pow(" + softPlus(x) + "/" + spiceNum(p.cg) +
           "," + spiceNum(1 + p.xm1) + "))";
}

std::string triodePlate(const std::string& vg, const std::string& vp) {
    const keel::TriodePar& t = keel::k6SL7;
    // y combines the grid voltage with the plate voltage divided by mu. The last factor,
    // 1-exp(-vp), is 0 at vp = 0 and about 0.95 at 3 V, so the current meets the zero branch
    // without a step.
    std::string y = par(spiceNum(t.c) + "*(" + vg + "+" + vp + "/" + spiceNum(t.mu) + ")");
    return "(" + vp + " <= 0 ? 0 : (" + y + " < " + spiceNum(t.cut) + " ? 0 : " + spiceNum(t.g) + "*pow(" + softPlus(y) + "/" +
           spiceNum(t.c) + "," + spiceNum(1 + t.gm1) + ")*(1-exp(-" + vp + "))))";
}

// Screen (which = 1) or plate (which = 2) current of the beam tube.
std::string beamCurrent(const std::string& vg, const std::string& vs, const std::string& vp, double scale,
                        int which) {
    const keel::BeamTubePar& b = keel::k6L6GC;
    // The screen voltage enters the law only through this floor: 0.3 V counts as 1 V, and a
    // negative value does too.
    std::string l = "max(1," + vs + ")";
    std::string m = "sqrt(" + l + "*" + l + "+" + spiceNum(b.kVB) + ")";
    std::string o = par(spiceNum(b.kP) + "*(" + vg + "/" + m + "+" + spiceNum(keel::k6L6GCInvMu) + ")");
    std::string f = par(l + "*" + softPlus(o) + "/" + spiceNum(b.kP));
    // This power is the common factor of the screen and plate currents.
    std::string d = "pow(" + f + "," + spiceNum(b.ex) + ")";
    std::string knee = par(l + "/" + spiceNum(b.lambda) + "-" + spiceNum(b.nu) + "*" + vg + "+" + spiceNum(b.w));
    // F is 0 where vp equals the knee voltage, and there D is simply s*vp. As tanh stays within -1
    // and 1, the factor 1+F in D stays between 0 and 2.
    std::string F = "tanh(-" + spiceNum(b.ap) + "*(" + vp + "-" + knee + "))";
    // For a positive beta, the max keeps the square root below from getting a negative argument. K
    // is exp(-a^1.5): 1 at a = 0, about 0.37 at a = 1.
    std::string a = par(spiceNum(b.beta) + "*max(" + vp + ",0)");
    std::string K = "exp(-" + a + "*sqrt(" + a + "))";
    std::string D = par(spiceNum(b.s) + "*" + vp + "*(1+" + F + ")");
    // The plate's current, never negative: what it would lack goes to the screen.
    const std::string plate = d + "*((1-" + K + ")*" + spiceNum(keel::k6L6GCPlateShare) + "+" + spiceNum(b.a) + "*" + vp +
                              "/" + spiceNum(b.kG1) + "-" + D + "/" + spiceNum(b.kG2) + ")";
    std::string on, off;
    if (which == 1) {
        // The min here and the max in the plate branch add up to the unclamped plate value, so the
        // sum of both currents is kept: a plate value of -2 leaves 0 at the plate and takes 2 off
        // the screen.
        on = d + "*(1+" + spiceNum(b.alphaS) + "*" + K + "+" + D + ")/" + spiceNum(b.kG2) + "+min(" + plate + ",0)";
        // With the plate at or below 0 V the plate current is zero and the screen follows this
        // separate expression.
        off = d + "*" + spiceNum(keel::k6L6GCScreenCutoff) + "/" + spiceNum(b.kG2);
    } else {
        on = "max(" + plate + ",0)";
        off = "0";
    }
    return spiceNum(scale) + "*(" + o + " < " + spiceNum(b.cut) + " ? 0 : (" + vp + " > 0 ? " + on + " : " + off + "))";
}

std::string rectifier(const std::string& va) {
    const keel::RectifierPar& r = keel::k5AR4;
    std::string x = par(spiceNum(r.k) + "*" + va);
    // e is the softened anode voltage, equal to va itself once x exceeds 35. The current is
    // perveance*e^1.5, written as e*sqrt(e): e = 4 gives 8 times the perveance.
    std::string e = "(" + x + " > 35 ? " + x + "/" + spiceNum(r.k) + " : ln(1+exp(" + x + "))/" + spiceNum(r.k) + ")";
    return "(" + x + " <= " + spiceNum(r.k * r.off) + " ? 0 : " + e + "*" + spiceNum(r.perveance) + "*sqrt(" + e + "))";
}

std::string diode(const std::string& va) {
    const keel::DiodePar& q = keel::kBiasDiode;
    std::string x = par(va + "/" + spiceNum(keel::kDiodeNVt));
    // Beyond linearAbove the exponential gives way to a straight line. At the changeover the
    // line's bracket is 1, so the branches meet in value and slope when expLinear equals
    // e^linearAbove.
    return "(" + x + " <= " + spiceNum(q.linearAbove) + " ? (exp(" + x + ")-1)*" + spiceNum(q.is) + " : ((" + x + "+1-" +
           spiceNum(q.linearAbove) + ")*" + spiceNum(q.expLinear) + "-1)*" + spiceNum(q.is) + ")";
}

// The core with its state frozen as the record holds it: the current of the sample being solved.
std::string core(const dk::Dev& d, const std::string& vc) {
    const keel::CorePar& p = keel::corePar(d);
    const double ls = p.ls, phis = p.phis, h = p.h;
    const int n = keel::coreStops(p);
    const double q = 0.5 * h / 1.5 / ls;
    // Trapezoidal flux step from the previous voltage to the one being solved: halfT = 0.001,
    // vPrev = 5 and vc = 10 give 0.015.
    std::string delta = par(spiceNum(d.halfT) + "*(" + vc + "+" + spiceNum(d.vPrev) + ")");
    std::string phi = par(spiceNum(d.flux) + "+" + delta);
    std::string r = par(phi + "/" + spiceNum(phis));
    std::string r2 = par(r + "*" + r);
    // The first term is phi*(phi/phis)^6/ls. Each stop then adds q*(clamped position - phi); the
    // -phi parts are gathered here as -n*q*phi and the clamped parts follow in the loop.
    std::string s = phi + "*" + r2 + "*" + r2 + "*" + r2 + "/" + spiceNum(ls) + "-" + spiceNum(n * q) + "*" + phi;
    for (int k = 0; k < n; ++k)
        s += std::string("+") + spiceNum(q) + "*min(max(" + spiceNum(d.mem[k]) + "+" + delta + "," + spiceNum(-p.width[k]) +
             ")," + spiceNum(p.width[k]) + ")";
    return par(s);
}

} // namespace

std::string spiceNum(double x) {
    // The longest %.17g result has 24 characters, so it fits with its terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

std::string spiceNode(int32_t k) { return k == 0 ? std::string("0") : std::string("n").append(std::to_string(k)); }

// Port order is fixed: grid then plate for the triode, grid, screen, plate for the power tube. The
// device's own scale reaches only the screen and plate currents; the grid uses the tube type's
// gridScale. Kinds without a case get the diode law.
std::string spiceDevCurrent(const dk::Net& net, const dk::Dev& d, int k) {
    switch (d.kind) {
    case keel::kTriode: {
        std::string vg = portV(net, d.port), vp = portV(net, d.port + 1);
        return k == 0 ? gridCurrent(vg, keel::k6SL7.gridScale) : triodePlate(vg, vp);
    }
    case keel::kPowerTube: {
        std::string vg = portV(net, d.port), vs = portV(net, d.port + 1), vp = portV(net, d.port + 2);
        return k == 0 ? gridCurrent(vg, keel::k6L6GC.gridScale) : beamCurrent(vg, vs, vp, d.scale, k);
    }
    case keel::kRectifier:
        return rectifier(portV(net, d.port));
    case keel::kCore:
        return core(d, portV(net, d.port));
    default:
        return diode(portV(net, d.port));
    }
}

void spicePassives(std::ostream& o, const dk::Net& net) {
    for (size_t k = 0; k < net.res.size(); ++k)
        o << "R" << k << " " << spiceNode(net.res[k].a) << " " << spiceNode(net.res[k].b) << " "
          << spiceNum(net.res[k].v) << "\n";
    for (size_t k = 0; k < net.caps.size(); ++k)
        o << "C" << k << " " << spiceNode(net.caps[k].a) << " " << spiceNode(net.caps[k].b) << " "
          << spiceNum(net.caps[k].v) << "\n";
    for (size_t s = 0; s < net.cpls.size(); ++s) {
        const dk::Net::Cpl& c = net.cpls[s];
        for (size_t w = 0; w < c.w.size(); ++w)
            o << "L" << s << "_" << w << " " << spiceNode(c.w[w].first) << " " << spiceNode(c.w[w].second) << " "
              << spiceNum(c.L(int32_t(w), int32_t(w))) << "\n";
        for (size_t p = 0; p < c.w.size(); ++p)
            for (size_t q = p + 1; q < c.w.size(); ++q) {
                const double lp = c.L(int32_t(p), int32_t(p)), lq = c.L(int32_t(q), int32_t(q));
                const double m = c.L(int32_t(p), int32_t(q));
                // The coupling coefficient below divides by sqrt(lp*lq), so both inductances must
                // be positive. Uncoupled pairs need no K line.
                if (m == 0 || lp <= 0 || lq <= 0)
                    continue;
                // ngspice takes a coefficient, not a mutual inductance: 4 H and 9 H with a mutual
                // 3 H give 3/6 = 0.5.
                o << "K" << s << "_" << p << "_" << q << " L" << s << "_" << p << " L" << s << "_" << q << " "
                  << spiceNum(m / std::sqrt(lp * lq)) << "\n";
            }
    }
}

std::string spiceDeck(const dk::Net& net, const std::vector<dk::Dev>& devs, const SpiceOptions& opt,
                      const std::string& title) {
    std::ostringstream o;
    // SPICE treats the first line of a deck as its title, so this must stay in front.
    o << "* " << title << "\n";
    for (const auto& [name, k] : net.nodes)
        o << "* node " << spiceNode(k) << " = " << name << "\n";
    if (!opt.options.empty())
        o << opt.options << "\n";
    if (opt.rshunt > 0)
        o << ".options rshunt=" << spiceNum(opt.rshunt) << "\n";
    spicePassives(o, net);
    // A negative channel number, or one beyond the given inputs, reads as 0.
    auto input = [&](int32_t in) { return in >= 0 && size_t(in) < opt.inputs.size() ? opt.inputs[size_t(in)] : 0.0; };
    for (size_t k = 0; k < net.srcs.size(); ++k) {
        const dk::Net::Src& s = net.srcs[k];
        o << "VS" << k << " s" << k << " 0 DC " << spiceNum(input(s.in)) << "\n";
        o << "RS" << k << " s" << k << " " << spiceNode(s.n) << " " << spiceNum(s.rs) << "\n";
    }
    for (size_t k = 0; k < net.vccs.size(); ++k) {
        const dk::Net::Vccs& g = net.vccs[k];
        o << "G" << k << " " << spiceNode(g.a) << " " << spiceNode(g.b) << " " << spiceNode(g.c) << " "
          << spiceNode(g.d) << " " << spiceNum(g.g) << "\n";
    }
    for (size_t k = 0; k < net.isrcs.size(); ++k) {
        const dk::Net::Isrc& s = net.isrcs[k];
        o << "I" << k << " " << spiceNode(s.a) << " " << spiceNode(s.b) << " DC " << spiceNum(s.g * input(s.in)) << "\n";
    }
    for (size_t dv = 0; dv < devs.size(); ++dv) {
        const dk::Dev& d = devs[dv];
        int n = keel::devPorts(d.kind);
        for (int k = 0; k < n; ++k) {
            const dk::Net::Port& p = net.ports[size_t(d.port + k)];
            // The current flows from a to b through the source, matching the sign of portV, which
            // measures a against b.
            o << "BD" << dv << "_" << k << " " << spiceNode(p.a) << " " << spiceNode(p.b)
              << " I=" << spiceDevCurrent(net, d, k) << "\n";
        }
    }
    // print line puts each value on its own "name = value" line, the form spiceOp parses.
    o << ".control\nset numdgt=15\nop\nprint line all\n.endc\n.end\n";
    return o.str();
}

bool ngspiceAvailable() { return std::system("command -v ngspice >/dev/null 2>&1") == 0; }

bool spiceOp(const dk::Net& net, const std::vector<dk::Dev>& devs, const SpiceOptions& opt, const std::string& dir,
             const std::string& name, std::vector<double>& nodeV, std::string* log) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string deck = dir + "/" + name + ".cir", out = dir + "/" + name + ".out";
    {
        std::ofstream f(deck);
        f << spiceDeck(net, devs, opt, name);
        if (!f)
            return false;
    }
    std::string cmd = "ngspice -b '" + deck + "' >'" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // The log is filled before the checks below, so a failed run still hands back its output.
    if (log)
        *log = text.str();
    // ngspice exits with 1 after a control block without analysis lines, so
    // success is judged by the printed node voltages; only a missing program fails here.
    if (rc == -1 || (WIFEXITED(rc) && WEXITSTATUS(rc) == 127))
        return false;
    nodeV.assign(size_t(net.nNodes) + 1, 0.0);
    // Tells a node printed as 0 V from one that was not printed at all.
    std::vector<bool> seen(nodeV.size(), false);
    std::string line;
    while (std::getline(text, line)) {
        // Lines of the form "n12 = 1.234e+02".
        if (line.size() < 2 || line[0] != 'n')
            continue;
        size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        char* end = nullptr;
        long k = std::strtol(line.c_str() + 1, &end, 10);
        // The digits must run right up to " = ", which drops names with a suffix after the number.
        // A bare "n = 5" yields k = 0 and is dropped too.
        if (end != line.c_str() + eq || k <= 0 || size_t(k) >= nodeV.size())
            continue;
        nodeV[size_t(k)] = std::strtod(line.c_str() + eq + 3, nullptr);
        seen[size_t(k)] = true;
    }
    // Ground has no printed line, so the check starts at 1. On failure nodeV keeps whatever was
    // read, with 0 for the rest.
    for (size_t k = 1; k < seen.size(); ++k)
        if (!seen[k])
            return false;
    return true;
}

} // namespace keeltest
