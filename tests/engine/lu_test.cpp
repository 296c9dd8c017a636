// Dense LU kernels and inversion: checked through their defining invariants
// (P*A = L*U, A*x = b, A*inv(A) = I), against a textbook factorisation written
// here, fixed kernels against the general one, plus the pivoting, failure and
// NaN cases that matter to the solver.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/lu.h"

namespace {

using Vec = std::vector<double>;

Vec randomMatrix(int n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vec a(size_t(n) * n);
    for (double& x : a)
        x = u(rng);
    return a;
}

double maxAbs(const Vec& a) {
    double m = 0;
    for (double x : a)
        m = std::max(m, std::fabs(x));
    return m;
}

// Applies the recorded row exchanges to a copy of A (P*A).
Vec permuted(int n, Vec a, const std::vector<int>& piv) {
    for (int k = 0; k < n; ++k)
        if (piv[k] != k)
            for (int j = 0; j < n; ++j)
                std::swap(a[k * n + j], a[piv[k] * n + j]);
    return a;
}

// L*U from the packed factors (unit diagonal of L implied).
Vec product(int n, const Vec& f) {
    Vec r(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k <= std::min(i, j); ++k) {
                double l = k == i ? 1.0 : f[i * n + k];
                s += l * f[k * n + j];
            }
            r[i * n + j] = s;
        }
    return r;
}

TEST(Lu, FactorsReconstructAndSolveForEverySize) {
    std::mt19937_64 rng(12345);
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE("n = " + std::to_string(n));
        for (int rep = 0; rep < 5; ++rep) {
            Vec a = randomMatrix(n, rng);
            Vec f = a;
            std::vector<int> piv(n, -7);
            ASSERT_TRUE(dk::luAny(n, f.data(), piv.data()));
            for (int k = 0; k < n; ++k) {
                EXPECT_GE(piv[k], k);
                EXPECT_LT(piv[k], n);
            }
            // Partial pivoting keeps every multiplier at most 1 in magnitude.
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < i; ++k)
                    EXPECT_LE(std::fabs(f[i * n + k]), 1.0);
            Vec pa = permuted(n, a, piv);
            Vec lu = product(n, f);
            for (size_t k = 0; k < pa.size(); ++k)
                ASSERT_NEAR(lu[k], pa[k], 1e-13 * n) << "element " << k;

            std::uniform_real_distribution<double> u(-1.0, 1.0);
            Vec xTrue(n);
            for (double& x : xTrue)
                x = u(rng);
            Vec b(n, 0.0);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    b[i] += a[i * n + j] * xTrue[j];
            dk::lusAny(n, f.data(), piv.data(), b.data());
            // Residual of the computed solution, relative to the data.
            for (int i = 0; i < n; ++i) {
                double r = 0, scale = 0;
                for (int j = 0; j < n; ++j) {
                    r += a[i * n + j] * b[j];
                    scale += std::fabs(a[i * n + j] * b[j]);
                }
                double rhs = 0;
                for (int j = 0; j < n; ++j)
                    rhs += a[i * n + j] * xTrue[j];
                EXPECT_NEAR(r, rhs, 1e-12 * (scale + 1.0));
            }
        }
    }
}

// A textbook factorisation to check the kernels against: Doolittle's
// right-looking elimination with partial pivoting (largest magnitude, ties
// keeping the upper row), multipliers by division, written for clarity.
struct Textbook {
    int n;
    Vec lu; // L below the diagonal, U on and above, row-major
    std::vector<int> piv;
    bool ok = true;

    Textbook(int size, Vec a) : n(size), lu(std::move(a)), piv(size_t(size), -1) {
        auto at = [&](int r, int c) -> double& { return lu[size_t(r) * size_t(n) + size_t(c)]; };
        for (int k = 0; k < n && ok; ++k) {
            int p = k;
            for (int r = k + 1; r < n; ++r)
                if (std::fabs(at(r, k)) > std::fabs(at(p, k)))
                    p = r;
            if (!(std::fabs(at(p, k)) >= dk::kPivotMin)) {
                ok = false;
                break;
            }
            piv[size_t(k)] = p;
            for (int c = 0; c < n; ++c)
                std::swap(at(k, c), at(p, c));
            for (int r = k + 1; r < n; ++r) {
                at(r, k) /= at(k, k);
                for (int c = k + 1; c < n; ++c)
                    at(r, c) -= at(r, k) * at(k, c);
            }
        }
    }

