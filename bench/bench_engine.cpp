// Engine benchmarks: the LU kernels per size (the dispatch and the general
// kernel side by side), the kept inverse's inversion, solve and block update,
// the dense products by shape, and one runner step of a small nonlinear
// circuit with a real-time factor at 96 kHz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/compiler.h"
#include "engine/dense.h"
#include "engine/lu.h"
#include "engine/runner.h"

namespace {

// Diagonally dominant random matrix: always factorisable, with some pivoting.
std::vector<double> testMatrix(int n) {
    std::mt19937_64 rng(uint64_t(n) * 7919u);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(size_t(n) * n);
    for (double& x : a)
        x = u(rng);
    for (int k = 0; k < n; ++k)
        a[size_t(k) * n + k] += 0.5 * n;
    return a;
}

// Factorisation; each iteration restores the matrix first (a copy of n*n
// doubles, small against the factorisation itself). Lu is luAny (the
// dispatch, fixed kernel where the size has one) or luGeneral (the run-time
// size kernel), so that the two compare size by size.
template <bool (*Lu)(int, double*, int*)>
void BM_Lu(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<double> a0 = testMatrix(n);
    std::vector<double> a(a0.size());
    std::vector<int> piv(static_cast<size_t>(n));
    for (auto _ : state) {
        std::memcpy(a.data(), a0.data(), a0.size() * sizeof(double));
        benchmark::DoNotOptimize(Lu(n, a.data(), piv.data()));
        benchmark::ClobberMemory();
    }
}

template <bool (*Lu)(int, double*, int*), void (*Lus)(int, const double*, const int*, double*)>
void BM_Lus(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<double> a = testMatrix(n);
    std::vector<int> piv(static_cast<size_t>(n));
    Lu(n, a.data(), piv.data());
    std::vector<double> b0(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        b0[k] = std::sin(k + 1.0);
    for (auto _ : state) {
        std::memcpy(b.data(), b0.data(), b0.size() * sizeof(double));
        Lus(n, a.data(), piv.data(), b.data());
        benchmark::ClobberMemory();
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n = 1; n <= 33; ++n)
        b->Arg(n);
    b->Arg(40);
}

BENCHMARK_TEMPLATE(BM_Lu, dk::luAny)->Name("BM_LuAny")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Lu, dk::luGeneral)->Name("BM_LuGeneral")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Lus, dk::luAny, dk::lusAny)->Name("BM_LusAny")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Lus, dk::luGeneral, dk::lusGeneral)->Name("BM_LusGeneral")->Apply(sizes);

// The kept inverse of an n x n matrix (stride padTo4(n)): its inversion, a
// solve (the product with it) and a block update of m columns, the three
// operations of the runner's joint schedule. The update alternates between
// two opposite changes so that the inverse stays the same size.
dk::InverseKept keptInverse(int n) {
    const std::vector<double> a = testMatrix(n);
    dk::InverseKept k;
    k.resize(n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            k.a[size_t(c) * size_t(k.ld) + size_t(r)] = a[size_t(r) * size_t(n) + size_t(c)];
    return k;
}

void BM_KeptInvert(benchmark::State& state) {
    const int n = int(state.range(0));
    const dk::InverseKept k0 = keptInverse(n);
    dk::InverseKept k = k0;
    for (auto _ : state) {
        std::copy(k0.a.begin(), k0.a.end(), k.a.begin());
        benchmark::DoNotOptimize(k.invert());
        benchmark::ClobberMemory();
    }
}

void BM_KeptSolve(benchmark::State& state) {
    const int n = int(state.range(0));
    dk::InverseKept k = keptInverse(n);
    k.invert();
    std::vector<double> b(static_cast<size_t>(n)), x(static_cast<size_t>(k.ld));
    for (int j = 0; j < n; ++j)
        b[size_t(j)] = std::sin(j + 1.0);
    for (auto _ : state) {
        k.solve(b.data(), x.data());
        benchmark::DoNotOptimize(x.data());
        benchmark::ClobberMemory();
    }
}

void BM_KeptUpdate(benchmark::State& state) {
    const int n = int(state.range(0)), m = int(state.range(1));
    dk::InverseKept k = keptInverse(n);
    k.invert();
    std::vector<double> w(size_t(dk::kBlockColumns) * size_t(k.ld), 0.0);
    for (int j = 0; j < m; ++j)
        for (int r = 0; r < n; ++r)
            w[size_t(j) * size_t(k.ld) + size_t(r)] = 0.01 * std::sin(r + 3.0 * j);
    double up[dk::kBlockColumns * dk::kBlockColumns] = {}, down[dk::kBlockColumns * dk::kBlockColumns] = {};
    for (int j = 0; j < m; ++j) {
        up[j * m + j] = 1.0;
        down[j * m + j] = -1.0;
    }
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.addColumns(0, m, w.data(), flip ? down : up));
        k.valid = true;
        flip = !flip;
        benchmark::ClobberMemory();
    }
}

