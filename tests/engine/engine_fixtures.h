// Shared helpers for the engine tests: small netlists and comparisons of
// compiled systems.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/compiler.h"
#include "engine/net.h"
#include "engine/sys.h"

namespace enginetest {

inline double maxAbs(const dk::Mat& m) {
    double s = 0;
    for (double x : m.data)
        s = std::max(s, std::fabs(x));
    return s;
}

// Elementwise agreement of two blocks, relative to the larger block's scale.
inline void expectMatNear(const dk::Mat& a, const dk::Mat& b, double rel, const char* what) {
    ASSERT_EQ(a.rows, b.rows) << what;
    ASSERT_EQ(a.cols, b.cols) << what;
    const double tol = rel * std::max({maxAbs(a), maxAbs(b), 1e-300});
    for (size_t k = 0; k < a.data.size(); ++k)
        ASSERT_NEAR(a.data[k], b.data[k], tol) << what << " element " << k;
}

inline void expectSysNear(const dk::Sys& a, const dk::Sys& b, double rel) {
    EXPECT_EQ(a.nNodes, b.nNodes);
    EXPECT_EQ(a.nStates, b.nStates);
    EXPECT_EQ(a.nPorts, b.nPorts);
    EXPECT_EQ(a.nIn, b.nIn);
    EXPECT_EQ(a.nOut, b.nOut);
    EXPECT_EQ(a.nCap, b.nCap);
    EXPECT_EQ(a.T, b.T);
    expectMatNear(a.Bx, b.Bx, rel, "Bx");
    expectMatNear(a.Bu, b.Bu, rel, "Bu");
    expectMatNear(a.Bi, b.Bi, rel, "Bi");
    expectMatNear(a.Vx, b.Vx, rel, "Vx");
    expectMatNear(a.Vu, b.Vu, rel, "Vu");
    expectMatNear(a.Vi, b.Vi, rel, "Vi");
    expectMatNear(a.Yx, b.Yx, rel, "Yx");
    expectMatNear(a.Yu, b.Yu, rel, "Yu");
    expectMatNear(a.Yi, b.Yi, rel, "Yi");
    EXPECT_EQ(a.gCap, b.gCap);
    EXPECT_EQ(a.cplFirst, b.cplFirst);
}

// A mixed network of about a dozen nodes: a resistor ladder with cross links
// (the resistors named pot0.. are the ones the tests turn), capacitors, a
// transformer, two sources, a controlled source, an input-driven current
// source, three ports and two outputs.
inline dk::Net mixedNet(const double* pots = nullptr, int nPots = 0) {
    dk::Net n;
    auto pot = [&](int k, double dflt) { return k < nPots ? pots[k] : dflt; };
    n.src("in", 1000.0, 0);
    n.src("aux", 47e3, 1);
    n.r("in", "a1", pot(0, 10e3));
    n.r("a1", "a2", pot(1, 22e3));
    n.r("a2", "a3", pot(2, 47e3));
    n.r("a3", "a4", pot(3, 100e3));
    n.r("a4", "0", pot(4, 220e3));
    n.r("a1", "a3", pot(5, 330e3));
    n.r("a2", "0", pot(6, 68e3));
    n.r("aux", "a4", pot(7, 1e6));
    n.r("p1", "0", pot(8, 2.2e3));
    n.r("s1", "0", pot(9, 8.0e3));
    n.r("a4", "k", pot(10, 1.5e3));
    n.r("k", "0", pot(11, 820.0));
    n.r("a3", "p1", pot(12, 39e3));
    n.r("a2", "g", pot(13, 100e3));
    n.c("a1", "a2", 22e-9);
    n.c("a3", "0", 470e-12);
    n.c("k", "0", 25e-6);
    n.c("a4", "g", 10e-9);
    dk::Mat L(2, 2);
    L.data = {10.0, 0.95 * std::sqrt(10.0 * 0.1), 0.95 * std::sqrt(10.0 * 0.1), 0.1};
    n.coupled({{"p1", "p2"}, {"s1", "0"}}, L);
    n.r("p2", "0", 100.0);
    n.vccs.push_back({n.node("g"), n.node("k"), n.node("a2"), n.node("0"), 2e-3});
    n.isrcs.push_back({n.node("0"), n.node("a3"), 1, 1e-4});
    n.port("g", "k");
    n.port("a4", "k");
    n.port("p1", "0");
    n.out("s1", "0");
    n.out("a4", "a2");
    return n;
}

} // namespace enginetest
