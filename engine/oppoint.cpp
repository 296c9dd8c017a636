#include "engine/oppoint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/lu.h"

namespace dk {

namespace {

// With every row of the Newton matrix scaled to unit size, a pivot below this
// at the solution is the rounding left of a zero: a node reached only through
// capacitors (its DC voltage is undetermined) or a loop of windings (its DC
// current is). On the way there a far-off iterate (a diode far forward, a
// device cut off) may leave parts of a circuit nearly without a DC path, so
// only the solution is held to it (a floating node's is about 3e-15, a
// regular circuit's many orders of magnitude larger).
constexpr double kSingularPivot = 1e-11;

// The equations of the circuit at rest, over the unknowns w = [y; v]: y the
// states scaled to volts (x = s .* y, s a capacitor's companion conductance or
// a winding's own one, so that every unknown is of the size of a node
// voltage), v the port voltages.
//
// A history current stays put when the state update leaves it unchanged: a
// capacitor's when x = -g vb (it carries no current), a coupled set's when its
// branch voltages vb are zero (its windings are shorts). With vb = Bx x + Bu u
// + Bi i the state rows read A y + Bu u + Bi i = 0, in volts like the port
// rows; the port rows are the runner's own port equations at the fixed point,
// v - Vx x - Vu u - Vi i = 0. The states cannot be eliminated first: with the
// ports open, parts of a circuit may have no DC path at all (a network fed
// and loaded only through devices), so only the devices' conductances make
// the system regular.
struct Rest {
    int32_t nS = 0, nP = 0, n = 0;
    std::vector<double> scale;    // s (nS)
    std::vector<double> withPorts; // per state row: 1 when it sees the port currents, 0 when not
    std::vector<double> A;        // state rows over y (nS x nS)
    std::vector<double> bu;       // state rows: Bu u at full input (nS)
    std::vector<double> vu;       // port rows: Vu u at full input (nP)
};

// Fills the rest equations. False when the system is incomplete.
bool restEquations(const Runner& r, const double* in, Rest& e) {
    const Sys& s = r.sys;
    if (!r.prep.complete)
        return false;
    const int32_t nS = s.nStates, nU = s.nIn, nP = s.nPorts, nC = std::min(s.nCap, nS);
    e.nS = nS;
    e.nP = nP;
    e.n = nS + nP;
    e.scale.assign(size_t(nS), 1.0);
    for (int32_t c = 0; c < nC; ++c)
        if (s.gCap[size_t(c)] != 0)
            e.scale[size_t(c)] = s.gCap[size_t(c)];
    for (size_t t = 0; t < s.gCpl.size() && t < s.cplFirst.size(); ++t)
        for (int32_t k = 0; k < s.gCpl[t].rows; ++k) {
            const double g = std::fabs(s.gCpl[t](k, k));
            const size_t j = size_t(s.cplFirst[t]) + size_t(k);
            if (j < size_t(nS) && g > 0 && std::isfinite(g))
                e.scale[j] = g;
        }

    e.A.assign(size_t(nS) * size_t(nS), 0.0);
    e.withPorts.assign(size_t(nS), 1.0);
    e.bu.assign(size_t(nS), 0.0);
    for (int32_t row = 0; row < nS; ++row) {
        double* a = e.A.data() + size_t(row) * size_t(nS);
        if (row < nC && s.gCap[size_t(row)] == 0) {
            a[row] = 1.0; // no capacitance: the history current alternates about 0
            e.withPorts[size_t(row)] = 0.0;
            continue;
        }
        for (int32_t j = 0; j < nS; ++j)
            a[j] = s.Bx(row, j) * e.scale[size_t(j)];
        if (row < nC)
            a[row] += 1.0;
        double b = 0;
        for (int32_t k = 0; k < nU; ++k)
            b += s.Bu(row, k) * in[k];
        e.bu[size_t(row)] = b;
    }
    e.vu.assign(size_t(nP), 0.0);
    for (int32_t p = 0; p < nP; ++p) {
        double v = 0;
        for (int32_t k = 0; k < nU; ++k)
            v += s.Vu(p, k) * in[k];
        e.vu[size_t(p)] = v;
    }
    return true;
}

// Damped Newton iterations on the rest equations at input level lambda (the
// inputs scaled by it).
struct RestSolve {
    const Runner& r;
    const std::vector<Dev>& devs;
    const Rest& e;
    std::vector<double> i, J, F, N, dw, wTry, iTry, JTry, FTry, bar, rowInv;
    std::vector<int> piv;
    int32_t iterations = 0;
    bool regular = false; // the last Newton matrix was far from singular

