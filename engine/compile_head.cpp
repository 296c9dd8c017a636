#include <algorithm>

#include "engine/compiler.h"
#include "engine/lu.h"

namespace dk {

namespace {

// Adds g at (r, c) of the nodal matrix; a term naming ground is skipped.
inline void add(Mat& M, int32_t r, int32_t c, double g) {
    if (r != 0 && c != 0)
        M(r - 1, c - 1) += g;
}

// Transconductance g from the voltage V(c) - V(d) to the current leaving a
// and entering b.
inline void stampTrans(Mat& M, int32_t a, int32_t b, int32_t c, int32_t d, double g) {
    add(M, a, c, g);
    add(M, a, d, -g);
    add(M, b, c, -g);
    add(M, b, d, g);
}

} // namespace

void compileHead(const Net& net, double fs, Sys& sys, branches& out, Mat& M) {
    Mat work;
    compileHead(net, fs, sys, out, M, work);
}

void compileHead(const Net& net, double fs, Sys& sys, branches& out, Mat& M, Mat& work) {
    const int32_t n = net.nNodes;
    sys.nNodes = n;
    sys.nPorts = int32_t(net.ports.size());
    sys.nOut = int32_t(net.outs.size());
    sys.nCap = int32_t(net.caps.size());
    sys.T = 1.0 / fs;
    sys.nIn = net.nInputs();

    out.clear();
    sys.cplFirst.clear();
    for (const auto& c : net.caps)
        out.emplace_back(c.a, c.b);
    for (const auto& s : net.cpls) {
        sys.cplFirst.push_back(int32_t(out.size()));
        for (const auto& w : s.w)
            out.push_back(w);
    }
    sys.nStates = int32_t(out.size());

    M.zero(n, n);
    for (const auto& r : net.res)
        stampTrans(M, r.a, r.b, r.a, r.b, 1.0 / r.v);
    for (const auto& s : net.srcs)
        if (s.n != 0)
            add(M, s.n, s.n, 1.0 / s.rs);
    for (const auto& g : net.vccs)
        stampTrans(M, g.a, g.b, g.c, g.d, g.g);
    sys.gCap.clear();
    for (const auto& c : net.caps) {
        const double g = 2.0 * c.v / sys.T;
        sys.gCap.push_back(g);
        stampTrans(M, c.a, c.b, c.a, c.b, g);
    }
    sys.gCpl.resize(net.cpls.size());
    for (size_t t = 0; t < net.cpls.size(); ++t) {
        const Net::Cpl& s = net.cpls[t];
        const int32_t k = int32_t(s.w.size());
        Mat& G = sys.gCpl[t];
        G = s.L;
        // A set whose inductance matrix is not k x k or cannot be inverted gets a
        // zero companion matrix: its windings carry no current and stamp nothing.
        if (G.rows != k || G.cols != k || !invert(G, work))
            G.zero(k, k);
        for (double& x : G.data)
            x *= 0.5 * sys.T;
        for (int32_t p = 0; p < k; ++p)
            for (int32_t q = 0; q < k; ++q)
                stampTrans(M, s.w[p].first, s.w[p].second, s.w[q].first, s.w[q].second, G(p, q));
    }
    // Nodes without any conductance (reached only through ports, or through
    // nothing) are tied to ground weakly so that M stays invertible.
    for (int32_t k = 0; k < n; ++k)
        if (M(k, k) == 0.0)
            M(k, k) = 1e-12;
}

} // namespace dk
