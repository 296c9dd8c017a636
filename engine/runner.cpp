#include "engine/runner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "engine/dense.h"
#include "engine/lu.h"
#include "engine/oppoint.h"

namespace dk {

namespace {

// A change of vt above this many volts from one re-evaluation triggers a full
// recomputation of vt: the incremental update's rounding error is then about
// 1e-8 V, far below any useful tolerance.
constexpr double kResyncVolts = 1e8;

constexpr double kInf = std::numeric_limits<double>::infinity();

// max |x| that lets NaN through: a NaN element makes the result NaN, and a
// NaN result stays NaN whatever follows.
inline double maxAbsUpdate(double m, double x) {
    const double a = std::fabs(x);
    return (a <= m || m != m) ? m : a;
}

// Calls f with a device's port count m as a compile-time constant for the
// small devices (std::integral_constant<int, 1>, 2 or 3) and 0 for wider
// ones, so that the loops over one device's ports unroll where they are short.
template <class F>
[[gnu::always_inline]] inline decltype(auto) byPorts(int m, F&& f) {
    switch (m) {
    case 1:
        return f(std::integral_constant<int, 1>{});
    case 2:
        return f(std::integral_constant<int, 2>{});
    case 3:
        return f(std::integral_constant<int, 3>{});
    default:
        return f(std::integral_constant<int, 0>{});
    }
}

} // namespace

void Runner::set(const Sys& s) {
    sys = s;
    prepare();
}

void Runner::take(Sys& s) {
    std::swap(sys, s);
    prepare();
}

bool Runner::solveOperatingPoint(const double* in, OpReport* report) {
    OpPoint p;
    if (!findOpPoint(*this, in, p, report))
        return false;
    x = p.x;
    v = p.v;
    vLast = p.v;
    i = p.i;
    for (size_t k = 0; k < p.jac.size() && k < carry.jac.size(); ++k)
        carry.jac[k] = p.jac[k];
    devs = p.devs;
    std::fill(carry.vEval.begin(), carry.vEval.end(), std::numeric_limits<double>::quiet_NaN());
    carry.inv.valid = false;
    return true;
}

namespace {

// After an evaluation of a device with n ports: copies its row-major n x n
// Jacobian into its ports' rows of jac (16 doubles per row), remembers the
// voltages and currents of the evaluation, and returns how far the Jacobian
// has moved from the one the kept inverse was made with (rows `kept`): the
// largest change in each row times the largest |Vi| in that port's column,
// the size of the change it makes to the Newton matrix. N > 0 fixes n at
// compile time.
template <int N>
[[gnu::always_inline]] inline double keepEval(int n, const double* __restrict J, double* __restrict rows,
                                              const double* __restrict kept, const double* __restrict colMax,
                                              const double* __restrict vv, const double* __restrict ii,
                                              double* __restrict vE, double* __restrict iE) {
    const int nn = N > 0 ? N : n;
    double drift = 0;
    for (int r = 0; r < nn; ++r) {
        double d = 0;
        for (int c = 0; c < nn; ++c) {
            const double e = J[r * nn + c];
            rows[r * kMaxDevPorts + c] = e;
            d = std::max(d, std::fabs(e - kept[r * kMaxDevPorts + c]));
        }
        drift = std::max(drift, d * colMax[r]);
        vE[r] = vv[r];
        iE[r] = ii[r];
    }
    return drift;
}

} // namespace

// After device k was evaluated into i (its Jacobian J, row-major): its rows
// of jac, its evaluation point, and the drift of its Jacobian from the kept
// inverse's (see keepEval).
double Runner::keep(int k, const double* J) {
    const Dev& d = devs[k];
    const int n = d.nPorts, c = d.port;
    const size_t o = size_t(c) * kMaxDevPorts;
    work.devStale[size_t(k)] = 0;
    double* rows = carry.jac.data() + o;
    const double* kept = carry.jInv.data() + o;
    const double* cm = prep.viColMax.data() + c;
    const double* vv = v.data() + c;
    const double* ii = i.data() + c;
    double* vE = carry.vEval.data() + c;
    double* iE = carry.iEval.data() + c;
    return byPorts(n, [&](auto N) { return keepEval<decltype(N)::value>(n, J, rows, kept, cm, vv, ii, vE, iE); });
}

void Runner::evalDev(int k) {
    const Dev& d = devs[k];
    double J[kMaxDevPorts * kMaxDevPorts];
    fn(d, v.data() + d.port, i.data() + d.port, J);
    carry.jDrift[size_t(k)] = keep(k, J);
    carry.driftMax = std::max(carry.driftMax, carry.jDrift[size_t(k)]);
}

// Devices a and b (of the same kind) by the pair function.
void Runner::evalPair(int a, int b) {
    const Dev& da = devs[a];
    const Dev& db = devs[b];
    double Ja[kMaxDevPorts * kMaxDevPorts], Jb[kMaxDevPorts * kMaxDevPorts];
    fnPair(da, db, v.data() + da.port, v.data() + db.port, i.data() + da.port, i.data() + db.port, Ja, Jb);
    carry.jDrift[size_t(a)] = keep(a, Ja);
    carry.jDrift[size_t(b)] = keep(b, Jb);
    carry.driftMax = std::max(carry.driftMax, std::max(carry.jDrift[size_t(a)], carry.jDrift[size_t(b)]));
}

// vt = vLin + Vi * i, from the present currents.
void Runner::syncVt() {
    const int nP = sys.nPorts;
    denseApplyCols(prep.mK.data(), prep.ldP, nP, i.data(), work.ki.data());
    for (int p = 0; p < nP; ++p)
        work.vt[p] = work.vLin[p] + work.ki[p];
}

void Runner::evalAll() {
    for (size_t k = 0; k < devs.size(); ++k)
        evalDev(int(k));
    ++stats.evals;
    syncVt();
}

// Re-evaluates the devices of group g and moves vt by the change of their
// currents, column by column of Vi, so every port sees the new currents.
void Runner::evalGroup(int g) {
    const std::vector<int32_t>& P = prep.groupPorts[g];
    for (int32_t p : P)
        work.iSaved[p] = i[p];
    for (int32_t k : prep.groupDevs[g])
        evalDev(k);
    const size_t nP = v.size();
    double biggest = 0;
    double* __restrict t = work.vt.data();
    const double* cur = i.data();
    const double* saved = work.iSaved.data();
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
    if (biggest * prep.viMax > kResyncVolts)
        syncVt();
}

double Runner::groupNorm(int g) const {
    double m = 0;
    for (int32_t p : prep.groupPorts[g])
        m = maxAbsUpdate(m, v[p] - work.vt[p]);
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
    const int32_t* P = prep.groupPorts[g].data();
    const int n = int(prep.groupPorts[g].size());
    const int nP = sys.Vi.cols;
    const double* vi = sys.Vi.data.data();
    const double* jc = carry.jac.data();
    const Blk* bl = prep.blocks[g].data();
    const int nb = int(prep.blocks[g].size());
    for (int k = 0; k < n; ++k) {
        const int b = P[k];
        const double* viRow = vi + size_t(b) * size_t(nP);
        double* aRow = A + size_t(k) * size_t(n);
        for (int e = 0; e < nb; ++e) {
            const int c = bl[e].port, m = bl[e].nPorts;
            const double* jb = jc + size_t(c) * kMaxDevPorts;
            byPorts(m, [&](auto N) { blockRow<decltype(N)::value>(m, b, c, viRow, jb, aRow); });
            aRow += m;
        }
    }
}

double Runner::solveGroup(int g) { return solveGroup(g, opt.maxIter, opt.maxStep, false); }

double Runner::solveGroup(int g, int32_t iters, double limit, bool careful) {
    if (iters <= 0 || g < 0 || size_t(g) >= prep.groupPorts.size())
        return 0;
    const std::vector<int32_t>& P = prep.groupPorts[g];
    const int n = int(P.size());
    if (n == 0)
        return 0;
    double* r = work.newtonR.data();
    double* dx = work.newtonDx.data();
    double* A = work.newtonA.data();
    double entry = 0;
    bool first = true;
    for (int it = 0;;) {
        double norm = 0;
        for (int k = 0; k < n; ++k) {
            r[k] = v[P[k]] - work.vt[P[k]];
            norm = maxAbsUpdate(norm, r[k]);
        }
        if (!(norm < 1e30))
            return norm;
        if (first) {
            entry = norm;
            first = false;
        }
        if (norm < opt.tol)
            return entry;

        buildA(g, A);
        for (int k = 0; k < n; ++k)
            dx[k] = -r[k];
        if (!luAny(n, A, work.piv.data()))
            return entry;
        lusAny(n, A, work.piv.data(), dx);

        double s = 0;
        for (int k = 0; k < n; ++k)
            s = std::max(s, std::fabs(dx[k]));
        if (s > limit) {
            const double f = limit / s;
            for (int k = 0; k < n; ++k)
                dx[k] *= f;
        }

        if (!careful) {
            for (int k = 0; k < n; ++k)
                v[P[k]] += dx[k];
            evalGroup(g);
        } else {
            for (int k = 0; k < n; ++k)
                work.vSaved[P[k]] = v[P[k]];
            double f = 1.0;
            for (int t = 0; t < 6; ++t, f *= 0.5) {
                for (int k = 0; k < n; ++k)
                    v[P[k]] = work.vSaved[P[k]] + f * dx[k];
                evalGroup(g);
                if (groupNorm(g) < norm)
                    break;
            }
        }

        if (++it >= iters)
            return entry;
    }
}

void Runner::buildJointA(double* At) const {
    // Column q of I - Vi * J, for port q = c + j of a device block {c, m}, is
    // e_q minus, for each of the device's ports c + r, jac[c + r][j] times
    // column c + r of Vi, which is row c + r of ViT: sums of whole contiguous
    // rows, each column written as a row of At.
    const int nP = sys.nPorts;
    const size_t lp = size_t(prep.ldP);
    const double* viT = sys.ViT.data.data();
    const double* jc = carry.jac.data();
    for (int q = 0; q < nP; ++q) {
        double* col = At + size_t(q) * lp;
        for (int p = 0; p < nP; ++p)
            col[p] = p == q ? 1.0 : 0.0;
    }
    for (const Blk& bl : prep.blocks.back()) {
        const int c = bl.port, m = bl.nPorts;
        for (int j = 0; j < m; ++j) {
            double* __restrict col = At + size_t(c + j) * lp;
            for (int r = 0; r < m; ++r) {
                const double f = jc[size_t(c + r) * kMaxDevPorts + size_t(j)];
                if (f == 0.0)
                    continue;
                const double* __restrict vc = viT + size_t(c + r) * size_t(nP);
                for (int p = 0; p < nP; ++p)
                    col[p] -= f * vc[p];
            }
        }
    }
}

namespace {

// For an m-port device: when every port j lies within `within` times
// widen[j] volts of its last evaluation (a NaN distance never does), or, for
// one port, when both the port and its last evaluation lie at or below `off`,
// where the device's current is constant, its currents linearised there,
// i = iE + J (v - vE) with J's rows 16 doubles apart, and true; else false and
// nothing written. M > 0 fixes m at compile time.
template <int M>
[[gnu::always_inline]] inline bool linearised(int m, double within, const double* __restrict widen, double off,
                                              const double* __restrict jrows, const double* __restrict vv,
                                              const double* __restrict vE, const double* __restrict iE,
                                              double* __restrict ii) {
    const int mm = M > 0 ? M : m;
    double d[kMaxDevPorts];
    bool near = true;
    for (int j = 0; j < mm; ++j) {
        d[j] = vv[j] - vE[j];
        near &= std::fabs(d[j]) < within * widen[j];
    }
    if (M == 1 && !near)
        near = vv[0] <= off && vE[0] <= off;
    if (!near)
        return false;
    for (int r = 0; r < mm; ++r) {
        double s = iE[r];
        for (int j = 0; j < mm; ++j)
            s += jrows[r * kMaxDevPorts + j] * d[j];
        ii[r] = s;
    }
    return true;
}

} // namespace

// Every device at the present v: a device whose ports all lie within `within`
// volts (times the port's widen) of where it was last evaluated gets its
// currents from the Jacobian rows of that evaluation (first order; the error
// is of the order of the model's curvature times within squared), every
// other device is evaluated.
// An integrating device is evaluated at the first pass of every sample: its
// current also depends on its memory, which moves when a sample ends (within a
// sample it is linearised like the others, a one-port one over integWiden
// times the window). A one-port device that stays cut off (at or below its
// devOff, where its current is constant) is linearised however far it moved.
// The devices to evaluate are listed first and then evaluated, two neighbours
// of the same kind at once by fnPair where the owner gave one. Ends with
// vt = vLin + Vi * i and the residual vt - v in the second half of jr; returns
// its largest magnitude (NaN when any element is NaN).
double Runner::evalNear(double within) {
    const double* jc = carry.jac.data();
    const double* vv = v.data();
    const double* vE = carry.vEval.data();
    const double* iE = carry.iEval.data();
    double* ii = i.data();
    const Blk* bl = prep.blocks.back().data();
    const size_t nD = prep.blocks.back().size();
    const uint8_t* stale = work.devStale.data();
    const uint8_t* integ = prep.devInteg.data();
    // With within <= 0 every device that moved is evaluated, cut off or not.
    const double* off = within > 0 ? prep.devOff.data() : nullptr;
    const double wide = within * opt.integWiden;
    int32_t* list = work.due.data();
    size_t nDue = 0;
    for (size_t k = 0; k < nD; ++k) {
        const int c = bl[k].port, m = bl[k].nPorts;
        const double* widen = devs[k].widen;
        bool done = false;
        if (!stale[k]) {
            const double* rows = jc + size_t(c) * kMaxDevPorts;
            // Only a one-port device has a wider window when it integrates,
            // and a cut-off voltage.
            done = byPorts(m, [&](auto N) {
                constexpr int M = decltype(N)::value;
                const double w = M == 1 && integ[k] ? wide : within;
                const double o = M == 1 && off ? off[k] : -kInf;
                return linearised<M>(m, w, widen, o, rows, vv + c, vE + c, iE + c, ii + c);
            });
        }
        if (!done)
            list[nDue++] = int32_t(k);
    }
    // The listed devices, two of a kind at once where the owner can.
    for (size_t e = 0; e < nDue; ++e) {
        const int32_t k = list[e];
        if (fnPair && e + 1 < nDue && devs[size_t(k)].kind == devs[size_t(list[e + 1])].kind) {
            evalPair(k, list[e + 1]);
            ++e;
        } else {
            evalDev(k);
        }
    }
    ++stats.evals;
    const int nP = sys.nPorts;
    denseApplyCols(prep.mK.data(), prep.ldP, nP, ii, work.ki.data());
    return denseTargetResidual(nP, work.vLin.data(), work.ki.data(), vv, work.vt.data(), work.jr.data() + prep.ldP);
}

namespace {

// The currents of an m-port device moved along its Jacobian rows (16 doubles
// apart) by the port step d: i += J d. M > 0 fixes m at compile time.
template <int M>
[[gnu::always_inline]] inline void alongJacobian(int m, const double* __restrict jrows, const double* __restrict d,
                                                 double* __restrict ii) {
    const int mm = M > 0 ? M : m;
    for (int r = 0; r < mm; ++r) {
        double s = ii[r];
        for (int j = 0; j < mm; ++j)
            s += jrows[r * kMaxDevPorts + j] * d[j];
        ii[r] = s;
    }
}

} // namespace

// The last step of a converged joint solve: v += dx, every device's currents
// following by its Jacobian rows, as evalNear would linearise them there.
void Runner::linearStep(const double* dx) {
    const double* jc = carry.jac.data();
    double* ii = i.data();
    const Blk* bl = prep.blocks.back().data();
    const size_t nD = prep.blocks.back().size();
    for (size_t k = 0; k < nD; ++k) {
        const int c = bl[k].port, m = bl[k].nPorts;
        const double* rows = jc + size_t(c) * kMaxDevPorts;
        byPorts(m, [&](auto N) { alongJacobian<decltype(N)::value>(m, rows, dx + c, ii + c); });
    }
    denseAddScaled(sys.nPorts, v.data(), 1.0, dx);
}

bool Runner::invertJoint() {
    ++stats.inversions;
    carry.updatedSince = 0;
    buildJointA(carry.inv.a.data());
    carry.jInv = carry.jac;
    for (double& d : carry.jDrift)
        d = 0;
    carry.driftMax = 0;
    return carry.inv.invert();
}

// Brings the kept inverse to the present Jacobian of every device whose
// Jacobian has drifted by more than `at` from the one the inverse was made
// with: column c + j of the Newton matrix I - Vi * J changes by minus the
// sum over the device's ports c + r of the change of jac[c + r][j] times
// column c + r of Vi (its column in mK), so the device's columns grow by
// W F with W its columns of Vi and F minus the change of its Jacobian block;
// they update the inverse together, in one pass over it (devices wider than
// kBlockColumns column by column). A device that changes a little keeps its
// old Jacobian in the inverse; the Newton steps then converge a little
// slower, never elsewhere. False when an update finds the new matrix near
// singular (inverse dropped).
bool Runner::updateJoint(double at) {
    const int nP = sys.nPorts;
    const size_t lp = size_t(prep.ldP);
    const Blk* bl = prep.blocks.back().data();
    const size_t nD = prep.blocks.back().size();
    double* drift = carry.jDrift.data();
    double* kept = carry.jInv.data();
    const double* now = carry.jac.data();
    if (!(carry.driftMax > at))
        return true;
    double left = 0;  // the largest drift of the devices left as they are
    for (size_t k = 0; k < nD; ++k) {
        if (!(drift[k] > at)) {
            left = std::max(left, drift[k]);
            continue;
        }
        drift[k] = 0;
        const int c = bl[k].port, m = bl[k].nPorts;
        // F = minus the change of the device's Jacobian block, row by row;
        // jInv takes the present Jacobian.
        double f[kMaxDevPorts * kMaxDevPorts];
        for (int r = 0; r < m; ++r)
            for (int j = 0; j < m; ++j) {
                const size_t o = size_t(c + r) * kMaxDevPorts + size_t(j);
                f[r * m + j] = kept[o] - now[o];
                kept[o] = now[o];
            }
        stats.updates += m;
        carry.updatedSince += m;
        if (m <= kBlockColumns) {
            // W: the device's columns of Vi, as they stand in mK.
            if (!carry.inv.addColumns(c, m, prep.mK.data() + size_t(c) * lp, f))
                return false;
            continue;
        }
        // Wider devices: one column at a time, W its change and F one.
        double* u = work.jr.data() + 2 * lp;
        const double one = 1.0;
        for (int j = 0; j < m; ++j) {
            std::fill(u, u + lp, 0.0);
            for (int r = 0; r < m; ++r)
                denseAddScaled(nP, u, f[r * m + j], prep.mK.data() + size_t(c + r) * lp);
            if (!carry.inv.addColumns(c + j, 1, u, &one))
                return false;
        }
    }
    carry.driftMax = left;
    return true;
}

// The factor that scales a joint Newton step dx so that no port moves by more
// than limit volts, 1 when none would (and when dx holds a NaN, which then makes
// the step fail). The ports of integrating devices are not limited: their
// currents follow their voltages times half a sample period, so even a
// hundred-volt step moves them little, and at a low rate such a port can
// land hundreds of volts from its prediction when a device beside it cuts
// off. Limited to 30 V, such a step crawls there for more iterations than a
// solve has.
double Runner::stepFactor(const double* dx, double limit) const {
    const int nP = sys.nPorts;
    double big = denseMaxAbs(nP, dx);
    if (big > limit && !prep.integs.empty()) {
        big = 0;
        for (int p = 0; p < nP; ++p)
            if (!prep.portFree[size_t(p)])
                big = maxAbsUpdate(big, dx[p]);
    }
    return big > limit ? limit / big : 1.0;
}

// Limits the Newton step across every junction as circuit simulators do
// (SPICE's pnjlim): a step that ends above the critical voltage and moves the
// junction by more than two thermal voltages from where it was last evaluated
// becomes a step of the junction current's logarithm instead. Newton's method
// on an exponential overshoots far into forward conduction from a linearisation
// made while the junction was off (the rectifier's first sample of a
// conduction pulse), and from up there it comes down by only one thermal
// voltage per iteration; the limited step approaches the solution from below,
// where it converges in a few. The limit changes the path of the iterations,
// not what they converge to: convergence is still judged by the residual at
// the point reached.
void Runner::limitJunctions() {
    for (int32_t k : prep.junctions) {
        const Dev& d = devs[size_t(k)];
        const double vj = d.junctionVt, old = carry.vEval[size_t(d.port)];
        double& now = v[size_t(d.port)];
        if (!(now > d.junctionCrit) || !(std::fabs(now - old) > 2 * vj))
            continue;  // also a junction never evaluated (old NaN)
        if (old > 0) {
            const double arg = 1 + (now - old) / vj;
            now = arg > 0 ? old + vj * std::log(arg) : d.junctionCrit;
        } else {
            now = vj * std::log(now / vj);
        }
    }
}

// Newton iterations on the whole port system. Each iteration brings the kept
// inverse to the devices whose Jacobians have moved (updateJoint) and
// multiplies the residual by it. A step below stepTol (10 tol if less) on
// every port, from a residual below that as well, ends the solve: it is taken
// with every device linearised at its end (linearStep). Otherwise the step is
// limited to `limit` volts on every port but an integrating device's
// (stepFactor), moves every port, the steps across junctions are limited
// (limitJunctions) and the devices are evaluated there (those that moved less
// than skipVolts, or 100 tol if less, since their last evaluation are
// linearised about it); a step after which the residual is at least `grow`
// times what it was is halved, at most `halvings` times, and the solve ends
// unconverged after `iters` evaluations. A step that shrinks the residual by
// less than renewRatio makes the next iteration a true Newton step: every
// device whose Jacobian moved at all since the inverse took it updates the
// inverse, which costs a few column updates where a fresh inversion costs a
// pass over the whole matrix per port (the inversion is made instead when
// updates are off or after refreshAfter updated columns). With `evaluated` the devices were
// evaluated at the present v; without it, i holds their linearisation about
// their last evaluation, and the first step is always taken and the devices
// evaluated as above (the far linearisation says nothing about the inverse).
// True once a step is small enough; false on divergence, a singular Newton
// matrix, or `iters` evaluations without convergence.
bool Runner::solveJoint(double norm, bool evaluated, int32_t iters, int32_t halvings, double grow, double limit) {
    const int nP = sys.nPorts;
    if (!(norm < 1e30))
        return false;
    if (evaluated && iters <= 0)
        return true;
    double* dx = work.jr.data();
    const double* r = work.jr.data() + prep.ldP;
    double* vv = v.data();
    double* back = work.vBack.data();
    const double within = std::min(opt.skipVolts, 100.0 * opt.tol);
    const double small = std::min(opt.stepTol, 10.0 * opt.tol);
    const int its = std::max(iters, 1);
    bool renew = false;
    for (int it = 0;; ++it) {
        if (carry.inv.valid && opt.updateAt > 0)
            updateJoint(renew ? 0.0 : opt.updateAt);
        renew = false;
        if (!carry.inv.valid && !invertJoint())
            return false;
        carry.inv.solve(r, dx);
        ++stats.solves;
        // The residual must be small as well: a kept inverse made where a
        // device was far steeper than it is now (a junction driven deep into
        // conduction and back) can shrink any residual into a small step.
        // A NaN step is never small; stepFactor lets it through to fail below.
        if ((evaluated || it > 0) && norm < small && denseMaxAbs(nP, dx) < small) {
            linearStep(dx);
            return true;
        }
        if (it == its)
            return false;
        double f = stepFactor(dx, limit);
        std::copy_n(vv, nP, back);
        denseAddScaled(nP, vv, f, dx);
        limitJunctions();
        double next = evalNear(within);
        // A step that left the residual larger than it found it (or `grow`
        // times as large) is halved from where it started, a few times at
        // most: near a knee of a device's curve (a saturating current, a
        // current at the edge of cut-off) full Newton steps can
        // swing from one side to the other for ever, and every such sample
        // would end in the fallbacks.
        // The first residual of a step without `evaluated` is that of the far
        // linearisation and says nothing about the step.
        for (int h = 0; h < halvings && (evaluated || it > 0) && next >= grow * norm && next < 1e30; ++h) {
            ++stats.halvings;
            f *= 0.5;
            std::copy_n(back, nP, vv);
            denseAddScaled(nP, vv, f, dx);
            limitJunctions();
            next = evalNear(within);
        }
        if (!(next < 1e30)) {
            carry.inv.valid = false;
            return false;
        }
        if ((evaluated || it > 0) && !(next <= opt.renewRatio * norm)) {
            if (opt.updateAt > 0 && carry.updatedSince < opt.refreshAfter)
                renew = true;
            else
                carry.inv.valid = false;
        }
        norm = next;
    }
}

// A step whose joint solve from the prediction failed, solved by continuation
// in its linear part: the port voltages' linear part vLin moves from the
// previous sample's (vLinLast) towards this one's in stages, and each stage is
// a joint solve from the solution of the one before, starting from the
// previous sample's solution, which very nearly solves the first stage's
// circuit. A stage that fails is retried from the last solved one with half
// the increment, a stage that converges doubles the next. The last stage
// solves this sample's own equations, so the result is the one a direct solve
// converges to; the stages only lead the Newton iterations there along the
// path the circuit takes, where each start lies close to its solution (a
// large, fast input at a low rate moves ports by hundreds of volts in a
// sample, and from the far prediction the iterations cycle between the
// sides of a knee). False after contStages joint solves without reaching the
// last stage (v is then the last solved stage's, or the previous sample's),
// and at once with contStages 0.
bool Runner::solveContinued() {
    const int nP = sys.nPorts;
    if (opt.contStages <= 0)
        return false;
    ++stats.continued;
    std::copy_n(work.vLin.data(), nP, work.vLinStep.data());
    std::copy_n(vLast.data(), nP, work.vGood.data());
    std::copy_n(vLast.data(), nP, v.data());
    const double within = std::min(opt.skipVolts, 100.0 * opt.tol);
    double at = 0, inc = carry.contNow ? std::min(1.0, carry.contInc) : 1.0 / std::max(opt.contFirst, 1);
    double least = 1.0;  // the smallest increment that converged
    int32_t used = 0;
    bool done = false;
    for (int32_t s = 0; s < opt.contStages && !done; ++s) {
        const double to = std::min(1.0, at + inc);
        if (to >= 1.0) {
            std::copy_n(work.vLinStep.data(), nP, work.vLin.data());
        } else {
            for (int p = 0; p < nP; ++p)
                work.vLin[p] = carry.vLinLast[p] + to * (work.vLinStep[p] - carry.vLinLast[p]);
        }
        ++stats.stages;
        ++used;
        if (solveJoint(evalNear(within), true, opt.jointIter, opt.maxHalvings, opt.contGrow, opt.jointMaxStep)) {
            least = std::min(least, to - at);
            at = to;
            done = to >= 1.0;
            std::copy_n(v.data(), nP, work.vGood.data());
            inc *= 2;
        } else {
            std::copy_n(work.vGood.data(), nP, v.data());
            inc = 0.5 * (to - at);
        }
    }
    std::copy_n(work.vLinStep.data(), nP, work.vLin.data());
    carry.contNow = done && used > 1;
    carry.contInc = std::min(1.0, 2 * least);
    return done;
}

// The sweeps over the groups, then the all-devices solves, then the last
// resort; each stage runs only when the one before did not converge.
void Runner::solveSweeps() {
    const int nP = sys.nPorts;
    const int G = int(prep.groupPorts.size()) - 1;
    bool done = false;
    for (int k = 0; k < opt.maxSweeps && !done; ++k) {
        double worst = 0;
        for (int g = 0; g < G; ++g)
            worst = maxAbsUpdate(worst, solveGroup(g));
        done = worst < opt.tol;
    }
    for (int t = 0; t < opt.allTries && !done; ++t)
        done = solveGroup(G) < opt.tol;
    if (!done) {
        // Last resort: restart from the previous sample's solution with damped,
        // line-searched Newton steps.
        for (int p = 0; p < nP; ++p)
            v[p] = vLast[p];
        evalAll();
        for (int t = 0; t < 4; ++t)
            if (solveGroup(G, 60, 10.0, true) < opt.tol)
                break;
    }
}

void Runner::step(const double* in, double* out) {
    const int nS = sys.nStates, nU = sys.nIn, nP = sys.nPorts, nY = sys.nOut;
    if (!prep.complete || (fn == nullptr && !devs.empty())) {
        for (int k = 0; k < nY; ++k)
            out[k] = 0.0;
        return;
    }
    ++stats.steps;
    double* zp = work.z.data();
    std::copy_n(x.data(), nS, zp);
    std::copy_n(in, nU, zp + nS);
    denseApplyCols(prep.mV.data(), prep.ldP, nS + nU, zp, work.vLin.data());

    // Linear extrapolation of the port voltages from the last two samples.
    for (int p = 0; p < nP; ++p) {
        const double old = v[p];
        v[p] = 2.0 * old - vLast[p];
        vLast[p] = old;
    }

    if (opt.schedule == kScheduleJoint) {
        // The devices' currents at the prediction, linearised about their last
        // evaluation (the previous solution): the first Newton step then
        // solves the circuit linearised there, and for a smooth signal the
        // first evaluation, after that step, usually meets the tolerance.
        // When the joint solve fails: by continuation from the previous
        // sample (solveContinued); should that fail too, once more from the
        // prediction with the devices evaluated and the inverse made there,
        // and then the sweeps schedule from the prediction with all its stages.
        for (int p = 0; p < nP; ++p)
            work.vSaved[p] = v[p];
        std::copy(prep.devInteg.begin(), prep.devInteg.end(), work.devStale.begin());
        const double far = std::numeric_limits<double>::infinity();
        bool done = !carry.contNow && solveJoint(evalNear(far), false, opt.jointIter, opt.maxHalvings, 1.0, opt.jointMaxStep);
        if (!done)
            done = solveContinued();
        for (int attempt = 0; attempt < 2 && !done; ++attempt) {
            for (int p = 0; p < nP; ++p)
                v[p] = work.vSaved[p];
            if (attempt == 0) {
                carry.inv.valid = false;
                done = solveJoint(evalNear(-1.0), true, opt.maxIter, opt.maxHalvings, 1.0, opt.maxStep);
            } else {
                ++stats.fallbacks;
                evalAll();
                solveSweeps();
                done = true;
            }
        }
    } else {
        evalAll();
        solveSweeps();
    }

    for (int32_t k : prep.integs) {
        Dev& d = devs[k];
        const double x0 = v[d.port];
        const double u = (d.vPrev + x0) * d.halfT;
        if (memFn)
            memFn(d, u);
        d.flux += u;
        d.vPrev = x0;
    }

    // The new states and the outputs from z = [x; u; i] in one product; the
    // probed capacitors' currents g vb + x from their branch voltages first.
    const int nAll = nS + nU + nP;
    double* zi = zp + nS + nU;
    std::copy_n(i.data(), nP, zi);
    probeI.resize(probes.size());
    for (size_t k = 0; k < probes.size(); ++k) {
        const int32_t c = probes[k];
        double vbc = 0;
        if (c >= 0 && c < sys.nCap && c < nS)
            denseApply(prep.mB.data() + size_t(c) * size_t(nAll), 1, nAll, nAll, zp, &vbc);
        probeI[k] = (c >= 0 && c < sys.nCap && c < nS) ? sys.gCap[c] * vbc + x[c] : 0.0;
    }
    denseApplyCols(prep.mXY.data(), prep.ldXY, nAll, zp, work.xy.data());
    std::copy_n(work.xy.data(), nS, x.data());
    std::copy_n(work.vLin.data(), nP, carry.vLinLast.data());
    for (int k = 0; k < nY; ++k)
        out[k] = work.xy[nS + k];
}

} // namespace dk
