// Netlist: named nodes and flat lists of linear elements, ports and outputs.
// A plain value type; the compiler copies it and compares it element by element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mat.h"

namespace dk {

// Node names and their indices, sorted by name like an ordered map, in one
// flat list: copying names into a list of enough capacity allocates nothing
// (names of up to 15 characters are stored in place).
struct Names {
    using value_type = std::pair<std::string, int32_t>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    std::vector<value_type> list;

    iterator begin() { return list.begin(); }
    iterator end() { return list.end(); }
    const_iterator begin() const { return list.begin(); }
    const_iterator end() const { return list.end(); }
    size_t size() const { return list.size(); }
    bool empty() const { return list.empty(); }
    void reserve(size_t n) { list.reserve(n); }
    // The entry of a name, or end().
    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
    // The index of a name that is present (std::out_of_range otherwise, as a map's at).
    int32_t at(std::string_view name) const;
    // Enters a name that is not present yet.
    void emplace(std::string_view name, int32_t index);
    bool operator==(const Names&) const = default;
};

struct Net {
    // Resistor or capacitor between a and b (ohms or farads).
    struct R2 {
        int32_t a = 0, b = 0;
        double v = 0;
    };
    // One set of magnetically coupled windings; L is the k x k inductance matrix.
    struct Cpl {
        std::vector<std::pair<int32_t, int32_t>> w;
        Mat L;
    };
    // Input voltage source: channel `in` drives node n through rs to ground.
    struct Src {
        int32_t n = 0;
        double rs = 0;
        int32_t in = 0;
    };
    // Connection point of a nonlinear device: voltage V(a) - V(b).
    struct Port {
        int32_t a = 0, b = 0;
    };
    // Output: the runner reports V(a) - V(b).
    struct Out {
        int32_t a = 0, b = 0;
    };
    // Current g * (V(c) - V(d)) from a through the source to b.
    struct Vccs {
        int32_t a = 0, b = 0, c = 0, d = 0;
        double g = 0;
    };
    // Current g * u[in] from a through the source to b.
    struct Isrc {
        int32_t a = 0, b = 0, in = 0;
        double g = 0;
    };

    Names nodes;                // ground ("0") is never entered
    int32_t nNodes = 0;
    std::vector<R2> res;
    std::vector<R2> caps;
    std::vector<Cpl> cpls;
    std::vector<Src> srcs;
    std::vector<Port> ports;
    std::vector<Out> outs;
    std::vector<Vccs> vccs;
    std::vector<Isrc> isrcs;

    // The value a resistor is stored with: tiny resistances are floored so the
    // nodal matrix stays well scaled; NaN passes unchanged.
    static double resistance(double value) { return value < 0.001 ? 0.001 : value; }

    // Grows the capacity of every list to hold the elements of o, so that o,
    // or any netlist no larger, is later copied in without allocating.
    void reserve(const Net& o);

    // Node index of a name: "0" is ground, a new name gets the next index.
    int32_t node(const std::string& name);

    void r(const std::string& a, const std::string& b, double value);
    void c(const std::string& a, const std::string& b, double value);
    void src(const std::string& node, double rs, int32_t in);
    int32_t port(const std::string& a, const std::string& b);
    void out(const std::string& a, const std::string& b);
    void coupled(const std::vector<std::pair<std::string, std::string>>& windings, const Mat& L);

    // Number of input channels: one more than the largest `in` of srcs and isrcs.
    int32_t nInputs() const;
};

// The most ports one device owns.
constexpr int kMaxDevPorts = 16;

// How many doubles of memory a device may keep between samples (Dev::mem).
constexpr int kDevMem = 8;

// One nonlinear device. The owner fills it (from the defaults below); the
// runner copies the list and advances the integrator fields between samples.
struct Dev {
    int32_t kind = 0;          // model selector, interpreted only by the device function
    int32_t port = 0;          // first port index in Net::ports
    int32_t nPorts = 0;        // consecutive ports owned, at most kMaxDevPorts
    const void* par = nullptr; // constant model parameter block, or null
    double scale = 1.0;        // multiplier for the device function's own use
    bool integ = false;        // integrates the first port's voltage
    // An exponential junction on the first port (a diode): its thermal voltage
    // (times the emission coefficient) and the critical voltage above which a
    // Newton step across it is limited logarithmically, as circuit simulators
    // limit junction voltages; 0 for devices that are none.
    double junctionVt = 0;
    double junctionCrit = 0;
    // A one-port device that is cut off while its voltage is at or below
    // offBelow (< 0), its current and slope constant there; 0 for devices that
    // are none.
    double offBelow = 0;
    // How far each port may move from the device's last evaluation before the
    // runner evaluates it again, in units of the runner's linearisation
    // window: a port whose voltage reaches the currents only through a large
    // divisor is as nearly linear over that many windows as the others are
    // over one.
    double widen[kMaxDevPorts] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    double flux = 0;           // integral of the first port's voltage (V*s)
    double vPrev = 0;          // first port's voltage at the end of the previous sample
    double halfT = 0;          // half the sample period, written by the runner
    // An integrating device's own memory, which only the owner's memory
    // function reads and moves (Runner::memFn): the runner copies it with
    // the record and knows nothing of what it holds.
    double mem[kDevMem] = {};
};

// The device function: port voltages v -> port currents i and row-major Jacobian J (n x n).
using DevFn = void (*)(const Dev& d, const double* v, double* i, double* J);

// Optional: an integrating device's memory moved on by the increment `u` of
// its flux over the sample that just ended (called once per sample, before
// the flux takes u).
using DevMemFn = void (*)(Dev& d, double u);

// Optional: two devices of the same kind at once, each getting exactly what
// the device function gives it (an owner with vector code evaluates them
// interleaved, which hides the latency of one device's chain behind the
// other's).
using DevPairFn = void (*)(const Dev& a, const Dev& b, const double* va, const double* vb, double* ia, double* ib,
                           double* Ja, double* Jb);

} // namespace dk
