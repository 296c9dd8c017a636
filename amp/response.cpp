// Small-signal frequency response of a core: the circuit's linear part in the
// frequency domain, with every device replaced by the Jacobian the runner holds
// from its last evaluation.
#include <complex>

#include "amp/core.h"
#include "engine/ac.h"

namespace keel {

std::complex<double> Core::response(double f) const {
    using cd = std::complex<double>;
    dk::AcJacs devJac;
    dk::AcBlocks devBlk;
    devJac.reserve(runner.devs.size());
    devBlk.reserve(runner.devs.size());
    for (const dk::Dev& d : runner.devs) {
        const int n = d.nPorts;
        std::vector<double> J(size_t(n) * size_t(n), 0.0);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                const size_t at = size_t(d.port + r) * 16 + size_t(c);
                J[size_t(r * n + c)] = at < runner.carry.jac.size() ? runner.carry.jac[at] : 0.0;
            }
        devJac.push_back(std::move(J));
        devBlk.emplace_back(d.port, n);
    }

    const dk::Net& net = built.net;
    if (setting.preampTap) {
        cd H = outGain * dk::acResponse(net, devJac, devBlk, f, 0, net.nodes.at("mix"), 0);
        if (plotSpeaker)
            H *= speaker.response(f);
        return H;
    }
    if (plotSpeaker) {
        const cd V = dk::acResponse(net, devJac, devBlk, f, 0, net.nodes.at("sm"), 0);
        const double w = 6.283185307179586 * f;
        const double wl = 18849.55592153876, wl2 = 355305758.43921685;
        const cd jw(0.0, w);
        return V * (jw * built.spkC * spkRef) * (wl2 / cd(wl2 - w * w, w * wl / 0.7));
    }
    return dk::acResponse(net, devJac, devBlk, f, 0, net.nodes.at("s8"), 0);
}

} // namespace keel
