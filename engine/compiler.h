// Netlist compiler: trapezoidal companion models, nodal matrix, and assembly
// of the discrete-time system. The Compiler caches the inverse nodal matrix of
// its last netlist so that changed resistor values are applied as rank-one
// updates instead of a new inversion.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/mat.h"
#include "engine/net.h"
#include "engine/sys.h"

namespace dk {

// State branches, one (a, b) node pair per history current: the capacitors in
// netlist order, then the windings of each coupled set in order.
using branches = std::vector<std::pair<int32_t, int32_t>>;
using Branches = branches;

// Fills the sizes, sample period and companion data of a fresh sys, rebuilds
// the branch list and the nodal matrix M (nNodes x nNodes) of the
// trapezoidal companion circuit. Only the inductance matrices are inverted.
void compileHead(const Net& net, double fs, Sys& sys, branches& out, Mat& M);
// The same with caller-owned scratch for the inductance inversions; with sys,
// out, M and work holding storage of the right sizes it allocates nothing.
void compileHead(const Net& net, double fs, Sys& sys, branches& out, Mat& M, Mat& work);

// Fills the nine coupling blocks of sys from Z, the inverse of the nodal
// matrix of compileHead (same netlist and branch list), then finishes sys.
void compileTail(const Net& net, Sys& sys, const branches& br, const Mat& Z);
// The same with caller-owned scratch for one row of Z (nNodes + 1 doubles):
// with sys and zRow holding storage of the right sizes it allocates nothing.
void compileTail(const Net& net, Sys& sys, const branches& br, const Mat& Z, std::vector<double>& zRow);

struct Compiler {
    Net prev;               // netlist of the last successful compile
    Mat inv;                // inverse nodal matrix of prev
    double fs = 0;          // sample rate of that compile
    bool valid = false;     // prev, inv and fs may be used
    int32_t updates = 0;    // incremental compiles since the last full one
    int32_t maxUpdates = 16;
    int32_t maxChanged = 12;
    // The system of the last compile and the scratch of a compile. The next
    // compile reuses their storage: once it fits (see reserve), a compile
    // allocates nothing, whichever path it takes.
    Sys out;
    branches br;
    Mat M, work;
    std::vector<int32_t> changed;
    std::vector<double> colC, rowW, zRow;

    // Compiles net at sample rate `rate`, incrementally when only resistor
    // values changed since the last compile (within the limits above), else by
    // a full inversion. A singular nodal matrix invalidates the cache and
    // returns a system without coupling matrices.
    Sys compile(const Net& net, double rate);
    // The same compile, its result left in `out`.
    const Sys& compileKept(const Net& net, double rate);
    // Storage for netlists of up to `nodes` nodes and `resistors` resistors,
    // and for `out`'s sparse matrices at their present sizes.
    void reserve(int32_t nodes, size_t resistors);

    // True when the two netlists differ at most in resistor values.
    static bool sameTopo(const Net& prev, const Net& net);
};

} // namespace dk
