// Dense matrix-vector products of the per-sample path, on row-major arrays
// whose row stride may be padded to a multiple of four doubles.
//
// Every row is summed the same way: four partial sums over the columns
// c % 4 == 0..3, each in column order, combined as (s0 + s1) + (s2 + s3),
// then the columns beyond the last multiple of four added in order. On
// processors with 256-bit vectors and fused multiply-add (chosen once at load
// time) every product is fused into its sum, which saves half the
// instructions; elsewhere a product is rounded before it is added. The two
// differ by rounding only; on one machine every run gives the same doubles.
//
// The column products (denseApplyCols) take the matrix by columns instead, each
// column padded with zeros to a multiple of four rows, and add the columns in
// order: every output element is one running sum over the columns, with the
// same fusing rule. All outputs then stay in registers while each input is
// read once, which makes them the cheaper form for the tall, narrow matrices
// of a step.
#pragma once

#include <cstdint>

namespace dk {

// n rounded up to a multiple of four: the padded stride of a row of n doubles.
constexpr int32_t padTo4(int32_t n) { return n <= 0 ? 0 : (n + 3) & ~int32_t(3); }

// True when the processor has 256-bit vectors with fused multiply-add (AVX2
// and FMA), the instruction sets of the engine's faster kernels. Each file
// with such kernels asks once, at load time.
inline bool cpuHasAvx2Fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// True when the kernels fuse each product into its sum.
bool denseFma();

// out[r] = sum over c < cols of a[r * ld + c] * in[c], for r < rows. ld >= cols.
// No allocation; NaN and infinity propagate.
void denseApply(const double* a, int32_t rows, int32_t cols, int32_t ld, const double* in, double* out);

// out[r] = sum over c < cols, in order, of a[c * ld + r] * in[c], for r < ld:
// a holds the matrix by columns, ld = padTo4(rows) doubles each (the padding
// zero), and out receives all ld elements. No allocation; NaN and infinity
// propagate.
void denseApplyCols(const double* a, int32_t ld, int32_t cols, const double* in, double* out);

// Element-wise helpers of the Newton iterations, n elements each.
// t = a + b and r = t - v; returns the largest |r| (NaN when any r is NaN).
double denseTargetResidual(int32_t n, const double* a, const double* b, const double* v, double* t, double* r);
// The largest |x|, NaN when any element is NaN.
double denseMaxAbs(int32_t n, const double* x);
// y += f * x (fused where the products are).
void denseAddScaled(int32_t n, double* y, double f, const double* x);

} // namespace dk
