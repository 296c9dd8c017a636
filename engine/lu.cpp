#include "engine/lu.h"

#include <cmath>
#include <utility>

namespace dk {

namespace {

// Sizes up to this one have the elimination steps fully expanded at compile time.
constexpr int kUnrollSteps = 12;

// Row of the pivot for column k among rows k..n-1 of a row-major array with
// stride n, or -1 when the largest usable magnitude is below the threshold.
// The running maximum starts at the diagonal and moves only on a strictly
// greater magnitude; a NaN entry never compares greater and a NaN diagonal
// does not hold the maximum.
[[gnu::always_inline]] inline int pickPivot(int n, int k, const double* a) {
    int p = k;
    double m = std::fabs(a[k * n + k]);
    if (m != m)
        m = -1.0;
    for (int r = k + 1; r < n; ++r) {
        double q = std::fabs(a[r * n + k]);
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
    const int p = pickPivot(n, k, a);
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

template <int N>
bool luFixed(int, double* a, int* piv) {
    if constexpr (N <= kUnrollSteps) {
        return luExpanded<N>(a, piv, std::make_integer_sequence<int, N>{});
    } else {
        for (int k = 0; k < N; ++k)
            if (!luStep<N>(N, k, a, piv))
                return false;
        return true;
    }
}

template <int N>
void lusFixed(int, const double* a, const int* piv, double* b) {
    luSolve<N>(N, a, piv, b);
}

using LuFn = bool (*)(int, double*, int*);
using LusFn = void (*)(int, const double*, const int*, double*);

template <int... K>
constexpr auto makeLuTable(std::integer_sequence<int, K...>) {
    struct T {
        LuFn lu[sizeof...(K) + 1];
        LusFn lus[sizeof...(K) + 1];
    };
    return T{{&luGeneral, &luFixed<K + 1>...}, {&lusGeneral, &lusFixed<K + 1>...}};
}

// Entry 0 is the general kernel; entry n is the kernel for size n.
constexpr auto kTable = makeLuTable(std::make_integer_sequence<int, kLuMaxFixed>{});
static_assert(sizeof(kTable.lu) / sizeof(kTable.lu[0]) == kLuMaxFixed + 1);

} // namespace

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
    const int e = (n >= 0 && n <= kLuMaxFixed) ? n : 0;
    return kTable.lu[e](n, a, piv);
}

void lusAny(int n, const double* a, const int* piv, double* b) {
    const int e = (n >= 0 && n <= kLuMaxFixed) ? n : 0;
    kTable.lus[e](n, a, piv, b);
}

bool invert(Mat& m) {
    const int n = m.rows;
    if (n < 0 || m.cols != n || m.data.size() != size_t(n) * size_t(n))
        return false;
    double* a = m.data.data();
    Mat e(n, n);
    double* id = e.data.data();
    for (int k = 0; k < n; ++k)
        id[k * n + k] = 1.0;
    for (int k = 0; k < n; ++k) {
        const int p = pickPivot(n, k, a);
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
    m = std::move(e);
    return true;
}

} // namespace dk
