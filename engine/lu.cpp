#include "engine/lu.h"

#include "engine/dense.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <utility>

namespace dk {

namespace {

// Row of the pivot for column k among rows k..n-1 of a row-major array with
// row stride ld, or -1 when the largest usable magnitude is below kPivotMin.
// The running maximum starts at the diagonal and moves only on a strictly
// greater magnitude (ties keep the upper row); a NaN entry never compares
// greater and a NaN diagonal does not hold the maximum. The one pivot rule of
// the factorisation, of both inversions and so of every kernel in this file.
[[gnu::always_inline]] inline int pivotRow(int n, int k, size_t ld, const double* a) {
    int p = k;
    double m = std::fabs(a[size_t(k) * ld + size_t(k)]);
    if (m != m)
        m = -1.0;
    for (int r = k + 1; r < n; ++r) {
        const double q = std::fabs(a[size_t(r) * ld + size_t(k)]);
        if (q > m) {
            m = q;
            p = r;
        }
    }
    return m >= kPivotMin ? p : -1;
}

// One step k of the right-looking elimination. N > 0 fixes the size at compile
// time (nRt is then ignored); N == 0 uses the run-time size nRt.
template <int N>
[[gnu::always_inline]] inline bool luStep(int nRt, int k, double* a, int* piv) {
    const int n = N > 0 ? N : nRt;
    const int p = pivotRow(n, k, size_t(n), a);
    if (p < 0)
        return false;
    piv[k] = p;
    if (p != k) {
        double* rk = a + k * n;
        double* rp = a + p * n;
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j)
            std::swap(rk[j], rp[j]);
    }
    if (k == n - 1)
        return true;
    const double* rk = a + k * n;
    const double d = 1.0 / rk[k];
    for (int i = k + 1; i < n; ++i) {
        double* ri = a + i * n;
        const double m = ri[k] * d;
        ri[k] = m;
        if (m == 0.0)
            continue;
#pragma GCC unroll 8
        for (int j = k + 1; j < n; ++j)
            ri[j] -= m * rk[j];
    }
    return true;
}

template <int N>
[[gnu::always_inline]] inline void luSolve(int nRt, const double* a, const int* piv, double* b) {
    const int n = N > 0 ? N : nRt;
#pragma GCC unroll 8
    for (int k = 0; k < n; ++k) {
        const int p = piv[k];
        if (p != k)
            std::swap(b[k], b[p]);
    }
    // Forward substitution with the unit lower factor, column by column.
    for (int k = 0; k < n - 1; ++k) {
        const double bk = b[k];
#pragma GCC unroll 8
        for (int i = k + 1; i < n; ++i)
            b[i] -= a[i * n + k] * bk;
    }
    // Back substitution, row by row.
    for (int i = n - 1; i >= 0; --i) {
        const double* ri = a + i * n;
        double s = b[i];
#pragma GCC unroll 8
        for (int j = i + 1; j < n; ++j)
            s -= ri[j] * b[j];
        b[i] = s / ri[i];
    }
}

template <int N, int... K>
inline bool luExpanded(double* a, int* piv, std::integer_sequence<int, K...>) {
    return (luStep<N>(N, K, a, piv) && ...);
}

// A fixed kernel has every elimination step expanded at compile time.
template <int N>
bool luFixed(int, double* a, int* piv) {
    return luExpanded<N>(a, piv, std::make_integer_sequence<int, N>{});
}

template <int N>
void lusFixed(int, const double* a, const int* piv, double* b) {
    luSolve<N>(N, a, piv, b);
}

using LuFn = bool (*)(int, double*, int*);
using LusFn = void (*)(int, const double*, const int*, double*);

// Which sizes have fixed kernels, from a measurement: median ns per
// factorisation and per solve of the general kernel against a fixed one,
// bench_engine (BM_LuGeneral against BM_LuAny, BM_LusGeneral against
// BM_LusAny) with fixed kernels for every size 1 to 32 (steps expanded up to
// 12, loops of known length above), on a 15-core AMD EPYC at 2.0 GHz, GCC
// 12.2 -O3:
//
//     n     factorisation          solve
//           fixed   general        fixed   general
//     2       8.9      23.1          7.8      17.4
//     3      16.0      32.5         10.8      33.9
//     4      27.7      51.0         20.1      69.2
//     5-9   general 1.03-1.77x the time        1.4-3.2x
//     11      336       378          275       280
//     12      410       467          307       311
//     13-20 general 1.21-1.33x the time        0.99-1.12x
//     21     2065      1712          653       659
//     22     2289      1943          698       706
//     23-32 general 0.81-1.03x the time        0.96-1.03x
//
// Up to 5 a fixed factorisation wins by 1.8 to 2.6x, and up to 7 a fixed
// solve by 2.2 to 3.4x: there the general loops' set-up is most of the work.
// At 11 and 12 a fixed factorisation saves some 12 %, a fixed solve nothing.
// From 21 on the general kernel takes up to 18 % less time than a fixed loop
// of known length. The amplifier, in each supply, jack and tap
// configuration at every oversampling factor, solves Newton groups of 2, 3,
// 4, 11, 12, 21 and 22 ports (logged by a probe that builds it in each
// configuration; its operating point solves 46 to 68 unknowns), so the fixed
// kernels are those of 2, 3, 4, 11 and 12 (lu.h: kLuFixedSizes); 21, 22 and
// every other size take the general kernel, which gives the same doubles.
template <size_t... I>
constexpr auto makeLuTable(std::index_sequence<I...>) {
    constexpr int kEntries = *std::max_element(std::begin(kLuFixedSizes), std::end(kLuFixedSizes)) + 1;
    struct T {
        LuFn lu[kEntries];
        LusFn lus[kEntries];
    } t{};
    for (int e = 0; e < kEntries; ++e) {
        t.lu[e] = &luGeneral;
        t.lus[e] = &lusGeneral;
    }
    ((t.lu[kLuFixedSizes[I]] = &luFixed<kLuFixedSizes[I]>), ...);
    ((t.lus[kLuFixedSizes[I]] = &lusFixed<kLuFixedSizes[I]>), ...);
    return t;
}

// Entry n is the kernel for size n: a fixed one or the general one.
constexpr auto kTable = makeLuTable(std::make_index_sequence<std::size(kLuFixedSizes)>{});
constexpr int kTableEntries = int(std::size(kTable.lu));

typedef double V4 __attribute__((vector_size(32)));

// x -= f * y over ld doubles (a multiple of four), four at a time.
[[gnu::always_inline]] inline void subtractScaled(double* __restrict x, const double* __restrict y, double f,
                                                  size_t ld) {
    for (size_t c = 0; c < ld; c += 4) {
        V4 u, w;
        __builtin_memcpy(&u, x + c, sizeof u);
        __builtin_memcpy(&w, y + c, sizeof w);
        u -= f * w;
        __builtin_memcpy(x + c, &u, sizeof u);
    }
}

// In-place Gauss-Jordan inversion of an n x n row-major matrix with row stride
// ld (a multiple of four; LD > 0 fixes it at compile time so that the row
// loops unroll; the padding columns are zero and stay zero).
// Applied to the transpose of A, it gives the transpose of A's inverse. At
// step k the pivot is searched down column k, rows k and p are exchanged, row
// k is scaled by the pivot's reciprocal (which takes the pivot's place) and
// every other row loses its multiple of row k (its element in column k
// becomes minus that multiple over the pivot). The row exchanges then
// reappear as column exchanges of the inverse, undone in reverse order.
template <int LD>
[[gnu::always_inline]] inline bool invertBody(int n, int ldRt, double* __restrict a, int32_t* __restrict piv) {
    const size_t ld = size_t(LD > 0 ? LD : ldRt);
    for (int k = 0; k < n; ++k) {
        const int p = pivotRow(n, k, ld, a);
        if (p < 0)
            return false;
        piv[k] = p;
        double* rk = a + size_t(k) * ld;
        if (p != k) {
            double* rp = a + size_t(p) * ld;
            for (size_t c = 0; c < ld; ++c)
                std::swap(rk[c], rp[c]);
        }
        const double d = 1.0 / rk[k];
        rk[k] = 1.0;
        for (size_t c = 0; c < ld; c += 4) {
            V4 x;
            __builtin_memcpy(&x, rk + c, sizeof x);
            x *= d;
            __builtin_memcpy(rk + c, &x, sizeof x);
        }
        for (int r = 0; r < n; ++r) {
            double* rr = a + size_t(r) * ld;
            const double f = rr[k];
            if (r == k || f == 0.0)
                continue;
            rr[k] = 0.0;
            subtractScaled(rr, rk, f, ld);
        }
    }
    for (int k = n - 1; k >= 0; --k) {
        const int p = piv[k];
        if (p != k)
            for (int r = 0; r < n; ++r)
                std::swap(a[size_t(r) * ld + size_t(k)], a[size_t(r) * ld + size_t(p)]);
    }
    return true;
}

// Woodbury for m = M consecutive columns k..k+m-1 growing by U = W F: with
// P = A^-1 W (in p, M columns of stride ld), H = A^-1 U = P F and
// S = I + rows k..k+m-1 of H, the new inverse is A^-1 - P F S^-1 E^T A^-1, so
// column q of it is the old column q minus T = P (F S^-1) (in t) times the old
// column's entries k..k+m-1: one pass over the inverse for the whole block.
// S is inverted by elimination in order without exchanges: its pivots are the
// denominators that m rank-one updates made one after the other would meet,
// and a pivot below 1e-8 in magnitude (or NaN) refuses the update untouched.
template <int M, int LD>
[[gnu::always_inline]] inline bool addColumnsBody(int n, int ldRt, int k, double* __restrict a,
                                                  const double* __restrict p, const double* __restrict f,
                                                  double* __restrict t) {
    const size_t ld = size_t(LD > 0 ? LD : ldRt);
    // aug = [S | F^T]: eliminating S to the identity leaves (S^-T F^T) = (F S^-1)^T.
    double aug[M][2 * M];
    for (int r = 0; r < M; ++r) {
        for (int c = 0; c < M; ++c) {
            double h = r == c ? 1.0 : 0.0;
            for (int i = 0; i < M; ++i)
                h += p[size_t(i) * ld + size_t(k + r)] * f[i * M + c];
            aug[c][r] = h; // S transposed, so that the row operations act on S^T
        }
        for (int c = 0; c < M; ++c)
            aug[r][M + c] = f[c * M + r];
    }
    for (int q = 0; q < M; ++q) {
        const double d = aug[q][q];
        if (!(std::fabs(d) >= 1e-8))
            return false;
        const double rd = 1.0 / d;
        for (int c = 0; c < 2 * M; ++c)
            aug[q][c] *= rd;
        for (int r = 0; r < M; ++r) {
            const double e = aug[r][q];
            if (r == q || e == 0.0)
                continue;
            for (int c = 0; c < 2 * M; ++c)
                aug[r][c] -= e * aug[q][c];
        }
    }
    // G = F S^-1 is aug's right half transposed: G(i, j) = aug[j][M + i].
    for (size_t c = 0; c < ld; c += 4) {
        V4 pc[M];
        for (int i = 0; i < M; ++i)
            __builtin_memcpy(&pc[i], p + size_t(i) * ld + c, sizeof pc[i]);
        for (int j = 0; j < M; ++j) {
            V4 x = pc[0] * aug[j][M];
            for (int i = 1; i < M; ++i)
                x += pc[i] * aug[j][M + i];
            __builtin_memcpy(t + size_t(j) * ld + c, &x, sizeof x);
        }
    }
    for (int q = 0; q < n; ++q) {
        double* col = a + size_t(q) * ld;
        double g[M];
        bool any = false;
        for (int j = 0; j < M; ++j) {
            g[j] = col[k + j];
            any |= g[j] != 0.0;
        }
        if (!any)
            continue;
        for (size_t c = 0; c < ld; c += 4) {
            V4 x;
            __builtin_memcpy(&x, col + c, sizeof x);
            for (int j = 0; j < M; ++j) {
                V4 w;
                __builtin_memcpy(&w, t + size_t(j) * ld + c, sizeof w);
                x -= g[j] * w;
            }
            __builtin_memcpy(col + c, &x, sizeof x);
        }
    }
    return true;
}

using InvertFn = bool (*)(int, int, double*, int32_t*);
using AddColumnsFn = bool (*)(int, int, int, double*, const double*, const double*, double*);

template <int LD>
bool invertBase(int n, int ld, double* a, int32_t* piv) {
    return invertBody<LD>(n, ld, a, piv);
}
template <int M, int LD>
bool addColumnsBase(int n, int ld, int k, double* a, const double* p, const double* f, double* t) {
    return addColumnsBody<M, LD>(n, ld, k, a, p, f, t);
}
// The same bodies compiled for 256-bit registers with fused multiply-add (this
// file is compiled with -ffp-contract=fast, so each update becomes one fused
// operation; the row-major LU kernels above never run in such a function).
// The inverse then differs from the baseline's by rounding.
template <int LD>
[[gnu::target("avx2,fma")]] bool invertAvx2(int n, int ld, double* a, int32_t* piv) {
    return invertBody<LD>(n, ld, a, piv);
}
template <int M, int LD>
[[gnu::target("avx2,fma")]] bool addColumnsAvx2(int n, int ld, int k, double* a, const double* p, const double* f,
                                                   double* t) {
    return addColumnsBody<M, LD>(n, ld, k, a, p, f, t);
}

// Which kernels of the kept inverse have a fixed stride, from a measurement:
// median ns of the fixed-stride kernels against the any-stride ones,
// bench_engine (BM_KeptInvert, BM_KeptUpdate/n/m) with fixed strides 4 to 32
// for everything, then the same program with the any-stride kernels only, on
// the machine of the LU table above (the 256-bit kernels):
//
//     inversion, n = 4..36       the any-stride one 0.96-1.02x the time
//     update, n = 21, 22, 24:    m = 1   167 172 187 fixed, 203 211 227 any (1.22x)
//                                m = 2   288 296 318 fixed, 324 336 365 any (1.13x)
//                                m = 3, 4                   any 0.99-1.02x
//     update, n = 12:            m = 1 1.06x, m = 2 1.03x, m = 3, 4 0.97-0.99x
//     update, n = 4..20, m = 1:  1.06-1.17x; m = 2: 1.03-1.13x
//
// A fixed stride gains up to 1.22x for an update of one or two columns,
// nothing in time for three or four or for the inversion, though there it
// still saves instructions: callgrind counts the any-stride inversions at
// strides 12 and 24 at 1.6 times the fixed ones' instructions. The joint
// solves invert and update their kept inverse at stride 24 (21 or 22 ports,
// updates of one device of 1, 2 or 3 ports at a time) and at stride 12 (12
// ports, updates of 2), the strides and widths logged at this dispatch in
// every configuration of the amplifier. Those keep fixed kernels (they run
// throughout playing, and the amplifier's instruction count stays that of
// fixed kernels everywhere); every other stride and width takes the
// any-stride kernel, whose result may differ from a fixed one's by rounding.
struct Shape {
    int m;  // block width; 0 for the inversion
    int ld; // stride
};
constexpr Shape kFixedShapes[] = {{0, 12}, {0, 24}, {2, 12}, {1, 24}, {2, 24}, {3, 24}};
// Stride entries: entry e is stride 4e (up to the widest fixed one), entry 0
// any stride.
constexpr int kStrideEntries = 24 / 4 + 1;

// The kernels by block width (row 0 the inversion, row m the updates of
// width m: indexed by the width itself, a call costs some eight instructions
// fewer than indexed by width - 1, by callgrind) and stride entry.
struct KeptKernels {
    AddColumnsFn addColumns[kBlockColumns + 1][kStrideEntries];
    InvertFn invert[kStrideEntries];
};

template <bool Avx2, int M, int LD>
constexpr void setKernel(KeptKernels& t) {
    const int e = LD / 4;
    if constexpr (M == 0)
        t.invert[e] = Avx2 ? &invertAvx2<LD> : &invertBase<LD>;
    else if constexpr (Avx2)
        t.addColumns[M][e] = &addColumnsAvx2<M, LD>;
    else
        t.addColumns[M][e] = &addColumnsBase<M, LD>;
}

template <bool Avx2, size_t... I>
constexpr KeptKernels keptKernels(std::index_sequence<I...>) {
    static_assert(kBlockColumns == 4);
    KeptKernels t{};
    // Entry 0, any stride, for every stride first; then the fixed ones.
    setKernel<Avx2, 0, 0>(t);
    setKernel<Avx2, 1, 0>(t);
    setKernel<Avx2, 2, 0>(t);
    setKernel<Avx2, 3, 0>(t);
    setKernel<Avx2, 4, 0>(t);
    for (int e = 1; e < kStrideEntries; ++e) {
        t.invert[e] = t.invert[0];
        for (int m = 1; m <= kBlockColumns; ++m)
            t.addColumns[m][e] = t.addColumns[m][0];
    }
    (setKernel<Avx2, kFixedShapes[I].m, kFixedShapes[I].ld>(t), ...);
    return t;
}
constexpr auto kFixedShapeList = std::make_index_sequence<std::size(kFixedShapes)>{};
constexpr KeptKernels kKeptBase = keptKernels<false>(kFixedShapeList);
constexpr KeptKernels kKeptAvx2 = keptKernels<true>(kFixedShapeList);

const bool kAvx2 = cpuHasAvx2Fma();

} // namespace