    RestSolve(const Runner& run, const std::vector<Dev>& ds, const Rest& eq) : r(run), devs(ds), e(eq) {
        const size_t nP = size_t(eq.nP), n = size_t(eq.n);
        i.assign(nP, 0.0);
        J.assign(nP * kMaxDevPorts, 0.0);
        F.assign(n, 0.0);
        N.assign(n * n, 0.0);
        dw.assign(n, 0.0);
        wTry = F;
        FTry = F;
        bar = F;
        rowInv = F;
        iTry = i;
        JTry = J;
        piv.assign(n, 0);
    }

    // Currents and Jacobian rows (16 per port, as the runner keeps them) of
    // every device at the port voltages of w, then the residual; returns its
    // largest magnitude (infinity when anything is not finite).
    double eval(const std::vector<double>& w, double lambda, std::vector<double>& ii, std::vector<double>& jj,
                std::vector<double>& ff) const {
        const Sys& s = r.sys;
        const int32_t nS = e.nS, nP = e.nP;
        const double* v = w.data() + nS;
        std::fill(ii.begin(), ii.end(), 0.0);
        for (const Dev& d : devs) {
            double Jd[kMaxDevPorts * kMaxDevPorts];
            r.fn(d, v + d.port, ii.data() + d.port, Jd);
            for (int32_t a = 0; a < d.nPorts; ++a)
                for (int32_t b = 0; b < d.nPorts; ++b)
                    jj[size_t(d.port + a) * kMaxDevPorts + size_t(b)] = Jd[a * d.nPorts + b];
        }
        double worst = 0;
        auto track = [&](double f) {
            const double a = std::fabs(f);
            if (!(a <= worst))
                worst = std::isfinite(a) ? a : std::numeric_limits<double>::infinity();
        };
        for (int32_t row = 0; row < nS; ++row) {
            const double* a = e.A.data() + size_t(row) * size_t(nS);
            double f = lambda * e.bu[size_t(row)];
            for (int32_t j = 0; j < nS; ++j)
                f += a[j] * w[size_t(j)];
            const double rs = e.withPorts[size_t(row)];
            if (rs != 0)
                for (int32_t q = 0; q < nP; ++q)
                    f += rs * s.Bi(row, q) * ii[size_t(q)];
            ff[size_t(row)] = f;
            track(f);
        }
        for (int32_t p = 0; p < nP; ++p) {
            double t = lambda * e.vu[size_t(p)];
            for (int32_t j = 0; j < nS; ++j)
                t += s.Vx(p, j) * e.scale[size_t(j)] * w[size_t(j)];
            for (int32_t q = 0; q < nP; ++q)
                t += s.Vi(p, q) * ii[size_t(q)];
            ff[size_t(nS + p)] = v[p] - t;
            track(ff[size_t(nS + p)]);
        }
        return worst;
    }

