// Runner::step must not allocate. This file brings in the counting global
// allocation functions for the whole engine_tests executable; the counter only
// runs inside a CountScope, which exists only in the tests below.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/compiler.h"
#include "engine/runner.h"
#include "engine_fixtures.h"
#include "test_devices.h"

#include "common/alloc_counter.h"

namespace {

using namespace enginetest;

TEST(NoAlloc, CounterSeesAllocations) {
    long n;
    {
        CountScope scope;
        std::vector<double> v(100);
        v.push_back(1.0);
        n = scope.count();
    }
    EXPECT_GE(n, 1);
}

// A circuit that uses every part of a step: two device groups with a
// two-port device, capacitors (one probed), a transformer, an integrating
// device with a memory function, dense and sparse matrices, and inputs that
// jump far enough to need the all-devices and last-resort stages (several
// times in the counted steps).
TEST(NoAlloc, RunnerStepAllocatesNothingAfterTheFirst) {
    dk::Net n;
    n.src("g", 10e3, 0);
    n.src("p", 1e3, 1);
    n.r("g", "p", 47e3);
    n.r("p", "d", 2.2e3);
    n.c("g", "0", 1e-9);
    n.c("d", "0", 1e-7);
    dk::Mat L(2, 2);
    L.data = {1.0, 0.09, 0.09, 0.01};
    n.coupled({{"p", "t"}, {"s", "0"}}, L);
    n.r("t", "0", 100);
    n.r("s", "0", 8);
    n.port("g", "0");
    n.port("p", "0");
    n.port("d", "0");
    n.port("s", "0");
    n.out("g", "0");
    n.out("d", "0");
    n.out("s", "0");
    dk::Compiler comp;
    dk::Runner r;
    r.fn = testDevFn;
    r.memFn = [](dk::Dev& d, double u) {
        constexpr double w[3] = {1e-4, 1e-3, 1e-2};
        for (int s = 0; s < 3; ++s)
            d.mem[s] = std::clamp(d.mem[s] + u, -w[s], w[s]);
    };
    dk::Dev core = makeDev(kIntegL, 3, 1, 0.5);
    core.integ = true;
    r.devs = {makeDev(kGridPlate, 0, 2), makeDev(kDiode, 2), core};
    r.devGroup = {0, 1, 1};
    r.probes = {1};
    r.set(comp.compile(n, 96000));

    auto input = [](int k, double* u) {
        u[0] = 2 * std::sin(0.02 * k) + ((k / 700) % 2 ? 400.0 : 0.0); // jumps of 400 V
        u[1] = 250 + 30 * std::sin(0.003 * k);
    };
    double u[2], y[3];
    input(0, u);
    r.step(u, y);
    long n0;
    double sum = 0;
    {
        CountScope scope;
        for (int k = 1; k < 5000; ++k) {
            input(k, u);
            r.step(u, y);
            sum += y[0] + y[1] + y[2] + r.probeI[0];
        }
        n0 = scope.count();
    }
    EXPECT_EQ(n0, 0);
    EXPECT_TRUE(std::isfinite(sum));
}

// Once the compiler has reserved storage for the netlist's size, a compile
// into its kept system allocates nothing: incremental updates of changed
// resistors, a full inversion forced by a small resistance, a full one after
// the update limit, and the runner taking each system of unchanged sizes.
TEST(NoAlloc, CompileIntoKeptStorageAllocatesNothing) {
    dk::Net n = mixedNet();
    dk::Compiler comp;
    dk::Runner r;
    r.set(comp.compileKept(n, 96000));
    comp.reserve(n.nNodes, n.res.size());
    r.sys.reserve();
    long allocs;
    int fulls = 0;
    {
        CountScope scope;
        for (int k = 0; k < 40; ++k) {
            n.res[size_t(k % 5)].v *= 1.1;
            if (k == 7)
                n.res[3].v = 2.0;  // below 10 ohms: a full inversion
            r.set(comp.compileKept(n, 96000));
            fulls += comp.updates == 0;
        }
        allocs = scope.count();
    }
    EXPECT_EQ(allocs, 0);
    EXPECT_GE(fulls, 2);
    EXPECT_TRUE(comp.valid);
    EXPECT_TRUE(r.prep.complete);
}

} // namespace