    Vec solve(Vec b) const {
        auto at = [&](int r, int c) { return lu[size_t(r) * size_t(n) + size_t(c)]; };
        for (int k = 0; k < n; ++k)
            std::swap(b[size_t(k)], b[size_t(piv[size_t(k)])]);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < r; ++c)
                b[size_t(r)] -= at(r, c) * b[size_t(c)];
        for (int r = n - 1; r >= 0; --r) {
            for (int c = r + 1; c < n; ++c)
                b[size_t(r)] -= at(r, c) * b[size_t(c)];
            b[size_t(r)] /= at(r, r);
        }
        return b;
    }
};

// Well-conditioned (a random matrix with a dominant diagonal, still pivoting)
// or nearly singular (its last row a mix of two others plus 1e-7 of noise).
Vec testMatrix(int n, bool nearlySingular, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vec a = randomMatrix(n, rng);
    if (!nearlySingular) {
        for (int k = 0; k < n; ++k)
            a[size_t(k) * n + k] += 0.3 * n * u(rng);
        return a;
    }
    if (n >= 3) {
        const double c0 = u(rng), c1 = u(rng);
        for (int j = 0; j < n; ++j)
            a[size_t(n - 1) * n + j] = c0 * a[size_t(j)] + c1 * a[size_t(n) + j] + 1e-7 * u(rng);
    }
    return a;
}

using LuFn = bool (*)(int, double*, int*);
using LusFn = void (*)(int, const double*, const int*, double*);
struct Kernel {
    const char* name;
    LuFn lu;
    LusFn lus;
};
// The dispatch (a fixed kernel for the sizes in kLuFixedSizes) and the general kernel.
const Kernel kKernels[] = {{"luAny", dk::luAny, dk::lusAny}, {"luGeneral", dk::luGeneral, dk::lusGeneral}};

// Both kernels against the textbook for every size up to 32 and two beyond:
// the same pivots, factors equal to rounding, and a solve whose residual is
// at rounding level (nearly singular matrices included, whose solutions the
// data decide only to about 1e-7 of their size).
TEST(Lu, BothKernelsAgreeWithATextbookFactorisation) {
    std::mt19937_64 rng(31337);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const Kernel& kern : kKernels)
        for (int n = 1; n <= 40; n += n < 33 ? 1 : 7)
            for (bool nearlySingular : {false, true}) {
                SCOPED_TRACE(std::string(kern.name) + " n = " + std::to_string(n) +
                             (nearlySingular ? " nearly singular" : ""));
                const Vec a = testMatrix(n, nearlySingular, rng);
                const Textbook ref(n, a);
                ASSERT_TRUE(ref.ok);
                Vec f = a;
                std::vector<int> piv(size_t(n), -1);
                ASSERT_TRUE(kern.lu(n, f.data(), piv.data()));
                EXPECT_EQ(piv, ref.piv);
                const double scale = maxAbs(a);
                for (size_t k = 0; k < f.size(); ++k)
                    ASSERT_NEAR(f[k], ref.lu[k], 1e-13 * n * scale) << "element " << k;

                Vec b(static_cast<size_t>(n));
                for (double& x : b)
                    x = u(rng);
                Vec x = b;
                kern.lus(n, f.data(), piv.data(), x.data());
                const Vec xRef = ref.solve(b);
                const double xBig = maxAbs(xRef);
                for (int i = 0; i < n; ++i) {
                    double r = -b[size_t(i)], mag = std::fabs(b[size_t(i)]);
                    for (int j = 0; j < n; ++j) {
                        r += a[size_t(i) * n + j] * x[size_t(j)];
                        mag += std::fabs(a[size_t(i) * n + j] * x[size_t(j)]);
                    }
                    EXPECT_LE(std::fabs(r), 1e-13 * n * mag) << "residual of row " << i;
                    EXPECT_NEAR(x[size_t(i)], xRef[size_t(i)], (nearlySingular ? 1e-5 : 1e-12) * xBig)
                        << "component " << i;
                }
            }
}

