#include "engine/runner.h"

#include <algorithm>
#include <cmath>

#include "engine/lu.h"

namespace dk {

namespace {

// A change of vt above this many volts from one re-evaluation triggers a full
// recomputation of vt: the incremental update's rounding error is then about
// 1e-8 V, far below any useful tolerance.
constexpr double kResyncVolts = 1e8;

// max |x| that lets NaN through: a NaN element makes the result NaN.
inline double maxAbsUpdate(double m, double x) {
    const double a = std::fabs(x);
    return (a <= m) ? m : a;
}

} // namespace

void Runner::set(const Sys& s) {
    sys = s;
    if (denseOk) {
        sys.csrV.fin(sys.csrV.nCols, true);
        sys.csrK.fin(sys.csrK.nCols, true);
        sys.csrB.fin(sys.csrB.nCols, true);
        sys.csrY.fin(sys.csrY.nCols, true);
    }
    const size_t nS = size_t(std::max(sys.nStates, 0));
    const size_t nU = size_t(std::max(sys.nIn, 0));
    const size_t nP = size_t(std::max(sys.nPorts, 0));

    if (x.empty() || x.size() != nS)
        x.assign(nS, 0.0);
    if (v.size() != nP) {
        v.assign(nP, 0.0);
        i.assign(nP, 0.0);
    }
    i.resize(nP, 0.0);
    vb.assign(nS, 0.0);
    vLin.assign(nP, 0.0);
    if (jac.size() != nP * kMaxDevPorts)
        jac.assign(nP * kMaxDevPorts, 0.0);
    newtonA.assign(nP * nP, 0.0);
    newtonDx.assign(nP, 0.0);
    newtonR.assign(nP, 0.0);
    vt.assign(nP, 0.0);
    iSaved.assign(nP, 0.0);
    vLast = v;
    vSaved.assign(nP, 0.0);
    piv.assign(nP, 0);
    viMax = 0;
    for (double e : sys.Vi.data)
        viMax = std::max(viMax, std::fabs(e));

    // A device whose ports do not fit the system would make every step read
    // and write out of bounds; such a runner only outputs zeros.
    bool fits = true;
    for (const Dev& d : devs)
        if (d.nPorts < 0 || d.nPorts > kMaxDevPorts || d.port < 0 || size_t(d.port) + size_t(d.nPorts) > nP)
            fits = false;

    int32_t G = 0;
    for (size_t k = 0; k < devs.size(); ++k)
        G = std::max(G, (k < devGroup.size() ? std::max(devGroup[k], 0) : 0) + 1);
    groupDevs.assign(size_t(G) + 1, {});
    groupPorts.assign(size_t(G) + 1, {});
    for (size_t k = 0; k < devs.size(); ++k) {
        const int32_t w = k < devGroup.size() ? std::max(devGroup[k], 0) : 0;
        for (int32_t g : {w, G}) {
            groupDevs[g].push_back(int32_t(k));
            if (fits)
                for (int32_t p = 0; p < devs[k].nPorts; ++p)
                    groupPorts[g].push_back(devs[k].port + p);
        }
    }

    integs.clear();
    for (size_t k = 0; k < devs.size(); ++k)
        if (devs[k].integ) {
            devs[k].halfT = 0.5 * sys.T;
            integs.push_back(int32_t(k));
        }

    z.assign(nS + nU + nP, 0.0);
    ki.assign(nP, 0.0);

    blocks.assign(size_t(G) + 1, {});
    for (size_t g = 0; g < groupDevs.size(); ++g)
        for (int32_t k : groupDevs[g])
            blocks[g].push_back({devs[k].port, devs[k].nPorts});

    // The compiler leaves the coupling matrices out when the nodal matrix was
    // singular; such a system cannot be stepped.
    const size_t nAll = nS + nU + nP;
    complete = fits && sys.Vi.rows == int32_t(nP) && sys.Vi.cols == int32_t(nP) &&
               sys.ViT.data.size() == nP * nP && size_t(sys.csrV.rows()) == nP &&
               size_t(sys.csrK.rows()) == nP && size_t(sys.csrB.rows()) == nS &&
               sys.csrY.rows() == sys.nOut && size_t(sys.csrV.nCols) <= nAll &&
               size_t(sys.csrB.nCols) <= nAll && size_t(sys.csrY.nCols) <= nAll &&
               sys.gCap.size() == size_t(std::max(sys.nCap, 0)) && sys.gCpl.size() == sys.cplFirst.size();
}

namespace {

// Copies the device's row-major n x n Jacobian into its ports' rows of jac
// (16 doubles per row). N > 0 fixes n at compile time.
template <int N>
[[gnu::always_inline]] inline void storeJac(int n, const double* __restrict J, double* __restrict rows) {
    const int nn = N > 0 ? N : n;
    for (int r = 0; r < nn; ++r)
        for (int c = 0; c < nn; ++c)
            rows[r * kMaxDevPorts + c] = J[r * nn + c];
}

} // namespace

void Runner::evalDev(int k) {
    const Dev& d = devs[k];
    double J[kMaxDevPorts * kMaxDevPorts];
    const int n = d.nPorts;
    fn(d, v.data() + d.port, i.data() + d.port, J);
    double* rows = jac.data() + size_t(d.port) * kMaxDevPorts;
    switch (n) {
    case 1:
        storeJac<1>(1, J, rows);
        break;
    case 2:
        storeJac<2>(2, J, rows);
        break;
    case 3:
        storeJac<3>(3, J, rows);
        break;
    default:
        storeJac<0>(n, J, rows);
        break;
    }
}

void Runner::evalAll() {
    for (size_t k = 0; k < devs.size(); ++k)
        evalDev(int(k));
    const size_t nP = v.size();
    sys.csrK.apply(i.data(), ki.data());
    for (size_t p = 0; p < nP; ++p)
        vt[p] = vLin[p] + ki[p];
}

// Re-evaluates the devices of group g and moves vt by the change of their
// currents, column by column of Vi, so every port sees the new currents.
void Runner::evalGroup(int g) {
    const std::vector<int32_t>& P = groupPorts[g];
    for (int32_t p : P)
        iSaved[p] = i[p];
    for (int32_t k : groupDevs[g])
        evalDev(k);
    const size_t nP = v.size();
    double biggest = 0;
    double* __restrict t = vt.data();
    const double* cur = i.data();
    const double* saved = iSaved.data();
    for (int32_t q : P) {
        const double d = cur[q] - saved[q];
        if (d != 0.0) {
            const double* __restrict col = sys.ViT.data.data() + size_t(q) * nP;
            for (size_t p = 0; p < nP; ++p)
                t[p] += d * col[p];
            biggest = std::max(biggest, std::fabs(d));
        }
    }
    // A trial step that drove a current to a huge value and back leaves vt
    // with the rounding error of that huge term, which can swamp the whole
    // residual. After such a change vt is recomputed from the currents.
    if (biggest * viMax > kResyncVolts) {
        sys.csrK.apply(i.data(), ki.data());
        for (size_t p = 0; p < nP; ++p)
            vt[p] = vLin[p] + ki[p];
    }
}

double Runner::groupNorm(int g) const {
    double m = 0;
    for (int32_t p : groupPorts[g])
        m = maxAbsUpdate(m, v[p] - vt[p]);
    return m;
}

namespace {

// Columns of one device block in the Newton-matrix row of port b: for each of
// the device's m ports c+j, delta(b, c+j) minus the sum over q of
// Vi[b][c+q] * jac[c+q][j], subtracted in order of q. M > 0 fixes m at
// compile time so the small blocks (one, two and three ports) unroll.
template <int M>
[[gnu::always_inline]] inline void blockRow(int m, int b, int c, const double* __restrict viRow,
                                            const double* __restrict jb, double* __restrict out) {
    const int mm = M > 0 ? M : m;
    for (int j = 0; j < mm; ++j) {
        double s = (b == c + j) ? 1.0 : 0.0;
        for (int q = 0; q < mm; ++q)
            s -= viRow[c + q] * jb[q * kMaxDevPorts + j];
        out[j] = s;
    }
}

} // namespace

void Runner::buildA(int g, double* A) const {
    const int32_t* P = groupPorts[g].data();
    const int n = int(groupPorts[g].size());
    const int nP = sys.Vi.cols;
    const double* vi = sys.Vi.data.data();
    const double* jc = jac.data();
    const Blk* bl = blocks[g].data();
    const int nb = int(blocks[g].size());
    for (int k = 0; k < n; ++k) {
        const int b = P[k];
        const double* viRow = vi + size_t(b) * size_t(nP);
        double* aRow = A + size_t(k) * size_t(n);
        for (int e = 0; e < nb; ++e) {
            const int c = bl[e].port, m = bl[e].nPorts;
            const double* jb = jc + size_t(c) * kMaxDevPorts;
            switch (m) {
            case 1:
                blockRow<1>(1, b, c, viRow, jb, aRow);
                break;
            case 2:
                blockRow<2>(2, b, c, viRow, jb, aRow);
                break;
            case 3:
                blockRow<3>(3, b, c, viRow, jb, aRow);
                break;
            default:
                blockRow<0>(m, b, c, viRow, jb, aRow);
                break;
            }
            aRow += m;
        }
    }
}

double Runner::solveGroup(int g) {
    if (maxIter <= 0 || g < 0 || size_t(g) >= groupPorts.size())
        return 0;
    const std::vector<int32_t>& P = groupPorts[g];
    const int n = int(P.size());
    if (n == 0)
        return 0;
    double* r = newtonR.data();
    double* dx = newtonDx.data();
    double* A = newtonA.data();
    double entry = 0;
    bool first = true;
    for (int it = 0;;) {
        double norm = 0;
        for (int k = 0; k < n; ++k) {
            r[k] = v[P[k]] - vt[P[k]];
            norm = maxAbsUpdate(norm, r[k]);
        }
        if (!(norm < 1e30))
            return norm;
        if (first) {
            entry = norm;
            first = false;
        }
        if (norm < tol)
            return entry;

        buildA(g, A);
        for (int k = 0; k < n; ++k)
            dx[k] = -r[k];
        if (!luAny(n, A, piv.data()))
            return entry;
        lusAny(n, A, piv.data(), dx);

        double s = 0;
        for (int k = 0; k < n; ++k)
            s = std::max(s, std::fabs(dx[k]));
        if (s > maxStep) {
            const double f = maxStep / s;
            for (int k = 0; k < n; ++k)
                dx[k] *= f;
        }

        if (!careful) {
            for (int k = 0; k < n; ++k)
                v[P[k]] += dx[k];
            evalGroup(g);
        } else {
            for (int k = 0; k < n; ++k)
                vSaved[P[k]] = v[P[k]];
            double f = 1.0;
            for (int t = 0; t < 6; ++t, f *= 0.5) {
                for (int k = 0; k < n; ++k)
                    v[P[k]] = vSaved[P[k]] + f * dx[k];
                evalGroup(g);
                if (groupNorm(g) < norm)
                    break;
            }
        }

        if (++it >= maxIter)
            return entry;
    }
}

void Runner::step(const double* in, double* out) {
    const int nS = sys.nStates, nU = sys.nIn, nP = sys.nPorts, nY = sys.nOut;
    if (!complete || (fn == nullptr && !devs.empty())) {
        for (int k = 0; k < nY; ++k)
            out[k] = 0.0;
        return;
    }
    double* zp = z.data();
    for (int k = 0; k < nS; ++k)
        zp[k] = x[k];
    for (int k = 0; k < nU; ++k)
        zp[nS + k] = in[k];
    sys.csrV.apply(zp, vLin.data());

    // Linear extrapolation of the port voltages from the last two samples.
    for (int p = 0; p < nP; ++p) {
        const double old = v[p];
        v[p] = 2.0 * old - vLast[p];
        vLast[p] = old;
    }
    evalAll();

    const int G = int(groupPorts.size()) - 1;
    bool done = false;
    for (int sweep = 0; sweep < maxSweeps && !done; ++sweep) {
        double worst = 0;
        for (int g = 0; g < G; ++g)
            worst = maxAbsUpdate(worst, solveGroup(g));
        done = worst < tol;
    }
    for (int t = 0; t < allTries && !done; ++t)
        done = solveGroup(G) < tol;
    if (!done) {
        // Last resort: restart from the previous sample's solution with damped,
        // line-searched Newton steps.
        for (int p = 0; p < nP; ++p)
            v[p] = vLast[p];
        evalAll();
        const int32_t keepIter = maxIter;
        const double keepStep = maxStep;
        careful = true;
        maxIter = 60;
        maxStep = 10.0;
        for (int t = 0; t < 4; ++t)
            if (solveGroup(G) < tol)
                break;
        careful = false;
        maxIter = keepIter;
        maxStep = keepStep;
    }

    for (int32_t k : integs) {
        Dev& d = devs[k];
        const double x0 = v[d.port];
        const double u = (d.vPrev + x0) * d.halfT;
        const int ns = std::clamp(d.nStop, 0, 8);
        for (int s = 0; s < ns; ++s)
            d.stop[s] = std::max(std::min(d.stop[s] + u, d.width[s]), -d.width[s]);
        d.flux += u;
        d.vPrev = x0;
    }

    for (int p = 0; p < nP; ++p)
        zp[nS + nU + p] = i[p];
    sys.csrB.apply(zp, vb.data());
    sys.csrY.apply(zp, out);

    probeI.resize(probes.size());
    for (size_t k = 0; k < probes.size(); ++k) {
        const int32_t c = probes[k];
        probeI[k] = (c >= 0 && c < sys.nCap) ? sys.gCap[c] * vb[c] + x[c] : 0.0;
    }

    for (int c = 0; c < sys.nCap; ++c)
        x[c] = -(2.0 * sys.gCap[c] * vb[c] + x[c]);

    for (size_t s = 0; s < sys.gCpl.size(); ++s) {
        const Mat& Gm = sys.gCpl[s];
        const int f = sys.cplFirst[s];
        const int k = Gm.rows;
        // All new histories are formed from the branch voltages, which do not
        // change here, and the old history of the same winding.
        for (int r = 0; r < k; ++r) {
            double h = 0;
            for (int c = 0; c < k; ++c)
                h += Gm(r, c) * vb[f + c];
            x[f + r] += 2.0 * h;
        }
    }
}

} // namespace dk