// The amplifier's sizes (12, 21, 22) and others around them.
void keptSizes(benchmark::internal::Benchmark* b) {
    for (int n : {4, 8, 12, 16, 20, 21, 22, 24, 28, 32, 36})
        b->Arg(n);
}
void keptUpdates(benchmark::internal::Benchmark* b) {
    for (int n : {4, 8, 12, 16, 20, 21, 22, 24, 28, 32, 36})
        for (int m = 1; m <= 4; ++m)
            b->Args({n, m});
}
BENCHMARK(BM_KeptInvert)->Apply(keptSizes);
BENCHMARK(BM_KeptSolve)->Apply(keptSizes);
BENCHMARK(BM_KeptUpdate)->Apply(keptUpdates);

// Dense products of rows x cols (row stride padTo4(cols)) by rows: the
// square sizes with kernels of their own, odd shapes through the general
// kernel, and one long row as the resampling filters use it.
void BM_DenseApply(benchmark::State& state) {
    const int rows = int(state.range(0)), cols = int(state.range(1));
    const int ld = dk::padTo4(cols);
    const std::vector<double> a = testMatrix(std::max(rows, ld));
    std::vector<double> in(static_cast<size_t>(ld)), out(static_cast<size_t>(rows));
    for (int k = 0; k < cols; ++k)
        in[size_t(k)] = std::sin(k + 1.0);
    for (auto _ : state) {
        dk::denseApply(a.data(), rows, cols, ld, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DenseApply)
    ->Args({8, 8})
    ->Args({16, 16})
    ->Args({24, 24})
    ->Args({32, 32})
    ->Args({13, 13})
    ->Args({1, 64});

// The column products: ld rows (a multiple of four) by cols columns.
void BM_DenseApplyCols(benchmark::State& state) {
    const int ld = int(state.range(0)), cols = int(state.range(1));
    const std::vector<double> a = testMatrix(std::max(ld, cols));
    std::vector<double> in(static_cast<size_t>(cols)), out(static_cast<size_t>(ld));
    for (int k = 0; k < cols; ++k)
        in[size_t(k)] = std::sin(k + 1.0);
    for (auto _ : state) {
        dk::denseApplyCols(a.data(), ld, cols, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DenseApplyCols)->Args({8, 4})->Args({32, 12})->Args({64, 24})->Args({96, 16});

// Grid/plate two-port (diode grid current, plate current G0 vp (1 + tanh vg))
// and a diode: enough nonlinearity for Newton work every sample.
void benchDev(const dk::Dev& d, const double* v, double* i, double* J) {
    const double Is = 1e-14, Vt = 0.025852;
    const double eg = std::exp(v[0] / Vt);
    i[0] = Is * (eg - 1.0);
    if (d.kind == 0) {
        J[0] = Is / Vt * eg;
        return;
    }
    const double t = std::tanh(v[0]), G0 = 1e-3;
    i[1] = G0 * v[1] * (1.0 + t);
    J[0] = Is / Vt * eg;
    J[1] = 0.0;
    J[2] = G0 * v[1] * (1.0 - t * t);
    J[3] = G0 * (1.0 + t);
}

void BM_RunnerStep(benchmark::State& state) {
    const double fs = 96000;
    dk::Net n;
    n.src("in", 10e3, 0);
    n.src("b", 1e3, 1);
    n.c("in", "g", 22e-9);
    n.r("g", "0", 1e6);
    n.r("b", "p", 100e3);
    n.r("p", "d", 2.2e3);
    n.c("p", "0", 1e-9);
    n.c("d", "0", 100e-9);
    dk::Mat L(2, 2);
    L.data = {1.0, 0.09, 0.09, 0.01};
    n.coupled({{"d", "t"}, {"s", "0"}}, L);
    n.r("t", "0", 100);
    n.r("s", "0", 8);
    n.port("g", "0");
    n.port("p", "0");
    n.port("d", "t");
    n.out("s", "0");
    dk::Compiler comp;
    dk::Runner r;
    r.fn = benchDev;
    dk::Dev tube;
    tube.kind = 1;
    tube.port = 0;
    tube.nPorts = 2;
    dk::Dev diode;
    diode.kind = 0;
    diode.port = 2;
    diode.nPorts = 1;
    r.devs = {tube, diode};
    r.devGroup = {0, 1};
    r.set(comp.compile(n, fs));
    double u[2] = {0, 250}, y = 0;
    long k = 0;
    for (; k < 9600; ++k) { // settle for 0.1 s
        u[0] = std::sin(2 * 3.141592653589793 * 110 * k / fs);
        r.step(u, &y);
    }
    for (auto _ : state) {
        u[0] = std::sin(2 * 3.141592653589793 * 110 * double(k++) / fs);
        r.step(u, &y);
        benchmark::DoNotOptimize(y);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()) / fs, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RunnerStep);

} // namespace
