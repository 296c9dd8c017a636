// Runner::step must not allocate. This file replaces the global allocation
// functions with counting versions for the whole engine_tests executable; the
// counter only runs while gCounting is set, which happens only inside the test
// below.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/compiler.h"
#include "engine/runner.h"
#include "test_devices.h"

// The replacements below pair malloc with free by design; GCC cannot see that
// operator new and operator delete are both replaced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocs{0};

void* countedAlloc(std::size_t n, std::size_t align) {
    if (gCounting.load(std::memory_order_relaxed))
        gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (n == 0)
        n = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    return p;
}

} // namespace

void* operator new(std::size_t n) {
    if (void* p = countedAlloc(n, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = countedAlloc(n, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = countedAlloc(n, std::size_t(a)))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = countedAlloc(n, std::size_t(a)))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace enginetest;

struct CountScope {
    CountScope() {
        gAllocs = 0;
        gCounting = true;
    }
    ~CountScope() { gCounting = false; }
    long count() const { return gAllocs.load(); }
};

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
// device with hysteresis stops, dense and sparse matrices, and inputs that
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
    dk::Dev core = makeDev(kIntegL, 3, 1, 0.5);
    core.integ = true;
    core.nStop = 3;
    core.width[0] = 1e-4;
    core.width[1] = 1e-3;
    core.width[2] = 1e-2;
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

} // namespace
