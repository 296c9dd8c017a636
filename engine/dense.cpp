#include "engine/dense.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace dk {

namespace {

// Four doubles as one value. In the baseline kernel the compiler splits each
// operation into two 128-bit ones; the per-lane arithmetic is the same. Values
// of this type never cross a function boundary (loads and stores go through
// memcpy, and the always-inlined helpers take them by reference), so the two
// kernels agree on every calling convention.
typedef double V4 __attribute__((vector_size(32)));
typedef long long I4 __attribute__((vector_size(32)));

// Four doubles loaded from p (any alignment), as an expression.
#define DK_LOAD4(p)                                                                                                    \
    ({                                                                                                                 \
        V4 v_;                                                                                                         \
        __builtin_memcpy(&v_, (p), sizeof v_);                                                                         \
        v_;                                                                                                            \
    })

// The kernel body; inlined into each processor-specific wrapper below so that
// it is compiled for that wrapper's instruction set. Four rows at a time share
// the loads of `in`; each row's arithmetic is the same whatever the blocking.
// C > 0 fixes cols = ld = C (a multiple of four) at compile time, which
// unrolls the loop over the columns of the small square products.
template <int C>
[[gnu::always_inline]] inline void applyBody(const double* __restrict a, int32_t rows, int32_t colsRt, int32_t ldRt,
                                             const double* __restrict in, double* __restrict out) {
    const int32_t cols = C > 0 ? C : colsRt;
    const int32_t n4 = cols & ~int32_t(3);
    const size_t st = size_t(C > 0 ? C : ldRt);
    int32_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const double* a0 = a + size_t(r) * st;
        const double* a1 = a0 + st;
        const double* a2 = a1 + st;
        const double* a3 = a2 + st;
        V4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
#pragma GCC unroll 8
        for (int32_t c = 0; c < n4; c += 4) {
            const V4 x = DK_LOAD4(in + c);
            s0 += DK_LOAD4(a0 + c) * x;
            s1 += DK_LOAD4(a1 + c) * x;
            s2 += DK_LOAD4(a2 + c) * x;
            s3 += DK_LOAD4(a3 + c) * x;
        }
        // Pairwise sums of all four rows at once: h01 = (s0[0]+s0[1], s1[0]+s1[1],
        // s0[2]+s0[3], s1[2]+s1[3]), h23 likewise; then the halves are added.
        const V4 h01 = __builtin_shufflevector(s0, s1, 0, 4, 2, 6) + __builtin_shufflevector(s0, s1, 1, 5, 3, 7);
        const V4 h23 = __builtin_shufflevector(s2, s3, 0, 4, 2, 6) + __builtin_shufflevector(s2, s3, 1, 5, 3, 7);
        V4 t = __builtin_shufflevector(h01, h23, 0, 1, 4, 5) + __builtin_shufflevector(h01, h23, 2, 3, 6, 7);
        for (int32_t c = n4; c < cols; ++c) {
            const V4 y = {a0[c], a1[c], a2[c], a3[c]};
            t += y * in[c];
        }
        __builtin_memcpy(out + r, &t, sizeof t);
    }
    for (; r < rows; ++r) {
        const double* ar = a + size_t(r) * st;
        V4 s = {0, 0, 0, 0};
#pragma GCC unroll 8
        for (int32_t c = 0; c < n4; c += 4)
            s += DK_LOAD4(ar + c) * DK_LOAD4(in + c);
        double t = (s[0] + s[1]) + (s[2] + s[3]);
        for (int32_t c = n4; c < cols; ++c)
            t += ar[c] * in[c];
        out[r] = t;
    }
}

template <int C>
void applyBase(const double* a, int32_t rows, int32_t cols, int32_t ld, const double* in, double* out) {
    applyBody<C>(a, rows, cols, ld, in, out);
}

// This file is compiled with -ffp-contract=fast: here every product is fused
// into the sum it is added to; the baseline kernel has no fused instruction.
template <int C>
[[gnu::target("avx2,fma")]] void applyAvx2(const double* a, int32_t rows, int32_t cols, int32_t ld,
                                           const double* in, double* out) {
    applyBody<C>(a, rows, cols, ld, in, out);
}

// Column products: R blocks of four rows (R > 0 fixed at compile time, the
// sums then live in registers), or any ld when R is 0, in passes of up to
// kColsPass blocks.
constexpr int kColsMax = 16;
constexpr int kColsPass = 8;

