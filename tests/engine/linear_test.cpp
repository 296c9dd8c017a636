// Linear circuits through the compiler and the runner, against closed forms
// and against independently written recurrences of the trapezoidal rule.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/compiler.h"
#include "engine/runner.h"
#include "engine_fixtures.h"

namespace {

constexpr double kPi = 3.141592653589793;

dk::Runner runnerFor(const dk::Net& n, double fs) {
    dk::Compiler c;
    dk::Runner r;
    r.set(c.compile(n, fs));
    EXPECT_TRUE(c.valid);
    return r;
}

TEST(Linear, ResistorDividerIsExactEverySample) {
    const double R1 = 10e3, R2 = 3.3e3;
    dk::Net n;
    n.src("a", R1, 0);
    n.r("a", "0", R2);
    n.out("a", "0");
    n.out("0", "a");
    dk::Runner r = runnerFor(n, 48000);
    for (double u : {1.0, -2.5, 1e3, 0.0, 7e-6}) {
        double y[2];
        r.step(&u, y);
        EXPECT_NEAR(y[0], u * R2 / (R1 + R2), 1e-15 * (std::fabs(u) + 1));
        EXPECT_NEAR(y[1], -y[0], 1e-300);
    }
}

// v[n+1] (1 + a) = v[n] (1 - a) + a (u[n+1] + u[n]), a = T / (2RC): the
// trapezoidal rule applied to C dv/dt = (u - v)/R, written out by hand. The
// probed capacitor current must equal the resistor current (u - v)/R.
TEST(Linear, RcFollowsTrapezoidalRecurrenceAndProbeGivesCurrent) {
    const double R = 2.2e3, C = 47e-9, fs = 44100, T = 1 / fs;
    dk::Net n;
    n.src("x", R, 0);
    n.c("x", "0", C);
    n.out("x", "0");
    dk::Runner r = runnerFor(n, fs);
    r.probes = {0};
    const double a = T / (2 * R * C);
    double vPrev = 0, uPrev = 0;
    for (int k = 0; k < 3000; ++k) {
        const double u = (k % 200 < 100 ? 1.0 : -0.5) + 0.3 * std::sin(0.05 * k);
        double y;
        r.step(&u, &y);
        const double v = (vPrev * (1 - a) + a * (u + uPrev)) / (1 + a);
        ASSERT_NEAR(y, v, 1e-12) << "sample " << k;
        ASSERT_EQ(r.probeI.size(), 1u);
        ASSERT_NEAR(r.probeI[0], (u - v) / R, 1e-14) << "sample " << k;
        vPrev = v;
        uPrev = u;
    }
}

// In steady state the trapezoidal RC low-pass is the analogue one at the
// pre-warped frequency (2/T) tan(wT/2): y[n] = Re(H exp(j w n T)).
TEST(Linear, RcLowPassSineSteadyStateMatchesWarpedClosedForm) {
    const double R = 1e3, C = 1e-7, fs = 48000, T = 1 / fs, f = 3000;
    dk::Net n;
    n.src("x", R, 0);
    n.c("x", "0", C);
    n.out("x", "0");
    dk::Runner r = runnerFor(n, fs);
    const double w = 2 * kPi * f, wa = 2 / T * std::tan(w * T / 2);
    const std::complex<double> H = 1.0 / std::complex<double>(1.0, wa * R * C);
    for (int k = 0; k < 4800; ++k) {
        const double u = std::cos(w * k * T);
        double y;
        r.step(&u, &y);
        if (k > 2400) { // 5 ms, fifty time constants
            ASSERT_NEAR(y, std::real(H * std::polar(1.0, w * k * T)), 1e-12) << k;
        }
    }
    // Sanity of the closed form itself near the corner: |H| close to the
    // analogue 1/sqrt(1 + (wRC)^2).
    EXPECT_NEAR(std::abs(H), 1 / std::sqrt(1 + std::pow(w * R * C, 2)), 0.01);
}

// RL step: inductor voltage U exp(-t R / L). The input steps between samples
// 0 and 1, which the trapezoidal rule sees as a step at T/2.
TEST(Linear, RlStepResponseMatchesExponential) {
    const double R = 10, L = 10e-3, fs = 48000, T = 1 / fs, U = 2.0, tau = L / R;
    dk::Net n;
    n.src("x", R, 0);
    dk::Mat Lm(1, 1);
    Lm(0, 0) = L;
    n.coupled({{"x", "0"}}, Lm);
    n.out("x", "0");
    dk::Runner r = runnerFor(n, fs);
    double y;
    double u = 0;
    r.step(&u, &y);
    EXPECT_EQ(y, 0.0);
    u = U;
    for (int k = 1; k < 2000; ++k) {
        r.step(&u, &y);
        const double t = (k - 0.5) * T;
        ASSERT_NEAR(y, U * std::exp(-t / tau), 2e-4 * U) << k;
    }
    // The winding's history current tends to the DC current U/R.
    EXPECT_NEAR(r.x[0] + r.sys.gCpl[0](0, 0) * y, U / R, 1e-6);
}

// Transformer (coupled windings) driven through R1, loaded by R2. Written out
// in winding currents, the trapezoidal rule reads
//   (L + T/2 R) i[n+1] = (L - T/2 R) i[n] + T/2 e1 (u[n+1] + u[n]),
// with R = diag(R1, R2); the outputs are u - R1 i1 and -R2 i2.
TEST(Linear, CoupledWindingsFollowTrapezoidalRecurrence) {
    const double R1 = 50, R2 = 8, fs = 48000, T = 1 / fs;
    const double L1 = 2.0, L2 = 0.02, Mu = 0.98 * std::sqrt(L1 * L2);
    dk::Net n;
    n.src("p", R1, 0);
    dk::Mat L(2, 2);
    L.data = {L1, Mu, Mu, L2};
    n.coupled({{"p", "0"}, {"s", "0"}}, L);
    n.r("s", "0", R2);
    n.out("p", "0");
    n.out("s", "0");
    dk::Runner r = runnerFor(n, fs);
    const double h = T / 2;
    const double A[2][2] = {{L1 + h * R1, Mu}, {Mu, L2 + h * R2}};
    const double B[2][2] = {{L1 - h * R1, Mu}, {Mu, L2 - h * R2}};
    const double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
    double i1 = 0, i2 = 0, uPrev = 0;
    for (int k = 0; k < 4000; ++k) {
        const double u = 10 * std::sin(2 * kPi * 100 * k * T) + (k > 1000 ? 3.0 : 0.0);
        const double r1 = B[0][0] * i1 + B[0][1] * i2 + h * (u + uPrev);
        const double r2 = B[1][0] * i1 + B[1][1] * i2;
        const double n1 = (A[1][1] * r1 - A[0][1] * r2) / det;
        const double n2 = (A[0][0] * r2 - A[1][0] * r1) / det;
        i1 = n1;
        i2 = n2;
        uPrev = u;
        double y[2];
        r.step(&u, y);
        ASSERT_NEAR(y[0], u - R1 * i1, 1e-9) << k;
        ASSERT_NEAR(y[1], -R2 * i2, 1e-9) << k;
    }
}

// Small Gaussian elimination with partial pivoting, for the reference below.
std::vector<double> gaussSolve(std::vector<double> a, std::vector<double> b) {
    const int n = int(b.size());
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int r = k + 1; r < n; ++r)
            if (std::fabs(a[r * n + k]) > std::fabs(a[p * n + k]))
                p = r;
        for (int j = 0; j < n; ++j)
            std::swap(a[k * n + j], a[p * n + j]);
        std::swap(b[k], b[p]);
        for (int r = k + 1; r < n; ++r) {
            const double m = a[r * n + k] / a[k * n + k];
            for (int j = k; j < n; ++j)
                a[r * n + j] -= m * a[k * n + j];
            b[r] -= m * b[k];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double s = b[r];
        for (int j = r + 1; j < n; ++j)
            s -= a[r * n + j] * b[j];
        b[r] = s / a[r * n + r];
    }
    return b;
}

