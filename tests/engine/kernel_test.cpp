// The fast kernels of the per-sample path against their straightforward
// forms: they must give the same doubles, not merely close ones, so that a
// change of blocking or vector width can never change the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/dense.h"
#include "engine/runner.h"
#include "engine/sys.h"

namespace {

// s + a * b as the kernels form it: fused where they fuse.
double madd(double s, double a, double b) { return dk::denseFma() ? std::fma(a, b, s) : s + a * b; }

// Row r of a dense matrix times in, summed the documented way: four partial
// sums over the columns c % 4 == 0..3, combined pairwise, then the tail.
double denseRowRef(const std::vector<double>& a, int cols, int r, const std::vector<double>& in) {
    const double* row = a.data() + size_t(r) * size_t(cols);
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int c = 0;
    for (; c + 4 <= cols; c += 4) {
        s0 = madd(s0, row[c], in[size_t(c)]);
        s1 = madd(s1, row[c + 1], in[size_t(c + 1)]);
        s2 = madd(s2, row[c + 2], in[size_t(c + 2)]);
        s3 = madd(s3, row[c + 3], in[size_t(c + 3)]);
    }
    double s = (s0 + s1) + (s2 + s3);
    for (; c < cols; ++c)
        s = madd(s, row[c], in[size_t(c)]);
    return s;
}

TEST(Csr, DenseApplyMatchesRowByRowSumsExactlyForEveryBlocking) {
    std::mt19937_64 rng(5);
    // Magnitudes spread over many decades make any change of summation order visible.
    std::uniform_real_distribution<double> mant(-1, 1), expo(-8, 8);
    auto value = [&] { return mant(rng) * std::pow(10.0, expo(rng)); };
    for (int rows : {1, 2, 3, 4, 5, 7, 8, 9, 47}) {
        for (int cols : {8, 9, 10, 11, 12, 13, 50, 71}) {
            dk::Sys::Csr c;
            std::vector<double> a(size_t(rows) * size_t(cols));
            for (int r = 0; r < rows; ++r) {
                c.rowPtr.push_back(int32_t(c.val.size()));
                for (int j = 0; j < cols; ++j) {
                    a[size_t(r) * size_t(cols) + size_t(j)] = value();
                    c.col.push_back(j);
                    c.val.push_back(a[size_t(r) * size_t(cols) + size_t(j)]);
                }
            }
            c.rowPtr.push_back(int32_t(c.val.size()));
            c.fin(cols, true);
            ASSERT_TRUE(c.dense);
            std::vector<double> in(static_cast<size_t>(cols)), out(static_cast<size_t>(rows), 7.0);
            for (double& x : in)
                x = value();
            c.apply(in.data(), out.data());
            for (int r = 0; r < rows; ++r)
                EXPECT_EQ(out[size_t(r)], denseRowRef(a, cols, r, in)) << rows << "x" << cols << " row " << r;
        }
    }
}

TEST(Csr, DenseApplyPropagatesNaN) {
    dk::Sys::Csr c;
    const int rows = 5, cols = 9;
    for (int r = 0; r < rows; ++r) {
        c.rowPtr.push_back(int32_t(c.val.size()));
        for (int j = 0; j < cols; ++j) {
            c.col.push_back(j);
            c.val.push_back(1.0 + r + j);
        }
    }
    c.rowPtr.push_back(int32_t(c.val.size()));
    c.fin(cols, true);
    std::vector<double> in(cols, 1.0), out(rows, 0.0);
    for (int k : {0, 6, 8}) { // inside the blocked part and in the tail
        in.assign(cols, 1.0);
        in[size_t(k)] = std::nan("");
        c.apply(in.data(), out.data());
        for (double o : out)
            EXPECT_TRUE(std::isnan(o)) << "NaN at column " << k;
    }
}

// The column products against one running sum per row over the columns in
// order, for every kernel height (the fixed ones up to 64 rows and the general
// one beyond), row counts that leave padding, and a NaN in any column.
TEST(DenseCols, ApplyColsMatchesColumnOrderSumsExactly) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> mant(-1, 1), expo(-8, 8);
    auto value = [&] { return mant(rng) * std::pow(10.0, expo(rng)); };
    for (int rows : {1, 3, 4, 5, 22, 54, 63, 64, 65, 100}) {
        for (int cols : {1, 7, 52, 76}) {
            const int ld = dk::padTo4(rows);
            std::vector<double> a(size_t(ld) * size_t(cols), 0.0);
            std::vector<double> in(static_cast<size_t>(cols));
            for (int c = 0; c < cols; ++c)
                for (int r = 0; r < rows; ++r)
                    a[size_t(c) * size_t(ld) + size_t(r)] = value();
            for (double& x : in)
                x = value();
            std::vector<double> out(size_t(ld), 7.0);
            dk::denseApplyCols(a.data(), ld, cols, in.data(), out.data());
            for (int r = 0; r < ld; ++r) {
                double s = 0;
                for (int c = 0; c < cols; ++c)
                    s = madd(s, a[size_t(c) * size_t(ld) + size_t(r)], in[size_t(c)]);
                ASSERT_EQ(out[size_t(r)], s) << rows << "x" << cols << " row " << r;
            }
            for (int k : {0, cols - 1}) {
                std::vector<double> bad = in;
                bad[size_t(k)] = std::nan("");
                dk::denseApplyCols(a.data(), ld, cols, bad.data(), out.data());
                for (int r = 0; r < rows; ++r)
                    ASSERT_TRUE(std::isnan(out[size_t(r)])) << rows << "x" << cols << " NaN in column " << k;
            }
        }
    }
}

