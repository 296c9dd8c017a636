// Discretisation and system assembly: the nodal matrix of small circuits in
// closed form, the coupling blocks against explicit incidence-matrix products,
// and the sparse matrix with its dense option.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/compiler.h"
#include "engine/lu.h"
#include "engine_fixtures.h"

namespace {

using enginetest::expectMatNear;

// Result of the first compile stage. M is still the nodal matrix itself, not its inverse, and br
// is the branch list that compileTail needs along with that inverse.
struct Compiled {
    dk::Sys sys;
    dk::branches br;
    dk::Mat M;
};

Compiled head(const dk::Net& n, double fs) {
    Compiled c;
    dk::compileHead(n, fs, c.sys, c.br, c.M);
    return c;
}

// Runs both stages. invert works in place, so M is copied into Z first. A singular matrix is
// reported but does not stop the helper, because the fatal ASSERT macros cannot be used in a
// function that returns a value.
dk::Sys full(const dk::Net& n, double fs) {
    Compiled c = head(n, fs);
    dk::Mat Z = c.M;
    EXPECT_TRUE(dk::invert(Z));
    dk::compileTail(n, c.sys, c.br, Z);
    return c.sys;
}

TEST(CompileHead, DividerOutputIsHalfTheInput) {
    // Two equal resistors meet at the node, one to ground and one in series with the source. The
    // nodal matrix is 2/R, its inverse R/2, and one volt injects 1/R, so the output is 0.5
    // whatever R is.
    const double R = 4700.0;
    dk::Net n;
    n.r("in", "0", R);
    n.src("in", R, 0);
    n.out("in", "0");
    dk::Sys s = full(n, 48000);
    EXPECT_EQ(s.nIn, 1);
    EXPECT_EQ(s.nOut, 1);
    ASSERT_EQ(s.Yu.rows, 1);
    ASSERT_EQ(s.Yu.cols, 1);
    EXPECT_NEAR(s.Yu(0, 0), 0.5, 1e-15);
    // With no capacitors, coils or ports, every block that has a state or port dimension holds no
    // elements.
    for (const dk::Mat* m : {&s.Bx, &s.Bu, &s.Bi, &s.Vx, &s.Vu, &s.Vi, &s.Yx, &s.Yi})
        EXPECT_TRUE(m->data.empty());
    // An empty block still keeps its shape, here one output row by zero state columns.
    EXPECT_EQ(s.Yx.rows, 1);
    EXPECT_EQ(s.Yx.cols, 0);
    // The output row holds one entry, at the input's column.
    ASSERT_EQ(s.csrY.rowPtr, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(s.csrY.col[0], 0);
}

TEST(CompileHead, CapacitorStateCoupling) {
    const double R = 1000.0, C = 1e-6, fs = 44100.0;
    dk::Net n;
    n.c("x", "0", C);
    n.src("x", R, 0);
    dk::Sys s = full(n, fs);
    // A capacitor becomes a conductance of 2*C*fs, here 0.0882 beside 0.001 for the source
    // resistor. Their sum 0.0892 gives Bx of about -11.21 and Bu of about 0.0112.
    const double G = 2.0 * C * fs;
    ASSERT_EQ(s.gCap.size(), 1u);
    EXPECT_DOUBLE_EQ(s.gCap[0], G);
    ASSERT_EQ(s.Bx.rows, 1);
    EXPECT_NEAR(s.Bx(0, 0), -1.0 / (1.0 / R + G), 1e-18);
    EXPECT_NEAR(s.Bu(0, 0), (1.0 / R) / (1.0 / R + G), 1e-15);
}

TEST(CompileHead, NodalMatrixStampsAndBranchOrder) {
    const double fs = 48000.0;
    dk::Net n;
    dk::Mat L(1, 1);
    L(0, 0) = 1e-3;
    n.coupled({{"p", "q"}}, L);     // nodes p=1, q=2
    n.c("q", "0", 1e-6);             // capacitor listed after the set, still branch 0
    n.port("f", "0");                // node f=3 reached only through a port
    n.isrcs.push_back({1, 2, 3, 1.0});
    dk::Sys s;
    // The branch list and the matrix go in with stale contents and a wrong size, so the checks
    // below also prove that compileHead replaces them instead of appending or adding.
    dk::branches br = {{9, 9}};
    dk::Mat M(7, 7);
    dk::compileHead(n, fs, s, br, M);
    // The only source uses input index 3, so nIn is the highest index plus one and not the number
    // of sources.
    EXPECT_EQ(s.nIn, 4);
    EXPECT_EQ(s.nStates, 2);
    EXPECT_EQ(s.nCap, 1);
    // Capacitors take the first branches whatever the order of listing, and coil sets follow.
    // cplFirst gives the branch where each set starts, here 1.
    EXPECT_EQ(br, (dk::branches{{2, 0}, {1, 2}}));
    EXPECT_EQ(s.cplFirst, (std::vector<int32_t>{1}));
    ASSERT_EQ(M.rows, 3);
    // A coil stamps 1/(2*fs*L) between its ends, here 1/96 or about 0.0104. Node q also carries
    // the capacitor's 0.096.
    const double g = 1.0 / (2.0 * 48000.0 * 0.001);
    const double gc = 2.0 * 1e-6 * fs;
    EXPECT_NEAR(M(0, 0), g, 1e-15);
    EXPECT_NEAR(M(0, 1), -g, 1e-15);
    EXPECT_NEAR(M(1, 0), -g, 1e-15);
    EXPECT_NEAR(M(1, 1), g + gc, 1e-12);
    // No conductance reaches node f, so its row would be all zero and M singular without this tiny
    // diagonal term. Node p does not get the term, as its check at 1e-15 would then fail.
    EXPECT_EQ(M(2, 2), 1e-12);
    EXPECT_EQ(M(2, 0), 0.0);
    ASSERT_EQ(s.gCpl.size(), 1u);
    EXPECT_NEAR(s.gCpl[0](0, 0), g, 1e-15);
}

// The nine blocks equal the products of the explicit incidence matrices with
// the inverse nodal matrix. The network has a controlled source, so Z is not
// symmetric and the orientation of every product matters.
TEST(CompileTail, BlocksEqualIncidenceProducts) {
    dk::Net n = enginetest::mixedNet();
    Compiled c = head(n, 96000.0);
    dk::Mat Z = c.M;
    ASSERT_TRUE(dk::invert(Z));
    double asym = 0;
    for (int i = 0; i < Z.rows; ++i)
        for (int j = 0; j < i; ++j)
            asym = std::max(asym, std::fabs(Z(i, j) - Z(j, i)));
    // Stops the test if mixedNet is ever changed so that Z turns symmetric, since a block built
    // from the transposed Z would then pass unnoticed.
    ASSERT_GT(asym, 1e-6 * enginetest::maxAbs(Z)) << "expected an unsymmetric Z";
    dk::compileTail(n, c.sys, c.br, Z);
    const int N = n.nNodes;

    // One column per pair, +1 at the first node and -1 at the second. Node 0 is ground and has no
    // row, so node n sits in row n - 1. With three nodes the pair {2, 0} gives the column 0, 1, 0.
    auto incidence = [&](const dk::branches& pairs) {
        dk::Mat e(N, int32_t(pairs.size()));
        for (size_t k = 0; k < pairs.size(); ++k) {
            if (pairs[k].first)
                e(pairs[k].first - 1, int32_t(k)) += 1.0;
            if (pairs[k].second)
                e(pairs[k].second - 1, int32_t(k)) -= 1.0;
        }
        return e;
    };
    dk::branches pp, oo;
    for (auto& p : n.ports)
        pp.emplace_back(p.a, p.b);
    for (auto& o : n.outs)
        oo.emplace_back(o.a, o.b);
    dk::Mat E = incidence(c.br), P = incidence(pp), O = incidence(oo);
    // Current injected into each node per unit of each input. The two columns mean that mixedNet
    // may use only input indices 0 and 1. Entries accumulate, so sources sharing a node and an
    // input add up.
    dk::Mat B(N, 2);
    for (auto& s : n.srcs)
        B(s.n - 1, s.in) += 1.0 / s.rs;
    // A current source takes its current out of node a and delivers it to node b.
    for (auto& s : n.isrcs) {
        if (s.b)
            B(s.b - 1, s.in) += s.g;
        if (s.a)
            B(s.a - 1, s.in) -= s.g;
    }
    auto mul = [](const dk::Mat& a, const dk::Mat& b) {
        dk::Mat r(a.rows, b.cols);
        for (int i = 0; i < a.rows; ++i)
            for (int k = 0; k < a.cols; ++k)
                for (int j = 0; j < b.cols; ++j)
                    r(i, j) += a(i, k) * b(k, j);
        return r;
    };
    auto tr = [](const dk::Mat& a) {
        dk::Mat r(a.cols, a.rows);
        for (int i = 0; i < a.rows; ++i)
            for (int j = 0; j < a.cols; ++j)
                r(j, i) = a(i, j);
        return r;
    };
    // Takes its argument by value, so the caller's matrix keeps its sign.
    auto neg = [](dk::Mat a) {
        for (double& x : a.data)
            x = -x;
        return a;
    };
    // The right factor chooses what drives the network: branch states, port currents or inputs.
    // The transposed left factor below chooses where the voltage is read: branches, ports or
    // outputs. State and port currents leave the first node of their pair, hence the minus sign on
    // those blocks, while inputs flow in.
    const dk::Mat ZE = mul(Z, E), ZP = mul(Z, P), ZB = mul(Z, B);
    const double rel = 1e-12;
    expectMatNear(c.sys.Bx, neg(mul(tr(E), ZE)), rel, "Bx");
    expectMatNear(c.sys.Bu, mul(tr(E), ZB), rel, "Bu");
    expectMatNear(c.sys.Bi, neg(mul(tr(E), ZP)), rel, "Bi");
    expectMatNear(c.sys.Vx, neg(mul(tr(P), ZE)), rel, "Vx");
    expectMatNear(c.sys.Vu, mul(tr(P), ZB), rel, "Vu");
    expectMatNear(c.sys.Vi, neg(mul(tr(P), ZP)), rel, "Vi");
    expectMatNear(c.sys.Yx, neg(mul(tr(O), ZE)), rel, "Yx");
    expectMatNear(c.sys.Yu, mul(tr(O), ZB), rel, "Yu");
    expectMatNear(c.sys.Yi, neg(mul(tr(O), ZP)), rel, "Yi");
    // Zero tolerance, because ViT must hold the same values as Vi, only rearranged.
    expectMatNear(c.sys.ViT, tr(c.sys.Vi), 0.0, "ViT");

    // The sparse forms reproduce the dense blocks on a random combined vector.
    const int nS = c.sys.nStates, nU = c.sys.nIn, nP = c.sys.nPorts;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    // Combined vector in the column order of the sparse forms: states, then inputs, then port
    // currents.
    std::vector<double> z(nS + nU + nP);
    for (double& x : z)
        x = u(rng);
    // The 7.0 would show up in the results if apply added to its output instead of overwriting it.
    // The size covers the longer of the two results.
    std::vector<double> got(std::max(nS, nP) + 4, 7.0);
    // csrV covers only the state and input columns, so the port currents at the end of z must not
    // affect the result.
    c.sys.csrV.apply(z.data(), got.data());
    for (int r = 0; r < nP; ++r) {
        double e = 0;
        for (int k = 0; k < nS; ++k)
            e += c.sys.Vx(r, k) * z[k];
        for (int k = 0; k < nU; ++k)
            e += c.sys.Vu(r, k) * z[nS + k];
        // The tolerance is relative for large sums and becomes absolute near zero, where
        // cancellation would make a relative one too strict.
        EXPECT_NEAR(got[r], e, 1e-9 * (std::fabs(e) + 1));
    }
    c.sys.csrB.apply(z.data(), got.data());
    for (int r = 0; r < nS; ++r) {
        double e = 0;
        for (int k = 0; k < nS; ++k)
            e += c.sys.Bx(r, k) * z[k];
        for (int k = 0; k < nU; ++k)
            e += c.sys.Bu(r, k) * z[nS + k];
        for (int k = 0; k < nP; ++k)
            e += c.sys.Bi(r, k) * z[nS + nU + k];
        EXPECT_NEAR(got[r], e, 1e-9 * (std::fabs(e) + 1));
    }
}

// Builds only the row pointers, columns and values; fin must follow to set the width and choose
// the storage. An empty row repeats the previous pointer, so the rows {0, 5} and {0, 0} give
// rowPtr 0, 1, 1.
dk::Sys::Csr csrFromDense(int rows, int cols, const std::vector<double>& a) {
    dk::Sys::Csr c;
    for (int r = 0; r < rows; ++r) {
        c.rowPtr.push_back(int32_t(c.val.size()));
        for (int j = 0; j < cols; ++j)
            if (a[r * cols + j] != 0.0) {
                c.col.push_back(j);
                c.val.push_back(a[r * cols + j]);
            }
    }
    c.rowPtr.push_back(int32_t(c.val.size()));
    return c;
}

TEST(Csr, DenseOptionThreshold) {
    struct Case {
        int cols, filledPerRow;
        bool allow, dense;
    };
    // Together the cases place the density limit above 50 % and no higher than 60 %, with 60 %
    // itself counted as dense.
    const Case cases[] = {
        {7, 7, true, false},  // never dense below 8 columns
        {8, 5, true, true},   // 62.5 % filled
        {8, 4, true, false},  // 50 %
        {10, 6, true, true},  // exactly 60 %
        {8, 8, false, false}, // not allowed
    };
    for (const Case& k : cases) {
        const int rows = 3;
        std::vector<double> a(rows * k.cols, 0.0);
        // Steps of 3 scatter the entries without hitting a column twice, because 3 shares no
        // factor with 7, 8 or 10. Row 0 with 8 columns and 5 entries fills columns 0, 3, 6, 1 and
        // 4. A width divisible by 3 could collide and lower the density.
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < k.filledPerRow; ++j)
                a[r * k.cols + (j * 3 + r) % k.cols] = 1.0 + r + 0.5 * j;
        dk::Sys::Csr c = csrFromDense(rows, k.cols, a);
        c.fin(k.cols, k.allow);
        EXPECT_EQ(c.dense, k.dense) << k.cols << " cols, " << k.filledPerRow << " per row";
        EXPECT_EQ(c.nCols, k.cols);
        EXPECT_EQ(c.full.size(), k.dense ? size_t(rows * k.cols) : 0u);
        if (k.dense) {
            EXPECT_EQ(c.full, a);
        }
    }
}

TEST(Csr, DenseAndSparseApplyAgreeAndEmptyRowsGiveZero) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    // Width 8 is the narrowest that may go dense. Widths 9 and 13 leave a remainder after groups
    // of 2, 4 or 8, so leftover columns are covered too.
    for (int cols : {8, 9, 13, 32}) {
        const int rows = 6;
        std::vector<double> a(rows * cols, 0.0);
        for (int r = 0; r < rows; ++r)
            if (r != 2) // row 2 stays empty
                for (int j = 0; j < cols; ++j)
                    a[r * cols + j] = u(rng);
        dk::Sys::Csr s = csrFromDense(rows, cols, a);
        // Copied before fin, so both forms start from identical entries. Five of six rows are
        // full, about 83 %, which is enough for the dense form.
        dk::Sys::Csr d = s;
        s.fin(cols, false);
        d.fin(cols, true);
        ASSERT_FALSE(s.dense);
        ASSERT_TRUE(d.dense);
        // The outputs start at 9.0, so an apply that skipped the empty row would leave 9.0 there
        // instead of zero.
        std::vector<double> in(cols), os(rows, 9.0), od(rows, 9.0);
        for (double& x : in)
            x = u(rng);
        s.apply(in.data(), os.data());
        d.apply(in.data(), od.data());
        for (int r = 0; r < rows; ++r) {
            double e = 0;
            for (int j = 0; j < cols; ++j)
                e += a[r * cols + j] * in[j];
            EXPECT_NEAR(os[r], e, 1e-13);
            EXPECT_NEAR(od[r], e, 1e-13);
        }
        EXPECT_EQ(os[2], 0.0);
        EXPECT_EQ(od[2], 0.0);
    }
}