template <int R>
[[gnu::always_inline]] inline void colsBlocks(const double* __restrict a, int32_t ld, int32_t cols,
                                              const double* __restrict in, double* __restrict out) {
    V4 acc[R];
#pragma GCC unroll 16
    for (int k = 0; k < R; ++k)
        acc[k] = V4{0, 0, 0, 0};
    for (int32_t c = 0; c < cols; ++c) {
        const double f = in[c];
        const V4 x = {f, f, f, f};
        const double* col = a + size_t(c) * size_t(ld);
#pragma GCC unroll 16
        for (int k = 0; k < R; ++k)
            acc[k] += DK_LOAD4(col + 4 * k) * x;
    }
#pragma GCC unroll 16
    for (int k = 0; k < R; ++k)
        __builtin_memcpy(out + 4 * k, &acc[k], sizeof(V4));
}

template <int R>
[[gnu::always_inline]] inline void colsBody(const double* __restrict a, int32_t ld, int32_t cols,
                                            const double* __restrict in, double* __restrict out) {
    if constexpr (R > 0) {
        colsBlocks<R>(a, ld, cols, in, out);
    } else {
        int32_t r = 0;
        for (; r + 4 * kColsPass <= ld; r += 4 * kColsPass)
            colsBlocks<kColsPass>(a + r, ld, cols, in, out + r);
        for (; r < ld; r += 4)
            colsBlocks<1>(a + r, ld, cols, in, out + r);
    }
}

template <int R>
void colsBase(const double* a, int32_t ld, int32_t cols, const double* in, double* out) {
    colsBody<R>(a, ld, cols, in, out);
}
template <int R>
[[gnu::target("avx2,fma")]] void colsAvx2(const double* a, int32_t ld, int32_t cols, const double* in, double* out) {
    colsBody<R>(a, ld, cols, in, out);
}

// The element-wise helpers: four elements at a time, then the rest one by
// one. The largest magnitude is a plain maximum; a NaN is noticed apart (x != x)
// and makes the result NaN. (The local copy of the sums gives GCC the same
// code as it makes for a vector passed by value.)
[[gnu::always_inline]] inline double maxWithNaN(const V4& sums, const I4& bad, double mTail, bool badTail) {
    const V4 m = sums;
    const double a = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    const bool anyBad = badTail || (bad[0] | bad[1] | bad[2] | bad[3]) != 0;
    return anyBad ? std::numeric_limits<double>::quiet_NaN() : std::max(a, mTail);
}

// One step of the largest magnitude: four elements, or one.
[[gnu::always_inline]] inline void maxAbsStep(const V4& x, V4& m, I4& bad) {
    const V4 sign = {-0.0, -0.0, -0.0, -0.0};
    const V4 a = (V4)((I4)x & ~(I4)sign);
    m = a > m ? a : m;
    bad |= x != x;
}
[[gnu::always_inline]] inline void maxAbsStep(double x, double& m, bool& bad) {
    m = std::max(m, std::fabs(x));
    bad |= x != x;
}

[[gnu::always_inline]] inline double residualBody(int32_t n, const double* __restrict a, const double* __restrict b,
                                                  const double* __restrict v, double* __restrict t,
                                                  double* __restrict r) {
    V4 m = {0, 0, 0, 0};
    I4 bad = {0, 0, 0, 0};
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const V4 tt = DK_LOAD4(a + k) + DK_LOAD4(b + k);
        const V4 rr = tt - DK_LOAD4(v + k);
        __builtin_memcpy(t + k, &tt, sizeof tt);
        __builtin_memcpy(r + k, &rr, sizeof rr);
        maxAbsStep(rr, m, bad);
    }
    double mt = 0;
    bool bt = false;
    for (; k < n; ++k) {
        t[k] = a[k] + b[k];
        r[k] = t[k] - v[k];
        maxAbsStep(r[k], mt, bt);
    }
    return maxWithNaN(m, bad, mt, bt);
}

[[gnu::always_inline]] inline double maxAbsBody(int32_t n, const double* __restrict x) {
    V4 m = {0, 0, 0, 0};
    I4 bad = {0, 0, 0, 0};
    int32_t k = 0;
    for (; k + 4 <= n; k += 4)
        maxAbsStep(DK_LOAD4(x + k), m, bad);
    double mt = 0;
    bool bt = false;
    for (; k < n; ++k)
        maxAbsStep(x[k], mt, bt);
    return maxWithNaN(m, bad, mt, bt);
}

