/*
 * Builds small netlists through dk::Net and checks the tables it fills. Element calls turn node
 * names into numbers and append one entry per call, so the expected indices below depend on the
 * order of the calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/net.h"

using dk::Net;

TEST(Net, NodesAreNumberedInOrderOfFirstMention) {
    Net n;
    EXPECT_EQ(n.node("0"), 0);
    EXPECT_EQ(n.nNodes, 0);
    EXPECT_TRUE(n.nodes.empty()) << "ground is never entered";
    n.r("in", "0", 1000);
    n.r("in", "out", 2000);
    n.c("out", "0", 1e-6);
    EXPECT_EQ(n.nNodes, 2);
    // Names already entered keep their number. Looking up a new name enters it too, so after 1 and
    // 2 the next unseen names take 3 and 4.
    EXPECT_EQ(n.node("in"), 1);
    EXPECT_EQ(n.node("out"), 2);
    // Only the one-character "0" is ground; "00" and "" are ordinary names.
    EXPECT_EQ(n.node("00"), 3);
    EXPECT_EQ(n.node(""), 4);
    EXPECT_EQ(n.node("0"), 0);
    EXPECT_EQ(n.nNodes, 4);
    ASSERT_EQ(n.res.size(), 2u);
    EXPECT_EQ(n.res[1].a, 1);
    EXPECT_EQ(n.res[1].b, 2);
    EXPECT_EQ(n.res[1].v, 2000);
}

TEST(Net, ResistorFloorAndCapacitorValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double given, stored;
    } cases[] = {{0, 0.001}, {-5, 0.001}, {0.0005, 0.001}, {0.001, 0.001}, {0.002, 0.002}, {1e6, 1e6}};
    // All resistors share one node pair and are still stored separately, so entry k belongs to
    // case k.
    Net n;
    for (const Case& c : cases)
        n.r("x", "0", c.given);
    for (size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(n.res[k].v, cases[k].stored) << cases[k].given;
    // NaN compares unequal even to itself, so this check needs isnan rather than EXPECT_EQ.
    n.r("x", "0", nan);
    EXPECT_TRUE(std::isnan(n.res.back().v)) << "a value that is not a number is stored unchanged";
    // Capacitors have no floor: zero and negative values are stored as given.
    n.c("x", "0", 0);
    n.c("x", "0", -1e-9);
    EXPECT_EQ(n.caps[0].v, 0);
    EXPECT_EQ(n.caps[1].v, -1e-9);
}

TEST(Net, PortsOutputsSourcesAndCoupledSets) {
    Net n;
    EXPECT_EQ(n.port("g", "k"), 0);
    EXPECT_EQ(n.port("p", "k"), 1);  // a triode as two consecutive ports
    n.out("p", "0");
    n.src("g", 1e3, 2);
    EXPECT_EQ(n.ports[1].a, n.node("p"));
    EXPECT_EQ(n.ports[1].b, n.node("k"));
    EXPECT_EQ(n.outs[0].b, 0);
    EXPECT_EQ(n.srcs[0].n, 1);
    EXPECT_EQ(n.srcs[0].rs, 1e3);
    // The count is the highest input index plus one, not the number of sources: a single source on
    // input 2 gives 3.
    EXPECT_EQ(n.nInputs(), 3);

    dk::Mat L(2, 2);
    L(0, 0) = 1;
    L(1, 1) = 4;
    L(0, 1) = L(1, 0) = 1.9;
    Net t;
    t.coupled({{"p1", "p2"}, {"s1", "0"}}, L);
    EXPECT_EQ(t.node("p1"), 1);
    EXPECT_EQ(t.node("p2"), 2);
    EXPECT_EQ(t.node("s1"), 3);
    ASSERT_EQ(t.cpls.size(), 1u);
    EXPECT_EQ(t.cpls[0].w[1], (std::pair<int32_t, int32_t>{3, 0}));
    L(0, 1) = 0;  // the set holds its own copy
    EXPECT_EQ(t.cpls[0].L(0, 1), 1.9);
    EXPECT_EQ(t.nInputs(), 0);
    // Appended directly to the list, yet input 4 raises the count to 5, so nInputs() must look at
    // the current sources.
    t.isrcs.push_back({1, 0, 4, 1e-3});
    EXPECT_EQ(t.nInputs(), 5);
}

TEST(Net, CopiesAreDeepAndIndependent) {
    Net a;
    a.r("in", "out", 10e3);
    dk::Mat L(1, 1);
    L(0, 0) = 2;
    a.coupled({{"out", "0"}}, L);
    a.port("out", "0");
    Net b = a;
    EXPECT_EQ(b.nodes, a.nodes);
    EXPECT_EQ(b.nNodes, a.nNodes);
    EXPECT_EQ(b.cpls[0].L.data, a.cpls[0].L.data);
    // Adds a third node and a second resistor to b; a must stay at two nodes and one resistor.
    b.r("out", "new", 1);
    b.cpls[0].L(0, 0) = 3;
    EXPECT_EQ(a.res.size(), 1u);
    EXPECT_EQ(a.nNodes, 2);
    EXPECT_EQ(a.cpls[0].L(0, 0), 2);
    Net& self = a;
    a = self;  // self-assignment leaves it unchanged
    EXPECT_EQ(a.res.size(), 1u);
    EXPECT_EQ(a.cpls[0].L(0, 0), 2);
}
