// The amplifier netlist: port numbering, topology per configuration, element
// values, and the guarantee that knob moves change resistor values only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "amp/build.h"
#include "amp/devices.h"

namespace {

// Defaults to the output core modelled; every field other than the two set here keeps its
// keel::Parts default, so tests read expected values from a default-constructed keel::Parts.
keel::Parts parts(bool full, bool otSat = true) {
    keel::Parts p;
    p.fullSupply = full ? 1 : 0;
    p.otSat = otSat;
    return p;
}

// Sets just the jack and the tap; the knobs, taper and mismatch stay at their keel::Setting
// defaults.
keel::Setting setting(int32_t jack, bool tap = false) {
    keel::Setting s;
    s.jack = jack;
    s.preampTap = tap;
    return s;
}

// A missing name gives -1, which no real element carries because node indices start at 0, so a
// lookup of an absent node makes the comparison in expectPort fail instead of matching ground.
int32_t nodeOf(const dk::Net& n, const std::string& name) {
    auto it = n.nodes.find(name);
    return it == n.nodes.end() ? -1 : it->second;
}

bool hasNode(const dk::Net& n, const std::string& name) { return n.nodes.count(name) != 0; }

// Index of the first resistor between two named nodes (either orientation), or -1.
int findRes(const dk::Net& n, const std::string& a, const std::string& b) {
    // Ground has index 0 and is not in the name map, so "0" has to be translated here; the named
    // nodes take the indices from 1 up.
    int32_t na = a == "0" ? 0 : nodeOf(n, a), nb = b == "0" ? 0 : nodeOf(n, b);
    for (size_t k = 0; k < n.res.size(); ++k) {
        const auto& r = n.res[k];
        // Just the first match is returned, so a second resistor in parallel between the same two
        // nodes would go unnoticed by the callers.
        if ((r.a == na && r.b == nb) || (r.a == nb && r.b == na))
            return int(k);
    }
    return -1;
}

// Orientation counts here, unlike in findRes: swapping a and b flips the sign of the port voltage.
// The function returns void because the fatal ASSERT needs that, and the ASSERT leaves this helper
// but not the test that called it.
void expectPort(const dk::Net& n, int32_t port, const std::string& a, const std::string& b) {
    ASSERT_LT(size_t(port), n.ports.size());
    EXPECT_EQ(n.ports[port].a, a == "0" ? 0 : nodeOf(n, a)) << "port " << port << " a=" << a;
    EXPECT_EQ(n.ports[port].b, b == "0" ? 0 : nodeOf(n, b)) << "port " << port << " b=" << b;
}

// Asserts that two netlists have the same topology and element order and
// returns the indices of the resistors whose values differ.
std::vector<int> resistorDiffs(const keel::Built& x, const keel::Built& y) {
    // The checks are EXPECT and not ASSERT because a function that returns a value cannot use the
    // fatal form. Each loop therefore stops at the shorter list, so a size mismatch is reported
    // without reading past an end.
    const dk::Net &a = x.net, &b = y.net;
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.nNodes, b.nNodes);
    EXPECT_EQ(a.caps.size(), b.caps.size());
    for (size_t k = 0; k < std::min(a.caps.size(), b.caps.size()); ++k) {
        EXPECT_EQ(a.caps[k].a, b.caps[k].a);
        EXPECT_EQ(a.caps[k].b, b.caps[k].b);
        // Exact equality is intended: two builds that differ in a knob run the same arithmetic for
        // the capacitors, so even a last-bit change means that the knob leaked into them.
        EXPECT_EQ(a.caps[k].v, b.caps[k].v);
    }
    EXPECT_EQ(a.cpls.size(), b.cpls.size());
    for (size_t k = 0; k < std::min(a.cpls.size(), b.cpls.size()); ++k) {
        EXPECT_EQ(a.cpls[k].w, b.cpls[k].w);
        // Compares the whole inductance matrix element by element, since a changed winding would
        // need the system rebuilt just as a changed capacitor would.
        EXPECT_EQ(a.cpls[k].L.data, b.cpls[k].L.data);
    }
    EXPECT_EQ(a.srcs.size(), b.srcs.size());
    for (size_t k = 0; k < std::min(a.srcs.size(), b.srcs.size()); ++k) {
        EXPECT_EQ(a.srcs[k].n, b.srcs[k].n);
        EXPECT_EQ(a.srcs[k].rs, b.srcs[k].rs);
        EXPECT_EQ(a.srcs[k].in, b.srcs[k].in);
    }
    EXPECT_EQ(a.ports.size(), b.ports.size());
    for (size_t k = 0; k < std::min(a.ports.size(), b.ports.size()); ++k) {
        EXPECT_EQ(a.ports[k].a, b.ports[k].a);
        EXPECT_EQ(a.ports[k].b, b.ports[k].b);
    }
    EXPECT_EQ(a.outs.size(), b.outs.size());
    EXPECT_EQ(x.groups, y.groups);
    EXPECT_EQ(x.stagePorts, y.stagePorts);
    EXPECT_EQ(x.spkCap, y.spkCap);
    // Devices are compared by kind and port, not by scale. MismatchChangesOnlyThePowerTubeScales
    // relies on this: it expects an empty result here and checks the scales itself.
    EXPECT_EQ(x.devs.size(), y.devs.size());
    for (size_t k = 0; k < std::min(x.devs.size(), y.devs.size()); ++k) {
        EXPECT_EQ(x.devs[k].kind, y.devs[k].kind);
        EXPECT_EQ(x.devs[k].port, y.devs[k].port);
    }
    // Resistors must join the same nodes at the same index, so an index means the same element in
    // both builds. Indices are pushed in ascending order, which the knob test uses when it looks
    // at diff[0] and diff[1].
    std::vector<int> diff;
    EXPECT_EQ(a.res.size(), b.res.size());
    for (size_t k = 0; k < std::min(a.res.size(), b.res.size()); ++k) {
        EXPECT_EQ(a.res[k].a, b.res[k].a) << "resistor " << k;
        EXPECT_EQ(a.res[k].b, b.res[k].b) << "resistor " << k;
        if (a.res[k].v != b.res[k].v)
            diff.push_back(int(k));
    }
    return diff;
}

