#include "engine/compiler.h"

#include <algorithm>

namespace dk {

namespace {

// e_r' Z at every node c (ground, node 0, included: 0) for the incidence
// vector of the pair (ra, rb), Z being the inverse nodal matrix without the
// ground: the pair's row of Z, which every entry of its rows of the blocks is
// read from.
void pairRow(const Mat& Z, int32_t ra, int32_t rb, double* out) {
    const int32_t n = Z.cols;
    out[0] = 0.0;
    const double* a = ra != 0 ? Z.data.data() + size_t(ra - 1) * size_t(n) : nullptr;
    const double* b = rb != 0 ? Z.data.data() + size_t(rb - 1) * size_t(n) : nullptr;
    for (int32_t c = 0; c < n; ++c)
        out[c + 1] = (a ? a[c] : 0.0) - (b ? b[c] : 0.0);
}

// e_r' Z B_k for the pair's row zr of Z: the response of the pair to a unit
// value of input channel k.
double inputTerm(const Net& net, const double* zr, int32_t k) {
    double s = 0;
    for (const auto& src : net.srcs)
        if (src.in == k && src.n != 0)
            s += zr[src.n] / src.rs;
    for (const auto& is : net.isrcs)
        if (is.in == k)
            s += is.g * (zr[is.b] - zr[is.a]);
    return s;
}

// The node pair of a row: a state branch, a port or an output.
inline std::pair<int32_t, int32_t> ends(const std::pair<int32_t, int32_t>& b) { return b; }
inline std::pair<int32_t, int32_t> ends(const Net::Port& p) { return {p.a, p.b}; }
inline std::pair<int32_t, int32_t> ends(const Net::Out& o) { return {o.a, o.b}; }

// m as an r x c matrix whose every element the caller writes: the storage is
// kept, and nothing is cleared first.
void shape(Mat& m, int32_t r, int32_t c) {
    m.rows = r;
    m.cols = c;
    m.data.resize(size_t(std::max(r, 0)) * size_t(std::max(c, 0)));
}

// The blocks are written into the storage they have (no allocation when it
// fits). Each row's pair of nodes is read out of Z once (zr), and every entry
// of the row is a difference of two of its elements.
template <class Rows>
void fillBlocks(const Net& net, const Mat& Z, const Rows& rowList, const branches& br, Mat& X, Mat& U, Mat& I,
                int32_t nIn, double* zr) {
    const int32_t nr = int32_t(rowList.size());
    shape(X, nr, int32_t(br.size()));
    shape(U, nr, nIn);
    shape(I, nr, int32_t(net.ports.size()));
    for (int32_t r = 0; r < nr; ++r) {
        const auto [ra, rb] = ends(rowList[size_t(r)]);
        pairRow(Z, ra, rb, zr);
        for (int32_t c = 0; c < X.cols; ++c)
            X(r, c) = zr[br[c].second] - zr[br[c].first];
        for (int32_t k = 0; k < nIn; ++k)
            U(r, k) = inputTerm(net, zr, k);
        for (int32_t c = 0; c < I.cols; ++c)
            I(r, c) = zr[net.ports[c].b] - zr[net.ports[c].a];
    }
}

} // namespace

void compileTail(const Net& net, Sys& sys, const branches& br, const Mat& Z, std::vector<double>& zRow) {
    zRow.resize(size_t(Z.cols) + 1);
    fillBlocks(net, Z, br, br, sys.Bx, sys.Bu, sys.Bi, sys.nIn, zRow.data());
    fillBlocks(net, Z, net.ports, br, sys.Vx, sys.Vu, sys.Vi, sys.nIn, zRow.data());
    fillBlocks(net, Z, net.outs, br, sys.Yx, sys.Yu, sys.Yi, sys.nIn, zRow.data());
    sys.finish();
}

void compileTail(const Net& net, Sys& sys, const branches& br, const Mat& Z) {
    std::vector<double> zRow;
    compileTail(net, sys, br, Z, zRow);
}

} // namespace dk
