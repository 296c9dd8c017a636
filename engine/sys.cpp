#include "engine/sys.h"

namespace dk {

void Sys::Csr::clear() {
    rowPtr.clear();
    col.clear();
    val.clear();
    nCols = 0;
    dense = false;
    full.clear();
}

void Sys::Csr::fin(int nc, bool allowDense) {
    nCols = nc;
    full.clear();
    const int32_t nr = rows();
    const size_t stored = val.size();
    if (allowDense && nCols > 7 && nr > 0 && 10 * stored >= 6 * size_t(nr) * size_t(nCols)) {
        dense = true;
        full.assign(size_t(nr) * size_t(nCols), 0.0);
        for (int32_t r = 0; r < nr; ++r)
            for (int32_t k = rowPtr[r]; k < rowPtr[r + 1]; ++k)
                full[size_t(r) * nCols + col[k]] = val[k];
    } else {
        dense = false;
    }
}

namespace {

// Two doubles as one value: one SSE2 register on x86-64.
typedef double V2 __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
    V2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// One dense row's remainder. Partial sum k (k = 0..3) summed the columns c
// with c % 4 == k in order; lo holds sums 0 and 1, hi sums 2 and 3. They are
// combined pairwise, then the tail columns are added.
inline double finishRow(V2 lo, V2 hi, const double* a, const double* in, int32_t c, int32_t nc) {
    double s = (lo[0] + lo[1]) + (hi[0] + hi[1]);
    for (; c < nc; ++c)
        s += a[c] * in[c];
    return s;
}

// out = full * in for a dense row-major matrix, each row summed in four
// interleaved partial sums as above. Four rows at a time share the loads of
// `in`; each row's arithmetic is the same whatever the blocking.
void denseApplySse2(const double* __restrict full, int32_t nr, int32_t nc, const double* __restrict in,
                double* __restrict out) {
    const int32_t n4 = nc & ~3;
    int32_t r = 0;
    for (; r + 4 <= nr; r += 4) {
        const double* a0 = full + size_t(r) * size_t(nc);
        const double* a1 = a0 + nc;
        const double* a2 = a1 + nc;
        const double* a3 = a2 + nc;
        V2 l0 = {0, 0}, h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
        for (int32_t c = 0; c < n4; c += 4) {
            const V2 xl = load2(in + c), xh = load2(in + c + 2);
            l0 += load2(a0 + c) * xl;
            h0 += load2(a0 + c + 2) * xh;
            l1 += load2(a1 + c) * xl;
            h1 += load2(a1 + c + 2) * xh;
            l2 += load2(a2 + c) * xl;
            h2 += load2(a2 + c + 2) * xh;
            l3 += load2(a3 + c) * xl;
            h3 += load2(a3 + c + 2) * xh;
        }
        out[r] = finishRow(l0, h0, a0, in, n4, nc);
        out[r + 1] = finishRow(l1, h1, a1, in, n4, nc);
        out[r + 2] = finishRow(l2, h2, a2, in, n4, nc);
        out[r + 3] = finishRow(l3, h3, a3, in, n4, nc);
    }
    for (; r < nr; ++r) {
        const double* a = full + size_t(r) * size_t(nc);
        V2 l = {0, 0}, h = l;
        for (int32_t c = 0; c < n4; c += 4) {
            l += load2(a + c) * load2(in + c);
            h += load2(a + c + 2) * load2(in + c + 2);
        }
        out[r] = finishRow(l, h, a, in, n4, nc);
    }
}

// The same kernel with 256-bit registers: lane k of a row's accumulator is
// partial sum k, so the arithmetic, and hence every result, is identical.
// Loads and stores go through memcpy; nothing of the 256-bit type crosses a
// function boundary.
[[gnu::target("avx2")]] void denseApplyAvx2(const double* __restrict full, int32_t nr, int32_t nc,
                                            const double* __restrict in, double* __restrict out) {
    typedef double V4 __attribute__((vector_size(32)));
    const int32_t n4 = nc & ~3;
    int32_t r = 0;
    for (; r + 4 <= nr; r += 4) {
        const double* a[4] = {full + size_t(r) * size_t(nc), full + size_t(r + 1) * size_t(nc),
                              full + size_t(r + 2) * size_t(nc), full + size_t(r + 3) * size_t(nc)};
        V4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
        for (int32_t c = 0; c < n4; c += 4) {
            V4 x, y0, y1, y2, y3;
            __builtin_memcpy(&x, in + c, sizeof x);
            __builtin_memcpy(&y0, a[0] + c, sizeof x);
            __builtin_memcpy(&y1, a[1] + c, sizeof x);
            __builtin_memcpy(&y2, a[2] + c, sizeof x);
            __builtin_memcpy(&y3, a[3] + c, sizeof x);
            s0 += y0 * x;
            s1 += y1 * x;
            s2 += y2 * x;
            s3 += y3 * x;
        }
        double sums[4][4];
        __builtin_memcpy(sums[0], &s0, sizeof s0);
        __builtin_memcpy(sums[1], &s1, sizeof s1);
        __builtin_memcpy(sums[2], &s2, sizeof s2);
        __builtin_memcpy(sums[3], &s3, sizeof s3);
        for (int k = 0; k < 4; ++k) {
            double t = (sums[k][0] + sums[k][1]) + (sums[k][2] + sums[k][3]);
            for (int32_t c = n4; c < nc; ++c)
                t += a[k][c] * in[c];
            out[r + k] = t;
        }
    }
    for (; r < nr; ++r) {
        const double* a = full + size_t(r) * size_t(nc);
        V4 s0 = {0, 0, 0, 0};
        for (int32_t c = 0; c < n4; c += 4) {
            V4 x, y;
            __builtin_memcpy(&x, in + c, sizeof x);
            __builtin_memcpy(&y, a + c, sizeof y);
            s0 += y * x;
        }
        double sums[4];
        __builtin_memcpy(sums, &s0, sizeof s0);
        double t = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        for (int32_t c = n4; c < nc; ++c)
            t += a[c] * in[c];
        out[r] = t;
    }
}

// Chosen once at load time from what the processor offers.
const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

} // namespace

void Sys::Csr::apply(const double* in, double* out) const {
    const int32_t nr = rows();
    if (dense) {
        if (kAvx2)
            denseApplyAvx2(full.data(), nr, nCols, in, out);
        else
            denseApplySse2(full.data(), nr, nCols, in, out);
        return;
    }
    const int32_t* cp = col.data();
    const double* vp = val.data();
    for (int32_t r = 0; r < nr; ++r) {
        int32_t k = rowPtr[r];
        const int32_t e = rowPtr[r + 1];
        double s0 = 0, s1 = 0;
        for (; k + 1 < e; k += 2) {
            s0 += vp[k] * in[cp[k]];
            s1 += vp[k + 1] * in[cp[k + 1]];
        }
        if (k < e)
            s0 += vp[k] * in[cp[k]];
        out[r] = s0 + s1;
    }
}

namespace {

// Appends the non-zero entries of row r of m at column offset off.
void appendRow(Sys::Csr& c, const Mat& m, int32_t r, int32_t off) {
    for (int32_t j = 0; j < m.cols; ++j) {
        const double x = m(r, j);
        if (x != 0.0) {
            c.col.push_back(off + j);
            c.val.push_back(x);
        }
    }
}

} // namespace

void Sys::finish() {
    ViT = Mat(Vi.cols, Vi.rows);
    for (int32_t r = 0; r < Vi.rows; ++r)
        for (int32_t c = 0; c < Vi.cols; ++c)
            ViT(c, r) = Vi(r, c);
    csrV.clear();
    csrK.clear();
    csrB.clear();
    csrY.clear();

    for (int32_t r = 0; r < nPorts; ++r) {
        csrV.rowPtr.push_back(int32_t(csrV.val.size()));
        appendRow(csrV, Vx, r, 0);
        appendRow(csrV, Vu, r, nStates);
    }
    csrV.rowPtr.push_back(int32_t(csrV.val.size()));
    csrV.fin(nStates + nIn, false);

    for (int32_t r = 0; r < nPorts; ++r) {
        csrK.rowPtr.push_back(int32_t(csrK.val.size()));
        appendRow(csrK, Vi, r, 0);
    }
    csrK.rowPtr.push_back(int32_t(csrK.val.size()));
    csrK.fin(nPorts, false);

    for (int32_t r = 0; r < nStates; ++r) {
        csrB.rowPtr.push_back(int32_t(csrB.val.size()));
        appendRow(csrB, Bx, r, 0);
        appendRow(csrB, Bu, r, nStates);
        appendRow(csrB, Bi, r, nStates + nIn);
    }
    csrB.rowPtr.push_back(int32_t(csrB.val.size()));
    csrB.fin(nStates + nIn + nPorts, false);

    for (int32_t r = 0; r < nOut; ++r) {
        csrY.rowPtr.push_back(int32_t(csrY.val.size()));
        appendRow(csrY, Yx, r, 0);
        appendRow(csrY, Yu, r, nStates);
        appendRow(csrY, Yi, r, nStates + nIn);
    }
    csrY.rowPtr.push_back(int32_t(csrY.val.size()));
    csrY.fin(nStates + nIn + nPorts, false);
}

} // namespace dk