    // The Newton matrix at the present Jacobian rows, rows scaled to unit
    // size, factorised; false when it is singular. dw receives the step.
    bool newtonStep() {
        const Sys& s = r.sys;
        const int32_t nS = e.nS, nP = e.nP, n = e.n;
        std::fill(N.begin(), N.end(), 0.0);
        // d(i)/d(v) per port column: sum over the device's ports of coefficient times J.
        auto addDevices = [&](double* row, auto coef) {
            for (const Dev& d : devs)
                for (int32_t a = 0; a < d.nPorts; ++a) {
                    const double c = coef(d.port + a);
                    if (c == 0)
                        continue;
                    const double* jrow = J.data() + size_t(d.port + a) * kMaxDevPorts;
                    for (int32_t b = 0; b < d.nPorts; ++b)
                        row[nS + d.port + b] += c * jrow[b];
                }
        };
        for (int32_t r0 = 0; r0 < nS; ++r0) {
            double* row = N.data() + size_t(r0) * size_t(n);
            const double* a = e.A.data() + size_t(r0) * size_t(nS);
            for (int32_t j = 0; j < nS; ++j)
                row[j] = a[j];
            const double rs = e.withPorts[size_t(r0)];
            if (rs != 0)
                addDevices(row, [&](int32_t q) { return rs * s.Bi(r0, q); });
        }
        for (int32_t p = 0; p < nP; ++p) {
            double* row = N.data() + size_t(nS + p) * size_t(n);
            for (int32_t j = 0; j < nS; ++j)
                row[j] = -s.Vx(p, j) * e.scale[size_t(j)];
            row[nS + p] = 1.0;
            addDevices(row, [&](int32_t q) { return -s.Vi(p, q); });
        }
        for (int32_t k = 0; k < n; ++k) {
            double* row = N.data() + size_t(k) * size_t(n);
            double big = 0;
            for (int32_t j = 0; j < n; ++j)
                big = std::max(big, std::fabs(row[j]));
            if (!(big > 0) || !std::isfinite(big))
                return false;
            for (int32_t j = 0; j < n; ++j)
                row[j] /= big;
            rowInv[size_t(k)] = 1.0 / big;
            dw[size_t(k)] = -F[size_t(k)] / big;
        }
        if (!luAny(n, N.data(), piv.data()))
            return false;
        regular = true;
        for (int32_t k = 0; k < n; ++k)
            regular = regular && std::fabs(N[size_t(k) * size_t(n) + size_t(k)]) >= kSingularPivot;
        lusAny(n, N.data(), piv.data(), dw.data());
        return true;
    }

    // Newton from w at input level lambda. Steps are limited to maxStep
    // volts on any unknown and damped by the natural monotonicity test: a
    // trial point is taken when the Newton correction there, made with the
    // present matrix, is smaller than the step that led to it. The test is
    // measured in the unknowns (volts), which suits this system better than
    // the residual: a large capacitor's row sees a change of its voltage only
    // through its small DC conductance against its companion one, so a tiny
    // residual may still ask for a large correction. Converged when the
    // Newton step falls below tol volts (it is then taken); true when that
    // happens within maxIter steps and the Newton matrix there is regular.
    bool run(std::vector<double>& w, double lambda, double tol, double maxStep, int32_t maxIter) {
        const int32_t n = e.n;
        if (!std::isfinite(eval(w, lambda, i, J, F)))
            return false;
        for (int32_t it = 0;; ++it) {
            if (!newtonStep())
                return false;
            const double step = maxAbs(dw);
            if (!std::isfinite(step))
                return false;
            if (step < tol) {
                for (int32_t k = 0; k < n; ++k)
                    w[size_t(k)] += dw[size_t(k)];
                return std::isfinite(eval(w, lambda, i, J, F)) && regular;
            }
            if (it >= maxIter)
                return false;
            ++iterations;
            double f = step > maxStep ? maxStep / step : 1.0;
            bool taken = false;
            for (int t = 0; t < 16 && !taken; ++t, f *= 0.5) {
                for (int32_t k = 0; k < n; ++k)
                    wTry[size_t(k)] = w[size_t(k)] + f * dw[size_t(k)];
                if (!std::isfinite(eval(wTry, lambda, iTry, JTry, FTry)))
                    continue;
                for (int32_t k = 0; k < n; ++k)
                    bar[size_t(k)] = -FTry[size_t(k)] * rowInv[size_t(k)];
                lusAny(n, N.data(), piv.data(), bar.data());
                taken = maxAbs(bar) <= (1.0 - 0.25 * f) * step;
            }
            if (!taken)
                return false; // no damped step gets closer
            w.swap(wTry);
            i.swap(iTry);
            J.swap(JTry);
            F.swap(FTry);
        }
    }

