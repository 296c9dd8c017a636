#include "engine/ac.h"

#include <cmath>
#include <limits>

namespace dk {

namespace {

using cplx = std::complex<double>;

// Complex nodal admittance matrix, row-major; node k has row and column k-1.
struct CMat {
    int32_t n = 0;
    std::vector<cplx> d;
    explicit CMat(int32_t size) : n(size), d(size_t(size) * size_t(size)) {}
    cplx& at(int32_t i, int32_t j) { return d[size_t(i) * size_t(n) + size_t(j)]; }
};

// Adds y at (row node r, column node c); terms naming ground are dropped.
void add(CMat& Y, int32_t r, int32_t c, cplx y) {
    if (r > 0 && c > 0 && r <= Y.n && c <= Y.n)
        Y.at(r - 1, c - 1) += y;
}

// Admittance y between nodes a and b.
void stampY(CMat& Y, int32_t a, int32_t b, cplx y) {
    add(Y, a, a, y);
    add(Y, b, b, y);
    add(Y, a, b, -y);
    add(Y, b, a, -y);
}

// Transconductance g from the voltage V(c) - V(d) to the current leaving a and entering b.
void stampG(CMat& Y, int32_t a, int32_t b, int32_t c, int32_t d, cplx g) {
    add(Y, a, c, g);
    add(Y, a, d, -g);
    add(Y, b, c, -g);
    add(Y, b, d, g);
}

// In-place inverse of a k x k complex matrix by Gauss-Jordan elimination with
// partial pivoting by magnitude. No singularity test: a zero pivot propagates
// infinities or NaNs, which the final solve passes on to the result.
void invertInPlace(std::vector<cplx>& A, int32_t k) {
    std::vector<cplx> I(size_t(k) * size_t(k));
    for (int32_t i = 0; i < k; ++i)
        I[size_t(i) * k + i] = 1.0;
    auto a = [&](int32_t r, int32_t c) -> cplx& { return A[size_t(r) * k + c]; };
    auto inv = [&](int32_t r, int32_t c) -> cplx& { return I[size_t(r) * k + c]; };
    for (int32_t col = 0; col < k; ++col) {
        int32_t piv = col;
        double best = std::abs(a(col, col));
        for (int32_t r = col + 1; r < k; ++r) {
            double m = std::abs(a(r, col));
            if (m > best) {
                best = m;
                piv = r;
            }
        }
        if (piv != col)
            for (int32_t c = 0; c < k; ++c) {
                std::swap(a(col, c), a(piv, c));
                std::swap(inv(col, c), inv(piv, c));
            }
        cplx s = 1.0 / a(col, col);
        for (int32_t c = 0; c < k; ++c) {
            a(col, c) *= s;
            inv(col, c) *= s;
        }
        for (int32_t r = 0; r < k; ++r) {
            if (r == col)
                continue;
            cplx m = a(r, col);
            if (m == cplx(0.0))
                continue;
            for (int32_t c = 0; c < k; ++c) {
                a(r, c) -= m * a(col, c);
                inv(r, c) -= m * inv(col, c);
            }
        }
    }
    A.swap(I);
}

bool validNode(const Net& net, int32_t x) { return x >= 0 && x <= net.nNodes; }

} // namespace

std::complex<double> acResponse(const Net& net, const AcJacs& devJac, const AcBlocks& devBlk,
                                double f, int in, int p, int n) {
    if (!validNode(net, p) || !validNode(net, n))
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    const int32_t N = net.nNodes;
    if (N <= 0 || p == n)
        return 0.0;

    const double w = 6.283185307179586 * f;
    const cplx jw(0.0, w);
    CMat Y(N);
    std::vector<cplx> b(static_cast<size_t>(N));

    for (const auto& r : net.res)
        stampY(Y, r.a, r.b, 1.0 / r.v);
    for (const auto& c : net.caps)
        stampY(Y, c.a, c.b, jw * c.v);
    for (const auto& s : net.srcs) {
        if (s.n <= 0 || s.n > N)
            continue;
        add(Y, s.n, s.n, 1.0 / s.rs);
        if (s.in == in)
            b[size_t(s.n - 1)] += 1.0 / s.rs;
    }
    for (const auto& v : net.vccs)
        stampG(Y, v.a, v.b, v.c, v.d, v.g);
    for (const auto& cpl : net.cpls) {
        const int32_t k = int32_t(cpl.w.size());
        // The inductance matrix must be square with one row per winding; other shapes are skipped.
        if (k == 0 || cpl.L.rows != k || cpl.L.cols != k || cpl.L.data.size() != size_t(k) * size_t(k))
            continue;
        std::vector<cplx> G(size_t(k) * size_t(k));
        for (size_t i = 0; i < G.size(); ++i)
            G[i] = jw * cpl.L.data[i];
        invertInPlace(G, k);
        for (int32_t pw = 0; pw < k; ++pw)
            for (int32_t qw = 0; qw < k; ++qw)
                stampG(Y, cpl.w[size_t(pw)].first, cpl.w[size_t(pw)].second, cpl.w[size_t(qw)].first,
                       cpl.w[size_t(qw)].second, G[size_t(pw) * k + qw]);
    }
    const size_t nDev = std::min(devJac.size(), devBlk.size());
    const int32_t nPorts = int32_t(net.ports.size());
    for (size_t d = 0; d < nDev; ++d) {
        const int32_t first = devBlk[d].first, np = devBlk[d].second;
        const auto& J = devJac[d];
        // A block outside the port list or a Jacobian too short for it is ignored.
        if (np <= 0 || first < 0 || first > nPorts - np || J.size() < size_t(np) * size_t(np))
            continue;
        for (int32_t kr = 0; kr < np; ++kr)
            for (int32_t kc = 0; kc < np; ++kc) {
                const double g = J[size_t(kr) * np + kc];
                if (g == 0.0)
                    continue;
                const Net::Port& pr = net.ports[size_t(first + kr)];
                const Net::Port& pc = net.ports[size_t(first + kc)];
                stampG(Y, pr.a, pr.b, pc.a, pc.b, g);
            }
    }
    // Nodes with nothing attached are tied to ground so the solve stays defined.
    for (int32_t i = 0; i < N; ++i)
        if (Y.at(i, i) == cplx(0.0))
            Y.at(i, i) = 1e-12;

    // Gaussian elimination with partial pivoting, then back substitution.
    for (int32_t col = 0; col < N; ++col) {
        int32_t piv = col;
        double best = std::abs(Y.at(col, col));
        for (int32_t r = col + 1; r < N; ++r) {
            double m = std::abs(Y.at(r, col));
            if (m > best) {
                best = m;
                piv = r;
            }
        }
        if (piv != col) {
            for (int32_t c = col; c < N; ++c)
                std::swap(Y.at(col, c), Y.at(piv, c));
            std::swap(b[size_t(col)], b[size_t(piv)]);
        }
        const cplx pv = Y.at(col, col);
        for (int32_t r = col + 1; r < N; ++r) {
            const cplx m = Y.at(r, col) / pv;
            if (m == cplx(0.0))
                continue;
            for (int32_t c = col + 1; c < N; ++c)
                Y.at(r, c) -= m * Y.at(col, c);
            Y.at(r, col) = 0.0;
            b[size_t(r)] -= m * b[size_t(col)];
        }
    }
    for (int32_t r = N - 1; r >= 0; --r) {
        cplx s = b[size_t(r)];
        for (int32_t c = r + 1; c < N; ++c)
            s -= Y.at(r, c) * b[size_t(c)];
        b[size_t(r)] = s / Y.at(r, r);
    }
    const cplx vp = p > 0 ? b[size_t(p - 1)] : cplx(0.0);
    const cplx vn = n > 0 ? b[size_t(n - 1)] : cplx(0.0);
    return vp - vn;
}

} // namespace dk