void InverseKept::resize(int32_t size) {
    n = size < 0 ? 0 : size;
    ld = padTo4(n);
    a.assign(size_t(n) * size_t(ld), 0.0);
    piv.assign(size_t(n), 0);
    hu.assign(2 * size_t(kBlockColumns) * size_t(ld), 0.0);
    valid = false;
}

bool InverseKept::invert() {
    const int e = ld < 4 * kStrideEntries ? ld / 4 : 0;
    valid = (kAvx2 ? kKeptAvx2 : kKeptBase).invert[e](n, ld, a.data(), piv.data());
    return valid;
}

void InverseKept::solve(const double* b, double* x) const {
    denseApplyCols(a.data(), ld, n, b, x);
}

bool InverseKept::addColumns(int32_t k, int32_t m, const double* w, const double* f) {
    if (m < 1 || m > kBlockColumns || k < 0 || k + m > n)
        return false;
    const size_t l = size_t(ld);
    double* p = hu.data();
    for (int j = 0; j < m; ++j)
        denseApplyCols(a.data(), ld, n, w + size_t(j) * l, p + size_t(j) * l);
    const int e = ld < 4 * kStrideEntries ? ld / 4 : 0;
    const KeptKernels& tab = kAvx2 ? kKeptAvx2 : kKeptBase;
    valid = tab.addColumns[m][e](n, ld, k, a.data(), p, f, p + size_t(kBlockColumns) * l);
    return valid;
}