TEST(SysFinish, DropsExactZerosKeepsNaNAndZeroRows) {
    dk::Sys s;
    s.nStates = 1;
    s.nIn = 1;
    s.nPorts = 2;
    s.nOut = 1;
    s.Bx = dk::Mat(1, 1);
    s.Bu = dk::Mat(1, 1);
    s.Bi = dk::Mat(1, 2);
    s.Vx = dk::Mat(2, 1);
    s.Vu = dk::Mat(2, 1);
    s.Vi = dk::Mat(2, 2);
    s.Yx = dk::Mat(1, 1);
    s.Yu = dk::Mat(1, 1);
    s.Yi = dk::Mat(1, 2);
    s.Vx(1, 0) = 2.0;
    // NaN compares unequal to zero and must be stored, so that a bad value reaches the results
    // instead of vanishing.
    s.Vu(1, 0) = std::numeric_limits<double>::quiet_NaN();
    s.Vi(0, 1) = 3.0;
    // Tiny but not zero, so it must survive: only exact zeros are dropped, with no threshold.
    s.Yi(0, 1) = 1e-300;
    s.finish();
    EXPECT_EQ(s.csrV.rowPtr, (std::vector<int32_t>{0, 0, 2})); // port 0 row is empty
    // Vx column 0 stays at 0, and Vu column 0 moves to 1, behind the single state.
    EXPECT_EQ(s.csrV.col, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(std::isnan(s.csrV.val[1]));
    EXPECT_EQ(s.csrV.nCols, 2);
    // csrK holds Vi: one entry in row 0 and an empty row 1.
    EXPECT_EQ(s.csrK.rowPtr, (std::vector<int32_t>{0, 1, 1}));
    EXPECT_EQ(s.csrB.rowPtr, (std::vector<int32_t>{0, 0}));
    // The width counts 1 state, 1 input and 2 ports even though no entry is stored.
    EXPECT_EQ(s.csrB.nCols, 4);
    EXPECT_EQ(s.csrY.col, (std::vector<int32_t>{3})); // Yi column 1 after nStates + nIn
    EXPECT_EQ(s.ViT(1, 0), 3.0);
    EXPECT_EQ(s.ViT(0, 1), 0.0);
}

} // namespace
