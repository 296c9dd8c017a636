// Small-signal analysis of a netlist by ngspice: the linear elements as they
// stand, every device replaced by voltage-controlled current sources holding
// its Jacobian at an operating point, input channel 0 driven with an AC
// amplitude of 1 V and every other source at 0 V. Used to check the engine's
// frequency-domain analysis of the amplifier against an independent simulator.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "engine/ac.h"
#include "engine/net.h"

namespace keeltest {

// The deck: one AC analysis per frequency, each appending the real and
// imaginary parts of V(node) to dataFile.
std::string spiceAcDeck(const dk::Net& net, const dk::AcJacs& devJac, const dk::AcBlocks& devBlk,
                        const std::vector<double>& freqs, int32_t node, const std::string& dataFile);

// Runs the deck in dir/name.cir; on success h holds V(node) at each frequency.
bool spiceAc(const dk::Net& net, const dk::AcJacs& devJac, const dk::AcBlocks& devBlk,
             const std::vector<double>& freqs, int32_t node, const std::string& dir, const std::string& name,
             std::vector<std::complex<double>>& h, std::string* log = nullptr);

} // namespace keeltest