// A fixed kernel performs the general kernel's operations in the same order:
// factors, pivots and solutions are the same doubles, for every size with a
// fixed kernel and the sizes around them, well-conditioned or not.
TEST(Lu, FixedKernelsGiveTheGeneralKernelsDoubles) {
    ASSERT_GT(std::size(dk::kLuFixedSizes), 0u);
    std::mt19937_64 rng(777);
    for (int n = 1; n <= 40; ++n)
        for (bool nearlySingular : {false, true}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            const Vec a = testMatrix(n, nearlySingular, rng);
            Vec fa = a, fg = a;
            std::vector<int> pa(size_t(n), -1), pg(size_t(n), -1);
            ASSERT_TRUE(dk::luAny(n, fa.data(), pa.data()));
            ASSERT_TRUE(dk::luGeneral(n, fg.data(), pg.data()));
            EXPECT_EQ(pa, pg);
            EXPECT_EQ(fa, fg);
            Vec b = randomMatrix(1, rng);
            b.resize(size_t(n), 0.5);
            Vec ba = b, bg = b;
            dk::lusAny(n, fa.data(), pa.data(), ba.data());
            dk::lusGeneral(n, fg.data(), pg.data(), bg.data());
            EXPECT_EQ(ba, bg);
        }
}

// A NaN is never hidden. In a matrix without zeros it ends up in every
// remaining row of its column, which can then give no pivot: the
// factorisation fails, wherever the NaN is. A NaN in the right-hand side
// reaches every component of the solution. A NaN that the elimination never
// meets as a pivot candidate (above the diagonal of a triangular matrix)
// leaves the factorisation successful and reaches the solution.
TEST(Lu, NaNMakesTheFactorisationFailOrReachesTheSolution) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937_64 rng(5150);
    for (const Kernel& kern : kKernels)
        for (int n = 1; n <= 33; ++n) {
            SCOPED_TRACE(std::string(kern.name) + " n = " + std::to_string(n));
            const Vec a = testMatrix(n, false, rng);
            for (int at : {0, n * n / 2, n * n - 1}) {
                Vec f = a;
                f[size_t(at)] = nan;
                std::vector<int> piv(static_cast<size_t>(n));
                EXPECT_FALSE(kern.lu(n, f.data(), piv.data())) << "NaN at element " << at;
            }
            Vec f = a;
            std::vector<int> piv(static_cast<size_t>(n));
            ASSERT_TRUE(kern.lu(n, f.data(), piv.data()));
            for (int q : {0, n - 1}) {
                Vec b(size_t(n), 1.0);
                b[size_t(q)] = nan;
                kern.lus(n, f.data(), piv.data(), b.data());
                for (int i = 0; i < n; ++i)
                    EXPECT_TRUE(std::isnan(b[size_t(i)])) << "NaN at " << q << ", component " << i;
            }
        }
    for (const Kernel& kern : kKernels) {
        SCOPED_TRACE(kern.name);
        Vec a = {2, nan, 1, 0, 1, 3, 0, 0, 4};
        std::vector<int> piv(3);
        ASSERT_TRUE(kern.lu(3, a.data(), piv.data()));
        EXPECT_EQ(piv, (std::vector<int>{0, 1, 2}));
        Vec b = {1, 1, 1};
        kern.lus(3, a.data(), piv.data(), b.data());
        EXPECT_TRUE(std::isnan(b[0]));
        EXPECT_DOUBLE_EQ(b[2], 0.25);
        EXPECT_DOUBLE_EQ(b[1], 0.25);
    }
}

