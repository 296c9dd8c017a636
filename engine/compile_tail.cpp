#include "engine/compiler.h"

namespace dk {

namespace {

// Read access to Z by node index; rows and columns of ground are zero.
struct ZView {
    const Mat& Z;
    double at(int32_t r, int32_t c) const { return (r != 0 && c != 0) ? Z(r - 1, c - 1) : 0.0; }
    // e_r' Z e_c for the incidence vectors of the pairs (ra, rb) and (ca, cb).
    double pair(int32_t ra, int32_t rb, int32_t ca, int32_t cb) const {
        return at(ra, ca) - at(ra, cb) - at(rb, ca) + at(rb, cb);
    }
    // e_r' Z at column node c.
    double col(int32_t ra, int32_t rb, int32_t c) const { return at(ra, c) - at(rb, c); }
};

// e_r' Z B_k: the response of the pair (ra, rb) to a unit value of input channel k.
double inputTerm(const Net& net, const ZView& z, int32_t ra, int32_t rb, int32_t k) {
    double s = 0;
    for (const auto& src : net.srcs)
        if (src.in == k && src.n != 0)
            s += z.col(ra, rb, src.n) / src.rs;
    for (const auto& is : net.isrcs)
        if (is.in == k)
            s += is.g * (z.col(ra, rb, is.b) - z.col(ra, rb, is.a));
    return s;
}

// The node pair of a row: a state branch, a port or an output.
inline std::pair<int32_t, int32_t> ends(const std::pair<int32_t, int32_t>& b) { return b; }
inline std::pair<int32_t, int32_t> ends(const Net::Port& p) { return {p.a, p.b}; }
inline std::pair<int32_t, int32_t> ends(const Net::Out& o) { return {o.a, o.b}; }

// The blocks are written into the storage they have (no allocation when it fits).
template <class Rows>
void fillBlocks(const Net& net, const ZView& z, const Rows& rowList, const branches& br, Mat& X, Mat& U, Mat& I,
                int32_t nIn) {
    const int32_t nr = int32_t(rowList.size());
    auto rows = [&](int32_t r) { return ends(rowList[size_t(r)]); };
    X.zero(nr, int32_t(br.size()));
    for (int32_t r = 0; r < nr; ++r)
        for (int32_t c = 0; c < X.cols; ++c)
            X(r, c) = -z.pair(rows(r).first, rows(r).second, br[c].first, br[c].second);
    U.zero(nr, nIn);
    for (int32_t r = 0; r < nr; ++r)
        for (int32_t k = 0; k < nIn; ++k)
            U(r, k) = inputTerm(net, z, rows(r).first, rows(r).second, k);
    I.zero(nr, int32_t(net.ports.size()));
    for (int32_t r = 0; r < nr; ++r)
        for (int32_t c = 0; c < I.cols; ++c)
            I(r, c) = -z.pair(rows(r).first, rows(r).second, net.ports[c].a, net.ports[c].b);
}

} // namespace

void compileTail(const Net& net, Sys& sys, const branches& br, const Mat& Z) {
    const ZView z{Z};
    fillBlocks(net, z, br, br, sys.Bx, sys.Bu, sys.Bi, sys.nIn);
    fillBlocks(net, z, net.ports, br, sys.Vx, sys.Vu, sys.Vi, sys.nIn);
    fillBlocks(net, z, net.outs, br, sys.Yx, sys.Yu, sys.Yi, sys.nIn);
    sys.finish();
}

} // namespace dk