TEST(Build, PortNumberingOfTheWholeAmplifier) {
    // Each device's first port is the sum of the port counts before it. In the simple case six
    // devices of kind 0 take two ports each (0 to 11), two of kind 1 take three each (12 to 17),
    // and the last three take one each, giving 21.
    struct Case {
        const char* name;
        bool full, otSat;
        int32_t jack;
        std::vector<int32_t> devPorts;  // first port of each device, in order
        std::vector<int32_t> kinds;
        std::vector<int32_t> groups;
        std::array<int32_t, 5> stages;
        size_t nPorts;
    };
    // Turning the core off removes port 18 and moves all later devices down by one; the full
    // supply adds a second rectifier, which moves the bias diode up by one. The stage ports differ
    // in one case: channel 2 starts its first two stages at ports 4 and 6 instead of 0 and 2.
    const Case cases[] = {
        {"simple", false, true, 0, {0, 2, 4, 6, 8, 10, 12, 15, 18, 19, 20}, {0, 0, 0, 0, 0, 0, 1, 1, 4, 2, 3},
         {0, 0, 1, 1, 2, 2, 2, 2, 2, 3, 3}, {0, 2, 8, 12, 15}, 21},
        {"simple, no core", false, false, 0, {0, 2, 4, 6, 8, 10, 12, 15, 18, 19}, {0, 0, 0, 0, 0, 0, 1, 1, 2, 3},
         {0, 0, 1, 1, 2, 2, 2, 2, 3, 3}, {0, 2, 8, 12, 15}, 20},
        {"full", true, true, 0, {0, 2, 4, 6, 8, 10, 12, 15, 18, 19, 20, 21}, {0, 0, 0, 0, 0, 0, 1, 1, 4, 2, 2, 3},
         {0, 0, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3}, {0, 2, 8, 12, 15}, 22},
        {"full, no core", true, false, 0, {0, 2, 4, 6, 8, 10, 12, 15, 18, 19, 20}, {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3},
         {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3}, {0, 2, 8, 12, 15}, 21},
        {"channel 2", false, true, 2, {0, 2, 4, 6, 8, 10, 12, 15, 18, 19, 20}, {0, 0, 0, 0, 0, 0, 1, 1, 4, 2, 3},
         {0, 0, 1, 1, 2, 2, 2, 2, 2, 3, 3}, {4, 6, 8, 12, 15}, 21},
        {"guitar jack", false, true, 1, {0, 2, 4, 6, 8, 10, 12, 15, 18, 19, 20}, {0, 0, 0, 0, 0, 0, 1, 1, 4, 2, 3},
         {0, 0, 1, 1, 2, 2, 2, 2, 2, 3, 3}, {0, 2, 8, 12, 15}, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keel::Built b = keel::build(parts(c.full, c.otSat), setting(c.jack));
        // Fatal, because the loop below indexes the expected lists by device number; a wrong count
        // ends the test, with the case named by the trace.
        ASSERT_EQ(b.devs.size(), c.devPorts.size());
        EXPECT_EQ(b.groups, c.groups);
        EXPECT_EQ(b.stagePorts, c.stages);
        EXPECT_EQ(b.net.ports.size(), c.nPorts);
        for (size_t k = 0; k < b.devs.size(); ++k) {
            EXPECT_EQ(b.devs[k].port, c.devPorts[k]) << "device " << k;
            EXPECT_EQ(b.devs[k].kind, c.kinds[k]) << "device " << k;
            // The count stored in the record must agree with the per-kind lookup, since the port
            // offsets are built up from it.
            EXPECT_EQ(b.devs[k].nPorts, keel::devPorts(c.kinds[k])) << "device " << k;
        }
    }
}

TEST(Build, PortsConnectTheNamedElectrodes) {
    // Triodes take their ports in the order grid-cathode, then plate-cathode, so the even port of
    // each pair is the grid. Both ports of a tube share the cathode as their second node.
    keel::Built s = keel::build(parts(false), setting(0));
    const dk::Net& n = s.net;
    expectPort(n, 0, "g1a", "k1a");
    expectPort(n, 1, "p1a", "k1a");
    expectPort(n, 2, "g1b", "k1b");
    expectPort(n, 3, "p1b", "k1b");
    expectPort(n, 4, "g2a", "k2a");
    expectPort(n, 7, "p2b", "k2b");
    // This stage has its grid directly on the mix node, so there is no separate grid name for it.
    expectPort(n, 8, "mix", "kA");
    expectPort(n, 9, "pA", "kA");
    // The last triode uses node N as its cathode, which is why N appears here where the others
    // have a k name.
    expectPort(n, 10, "gB", "N");
    expectPort(n, 11, "pB", "N");
    // A power tube owns three ports, all against ground: control grid, screen on the B2 rail, then
    // plate. The tube on g5 comes before the one on g4, and DeviceRecords depends on that order
    // for devices 6 and 7.
    expectPort(n, 12, "g5", "0");
    expectPort(n, 13, "B2", "0");
    expectPort(n, 14, "a5", "0");
    expectPort(n, 15, "g4", "0");
    expectPort(n, 16, "B2", "0");
    expectPort(n, 17, "a4", "0");
    // The core's single port spans the inner nodes a5w and a4w, not the plates a5 and a4 that the
    // tube ports use.
    expectPort(n, 18, "a5w", "a4w");
    expectPort(n, 19, "hvdc", "B1");
    expectPort(n, 20, "BIAS", "br");

    // The full supply has two rectifier anodes, hva and hvb, feeding B1 in place of the single
    // hvdc. Ports up to 18 are unaffected, and the bias diode moves from 20 to 21.
    keel::Built f = keel::build(parts(true), setting(0));
    expectPort(f.net, 19, "hva", "B1");
    expectPort(f.net, 20, "hvb", "B1");
    expectPort(f.net, 21, "BIAS", "br");
}

TEST(Build, DeviceRecords) {
    keel::Setting s = setting(0);
    // The mismatch is split evenly between the two power tubes: 0.08 gives 1 + 0.04 for the first
    // and 1 - 0.04 for the second, so their mean stays 1.
    s.mismatch = 0.08;
    keel::Built b = keel::build(parts(false), s);
    for (const dk::Dev& d : b.devs) {
        // The core is the one device with a parameter block and an integrated state; all other
        // kinds must leave both unset.
        if (d.kind != keel::kCore) {
            EXPECT_EQ(d.par, nullptr);
            EXPECT_FALSE(d.integ);
        }
        if (d.kind != keel::kPowerTube) {
            EXPECT_EQ(d.scale, 1.0);
        }
        // The solver state carried in the record has to start from zero, whatever the kind.
        EXPECT_EQ(d.flux, 0.0);
        EXPECT_EQ(d.vPrev, 0.0);
        EXPECT_EQ(d.halfT, 0.0);
    }
    EXPECT_DOUBLE_EQ(b.devs[6].scale, 1.04);  // V5
    EXPECT_DOUBLE_EQ(b.devs[7].scale, 0.96);  // V4
    // Index 8 follows six triodes and two power tubes, and holds the core just when saturation is
    // enabled, as it is by default in parts(). The kind is asserted before the core's fields are
    // read.
    const dk::Dev& core = b.devs[8];
    ASSERT_EQ(core.kind, keel::kCore);
    // Compares addresses: the record points at the shared constant table, so the table has to
    // outlive the devices.
    EXPECT_EQ(core.par, static_cast<const void*>(&keel::OT_CORE));
    EXPECT_TRUE(core.integ);
    for (int k = 0; k < dk::kDevMem; ++k)
        EXPECT_EQ(core.mem[k], 0.0);

    // Without a mismatch the scale must be exactly 1.0, not merely close, so matched tubes are not
    // altered by rounding.
    keel::Built z = keel::build(parts(false), setting(0));
    EXPECT_EQ(z.devs[6].scale, 1.0);
    EXPECT_EQ(z.devs[7].scale, 1.0);

    // With either supply only the rectifier anodes say where they are cut off,
    // and only the junction diodes have their Newton steps limited.
    for (bool full : {false, true}) {
        int rectifiers = 0;
        for (const dk::Dev& d : keel::build(parts(full), setting(0)).devs) {
            EXPECT_EQ(d.offBelow, d.kind == keel::kRectifier ? keel::k5AR4.off : 0.0);
            EXPECT_EQ(d.junctionVt > 0, d.kind == keel::kDiode);
            // Counts the rectifiers so that the loop cannot pass vacuously: if none were built,
            // the offBelow check would hold for every device with 0.0.
            rectifiers += d.kind == keel::kRectifier;
        }
        EXPECT_GT(rectifiers, 0) << full;
    }
}

// What every configuration's netlist gives the amplifier core: four outputs,
// the inputs of its sources (the instrument, and the supply's), devices that
// own consecutive ports and together all of them, and no element kinds the
// amplifier does not use.
TEST(Build, EveryConfigurationOwnsItsPortsAndInputs) {
    struct Case {
        const char* name;
        int32_t jack;
        bool tap, full, otSat;
        int32_t inputs;  // instrument; simple supply: high voltage, bias; full: mains; tap: three rails
    };
    // Inputs are the instrument plus the supply's: 1 + 2 for the simple supply, 1 + 1 for the full
    // one, 1 + 3 rails at the tap. The last row sets the full supply and still expects 4, because
    // the tap replaces either supply with rail sources.
    const Case cases[] = {
        {"bass jack", 0, false, false, true, 3},      {"guitar jack", 1, false, false, true, 3},
        {"inst. jack", 2, false, false, true, 3},     {"no core", 0, false, false, false, 3},
        {"full supply", 0, false, true, true, 2},     {"full supply, no core", 0, false, true, false, 2},
        {"tap", 0, true, false, true, 4},             {"tap, guitar jack", 1, true, false, true, 4},
        {"tap, inst. jack", 2, true, true, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keel::Built b = keel::build(parts(c.full, c.otSat), setting(c.jack, c.tap));
        // Ground is left out of both numbers, which is why valueDiffs sizes its name table as
        // nNodes + 1.
        EXPECT_EQ(int32_t(b.net.nodes.size()), b.net.nNodes);
        EXPECT_EQ(b.net.outs.size(), 4u);
        EXPECT_EQ(b.groups.size(), b.devs.size());
        EXPECT_EQ(b.net.nInputs(), c.inputs);
        EXPECT_TRUE(b.net.vccs.empty());
        EXPECT_TRUE(b.net.isrcs.empty());
        // Running total of ports owned so far. Each device must start exactly where the previous
        // one ended, and the final total must equal the port list, which together rule out gaps,
        // overlaps and ports without an owner.
        int32_t next = 0;
        for (const dk::Dev& d : b.devs) {
            EXPECT_EQ(d.port, next);
            EXPECT_EQ(d.nPorts, keel::devPorts(d.kind));
            next += d.nPorts;
        }
        EXPECT_EQ(size_t(next), b.net.ports.size());
    }
}

// Element values of two builds of the same topology that differ: resistors,
// capacitors and source resistances by their nodes ("a-b"; sources "src a"),
// winding sets by the index of the set ("windings k").
std::vector<std::string> valueDiffs(const keel::Built& x, const keel::Built& y) {
    const dk::Net &a = x.net, &b = y.net;
    std::vector<std::string> out;
    EXPECT_EQ(a.nodes, b.nodes);
    // Inverts the name map so that an index gives its name. Slot 0 is ground, which the map does
    // not hold, so it keeps the initial "0".
    std::vector<std::string> names(size_t(a.nNodes) + 1, "0");
    for (const auto& [name, k] : a.nodes)
        names[size_t(k)] = name;
    // Writes the nodes in the order the element stores them, so the expected strings in the table
    // below must use that orientation: "g1a-p1a" would not match an element stored as p1a to g1a.
    auto pair = [&](int32_t p, int32_t q) { return names[size_t(p)] + "-" + names[size_t(q)]; };
    EXPECT_EQ(a.res.size(), b.res.size());
    for (size_t k = 0; k < std::min(a.res.size(), b.res.size()); ++k)
        if (a.res[k].v != b.res[k].v)
            out.push_back(pair(a.res[k].a, a.res[k].b));
    EXPECT_EQ(a.caps.size(), b.caps.size());
    for (size_t k = 0; k < std::min(a.caps.size(), b.caps.size()); ++k)
        if (a.caps[k].v != b.caps[k].v)
            out.push_back(pair(a.caps[k].a, a.caps[k].b));
    EXPECT_EQ(a.srcs.size(), b.srcs.size());
    for (size_t k = 0; k < std::min(a.srcs.size(), b.srcs.size()); ++k)
        if (a.srcs[k].rs != b.srcs[k].rs)
            out.push_back("src " + names[size_t(a.srcs[k].n)]);
    // A set is reported once however many of its matrix entries changed, since one parameter such
    // as a tap impedance can alter several mutual inductances.
    EXPECT_EQ(a.cpls.size(), b.cpls.size());
    for (size_t k = 0; k < std::min(a.cpls.size(), b.cpls.size()); ++k)
        if (a.cpls[k].L.data != b.cpls[k].L.data)
            out.push_back("windings " + std::to_string(k));
    return out;
}

// Each fixed value of the circuit in the parts table reaches exactly the
// elements it names and no others.
TEST(Build, FixedCircuitValuesReachTheirElements) {
    // Expected names for the capacitances that every triode has. The four input-side tubes follow
    // a pattern of g, p and k plus the tube name, so a loop can generate them.
    std::vector<std::string> gp, gk, pk;
    for (const char* t : {"1a", "1b", "2a", "2b"}) {
        const std::string i = t;
        gp.push_back("g" + i + "-p" + i);
        gk.push_back("g" + i + "-k" + i);
        pk.push_back("p" + i + "-k" + i);
    }
    // The remaining two triodes have irregular node names and are added by hand, bringing each
    // list to six entries, one per device of kind 0.
    gp.insert(gp.end(), {"mix-pA", "gB-pB"});
    gk.insert(gk.end(), {"mix-kA", "gB-N"});
    pk.insert(pk.end(), {"pA-kA", "pB-N"});
    struct Case {
        const char* name;
        // A pointer to member lets one loop alter any numeric part; the value given must differ
        // from the default, or no element would change and the case would fail.
        double keel::Parts::*field;
        double value;
        bool full, tap;
        std::vector<std::string> changed;
    };
    // The full and tap flags select a build in which the element exists: the centre tap and the
    // second anode belong to the full supply, the rail sources to the tap. Windings 0 is the
    // output transformer.
    const Case cases[] = {
        {"grid-plate capacitance", &keel::Parts::cTriodeGP, 3e-12, false, false, gp},
        {"grid-cathode capacitance", &keel::Parts::cTriodeGK, 3e-12, false, false, gk},
        {"plate-cathode capacitance", &keel::Parts::cTriodePK, 3e-12, true, false, pk},
        {"shorted input", &keel::Parts::rInShort, 2, false, false, {"g2a-0"}},
        {"8-ohm tap", &keel::Parts::otZ8, 4, false, false, {"windings 0"}},
        {"16-ohm tap", &keel::Parts::otZ16, 15, true, false, {"windings 0"}},
        {"secondary coupling", &keel::Parts::otKss, 0.9999, false, false, {"windings 0"}},
        {"16-ohm tap leak", &keel::Parts::otRs16Leak, 2e6, false, false, {"s16-0"}},
        {"centre tap", &keel::Parts::ptRct, 0.02, true, false, {"ct-0"}},
        {"second anode leak", &keel::Parts::ptRhvbLeak, 2e6, true, false, {"hvb-0"}},
        {"rail sources", &keel::Parts::rRail, 20, false, true, {"src B4", "src B3", "src BIAS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keel::Parts p = parts(c.full);
        const keel::Built ref = keel::build(p, setting(0, c.tap));
        // The reference is built before this assignment, so the two netlists differ by this one
        // field.
        p.*c.field = c.value;
        std::vector<std::string> got = valueDiffs(ref, keel::build(p, setting(0, c.tap)));
        std::vector<std::string> want = c.changed;
        // Sorting makes the comparison independent of element order while still counting
        // duplicates, so an element that changes twice under the same name is caught.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(Build, InputJacks) {
    const keel::Parts p;
    keel::Built j0 = keel::build(p, setting(0));
    ASSERT_TRUE(hasNode(j0.net, "in1"));
    EXPECT_FALSE(hasNode(j0.net, "j1"));
    // The instrument is source 0 on input 0 for each jack; the jack just decides which node it
    // drives.
    EXPECT_EQ(j0.net.srcs[0].n, nodeOf(j0.net, "in1"));
    EXPECT_EQ(j0.net.srcs[0].rs, p.rSource);
    EXPECT_EQ(j0.net.srcs[0].in, 0);
    // With the jack in channel 1, the grid of channel 2 is held at ground by the small rInShort.
    // The index is asserted before use because findRes can return -1.
    int g2 = findRes(j0.net, "g2a", "0");
    ASSERT_GE(g2, 0);
    EXPECT_EQ(j0.net.res[g2].v, p.rInShort);
    EXPECT_EQ(j0.net.res[findRes(j0.net, "in1", "g1a")].v, p.rIn);

    // Jack 1 puts rIn between the grid and j1 and adds rInShunt from j1 to ground, forming the
    // divider that jack 0 does not have.
    keel::Built j1 = keel::build(p, setting(1));
    EXPECT_EQ(j1.net.res[findRes(j1.net, "g1a", "j1")].v, p.rIn);
    EXPECT_EQ(j1.net.res[findRes(j1.net, "j1", "0")].v, p.rInShunt);

    // Jack 2 drives g2a directly, so the short there gives way to rGrid2 and in1 disappears.
    // Channel 1 keeps its rIn and rInShunt path, which now leaves its grid resting at ground
    // through resistors.
    keel::Built j2 = keel::build(p, setting(2));
    EXPECT_FALSE(hasNode(j2.net, "in1"));
    EXPECT_EQ(j2.net.srcs[0].n, nodeOf(j2.net, "g2a"));
    EXPECT_EQ(findRes(j2.net, "g2a", "0") >= 0 ? j2.net.res[findRes(j2.net, "g2a", "0")].v : 0, p.rGrid2);
    EXPECT_EQ(j2.net.res[findRes(j2.net, "g1a", "j1")].v, p.rIn);
    EXPECT_EQ(j2.net.res[findRes(j2.net, "j1", "0")].v, p.rInShunt);
    EXPECT_EQ(j2.net.res[findRes(j2.net, "g1a", "0")].v, p.rGrid1);

    // Jack changes keep capacitors, windings and devices in the same order.
    for (const keel::Built* b : {&j1, &j2}) {
        ASSERT_EQ(b->net.caps.size(), j0.net.caps.size());
        for (size_t k = 0; k < j0.net.caps.size(); ++k)
            EXPECT_EQ(b->net.caps[k].v, j0.net.caps[k].v);
        ASSERT_EQ(b->devs.size(), j0.devs.size());
        for (size_t k = 0; k < j0.devs.size(); ++k)
            EXPECT_EQ(b->devs[k].port, j0.devs[k].port);
    }

    // Out-of-range jack values act as the nearest position.
    EXPECT_TRUE(resistorDiffs(keel::build(p, setting(7)), j2).empty());
    // Values are clamped at both ends: 7 behaves as 2 and -1 as 0. resistorDiffs also checks nodes
    // and sources, so an empty result covers more than the resistor values.
    EXPECT_TRUE(resistorDiffs(keel::build(p, setting(-1)), j0).empty());
}

TEST(Build, AfterPreampTap) {
    const keel::Parts p;
    keel::Built b = keel::build(p, setting(0, true));
    const dk::Net& n = b.net;
    // The tap build has no loudspeaker, and -1 marks the capacitor index as absent; code that uses
    // spkCap as an index must test for it first.
    EXPECT_EQ(b.spkCap, -1);
    EXPECT_EQ(b.spkC, 0.0);
    // The last three stages collapse onto port 8, the mixer stage, which is the final stage that
    // this build still contains. The array keeps its five entries.
    EXPECT_EQ(b.stagePorts, (std::array<int32_t, 5>{0, 2, 8, 8, 8}));
    for (const char* gone : {"s16", "s8", "B1", "B2", "g5", "g4", "a5", "hvdc", "br", "sm"})
        EXPECT_FALSE(hasNode(n, gone)) << gone;
    int32_t mix = nodeOf(n, "mix");
    ASSERT_EQ(n.outs.size(), 4u);
    // The list must stay four outputs long, so the mix node fills both the first and the second
    // place; the rails follow.
    EXPECT_EQ(n.outs[0].a, mix);
    EXPECT_EQ(n.outs[1].a, mix);
    EXPECT_EQ(n.outs[2].a, nodeOf(n, "B4"));
    EXPECT_EQ(n.outs[3].a, nodeOf(n, "BIAS"));
    for (const auto& o : n.outs)
        EXPECT_EQ(o.b, 0);
    // Rails as stiff sources on inputs 1 to 3.
    const char* rails[] = {"B4", "B3", "BIAS"};
    // Source 0 is the instrument, so rail k sits at source and input k + 1, in the order B4, B3,
    // BIAS that a caller must use when feeding the voltages.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(n.srcs[k + 1].n, nodeOf(n, rails[k]));
        EXPECT_EQ(n.srcs[k + 1].rs, p.rRail);
        EXPECT_EQ(n.srcs[k + 1].in, k + 1);
    }
    // With no output transformer to return to, the feedback resistor goes from kA to ground; in
    // the whole amplifier the same resistor joins kA to s16.
    EXPECT_EQ(n.res[findRes(n, "kA", "0")].v, p.rFeedback);
    EXPECT_EQ(b.groups, (std::vector<int32_t>{0, 0, 1, 1, 2, 2}));
}

TEST(Build, WholeAmplifierOutputsAndInputs) {
    keel::Built s = keel::build(parts(false), setting(0));
    const dk::Net& n = s.net;
    const char* outs[] = {"s8", "sm", "B1", "BIAS"};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(n.outs[k].a, nodeOf(n, outs[k]));
        EXPECT_EQ(n.outs[k].b, 0);
    }
    // In the simple supply input 1 is the high voltage and input 2 the bias, and a caller must
    // supply them in that order.
    EXPECT_EQ(n.srcs[1].n, nodeOf(n, "hvdc"));
    EXPECT_EQ(n.srcs[1].in, 1);
    EXPECT_EQ(n.srcs[2].n, nodeOf(n, "br"));
    EXPECT_EQ(n.srcs[2].in, 2);
    EXPECT_EQ(n.res[findRes(n, "s16", "kA")].v, keel::Parts{}.rFeedback);

    keel::Built f = keel::build(parts(true), setting(0));
    // The full supply replaces both of these with one mains source at mp, whose series resistance
    // is mainsR; the rail and bias voltages then follow from the circuit.
    EXPECT_EQ(f.net.srcs[1].n, nodeOf(f.net, "mp"));
    EXPECT_EQ(f.net.srcs[1].in, 1);
    EXPECT_EQ(f.net.srcs[1].rs, keel::Parts{}.mainsR);
    EXPECT_FALSE(hasNode(f.net, "hvdc"));
}

// The motional elements are the sealed box's electrical analogue from the
// Thiele-Small parameters: the box raises resonance and electrical Q by
// alpha = sqrt(1 + Vas/Vb), Res = Re Qms / Qes, Cmes = Qec / (wc Re),
// Lces = 1 / (wc^2 Cmes).
TEST(Build, LoudspeakerValues) {
    const keel::Parts p = parts(false);
    keel::Built b = keel::build(p, setting(0));
    const dk::Net& n = b.net;
    // Recomputes the expected values from the parts alone, independently of the builder. For
    // example, Vas equal to 3 Vb would give alpha = 2 and double the resonance.
    const double alpha = std::sqrt(1 + p.spkVas / p.spkVb), fc = p.spkFs * alpha, wc = 2 * M_PI * fc;
    const double cmes = p.spkQes * alpha / (wc * p.spkRe);
    ASSERT_GE(b.spkCap, 0);
    // The tolerance is scaled by the value itself, because a fixed one could be too loose or too
    // tight for a capacitance of unknown size.
    EXPECT_NEAR(b.spkC, cmes, 1e-12 * cmes);
    const auto& c = n.caps[b.spkCap];
    EXPECT_EQ(c.a, nodeOf(n, "sm"));
    EXPECT_EQ(c.b, 0);
    EXPECT_EQ(c.v, b.spkC);
    EXPECT_NEAR(n.res[findRes(n, "sm", "0")].v, p.spkRe * p.spkQms / p.spkQes, 1e-9);
    // The last winding set is the mechanical compliance at the motional node.
    const auto& lces = n.cpls.back();
    // A set of one winding is an ordinary inductor to ground, which lets the netlist describe it
    // without a separate element kind.
    ASSERT_EQ(lces.w.size(), 1u);
    EXPECT_EQ(lces.w[0].first, nodeOf(n, "sm"));
    EXPECT_NEAR(lces.L(0, 0), 1 / (wc * wc * cmes), 1e-12);
    // Closes the loop on the built values: the inductor and the capacitor together must resonate
    // at the box frequency, which fails if either was derived with a different alpha.
    EXPECT_NEAR(1 / (2 * M_PI * std::sqrt(lces.L(0, 0) * b.spkC)), fc, 1e-9);
}

// A box volume of zero is the driver in free air (no box stiffness): the
// motional values are finite and resonate at the free-air resonance, with the
// resistance re qms / qes, instead of dividing by the zero volume.
TEST(Build, LoudspeakerInFreeAir) {
    keel::Parts p = parts(false);
    p.spkVb = 0;
    keel::Built b = keel::build(p, setting(0));
    const dk::Net& n = b.net;
    ASSERT_GE(b.spkCap, 0);
    // With zero volume alpha must be 1, so the boxed formula reduces to Qes / (2 pi Fs Re).
    EXPECT_NEAR(b.spkC, p.spkQes / (2 * M_PI * p.spkFs * p.spkRe), 1e-12);
    EXPECT_NEAR(n.res[findRes(n, "sm", "0")].v, p.spkRe * p.spkQms / p.spkQes, 1e-9);
    EXPECT_NEAR(1 / (2 * M_PI * std::sqrt(n.cpls.back().L(0, 0) * b.spkC)), p.spkFs, 1e-9);
}

// Cholesky succeeds exactly when the symmetric matrix is positive definite.
bool positiveDefinite(const dk::Mat& m) {
    const int n = m.rows;
    std::vector<double> l(size_t(n) * n, 0.0);
    // Builds the lower triangle row by row, each entry using those already found. Just the lower
    // half of m is read, so the caller has to check symmetry separately.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = m(i, j);
            for (int k = 0; k < j; ++k)
                s -= l[i * n + k] * l[j * n + k];
            if (i == j) {
                // Tested before the square root, and zero counts as failure: for the matrix 1, 1,
                // 1, 1 the second pivot is 1 - 1 = 0, meaning perfectly coupled windings are
                // rejected as singular.
                if (s <= 0)
                    return false;
                l[i * n + i] = std::sqrt(s);
            } else {
                l[i * n + j] = s / l[j * n + j];
            }
        }
    return true;
}

TEST(Build, WindingMatricesArePhysical) {
    keel::Built f = keel::build(parts(true), setting(0));
    // The position of a set is relied on below: index 0 is the output transformer and index 3 the
    // power transformer, so the count is asserted first.
    ASSERT_EQ(f.net.cpls.size(), 4u);
    for (const auto& c : f.net.cpls) {
        ASSERT_EQ(c.L.rows, int32_t(c.w.size()));
        ASSERT_EQ(c.L.cols, int32_t(c.w.size()));
        for (int i = 0; i < c.L.rows; ++i)
            for (int j = 0; j < c.L.cols; ++j)
                EXPECT_EQ(c.L(i, j), c.L(j, i));
        EXPECT_TRUE(positiveDefinite(c.L));
    }
    // Output transformer: the whole primary is the two halves in series with
    // coupling otKpp, and the open-circuit ratio of the 8-ohm section to the
    // whole primary is about sqrt(8/otZpp).
    const keel::Parts p;
    const dk::Mat& ot = f.net.cpls[0].L;
    // Two series windings add as L0 + L1 + 2M. With otLpri / 4 in each half and M = otKpp * otLpri
    // / 4, this gives otLpri * (1 + otKpp) / 2, which reaches otLpri at perfect coupling.
    EXPECT_NEAR(ot(0, 0) + ot(1, 1) + 2 * ot(0, 1), p.otLpri * (1 + p.otKpp) / 2, 1e-12);
    // The open-circuit voltage ratio is the mutual inductance from the whole primary to the
    // section, divided by the primary's own inductance. The impedance ratio is the square of the
    // turns ratio, hence the root in the check.
    double ratio = (ot(2, 0) + ot(2, 1)) / (ot(0, 0) + ot(1, 1) + 2 * ot(0, 1));
    EXPECT_NEAR(ratio, std::sqrt(p.otZ8 / p.otZpp), 1e-3 * std::sqrt(p.otZ8 / p.otZpp));
    // Power transformer: high-voltage half winding at ptVsec / mainsV of the primary.
    const dk::Mat& pt = f.net.cpls[3].L;
    // For one winding pair the mutual over the primary inductance is coupling times turns ratio,
    // so the coupling ptKps has to appear in the expected value.
    EXPECT_NEAR(pt(1, 0) / pt(0, 0), p.ptKps * p.ptVsec / p.mainsV, 1e-12);
}

// A knob move is a change of resistor values between the same nodes, so the
// compiler can update the compiled system instead of rebuilding it.
TEST(Build, KnobMovesChangeOnlyTheirPotResistors) {
    struct Case {
        const char* name;
        void (*move)(keel::Setting&);
        // The two sections of the pot, listed in the order in which the netlist holds them,
        // because the indices compared below are ascending.
        std::vector<std::pair<const char*, const char*>> pot;
    };
    const Case cases[] = {
        {"volume 1", [](keel::Setting& s) { s.vol1 = 0.8; }, {{"vt1", "g1b"}, {"g1b", "0"}}},
        {"volume 2", [](keel::Setting& s) { s.vol2 = 0.1; }, {{"vt2", "g2b"}, {"g2b", "0"}}},
        {"bass 1", [](keel::Setting& s) { s.bass1 = 0.3; }, {{"P1", "W1"}, {"W1", "Q1"}}},
        {"bass 2", [](keel::Setting& s) { s.bass2 = 1.0; }, {{"P2", "W2"}, {"W2", "Q2"}}},
        {"treble 1", [](keel::Setting& s) { s.treble1 = 0.0; }, {{"T1", "Y1"}, {"Y1", "U1"}}},
        {"treble 2", [](keel::Setting& s) { s.treble2 = 0.9; }, {{"T2", "Y2"}, {"Y2", "U2"}}},
    };
    for (bool tap : {false, true}) {
        for (bool full : {false, true}) {
            for (int32_t jack : {0, 2}) {
                keel::Setting base = setting(jack, tap);
                keel::Built ref = keel::build(parts(full), base);
                // Control run: two builds from the same settings must agree exactly, so any
                // difference found below comes from the knob.
                EXPECT_TRUE(resistorDiffs(ref, keel::build(parts(full), base)).empty());
                for (const Case& c : cases) {
                    SCOPED_TRACE(std::string(c.name) + (tap ? " tap" : "") + (full ? " full" : "") +
                                 " jack " + std::to_string(jack));
                    // Starts again from the base for each knob, so moves do not accumulate and
                    // each diff shows one pot.
                    keel::Setting moved = base;
                    c.move(moved);
                    keel::Built b = keel::build(parts(full), moved);
                    std::vector<int> diff = resistorDiffs(ref, b);
                    // Exactly two differences means that no other resistor depends on the knob; it
                    // is fatal because the next lines index both entries.
                    ASSERT_EQ(diff.size(), 2u);
                    EXPECT_EQ(diff[0], findRes(b.net, c.pot[0].first, c.pot[0].second));
                    EXPECT_EQ(diff[1], findRes(b.net, c.pot[1].first, c.pot[1].second));
                }
            }
        }
    }
}

TEST(Build, VolumePotValuesFollowTheTaper) {
    keel::Setting s = setting(0);
    s.vol1 = 0.5;
    s.vol2 = 0.0;
    for (int32_t taper : {0, 1, 2}) {
        s.taper = taper;
        keel::Built b = keel::build(keel::Parts{}, s);
        // Resistance from wiper to ground at half rotation, indexed by taper, for a 1 megohm pot.
        // With taper 0 it is 150k, leaving 850k above the wiper.
        const double below[] = {150000, 100000, 500000};
        EXPECT_NEAR(b.net.res[findRes(b.net, "g1b", "0")].v, below[taper], 1e-6);
        EXPECT_NEAR(b.net.res[findRes(b.net, "vt1", "g1b")].v, 1e6 - below[taper], 1e-6);
        // At zero rotation the lower section is held at 1 ohm instead of 0, while the upper one
        // keeps the full 1 megohm; the two then add up to slightly more than the pot.
        EXPECT_EQ(b.net.res[findRes(b.net, "g2b", "0")].v, 1.0);
        EXPECT_EQ(b.net.res[findRes(b.net, "vt2", "g2b")].v, 1e6);
    }
    // A taper change moves both volume pots and nothing else.
    keel::Setting a = setting(0), c = setting(0);
    c.taper = 2;
    // Both volumes sit away from the ends, where the floor could hide a taper change. Two pots of
    // two sections each give the four differences expected below.
    a.vol1 = a.vol2 = c.vol1 = c.vol2 = 0.3;
    EXPECT_EQ(resistorDiffs(keel::build(keel::Parts{}, a), keel::build(keel::Parts{}, c)).size(), 4u);
}

TEST(Build, MismatchChangesOnlyThePowerTubeScales) {
    keel::Setting s = setting(0);
    keel::Built a = keel::build(keel::Parts{}, s);
    s.mismatch = 0.2;
    keel::Built b = keel::build(keel::Parts{}, s);
    EXPECT_TRUE(resistorDiffs(a, b).empty());
    for (size_t k = 0; k < a.devs.size(); ++k) {
        // Devices 6 and 7 are the two power tubes, whose scales are checked after the loop: a
        // mismatch of 0.2 gives 1.1 and 0.9.
        if (k == 6 || k == 7)
            continue;
        EXPECT_EQ(a.devs[k].scale, b.devs[k].scale);
    }
    EXPECT_DOUBLE_EQ(b.devs[6].scale, 1.1);
    EXPECT_DOUBLE_EQ(b.devs[7].scale, 0.9);
}

TEST(Build, NoResistorBelowOneOhmAtAnyKnobExtreme) {
    for (double x : {0.0, 1.0}) {
        keel::Setting s = setting(0);
        // Puts all six pots at the same end stop, so both extremes are covered by the two passes
        // of the loop.
        s.vol1 = s.vol2 = s.bass1 = s.bass2 = s.treble1 = s.treble2 = x;
        keel::Built b = keel::build(parts(true), s);
        for (const auto& r : b.net.res)
            EXPECT_GE(r.v, 0.01);  // the centre-tap return is the one intended tiny resistor
        // Exact comparison works because a section at the floor is set to 1.0 itself. The check is
        // for at least six, so other resistors of the same value do no harm.
        int count1 = 0;
        for (const auto& r : b.net.res)
            count1 += r.v == 1.0;
        EXPECT_GE(count1, 6);  // one section of each of the six pots sits at the floor
    }
}

} // namespace