// The 33x33 system (general kernel) and the 32x32 one (specialised kernel)
// built from the same values, the larger padded with an identity row and
// column, agree in their shared components.
TEST(Lu, PaddedSystemAgreesAcrossKernelBoundary) {
    std::mt19937_64 rng(4242);
    const int n = 32, m = 33;
    Vec a = randomMatrix(n, rng);
    Vec big(size_t(m) * m, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            big[i * m + j] = a[i * n + j];
    big[n * m + n] = 1.0;
    Vec b(n), bb(m);
    for (int k = 0; k < n; ++k)
        b[k] = bb[k] = std::sin(k + 1.0);
    bb[n] = 2.0;
    std::vector<int> p(n), pb(m);
    ASSERT_TRUE(dk::luAny(n, a.data(), p.data()));
    ASSERT_TRUE(dk::luAny(m, big.data(), pb.data()));
    dk::lusAny(n, a.data(), p.data(), b.data());
    dk::lusAny(m, big.data(), pb.data(), bb.data());
    for (int k = 0; k < n; ++k)
        EXPECT_NEAR(b[k], bb[k], 1e-12 * (std::fabs(b[k]) + 1.0));
    EXPECT_DOUBLE_EQ(bb[n], 2.0);
}

TEST(Lu, PermutationMatrixPivotsAndSolves) {
    Vec a = {0, 1, 1, 0};
    std::vector<int> piv(2, -1);
    ASSERT_TRUE(dk::luAny(2, a.data(), piv.data()));
    EXPECT_EQ(piv, (std::vector<int>{1, 1}));
    Vec b = {3, 5};
    dk::lusAny(2, a.data(), piv.data(), b.data());
    EXPECT_DOUBLE_EQ(b[0], 5.0);
    EXPECT_DOUBLE_EQ(b[1], 3.0);
}

TEST(Lu, TiesKeepTheUpperRowAndNaNIsNeverAPivot) {
    struct Case {
        Vec a;
        int piv0;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{2, 1, 2, 3}, 0},   // equal magnitudes: the diagonal row stays
        {{-2, 1, 2, 3}, 0},  // equal magnitude, opposite sign
        {{1, 1, 2, 3}, 1},   // strictly larger below: swap
        {{nan, 1, 1, 3}, 1}, // NaN on the diagonal does not hold the pivot
    };
    for (const Case& c : cases) {
        Vec a = c.a;
        std::vector<int> piv(2, -1);
        dk::luAny(2, a.data(), piv.data());
        EXPECT_EQ(piv[0], c.piv0);
        Vec g = c.a;
        std::vector<int> pg(2, -1);
        dk::luGeneral(2, g.data(), pg.data());
        EXPECT_EQ(pg[0], c.piv0);
    }
    // Three rows, NaN in the middle: the largest finite row is chosen.
    Vec a3 = {0.5, 1, 0, nan, 1, 0, -0.75, 0, 1};
    std::vector<int> p3(3, -1);
    dk::luAny(3, a3.data(), p3.data());
    EXPECT_EQ(p3[0], 2);
}

// A column that is zero below the diagonal with a diagonal of 1e-301 fails at
// that step, for every size and step, through both kernels; 1e-300 passes.
TEST(Lu, TinyPivotFailsAtItsStep) {
    for (const Kernel& kern : kKernels) {
        for (int n = 1; n <= 40; ++n) {
            for (int k = 0; k < n; ++k) {
                for (double d : {1e-301, 0.0, 1e-300}) {
                    Vec a(size_t(n) * n, 0.0);
                    for (int i = 0; i < n; ++i) {
                        a[i * n + i] = 1.0;
                        for (int j = i + 1; j < n; ++j)
                            a[i * n + j] = 0.25; // upper triangle: no row ever moves
                    }
                    a[k * n + k] = d;
                    std::vector<int> piv(n, -1);
                    bool ok = kern.lu(n, a.data(), piv.data());
                    ASSERT_EQ(ok, d == 1e-300) << kern.name << " n " << n << " k " << k << " d " << d;
                    for (int s = 0; s < k; ++s)
                        EXPECT_EQ(piv[s], s);
                    if (!ok) {
                        EXPECT_EQ(piv[k], -1) << "the failing step records no pivot";
                    }
                }
            }
        }
    }
}

TEST(Lu, SizeOneAndEmpty) {
    double a = 4.0;
    int piv = -3;
    ASSERT_TRUE(dk::luAny(1, &a, &piv));
    EXPECT_EQ(piv, 0);
    double b = 10.0;
    dk::lusAny(1, &a, &piv, &b);
    EXPECT_DOUBLE_EQ(b, 2.5);
    double tiny = -5e-301;
    EXPECT_FALSE(dk::luAny(1, &tiny, &piv));

    // Empty and negative sizes succeed and touch nothing.
    double sentinel = 9.0;
    int ps = 9;
    EXPECT_TRUE(dk::luAny(0, &sentinel, &ps));
    EXPECT_TRUE(dk::luAny(-3, &sentinel, &ps));
    dk::lusAny(0, &sentinel, &ps, &sentinel);
    dk::lusAny(-1, &sentinel, &ps, &sentinel);
    EXPECT_EQ(sentinel, 9.0);
    EXPECT_EQ(ps, 9);
}

TEST(Invert, ProducesTheInverseForEverySize) {
    std::mt19937_64 rng(99);
    for (int n = 1; n <= 40; ++n) {
        dk::Mat m(n, n);
        m.data = randomMatrix(n, rng);
        dk::Mat a = m;
        ASSERT_TRUE(dk::invert(m));
        ASSERT_EQ(m.rows, n);
        ASSERT_EQ(m.cols, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int k = 0; k < n; ++k)
                    s += a(i, k) * m(k, j);
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-10) << "n " << n;
            }
    }
}

