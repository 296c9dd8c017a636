// Writes a dk::Net and its device list as an ngspice deck, with every device as
// behavioural current sources that implement the device function's formulas,
// and runs ngspice's operating-point analysis on it. Used by tests that compare
// the circuit engine with an independent simulator.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "engine/net.h"

namespace keeltest {

struct SpiceOptions {
    std::vector<double> inputs;  // DC value of each input channel; missing channels are 0
    double rshunt = 0;           // > 0: ngspice ties every node to ground through this resistance
    // Solver tolerances, tight so that operating points compare to well below a microvolt.
    std::string options = ".options reltol=1e-9 abstol=1e-15 vntol=1e-12 itl1=500";
};

// ngspice name of node k: "0" for ground, otherwise "n<k>".
std::string spiceNode(int32_t k);

// A number as a deck writes it: 17 significant digits, which read back as the same double.
std::string spiceNum(double x);

// Writes the resistors, capacitors and coupled windings (L and K lines) of a netlist.
void spicePassives(std::ostream& o, const dk::Net& net);

// Behavioural current of port k of device d, an ngspice expression of node voltages.
std::string spiceDevCurrent(const dk::Net& net, const dk::Dev& d, int k);

// The whole deck: elements, devices, and a control block printing the operating point.
std::string spiceDeck(const dk::Net& net, const std::vector<dk::Dev>& devs, const SpiceOptions& opt,
                      const std::string& title = "keel netlist");

bool ngspiceAvailable();

// Runs ngspice in batch mode on the deck written to dir/name.cir. On success
// nodeV holds the voltage of every node by index (element 0 is ground).
bool spiceOp(const dk::Net& net, const std::vector<dk::Dev>& devs, const SpiceOptions& opt, const std::string& dir,
             const std::string& name, std::vector<double>& nodeV, std::string* log = nullptr);

} // namespace keeltest
