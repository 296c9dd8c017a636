// Runner::prepare: everything a step needs from the system in sys and the
// owner's devices, made off the audio thread by set() and take().
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dense.h"
#include "engine/runner.h"

namespace dk {

void Runner::prepare() {
    const bool fits = devicesFit();
    prepareStorage();
    prepareGroups(fits);
    prepareDevices(fits);
    prepareProducts(fits);
    forgetEvaluations();
}

// A device whose ports do not fit the system would make every step read
// and write out of bounds; such a runner only outputs zeros.
bool Runner::devicesFit() const {
    const size_t nP = size_t(std::max(sys.nPorts, 0));
    for (const Dev& d : devs)
        if (d.nPorts < 0 || d.nPorts > kMaxDevPorts || d.port < 0 || size_t(d.port) + size_t(d.nPorts) > nP)
            return false;
    return true;
}

// The state and the scratch, sized for the system: x (and v, i) are kept
// when their sizes still fit.
void Runner::prepareStorage() {
    const size_t nS = size_t(std::max(sys.nStates, 0));
    const size_t nU = size_t(std::max(sys.nIn, 0));
    const size_t nP = size_t(std::max(sys.nPorts, 0));
    const size_t nY = size_t(std::max(sys.nOut, 0));

    if (x.empty() || x.size() != nS)
        x.assign(nS, 0.0);
    if (v.size() != nP) {
        v.assign(nP, 0.0);
        i.assign(nP, 0.0);
    }
    i.resize(nP, 0.0);
    vLast = v;
    prep.ldP = padTo4(int32_t(nP));
    prep.ldXY = padTo4(int32_t(nS + nY));
    const size_t lp = size_t(prep.ldP);
    work.vLin.assign(lp, 0.0);
    // The previous sample's linear part is kept through a recompile of the
    // same size (a knob glide): a continuation then starts where the circuit
    // stood.
    if (carry.vLinLast.size() != lp)
        carry.vLinLast.assign(lp, 0.0);
    work.vLinStep.assign(lp, 0.0);
    work.vGood.assign(lp, 0.0);
    if (carry.jac.size() != nP * kMaxDevPorts)
        carry.jac.assign(nP * kMaxDevPorts, 0.0);
    work.newtonA.assign(nP * nP, 0.0);
    work.newtonDx.assign(nP, 0.0);
    work.newtonR.assign(nP, 0.0);
    work.vt.assign(nP, 0.0);
    work.iSaved.assign(nP, 0.0);
    work.vSaved.assign(nP, 0.0);
    work.piv.assign(nP, 0);
    work.ki.assign(lp, 0.0);
    work.jr.assign(3 * lp, 0.0);
    work.vBack.assign(lp, 0.0);
    work.due.assign(devs.size(), 0);
    work.devStale.assign(devs.size(), 0);
    work.xy.assign(size_t(prep.ldXY), 0.0);
    work.z.assign(nS + nU + nP, 0.0);
}

// The device groups: each group's devices and ports, one block per device,
// and a last group of all devices. Without `fits` the groups list no ports.
void Runner::prepareGroups(bool fits) {
    int32_t G = 0;
    for (size_t k = 0; k < devs.size(); ++k)
        G = std::max(G, (k < devGroup.size() ? std::max(devGroup[k], 0) : 0) + 1);
    prep.groupDevs.assign(size_t(G) + 1, {});
    prep.groupPorts.assign(size_t(G) + 1, {});
    for (size_t k = 0; k < devs.size(); ++k) {
        const int32_t w = k < devGroup.size() ? std::max(devGroup[k], 0) : 0;
        for (int32_t g : {w, G}) {
            prep.groupDevs[g].push_back(int32_t(k));
            if (fits)
                for (int32_t p = 0; p < devs[k].nPorts; ++p)
                    prep.groupPorts[g].push_back(devs[k].port + p);
        }
    }
    prep.blocks.assign(size_t(G) + 1, {});
    for (size_t g = 0; g < prep.groupDevs.size(); ++g)
        for (int32_t k : prep.groupDevs[g])
            prep.blocks[g].push_back({devs[k].port, devs[k].nPorts});
}

// What the solver treats specially in a device: the integrating ones (their
// half sample period, their ports free of the step limit), the junctions,
// and the voltage below which a one-port device is cut off.
void Runner::prepareDevices(bool fits) {
    const size_t nP = size_t(std::max(sys.nPorts, 0));
    prep.integs.clear();
    prep.devInteg.assign(devs.size(), 0);
    prep.portFree.assign(nP, 0);
    for (size_t k = 0; k < devs.size(); ++k)
        if (devs[k].integ) {
            prep.devInteg[k] = 1;
            devs[k].halfT = 0.5 * sys.T;
            prep.integs.push_back(int32_t(k));
            if (fits)
                for (int32_t p = 0; p < devs[k].nPorts; ++p)
                    prep.portFree[size_t(devs[k].port + p)] = 1;
        }

    prep.junctions.clear();
    for (size_t k = 0; k < devs.size(); ++k)
        if (devs[k].junctionVt > 0 && devs[k].nPorts >= 1)
            prep.junctions.push_back(int32_t(k));

    // Where a one-port device's current stops changing: a junction 40 thermal
    // voltages reverse-biased passes -Is to within 4e-18 of it, with a slope
    // of that order over Vt.
    prep.devOff.assign(devs.size(), -std::numeric_limits<double>::infinity());
    for (size_t k = 0; k < devs.size(); ++k) {
        const Dev& d = devs[k];
        if (d.nPorts != 1)
            continue;
        if (d.offBelow < 0)
            prep.devOff[k] = d.offBelow;
        if (d.junctionVt > 0)
            prep.devOff[k] = std::max(prep.devOff[k], -40.0 * d.junctionVt);
    }
}

// Whether the system can be stepped, and the products of a step.
void Runner::prepareProducts(bool fits) {
    const size_t nS = size_t(std::max(sys.nStates, 0));
    const size_t nU = size_t(std::max(sys.nIn, 0));
    const size_t nP = size_t(std::max(sys.nPorts, 0));
    const size_t nY = size_t(std::max(sys.nOut, 0));

    prep.viMax = 0;
    for (double e : sys.Vi.data)
        prep.viMax = std::max(prep.viMax, std::fabs(e));

    // The compiler leaves the coupling matrices out when the nodal matrix was
    // singular; such a system cannot be stepped.
    const size_t nAll = nS + nU + nP;
    auto shaped = [](const Mat& m, size_t r, size_t c) {
        return size_t(m.rows) == r && size_t(m.cols) == c && m.data.size() == r * c;
    };
    prep.complete = fits && shaped(sys.Vi, nP, nP) && shaped(sys.Vx, nP, nS) && shaped(sys.Vu, nP, nU) &&
                    shaped(sys.Bx, nS, nS) && shaped(sys.Bu, nS, nU) && shaped(sys.Bi, nS, nP) &&
                    shaped(sys.Yx, nY, nS) && shaped(sys.Yu, nY, nU) && shaped(sys.Yi, nY, nP) &&
                    sys.ViT.data.size() == nP * nP && size_t(sys.csrK.rows()) == nP &&
                    size_t(sys.csrK.nCols) <= nAll && sys.gCap.size() == size_t(std::max(sys.nCap, 0)) &&
                    sys.gCpl.size() == sys.cplFirst.size();

    // The products of a step, by columns (each padded to a multiple of four
    // rows), over one vector z = [x; u; i]. The state update is folded into
    // its product: x' = Mx z forms every new history current at once, the
    // capacitors' -(2 g vb + x) and the coupled sets' x + 2 G vb, with the
    // branch voltages vb = [Bx Bu Bi] z written out symbolically.
    const size_t nXU = nS + nU;
    const size_t lp = size_t(prep.ldP), lxy = size_t(prep.ldXY);
    prep.mV.assign(nXU * lp, 0.0);
    prep.mK.assign(nP * lp, 0.0);
    prep.mXY.assign(nAll * lxy, 0.0);
    prep.mB.assign(nS * nAll, 0.0);
    prep.viColMax.assign(nP, 0.0);
    if (!prep.complete)
        return;
    // Row r of [X U I] into row r of mB (stride nAll), or into column r of mXY.
    auto rowOf = [&](const Mat& X, const Mat& U, const Mat& I, size_t r, double* row, size_t step) {
        for (size_t c = 0; c < nS; ++c)
            row[c * step] = X.data[r * nS + c];
        for (size_t c = 0; c < nU; ++c)
            row[(nS + c) * step] = U.data[r * nU + c];
        for (size_t c = 0; c < nP; ++c)
            row[(nXU + c) * step] = I.data[r * nP + c];
    };
    for (size_t r = 0; r < nS; ++r)
        rowOf(sys.Bx, sys.Bu, sys.Bi, r, prep.mB.data() + r * nAll, 1);
    // The new states as rows of mXY over z, updated in place in the order
    // the updates apply: first x' = x, then the capacitors, then the coupled sets.
    auto mx = [&](size_t r, size_t j) -> double& { return prep.mXY[j * lxy + r]; };
    for (size_t r = 0; r < nS; ++r)
        mx(r, r) = 1.0;
    for (size_t c = 0; c < size_t(std::max(sys.nCap, 0)) && c < nS; ++c)
        for (size_t j = 0; j < nAll; ++j)
            mx(c, j) = -(2.0 * sys.gCap[c] * prep.mB[c * nAll + j] + mx(c, j));
    for (size_t t = 0; t < sys.gCpl.size(); ++t) {
        const Mat& Gm = sys.gCpl[t];
        const size_t f = size_t(sys.cplFirst[t]), k = size_t(Gm.rows);
        for (size_t r = 0; r < k && f + r < nS; ++r)
            for (size_t c = 0; c < k && f + c < nS; ++c)
                for (size_t j = 0; j < nAll; ++j)
                    mx(f + r, j) += 2.0 * Gm(int(r), int(c)) * prep.mB[(f + c) * nAll + j];
    }
    for (size_t r = 0; r < nY; ++r)
        rowOf(sys.Yx, sys.Yu, sys.Yi, r, prep.mXY.data() + nS + r, lxy);
    for (size_t r = 0; r < nP; ++r) {
        for (size_t c = 0; c < nS; ++c)
            prep.mV[c * lp + r] = sys.Vx.data[r * nS + c];
        for (size_t c = 0; c < nU; ++c)
            prep.mV[(nS + c) * lp + r] = sys.Vu.data[r * nU + c];
        for (size_t c = 0; c < nP; ++c)
            prep.mK[c * lp + r] = sys.Vi.data[r * nP + c];
    }
    for (size_t r = 0; r < nP; ++r)
        for (size_t c = 0; c < nP; ++c)
            prep.viColMax[c] = std::max(prep.viColMax[c], std::fabs(sys.Vi.data[r * nP + c]));
}

// No device counts as evaluated anywhere and no inverse is kept: the devices
// or the system may have changed, so the next step evaluates every device and
// makes the joint solve's inverse afresh.
void Runner::forgetEvaluations() {
    const size_t nP = size_t(std::max(sys.nPorts, 0));
    carry.inv.resize(int32_t(nP));
    carry.vEval.assign(nP, std::numeric_limits<double>::quiet_NaN());
    carry.iEval.assign(nP, 0.0);
    carry.jInv.assign(carry.jac.size(), 0.0);
    carry.jDrift.assign(devs.size(), 0.0);
    carry.driftMax = 0;
}

} // namespace dk
