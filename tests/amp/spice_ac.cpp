/*
 * Turns a linearised netlist into an ngspice deck, runs it and collects one complex node voltage
 * per frequency. spiceAc takes the deck text from spiceAcDeck, starts ngspice through the shell
 * and reads the values back from a data file named inside the deck. The deck appends to that file,
 * so it has to be gone before each run.
 */
#include "spice_ac.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include "amp/spice_export.h"

namespace keeltest {


std::string spiceAcDeck(const dk::Net& net, const dk::AcJacs& devJac, const dk::AcBlocks& devBlk,
                        const std::vector<double>& freqs, int32_t node, const std::string& dataFile) {
    std::ostringstream o;
    o << "* keel small-signal netlist\n";
    spicePassives(o, net);
    for (size_t k = 0; k < net.srcs.size(); ++k) {
        const dk::Net::Src& s = net.srcs[k];
        // Each source drives its own node s<k> behind RS. With 1 V on channel 0, the voltage read
        // at the output node is the transfer function itself.
        o << "VS" << k << " s" << k << " 0 DC 0" << (s.in == 0 ? " AC 1" : "") << "\n";
        o << "RS" << k << " s" << k << " " << spiceNode(s.n) << " " << spiceNum(s.rs) << "\n";
    }
    for (size_t k = 0; k < net.vccs.size(); ++k) {
        const dk::Net::Vccs& g = net.vccs[k];
        o << "G" << k << " " << spiceNode(g.a) << " " << spiceNode(g.b) << " " << spiceNode(g.c) << " "
          << spiceNode(g.d) << " " << spiceNum(g.g) << "\n";
    }
    // Device d: the current of port k depends on the voltage of port l with slope g.
    for (size_t d = 0; d < devJac.size() && d < devBlk.size(); ++d) {
        const int first = devBlk[d].first, n = devBlk[d].second;
        for (int k = 0; k < n; ++k)
            for (int l = 0; l < n; ++l) {
                // The block is stored by rows: with n = 2, the slope of port 1's current against
                // port 0's voltage is entry 2.
                const double g = devJac[d][size_t(k * n + l)];
                if (g == 0)
                    continue;
                const dk::Net::Port& pk = net.ports[size_t(first + k)];
                const dk::Net::Port& pl = net.ports[size_t(first + l)];
                o << "GD" << d << "_" << k << "_" << l << " " << spiceNode(pk.a) << " " << spiceNode(pk.b) << " "
                  << spiceNode(pl.a) << " " << spiceNode(pl.b) << " " << spiceNum(g) << "\n";
            }
    }
    // One single-point sweep per frequency, each appending a line "f re im".
    o << ".control\nset wr_singlescale\nset appendwrite\noption numdgt=15\n";
    for (double f : freqs) {
        o << "ac lin 1 " << spiceNum(f) << " " << spiceNum(f) << "\n";
        // The vectors are defined again after each ac command because each analysis opens a new
        // plot.
        o << "let hre = real(v(" << spiceNode(node) << "))\nlet him = imag(v(" << spiceNode(node) << "))\n";
        o << "wrdata " << dataFile << " hre him\n";
    }
    o << ".endc\n.end\n";
    return o.str();
}

bool spiceAc(const dk::Net& net, const dk::AcJacs& devJac, const dk::AcBlocks& devBlk,
             const std::vector<double>& freqs, int32_t node, const std::string& dir, const std::string& name,
             std::vector<std::complex<double>>& h, std::string* log) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string deck = dir + "/" + name + ".cir", out = dir + "/" + name + ".out",
                      data = dir + "/" + name + ".dat";
    // Rows from an earlier run would stay in front of the new ones: two runs of 10 frequencies
    // would leave 20 rows and fail the count at the end.
    std::filesystem::remove(data, ec);
    {
        std::ofstream f(deck);
        f << spiceAcDeck(net, devJac, devBlk, freqs, node, data);
        if (!f)
            return false;
    }
    const std::string cmd = "ngspice -b '" + deck + "' >'" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    if (log) {
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        *log = text.str();
    }
    // 127 is the shell's code for a command it cannot find. Other exit codes pass on to the row
    // count.
    if (rc == -1 || (WIFEXITED(rc) && WEXITSTATUS(rc) == 127))
        return false;
    std::ifstream in(data);
    h.clear();
    double f, re, im;
    while (in >> f >> re >> im)
        h.emplace_back(re, im);
    // Reading stops at the first row that does not parse, so h can be partly filled when this is
    // false.
    return h.size() == freqs.size();
}

} // namespace keeltest