TEST(Invert, IdentitySingularEmptyAndNonSquare) {
    dk::Mat id(5, 5);
    for (int k = 0; k < 5; ++k)
        id(k, k) = 1.0;
    dk::Mat m = id;
    ASSERT_TRUE(dk::invert(m));
    EXPECT_EQ(m.data, id.data);

    dk::Mat sing(3, 3);
    sing.data = {1, 2, 3, 2, 4, 6, 0, 1, 1}; // second row is twice the first
    EXPECT_FALSE(dk::invert(sing));

    dk::Mat zero(2, 2);
    EXPECT_FALSE(dk::invert(zero));

    dk::Mat empty;
    EXPECT_TRUE(dk::invert(empty));
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.cols, 0);

    dk::Mat rect(2, 3);
    EXPECT_FALSE(dk::invert(rect));

    // Needs a row exchange: [[0, 2], [4, 0]] -> [[0, 1/4], [1/2, 0]].
    dk::Mat swap(2, 2);
    swap.data = {0, 2, 4, 0};
    ASSERT_TRUE(dk::invert(swap));
    EXPECT_EQ(swap.data, (std::vector<double>{0, 0.25, 0.5, 0}));
}

} // namespace

namespace {

// A kept inverse over sizes and strides: A * inv(A) = I for random and
// ill-scaled matrices (rows multiplied by 1e-6..1e6, as in Newton matrices
// whose ports carry millivolts next to hundreds of volts), both written and
// read column by column; the padding stays zero, and a solve gives A x = b.
TEST(InverseKept, InvertsAndSolvesForEverySizeAndStride) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(-1.0, 1.0), e(-6.0, 6.0);
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE("n = " + std::to_string(n));
        for (bool scaled : {false, true}) {
            const Vec a = randomMatrix(n, rng);
            std::vector<double> rowScale(static_cast<size_t>(n), 1.0);
            if (scaled)
                for (double& s : rowScale)
                    s = std::pow(10.0, e(rng));
            dk::InverseKept k;
            k.resize(n);
            ASSERT_EQ(k.ld % 4, 0);
            ASSERT_GE(k.ld, n);
            // Element (r, c) of A is a[c * ld + r].
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c)
                    k.a[size_t(c) * k.ld + r] = rowScale[size_t(r)] * a[size_t(r) * n + c];
            ASSERT_TRUE(k.invert());
            EXPECT_TRUE(k.valid);
            // Each element of A * inv(A) - I against the size of the products
            // it sums (the rounding a backward-stable inversion leaves).
            double worst = 0;
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    double s = 0, mag = 0;
                    for (int j = 0; j < n; ++j) {
                        const double t = rowScale[size_t(r)] * a[size_t(r) * n + j] * k.a[size_t(c) * k.ld + j];
                        s += t;
                        mag += std::fabs(t);
                    }
                    worst = std::max(worst, std::fabs(s - (r == c ? 1.0 : 0.0)) / (mag + 1.0));
                }
                for (int j = n; j < k.ld; ++j)
                    EXPECT_EQ(k.a[size_t(r) * k.ld + j], 0.0) << "padding";
            }
            EXPECT_LT(worst, 1e-12);
            // Solve through the product: b padded with zeros.
            std::vector<double> b(static_cast<size_t>(n), 0.0), x(static_cast<size_t>(k.ld), 7.0);
            for (int r = 0; r < n; ++r)
                b[size_t(r)] = u(rng);
            k.solve(b.data(), x.data());
            for (int r = 0; r < n; ++r) {
                double s = 0, mag = 0;
                for (int j = 0; j < n; ++j) {
                    const double t = rowScale[size_t(r)] * a[size_t(r) * n + j] * x[size_t(j)];
                    s += t;
                    mag += std::fabs(t);
                }
                EXPECT_NEAR(s, b[size_t(r)], 1e-11 * (mag + std::fabs(b[size_t(r)])));
            }
            for (int j = n; j < k.ld; ++j)
                EXPECT_EQ(x[size_t(j)], 0.0) << "padding of the solution";
        }
    }
}