bool luGeneral(int n, double* a, int* piv) {
    for (int k = 0; k < n; ++k)
        if (!luStep<0>(n, k, a, piv))
            return false;
    return true;
}

void lusGeneral(int n, const double* a, const int* piv, double* b) {
    if (n > 0)
        luSolve<0>(n, a, piv, b);
}

bool luAny(int n, double* a, int* piv) {
    const int e = (n >= 0 && n < kTableEntries) ? n : 0;
    return kTable.lu[e](n, a, piv);
}

void lusAny(int n, const double* a, const int* piv, double* b) {
    const int e = (n >= 0 && n < kTableEntries) ? n : 0;
    kTable.lus[e](n, a, piv, b);
}

bool invert(Mat& m) {
    Mat work;
    return invert(m, work);
}

bool invert(Mat& m, Mat& e) {
    const int n = m.rows;
    if (n < 0 || m.cols != n || m.data.size() != size_t(n) * size_t(n))
        return false;
    double* a = m.data.data();
    e.zero(n, n);
    double* id = e.data.data();
    for (int k = 0; k < n; ++k)
        id[k * n + k] = 1.0;
    for (int k = 0; k < n; ++k) {
        const int p = pivotRow(n, k, size_t(n), a);
        if (p < 0)
            return false;
        if (p != k) {
            for (int j = 0; j < n; ++j) {
                std::swap(a[k * n + j], a[p * n + j]);
                std::swap(id[k * n + j], id[p * n + j]);
            }
        }
        const double d = 1.0 / a[k * n + k];
        for (int j = 0; j < n; ++j) {
            a[k * n + j] *= d;
            id[k * n + j] *= d;
        }
        for (int l = 0; l < n; ++l) {
            if (l == k)
                continue;
            const double f = a[l * n + k];
            if (f == 0.0)
                continue;
            for (int j = 0; j < n; ++j) {
                a[l * n + j] -= f * a[k * n + j];
                id[l * n + j] -= f * id[k * n + j];
            }
        }
    }
    std::copy(e.data.begin(), e.data.end(), m.data.begin());
    return true;
}

} // namespace dk