[[gnu::always_inline]] inline void addScaledBody(int32_t n, double* __restrict y, double f,
                                                 const double* __restrict x) {
    const V4 ff = {f, f, f, f};
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const V4 yy = DK_LOAD4(y + k) + ff * DK_LOAD4(x + k);
        __builtin_memcpy(y + k, &yy, sizeof yy);
    }
    for (; k < n; ++k)
        y[k] += f * x[k];
}

struct VecFns {
    double (*residual)(int32_t, const double*, const double*, const double*, double*, double*);
    double (*maxAbs)(int32_t, const double*);
    void (*addScaled)(int32_t, double*, double, const double*);
};
double residualBase(int32_t n, const double* a, const double* b, const double* v, double* t, double* r) {
    return residualBody(n, a, b, v, t, r);
}
double maxAbsBase(int32_t n, const double* x) { return maxAbsBody(n, x); }
void addScaledBase(int32_t n, double* y, double f, const double* x) { addScaledBody(n, y, f, x); }
[[gnu::target("avx2,fma")]] double residualAvx2(int32_t n, const double* a, const double* b, const double* v,
                                                double* t, double* r) {
    return residualBody(n, a, b, v, t, r);
}
[[gnu::target("avx2,fma")]] double maxAbsAvx2(int32_t n, const double* x) { return maxAbsBody(n, x); }
[[gnu::target("avx2,fma")]] void addScaledAvx2(int32_t n, double* y, double f, const double* x) {
    addScaledBody(n, y, f, x);
}
constexpr VecFns kVecBase = {&residualBase, &maxAbsBase, &addScaledBase};
constexpr VecFns kVecFma = {&residualAvx2, &maxAbsAvx2, &addScaledAvx2};

using ColsFn = void (*)(const double*, int32_t, int32_t, const double*, double*);

// Kernels by height: entry k for ld = 4k (k = 1..kColsMax), entry 0 for any.
template <int... K>
constexpr auto colsTable(bool fma, std::integer_sequence<int, K...>) {
    struct T {
        ColsFn fn[sizeof...(K)];
    };
    return fma ? T{{&colsAvx2<K>...}} : T{{&colsBase<K>...}};
}
constexpr auto kColsBase = colsTable(false, std::make_integer_sequence<int, kColsMax + 1>{});
constexpr auto kColsFma = colsTable(true, std::make_integer_sequence<int, kColsMax + 1>{});

using ApplyFn = void (*)(const double*, int32_t, int32_t, int32_t, const double*, double*);

// Kernels by width: entry k for cols = ld = 4k (k = 1..8), entry 0 for any shape.
template <int... K>
constexpr auto applyTable(bool fma, std::integer_sequence<int, K...>) {
    struct T {
        ApplyFn fn[sizeof...(K)];
    };
    return fma ? T{{&applyAvx2<4 * K>...}} : T{{&applyBase<4 * K>...}};
}
constexpr auto kApplyBase = applyTable(false, std::make_integer_sequence<int, 9>{});
constexpr auto kApplyFma = applyTable(true, std::make_integer_sequence<int, 9>{});

// Chosen once at load time from what the processor offers.
const bool kFma = cpuHasAvx2Fma();
const auto& kApply = kFma ? kApplyFma : kApplyBase;
const auto& kCols = kFma ? kColsFma : kColsBase;
const VecFns& kVec = kFma ? kVecFma : kVecBase;

#undef DK_LOAD4


} // namespace

bool denseFma() { return kFma; }

void denseApply(const double* a, int32_t rows, int32_t cols, int32_t ld, const double* in, double* out) {
    const int32_t e = (cols == ld && (cols & 3) == 0 && cols <= 32) ? cols / 4 : 0;
    kApply.fn[e](a, rows, cols, ld, in, out);
}

void denseApplyCols(const double* a, int32_t ld, int32_t cols, const double* in, double* out) {
    const int32_t e = (ld > 0 && (ld & 3) == 0 && ld <= 4 * kColsMax) ? ld / 4 : 0;
    kCols.fn[e](a, ld, cols, in, out);
}

double denseTargetResidual(int32_t n, const double* a, const double* b, const double* v, double* t, double* r) {
    return kVec.residual(n, a, b, v, t, r);
}

double denseMaxAbs(int32_t n, const double* x) { return kVec.maxAbs(n, x); }

void denseAddScaled(int32_t n, double* y, double f, const double* x) { kVec.addScaled(n, y, f, x); }

} // namespace dk