    static double maxAbs(const std::vector<double>& x) {
        double m = 0;
        for (double d : x) {
            const double a = std::fabs(d);
            if (!(a <= m))
                m = std::isfinite(a) ? a : std::numeric_limits<double>::infinity();
        }
        return m;
    }
};

} // namespace

bool findOpPoint(const Runner& r, const double* in, OpPoint& point, OpReport* report) {
    OpReport rep;
    Rest e;
    if ((r.fn == nullptr && !r.devs.empty()) || !restEquations(r, in, e)) {
        if (report)
            *report = rep;
        return false;
    }
    const int32_t nS = e.nS, nP = e.nP;
    // Far tighter than the runner's tolerance: the stepped circuit then
    // starts with nothing to correct.
    const double tol = 1e-9;
    const double maxStep = 10.0;

    // The start: where the runner stands.
    std::vector<double> w(size_t(e.n), 0.0);
    for (int32_t j = 0; j < nS && size_t(j) < r.x.size(); ++j)
        w[size_t(j)] = std::isfinite(r.x[size_t(j)]) ? r.x[size_t(j)] / e.scale[size_t(j)] : 0.0;
    for (int32_t p = 0; p < nP && size_t(p) < r.v.size(); ++p)
        w[size_t(nS + p)] = std::isfinite(r.v[size_t(p)]) ? r.v[size_t(p)] : 0.0;
    // An integrating device at rest has the same voltage in every sample: it
    // is evaluated with its previous-sample voltage equal to its port's, the
    // start value while solving and the solution's at the end.
    std::vector<Dev> devs = r.devs;
    auto restIntegs = [&] {
        for (Dev& d : devs)
            if (d.integ && d.port >= 0 && d.port < nP)
                d.vPrev = w[size_t(nS + d.port)];
    };
    restIntegs();
    RestSolve rs(r, devs, e);
    bool ok = rs.run(w, 1.0, tol, maxStep, 200);

    // Source stepping: from all inputs at zero (everything at 0 V is then
    // nearly the solution) up to their full value, each level solved from
    // the one before; the step grows after a success and shrinks after a failure.
    if (!ok) {
        std::fill(w.begin(), w.end(), 0.0);
        restIntegs();
        std::vector<double> wGood = w;
        double level = 0, dl = 0.05;
        ok = rs.run(w, 0.0, tol, maxStep, 100);
        if (ok)
            wGood = w;
        while (ok && level < 1.0) {
            const double next = std::min(1.0, level + dl);
            w = wGood;
            ++rep.ramps;
            if (rs.run(w, next, tol, maxStep, 50)) {
                level = next;
                wGood = w;
                dl = std::min(0.25, 2 * dl);
            } else {
                dl *= 0.5;
                if (dl < 1e-4)
                    ok = false;
            }
        }
        w = wGood;
    }
    rep.newton = rs.iterations;
    if (!ok) {
        if (report)
            *report = rep;
        return false;
    }

    restIntegs();
    rs.eval(w, 1.0, rs.i, rs.J, rs.F);
    std::vector<double> x(static_cast<size_t>(nS), 0.0);
    for (int32_t j = 0; j < nS; ++j)
        x[size_t(j)] = e.scale[size_t(j)] * w[size_t(j)];
    const std::vector<double> v(w.begin() + nS, w.end());

    // The port equations at the result (the last rows of the residual), as
    // the runner will see them at its next step.
    double vMax = 1.0;
    for (int32_t p = 0; p < nP; ++p) {
        rep.residual = std::max(rep.residual, std::fabs(rs.F[size_t(nS + p)]));
        vMax = std::max(vMax, std::fabs(v[size_t(p)]));
    }
    if (report)
        *report = rep;
    if (!(rep.residual < 1e-9 * vMax + tol))
        return false;

    point.x = std::move(x);
    point.v = v;
    point.i = rs.i;
    point.jac = rs.J;
    point.devs = std::move(devs);
    return true;
}

} // namespace dk