// A circuit without devices (its ports left open) against a plain transient
// nodal simulation written for this test: every sample it stamps the
// companion models, tracks branch currents and voltages directly, and solves
// the node voltages afresh.
TEST(Linear, NoDevicesMatchesDirectNodalSimulation) {
    const double fs = 96000, T = 1 / fs;
    const dk::Net n = enginetest::mixedNet();
    dk::Runner r = runnerFor(n, fs);
    const int N = n.nNodes;
    auto at = [N](std::vector<double>& m, int a, int b) -> double& { return m[(a - 1) * N + (b - 1)]; };
    auto stamp = [&](std::vector<double>& m, int a, int b, int c, int d, double g) {
        if (a && c) at(m, a, c) += g;
        if (a && d) at(m, a, d) -= g;
        if (b && c) at(m, b, c) -= g;
        if (b && d) at(m, b, d) += g;
    };
    // Companion conductances.
    std::vector<double> Gc;
    for (auto& c : n.caps)
        Gc.push_back(2 * c.v / T);
    const dk::Mat& L = n.cpls[0].L;
    const double det = L(0, 0) * L(1, 1) - L(0, 1) * L(1, 0);
    const double Gm[2][2] = {{T / 2 * L(1, 1) / det, -T / 2 * L(0, 1) / det},
                             {-T / 2 * L(1, 0) / det, T / 2 * L(0, 0) / det}};
    std::vector<double> M(size_t(N) * N, 0.0);
    for (auto& e : n.res)
        stamp(M, e.a, e.b, e.a, e.b, 1 / e.v);
    for (auto& s : n.srcs)
        at(M, s.n, s.n) += 1 / s.rs;
    for (auto& g : n.vccs)
        stamp(M, g.a, g.b, g.c, g.d, g.g);
    for (size_t k = 0; k < n.caps.size(); ++k)
        stamp(M, n.caps[k].a, n.caps[k].b, n.caps[k].a, n.caps[k].b, Gc[k]);
    const auto& w = n.cpls[0].w;
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
            stamp(M, w[p].first, w[p].second, w[q].first, w[q].second, Gm[p][q]);
    for (int k = 0; k < N; ++k)
        if (M[k * N + k] == 0)
            M[k * N + k] = 1e-12;

    // Branch currents and voltages of the previous sample (all zero at rest).
    std::vector<double> iC(n.caps.size(), 0.0), vC(n.caps.size(), 0.0);
    double iL[2] = {0, 0}, vL[2] = {0, 0};
    auto volt = [](const std::vector<double>& V, int a, int b) { return (a ? V[a - 1] : 0.0) - (b ? V[b - 1] : 0.0); };
    double worst = 0, scale = 0;
    for (int k = 0; k < 3000; ++k) {
        const double u[2] = {std::sin(2 * kPi * 440 * k * T) + (k > 1500 ? 0.5 : 0.0),
                             (k / 300) % 2 ? 2.0 : -1.0};
        std::vector<double> rhs(N, 0.0);
        for (auto& s : n.srcs)
            rhs[s.n - 1] += u[s.in] / s.rs;
        for (auto& s : n.isrcs) {
            if (s.a) rhs[s.a - 1] -= s.g * u[s.in];
            if (s.b) rhs[s.b - 1] += s.g * u[s.in];
        }
        // History currents flow from a to b beside each companion conductance.
        std::vector<double> hC(n.caps.size());
        for (size_t c = 0; c < n.caps.size(); ++c) {
            hC[c] = -(Gc[c] * vC[c] + iC[c]);
            if (n.caps[c].a) rhs[n.caps[c].a - 1] -= hC[c];
            if (n.caps[c].b) rhs[n.caps[c].b - 1] += hC[c];
        }
        double hL[2];
        for (int p = 0; p < 2; ++p) {
            hL[p] = iL[p] + Gm[p][0] * vL[0] + Gm[p][1] * vL[1];
            if (w[p].first) rhs[w[p].first - 1] -= hL[p];
            if (w[p].second) rhs[w[p].second - 1] += hL[p];
        }
        const std::vector<double> V = gaussSolve(M, rhs);
        for (size_t c = 0; c < n.caps.size(); ++c) {
            vC[c] = volt(V, n.caps[c].a, n.caps[c].b);
            iC[c] = Gc[c] * vC[c] + hC[c];
        }
        const double v0 = volt(V, w[0].first, w[0].second), v1 = volt(V, w[1].first, w[1].second);
        for (int p = 0; p < 2; ++p)
            iL[p] = Gm[p][0] * v0 + Gm[p][1] * v1 + hL[p];
        vL[0] = v0;
        vL[1] = v1;

        double y[2];
        r.step(u, y);
        for (int o = 0; o < 2; ++o) {
            const double e = volt(V, n.outs[o].a, n.outs[o].b);
            worst = std::max(worst, std::fabs(y[o] - e));
            scale = std::max(scale, std::fabs(e));
        }
    }
    EXPECT_GT(scale, 0.1);
    EXPECT_LT(worst, 1e-9 * scale);
}

// A singular circuit leaves the system without coupling matrices; stepping it
// writes zero outputs instead of reading past the empty matrices.
TEST(Linear, IncompleteSystemOutputsZero) {
    dk::Net n;
    n.r("a", "b", 1024.0);
    n.port("a", "b");
    n.out("a", "0");
    n.out("b", "0");
    dk::Compiler c;
    dk::Runner r;
    r.set(c.compile(n, 48000));
    ASSERT_FALSE(c.valid);
    double y[2] = {5, 5};
    r.step(nullptr, y);
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[1], 0.0);
}

} // namespace