// The element-wise helpers of the Newton iterations against their scalar
// forms, at lengths that use the four-wide part, the tail or both, with a NaN
// and an infinity anywhere among the elements.
TEST(DenseVec, ResidualMaxAbsAndAddScaledMatchScalarFormsAndKeepNaN) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> u(-3, 3);
    for (int n : {1, 3, 4, 5, 8, 22, 23}) {
        const size_t len = static_cast<size_t>(n);
        std::vector<double> a(len), b(len), v(len), x(len);
        for (int k = 0; k < n; ++k) {
            a[size_t(k)] = u(rng);
            b[size_t(k)] = u(rng);
            v[size_t(k)] = u(rng);
            x[size_t(k)] = u(rng);
        }
        std::vector<double> t(len), r(len);
        double want = 0;
        for (int k = 0; k < n; ++k)
            want = std::max(want, std::fabs((a[size_t(k)] + b[size_t(k)]) - v[size_t(k)]));
        EXPECT_EQ(dk::denseTargetResidual(n, a.data(), b.data(), v.data(), t.data(), r.data()), want) << n;
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(t[size_t(k)], a[size_t(k)] + b[size_t(k)]);
            EXPECT_EQ(r[size_t(k)], t[size_t(k)] - v[size_t(k)]);
        }
        double big = 0;
        for (double e : x)
            big = std::max(big, std::fabs(e));
        EXPECT_EQ(dk::denseMaxAbs(n, x.data()), big) << n;
        std::vector<double> y = v;
        dk::denseAddScaled(n, y.data(), 0.75, x.data());
        for (int k = 0; k < n; ++k)
            EXPECT_EQ(y[size_t(k)], madd(v[size_t(k)], 0.75, x[size_t(k)])) << n << " element " << k;

        for (int k : {0, n / 2, n - 1}) {
            std::vector<double> bad = v;
            bad[size_t(k)] = std::nan("");
            EXPECT_TRUE(std::isnan(dk::denseTargetResidual(n, a.data(), b.data(), bad.data(), t.data(), r.data())))
                << n << " NaN at " << k;
            EXPECT_TRUE(std::isnan(dk::denseMaxAbs(n, bad.data()))) << n << " NaN at " << k;
            bad[size_t(k)] = -INFINITY;
            EXPECT_EQ(dk::denseMaxAbs(n, bad.data()), INFINITY) << n << " infinity at " << k;
        }
    }
}

// The Newton matrix built block by block (with unrolled one-, two- and
// three-port devices) equals the defining formula element for element,
// including a device too large for the unrolled cases.
TEST(RunnerBuildA, EqualsDefiningFormulaForEveryDeviceSize) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-2, 2);
    const int sizes[] = {1, 2, 3, 5, 2, 1};
    dk::Runner r;
    int nP = 0;
    for (int m : sizes)
        nP += m;
    r.sys.Vi = dk::Mat(nP, nP);
    for (double& e : r.sys.Vi.data)
        e = u(rng);
    r.carry.jac.assign(size_t(nP) * dk::kMaxDevPorts, 0.0);
    // Group 0 holds the devices 1, 3 and 4 (three, five and two ports);
    // group 1 every device.
    r.prep.blocks.assign(2, {});
    r.prep.groupPorts.assign(2, {});
    int port = 0;
    for (size_t k = 0; k < std::size(sizes); ++k) {
        const int m = sizes[k];
        for (int a = 0; a < m; ++a)
            for (int b = 0; b < m; ++b)
                r.carry.jac[size_t(port + a) * dk::kMaxDevPorts + size_t(b)] = u(rng);
        for (int g : {0, 1}) {
            if (g == 0 && k != 1 && k != 3 && k != 4)
                continue;
            r.prep.blocks[size_t(g)].push_back({port, m});
            for (int a = 0; a < m; ++a)
                r.prep.groupPorts[size_t(g)].push_back(port + a);
        }
        port += m;
    }
    for (int g : {0, 1}) {
        const std::vector<int32_t>& P = r.prep.groupPorts[size_t(g)];
        const size_t n = P.size();
        std::vector<double> A(n * n, 5.0);
        r.buildA(g, A.data());
        for (size_t k = 0; k < n; ++k) {
            size_t col = 0;
            for (const dk::Runner::Blk& blk : r.prep.blocks[size_t(g)])
                for (int j = 0; j < blk.nPorts; ++j, ++col) {
                    double s = (P[k] == blk.port + j) ? 1.0 : 0.0;
                    for (int q = 0; q < blk.nPorts; ++q)
                        s -= r.sys.Vi(P[k], blk.port + q) * r.carry.jac[size_t(blk.port + q) * dk::kMaxDevPorts + size_t(j)];
                    EXPECT_EQ(A[k * n + col], s) << "group " << g << " row " << k << " col " << col;
                }
            EXPECT_EQ(col, n);
        }
    }
}

} // namespace
