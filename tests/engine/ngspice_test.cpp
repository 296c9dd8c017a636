// Transient of a diode clipper (sine source, series resistor, capacitor and
// an exponential diode across it) against ngspice running the same circuit with
// the trapezoidal method and the same step as the runner. The diode is a
// behavioural current source with exactly the law of the test's device function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/compiler.h"
#include "engine/runner.h"
#include "test_devices.h"

namespace {

namespace fs = std::filesystem;
using namespace enginetest;

bool haveNgspice() { return std::system("command -v ngspice > /dev/null 2>&1") == 0; }

struct Sample {
    double t, v;
};

// Runs ngspice in batch mode on `netlist` (which writes `data` with wrdata)
// and returns the rows of time and value, or nothing on failure.
std::vector<Sample> runNgspice(const fs::path& dir, const std::string& netlist, const fs::path& data) {
    const fs::path cir = dir / "clipper.cir";
    std::ofstream(cir) << netlist;
    const std::string cmd = "ngspice -b '" + cir.string() + "' > '" + (dir / "ngspice.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::vector<Sample> rows;
    std::ifstream in(data);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Sample s;
        if (ls >> s.t >> s.v)
            rows.push_back(s);
    }
    return rows;
}

// Steps the runner through the clipper at step T for n samples, keeping every
// `keep`-th output.
std::vector<double> runClipper(double R, double C, double amp, double f, double T, int n, int keep) {
    dk::Net net;
    net.src("d", R, 0);
    net.c("d", "0", C);
    net.port("d", "0");
    net.out("d", "0");
    dk::Compiler comp;
    dk::Runner r;
    r.fn = testDevFn;
    r.devs = {makeDev(kDiode, 0)};
    r.opt.tol = 1e-9;
    r.set(comp.compile(net, 1.0 / T));
    std::vector<double> out;
    for (int k = 0; k < n; ++k) {
        const double u = amp * std::sin(2 * 3.141592653589793 * f * k * T);
        double y;
        r.step(&u, &y);
        if (k % keep == 0)
            out.push_back(y);
    }
    return out;
}

TEST(Ngspice, DiodeClipperTransientMatches) {
    if (!haveNgspice())
        GTEST_SKIP() << "ngspice not on PATH";
    const double R = 1e3, C = 100e-9, amp = 2.0, f = 1e3, T = 5e-6;
    const int n = 1000; // 5 ms
    const int fine = 20;
    const fs::path dir = fs::path(KEEL_TEST_TMP) / "ngspice_clipper";
    fs::create_directories(dir);
    const fs::path data = dir / "out.txt";
    fs::remove(data);
    std::ostringstream cir;
    cir.precision(17);
    cir << "* diode clipper\n"
        << "V1 in 0 SIN(0 " << amp << " " << f << ")\n"
        << "R1 in d " << R << "\n"
        << "C1 d 0 " << C << "\n"
        << "B1 d 0 I = " << kIs << "*(exp(V(d)/" << kVt << ")-1)\n"
        << ".options method=trap reltol=1e-8 abstol=1e-15 vntol=1e-10 interp\n"
        << ".control\n"
        << "set wr_singlescale\n"
        << "tran " << T << " " << n * T << " 0 " << T / fine << "\n"
        << "wrdata " << data.string() << " v(d)\n"
        << "quit\n"
        << ".endc\n"
        << ".end\n";
    const std::vector<Sample> ref = runNgspice(dir, cir.str(), data);
    ASSERT_GE(ref.size(), size_t(n)) << "ngspice produced no data; see " << (dir / "ngspice.log");

    const std::vector<double> coarse = runClipper(R, C, amp, f, T, n, 1);
    const std::vector<double> dense = runClipper(R, C, amp, f, T / fine, n * fine, fine);
    double worstCoarse = 0, worstFine = 0, minV = 0, maxV = 0;
    for (int k = 0; k < n; ++k) {
        ASSERT_NEAR(ref[k].t, k * T, 1e-9);
        worstCoarse = std::max(worstCoarse, std::fabs(coarse[k] - ref[k].v));
        worstFine = std::max(worstFine, std::fabs(dense[k] - ref[k].v));
        minV = std::min(minV, coarse[k]);
        maxV = std::max(maxV, coarse[k]);
    }
    // The circuit clips: forward near the diode voltage, backward close to the
    // (filtered) source amplitude.
    EXPECT_LT(maxV, 0.75);
    EXPECT_GT(maxV, 0.55);
    EXPECT_LT(minV, -1.5);
    // ngspice runs with a largest internal step of T/20 and interpolates onto
    // the output grid of T. The runner at that same step T/20 agrees to a few
    // microvolts (measured 4e-6 V; the bound leaves room for ngspice's own
    // step choice). At the coarse step T the difference is the trapezoidal
    // rule's truncation error around the diode's knee (measured 1.2 mV).
    EXPECT_LT(worstFine, 2e-5) << "runner at T/" << fine;
    EXPECT_LT(worstCoarse, 2e-3) << "runner at T";
}

} // namespace