// The pivot rule of the other kernels: a row exchange where the diagonal is
// zero, a NaN never chosen, and a singular matrix refused (valid false).
TEST(InverseKept, PivotsRefusesSingularAndNaN) {
    // The matrix given row by row, stored column by column.
    auto make = [](std::initializer_list<double> rows, int n) {
        dk::InverseKept k;
        k.resize(n);
        int idx = 0;
        for (double x : rows) {
            k.a[size_t(idx % n) * k.ld + size_t(idx / n)] = x;
            ++idx;
        }
        return k;
    };
    // [[0, 2], [4, 0]]: inverse [[0, 0.25], [0.5, 0]], read by columns.
    dk::InverseKept swap = make({0, 2, 4, 0}, 2);
    ASSERT_TRUE(swap.invert());
    EXPECT_DOUBLE_EQ(swap.a[0], 0.0);
    EXPECT_DOUBLE_EQ(swap.a[1], 0.5);
    EXPECT_DOUBLE_EQ(swap.a[size_t(swap.ld)], 0.25);
    EXPECT_DOUBLE_EQ(swap.a[size_t(swap.ld) + 1], 0.0);
    EXPECT_EQ(swap.piv[0], 1);

    dk::InverseKept singular = make({1, 2, 2, 4}, 2);
    EXPECT_FALSE(singular.invert());
    EXPECT_FALSE(singular.valid);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    dk::InverseKept poisoned = make({nan, 1, 1, nan}, 2);
    EXPECT_FALSE(poisoned.invert()) << "a NaN is never a pivot";
    dk::InverseKept below = make({1e-301, 0, 0, 1}, 2);
    EXPECT_FALSE(below.invert());
}

// Block column updates of a kept inverse (Woodbury) against a fresh inversion
// of the changed matrix, over a run of updates as the runner makes them
// (columns k..k+m-1 grow by W F, m = 1..4), for sizes whose strides (12, 24)
// have fixed kernels for some block widths and for sizes without. An update
// that makes the matrix singular is refused, drops the inverse and leaves it
// untouched, also when only the second of the block's pivots fails, as the
// second of two rank-one updates would.
TEST(InverseKept, BlockColumnUpdatesFollowAFreshInversion) {
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {1, 3, 12, 21, 22, 37}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Vec a = randomMatrix(n, rng); // row-major; element (r, c) of A
        dk::InverseKept k, fresh;
        k.resize(n);
        fresh.resize(n);
        auto load = [&](dk::InverseKept& t) {
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c)
                    t.a[size_t(c) * t.ld + r] = a[size_t(r) * n + c];
        };
        load(k);
        ASSERT_TRUE(k.invert());
        std::vector<double> w(size_t(dk::kBlockColumns) * k.ld, 0.0);
        for (int t = 0; t < 16; ++t) {
            const int m = 1 + t % std::min(n, int(dk::kBlockColumns));
            const int c0 = int(rng() % uint64_t(n - m + 1));
            double f[dk::kBlockColumns * dk::kBlockColumns];
            for (int i = 0; i < m * m; ++i)
                f[i] = 0.5 * u(rng);
            for (int j = 0; j < m; ++j)
                for (int r = 0; r < n; ++r)
                    w[size_t(j) * k.ld + r] = u(rng);
            // Column c0 + j of A grows by sum over i of W_i F(i, j).
            for (int j = 0; j < m; ++j)
                for (int r = 0; r < n; ++r)
                    for (int i = 0; i < m; ++i)
                        a[size_t(r) * n + c0 + j] += w[size_t(i) * k.ld + r] * f[i * m + j];
            ASSERT_TRUE(k.addColumns(c0, m, w.data(), f)) << "update " << t << ", m = " << m;
            load(fresh);
            ASSERT_TRUE(fresh.invert());
            double worst = 0, big = 0;
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < k.ld; ++r) {
                    const size_t at = size_t(q) * k.ld + r;
                    worst = std::max(worst, std::fabs(k.a[at] - fresh.a[at]));
                    big = std::max(big, std::fabs(fresh.a[at]));
                }
            EXPECT_LT(worst, 1e-10 * big) << "after update " << t << ", m = " << m;
        }
        if (n > 2) {
            const std::vector<double> before = k.a;
            // Columns 0 and 1 grow so that column 1 becomes a copy of column 2,
            // column 0 staying regular: the block's second pivot vanishes.
            std::fill(w.begin(), w.end(), 0.0);
            for (int r = 0; r < n; ++r) {
                w[size_t(r)] = 0.25 * u(rng);
                w[size_t(k.ld) + r] = a[size_t(r) * n + 2] - a[size_t(r) * n + 1];
            }
            const double f[4] = {1, 0, 0, 1};
            EXPECT_FALSE(k.addColumns(0, 2, w.data(), f));
            EXPECT_FALSE(k.valid);
            EXPECT_EQ(k.a, before) << "a refused update leaves the inverse as it was";
        }
    }
}

} // namespace
