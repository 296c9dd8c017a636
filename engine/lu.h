// Dense linear algebra on small matrices: Gauss-Jordan inversion and an LU
// factorisation with its solve. All three share one pivot rule (largest
// magnitude, ties keep the upper row, NaN never chosen) and one singularity
// threshold. The LU pair runs inside the per-sample Newton loop, so it never
// allocates and dispatches to kernels specialised for a few small sizes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mat.h"

namespace dk {

// A pivot whose magnitude is below this ends the operation with failure.
constexpr double kPivotMin = 1e-300;
// The sizes with kernels of their own (every elimination step expanded at
// compile time); all others use the general kernel, which gives the same
// doubles. lu.cpp gives the measurement behind the list.
inline constexpr int kLuFixedSizes[] = {2, 3, 4, 11, 12};

// Replaces the square matrix m by its inverse. False when a pivot is too small
// (m is then partly transformed) or when m is not square.
bool invert(Mat& m);
// The same with caller-owned scratch: the inverse is formed in `work` and
// copied into m, so nothing is allocated once work can hold n * n elements.
bool invert(Mat& m, Mat& work);

// Factorises the row-major n x n array a in place into P*A = L*U (unit lower L
// below the diagonal, U on and above it); piv[k] is the row swapped with row k
// at step k. False as soon as a pivot is too small. n <= 0 succeeds untouched.
bool luAny(int n, double* a, int* piv);

// Solves A*x = b in place with the factors and pivots of a successful luAny.
void lusAny(int n, const double* a, const int* piv, double* b);

// The inverse of a matrix kept for many solves, as the runner keeps its
// Newton matrix from sample to sample: a solve is then a sum of scaled rows,
// far cheaper than the forward and back substitutions of an LU solve, and the
// inversion is rare. The matrix A is written column by column into the rows
// of `a` (row q of `a` is column q of A; row stride ld, a multiple of four at
// least n, the padding zero) and inverted there by Gauss-Jordan elimination
// with the pivot rule and threshold above, which leaves row q of `a` holding
// column q of the inverse.
// Widest block of columns one update of a kept inverse takes.
constexpr int32_t kBlockColumns = 4;

struct InverseKept {
    int32_t n = 0;
    int32_t ld = 0;
    std::vector<double> a;     // A by columns; the inverse by columns after invert()
    std::vector<int32_t> piv;  // exchanges of the elimination
    std::vector<double> hu;    // A^-1 W of a block update and the columns it subtracts (2 kBlockColumns ld)
    bool valid = false;        // a holds the inverse

    // Sizes the arrays for n x n (allocates; zero-fills) and clears valid.
    void resize(int32_t size);
    // Inverts in place; valid becomes the result (false: a pivot was too
    // small, and `a` is then partly transformed).
    bool invert();
    // x = A^-1 * b: the sum over q, in order, of b[q] times column q of the
    // inverse. b has n elements; x has ld (its padding comes out zero). Needs valid.
    void solve(const double* b, double* x) const;
    // Columns k..k+m-1 of A grow by W F, 1 <= m <= kBlockColumns: W has m
    // columns (column j at w + j * ld, n elements then zeros to ld), F is
    // m x m row-major. The inverse follows by the Woodbury formula in one pass
    // over it. False (and valid false, `a` untouched) when the changed matrix
    // is near singular relative to the kept one: the test m rank-one
    // (Sherman-Morrison) updates in turn would make. Needs valid.
    bool addColumns(int32_t k, int32_t m, const double* w, const double* f);
};

// The general (run-time size) kernels behind the dispatch, exposed so that the
// specialised kernels can be checked and timed against them.
bool luGeneral(int n, double* a, int* piv);
void lusGeneral(int n, const double* a, const int* piv, double* b);

} // namespace dk
