#include "engine/oppoint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/lu.h"

namespace dk {

namespace {

constexpr double kSingularPivot = 1e-12;

// The circuit at rest with the states eliminated: port voltages
// v = vDc + K * i, and the states x = s .* (y0 + Y * i).
struct Reduced {
    int32_t nS = 0, nP = 0;
    std::vector<double> scale; // s: per state, the capacitor's companion conductance (1 for windings)
    std::vector<double> y0;    // scaled states from the inputs alone (nS)
    std::vector<double> Y;     // scaled states per port current (nS x nP, row-major)
    std::vector<double> vDc;   // port voltages from the inputs alone (nP)
    std::vector<double> K;     // port voltages per port current (nP x nP, row-major)
};

// The fixed point of the state update at constant inputs. A capacitor's
// history current stays put when x = -g vb (its current g vb + x is zero); a
// coupled set's when its branch voltages vb are zero. With vb = Bx x + Bu u +
// Bi i these are linear in x. The unknowns are scaled to volts for the
// capacitors (x = g y) and the rows to unit size so that the factorisation
// sees comparable numbers. False when the system is incomplete or the fixed
// point is not unique (a singular matrix).
bool reduce(const Runner& r, const double* in, Reduced& out) {
    const Sys& s = r.sys;
    const int32_t nS = s.nStates, nU = s.nIn, nP = s.nPorts, nC = std::min(s.nCap, nS);
    if (!r.complete)
        return false;
    out.nS = nS;
    out.nP = nP;
    out.scale.assign(size_t(nS), 1.0);
    for (int32_t c = 0; c < nC; ++c)
        if (s.gCap[size_t(c)] != 0)
            out.scale[size_t(c)] = s.gCap[size_t(c)];

    std::vector<double> A(size_t(nS) * size_t(nS), 0.0);
    std::vector<double> rowScale(size_t(nS), 1.0);
    for (int32_t row = 0; row < nS; ++row) {
        double* a = A.data() + size_t(row) * size_t(nS);
        if (row < nC && s.gCap[size_t(row)] == 0) {
            a[row] = 1.0; // no capacitance: the history current alternates about 0
            rowScale[size_t(row)] = 0.0;
            continue;
        }
        for (int32_t j = 0; j < nS; ++j)
            a[j] = s.Bx(row, j) * out.scale[size_t(j)];
        if (row < nC)
            a[row] += 1.0;
        double big = 0;
        for (int32_t j = 0; j < nS; ++j)
            big = std::max(big, std::fabs(a[j]));
        if (!(big > 0) || !std::isfinite(big))
            return false;
        for (int32_t j = 0; j < nS; ++j)
            a[j] /= big;
        rowScale[size_t(row)] = 1.0 / big;
    }
    std::vector<int> piv(size_t(nS), 0);
    if (!luAny(nS, A.data(), piv.data()))
        return false;
    // With rows of unit size, a pivot this small is the rounding left of a
    // zero: a node reached only through capacitors (its DC voltage is
    // undetermined) or a loop of windings (its DC current is). A large
    // capacitor against a weak DC path gives pivots of about their
    // conductance ratio, far above this.
    for (int32_t k = 0; k < nS; ++k)
        if (!(std::fabs(A[size_t(k) * size_t(nS) + size_t(k)]) >= kSingularPivot))
            return false;

    // Right-hand sides: -(Bu u) and -(Bi column q), each row scaled like A's.
    out.y0.assign(size_t(nS), 0.0);
    for (int32_t row = 0; row < nS; ++row) {
        double b = 0;
        for (int32_t k = 0; k < nU; ++k)
            b += s.Bu(row, k) * in[k];
        out.y0[size_t(row)] = -b * rowScale[size_t(row)];
    }
    lusAny(nS, A.data(), piv.data(), out.y0.data());
    out.Y.assign(size_t(nS) * size_t(nP), 0.0);
    std::vector<double> col(static_cast<size_t>(nS), 0.0);
    for (int32_t q = 0; q < nP; ++q) {
        for (int32_t row = 0; row < nS; ++row)
            col[size_t(row)] = -s.Bi(row, q) * rowScale[size_t(row)];
        lusAny(nS, A.data(), piv.data(), col.data());
        for (int32_t row = 0; row < nS; ++row)
            out.Y[size_t(row) * size_t(nP) + size_t(q)] = col[size_t(row)];
    }

    // v = Vx x + Vu u + Vi i with x = s .* (y0 + Y i).
    out.vDc.assign(size_t(nP), 0.0);
    out.K.assign(size_t(nP) * size_t(nP), 0.0);
    for (int32_t p = 0; p < nP; ++p) {
        double v = 0;
        for (int32_t k = 0; k < nU; ++k)
            v += s.Vu(p, k) * in[k];
        for (int32_t j = 0; j < nS; ++j)
            v += s.Vx(p, j) * out.scale[size_t(j)] * out.y0[size_t(j)];
        out.vDc[size_t(p)] = v;
        double* krow = out.K.data() + size_t(p) * size_t(nP);
        for (int32_t q = 0; q < nP; ++q)
            krow[q] = s.Vi(p, q);
        for (int32_t j = 0; j < nS; ++j) {
            const double f = s.Vx(p, j) * out.scale[size_t(j)];
            if (f == 0)
                continue;
            const double* y = out.Y.data() + size_t(j) * size_t(nP);
            for (int32_t q = 0; q < nP; ++q)
                krow[q] += f * y[q];
        }
    }
    for (double e : out.vDc)
        if (!std::isfinite(e))
            return false;
    for (double e : out.K)
        if (!std::isfinite(e))
            return false;
    return true;
}

// Damped Newton iterations on the port equations F(v) = v - lambda vDc - K i(v) = 0.
struct PortSolve {
    const Runner& r;
    const std::vector<Dev>& devs;
    const Reduced& red;
    std::vector<double> i, J, F, N, dv, vTry, iTry, JTry, FTry;
    std::vector<int> piv;
    int32_t iterations = 0;

    PortSolve(const Runner& run, const std::vector<Dev>& ds, const Reduced& rd) : r(run), devs(ds), red(rd) {
        const size_t nP = size_t(rd.nP);
        i.assign(nP, 0.0);
        J.assign(nP * kMaxDevPorts, 0.0);
        F.assign(nP, 0.0);
        N.assign(nP * nP, 0.0);
        dv.assign(nP, 0.0);
        vTry = iTry = FTry = F;
        JTry = J;
        piv.assign(nP, 0);
    }

    // Currents and Jacobian rows (16 per port, as the runner keeps them) of
    // every device at v, then the residual; returns its largest magnitude
    // (infinity when anything is not finite).
    double eval(const std::vector<double>& v, double lambda, std::vector<double>& ii, std::vector<double>& jj,
                std::vector<double>& ff) const {
        const int32_t nP = red.nP;
        std::fill(ii.begin(), ii.end(), 0.0);
        for (const Dev& d : devs) {
            double Jd[kMaxDevPorts * kMaxDevPorts];
            r.fn(d, v.data() + d.port, ii.data() + d.port, Jd);
            for (int32_t a = 0; a < d.nPorts; ++a)
                for (int32_t b = 0; b < d.nPorts; ++b)
                    jj[size_t(d.port + a) * kMaxDevPorts + size_t(b)] = Jd[a * d.nPorts + b];
        }
        double worst = 0;
        for (int32_t p = 0; p < nP; ++p) {
            double t = lambda * red.vDc[size_t(p)];
            const double* krow = red.K.data() + size_t(p) * size_t(nP);
            for (int32_t q = 0; q < nP; ++q)
                t += krow[q] * ii[size_t(q)];
            ff[size_t(p)] = v[size_t(p)] - t;
            const double a = std::fabs(ff[size_t(p)]);
            if (!(a <= worst))
                worst = std::isfinite(a) ? a : std::numeric_limits<double>::infinity();
        }
        return worst;
    }

    // Newton from v at input level lambda: each step is limited to maxStep
    // volts on any port and halved until the residual shrinks. True when the
    // residual falls below tol within maxIter steps.
    bool run(std::vector<double>& v, double lambda, double tol, double maxStep, int32_t maxIter) {
        const int32_t nP = red.nP;
        double norm = eval(v, lambda, i, J, F);
        for (int32_t it = 0; it < maxIter; ++it) {
            if (norm < tol)
                return true;
            if (!std::isfinite(norm))
                return false;
            ++iterations;
            // N = I - K * Jdev, Jdev block diagonal by devices.
            for (int32_t p = 0; p < nP; ++p) {
                double* nrow = N.data() + size_t(p) * size_t(nP);
                const double* krow = red.K.data() + size_t(p) * size_t(nP);
                for (int32_t q = 0; q < nP; ++q)
                    nrow[q] = p == q ? 1.0 : 0.0;
                for (const Dev& d : devs)
                    for (int32_t a = 0; a < d.nPorts; ++a) {
                        const double k = krow[d.port + a];
                        if (k == 0)
                            continue;
                        const double* jrow = J.data() + size_t(d.port + a) * kMaxDevPorts;
                        for (int32_t b = 0; b < d.nPorts; ++b)
                            nrow[d.port + b] -= k * jrow[b];
                    }
                dv[size_t(p)] = -F[size_t(p)];
            }
            if (!luAny(nP, N.data(), piv.data()))
                return false;
            lusAny(nP, N.data(), piv.data(), dv.data());
            double big = 0;
            for (double d : dv)
                big = std::max(big, std::fabs(d));
            if (!std::isfinite(big))
                return false;
            double f = big > maxStep ? maxStep / big : 1.0;
            double next = norm;
            for (int t = 0; t < 12; ++t, f *= 0.5) {
                for (int32_t p = 0; p < nP; ++p)
                    vTry[size_t(p)] = v[size_t(p)] + f * dv[size_t(p)];
                next = eval(vTry, lambda, iTry, JTry, FTry);
                if (next < norm)
                    break;
            }
            if (!(next < norm) && !(big * f < tol))
                return false; // no descent along the Newton direction
            v.swap(vTry);
            i.swap(iTry);
            J.swap(JTry);
            F.swap(FTry);
            norm = next;
        }
        return norm < tol;
    }
};

// The largest residual of the port equations as the runner will see them:
// v - (Vx x + Vu u + Vi i).
double stepResidual(const Runner& r, const double* in, const std::vector<double>& x, const std::vector<double>& v,
                    const std::vector<double>& i) {
    const Sys& s = r.sys;
    double worst = 0;
    for (int32_t p = 0; p < s.nPorts; ++p) {
        double t = 0;
        for (int32_t j = 0; j < s.nStates; ++j)
            t += s.Vx(p, j) * x[size_t(j)];
        for (int32_t k = 0; k < s.nIn; ++k)
            t += s.Vu(p, k) * in[k];
        for (int32_t q = 0; q < s.nPorts; ++q)
            t += s.Vi(p, q) * i[size_t(q)];
        const double a = std::fabs(v[size_t(p)] - t);
        if (!(a <= worst))
            worst = a;
    }
    return worst;
}

} // namespace

bool solveOpPoint(Runner& r, const double* in, OpReport* report) {
    OpReport rep;
    Reduced red;
    if ((r.fn == nullptr && !r.devs.empty()) || !reduce(r, in, red)) {
        if (report)
            *report = rep;
        return false;
    }
    const int32_t nP = red.nP;
    // Far tighter than the runner's tolerance: the stepped circuit then
    // starts with nothing to correct.
    const double tol = 1e-9;
    std::vector<double> v(size_t(nP), 0.0);
    for (int32_t p = 0; p < nP && size_t(p) < r.v.size(); ++p)
        v[size_t(p)] = std::isfinite(r.v[size_t(p)]) ? r.v[size_t(p)] : 0.0;
    // An integrating device at rest has the same voltage in every sample: it
    // is evaluated with its previous-sample voltage equal to its port's, the
    // start value while solving and the solution's at the end.
    std::vector<Dev> devs = r.devs;
    auto restIntegs = [&] {
        for (Dev& d : devs)
            if (d.integ && d.port >= 0 && d.port < nP)
                d.vPrev = v[size_t(d.port)];
    };
    restIntegs();
    PortSolve ps(r, devs, red);
    bool ok = ps.run(v, 1.0, tol, 10.0, 100);

    // Source stepping: from all inputs at zero (every port at 0 V is then
    // nearly the solution) up to their full value, each level solved from
    // the one before; the step grows after a success and shrinks after a failure.
    if (!ok) {
        std::fill(v.begin(), v.end(), 0.0);
        std::vector<double> vGood = v;
        double level = 0, dl = 0.05;
        ok = ps.run(v, 0.0, tol, 10.0, 100);
        if (ok)
            vGood = v;
        while (ok && level < 1.0) {
            const double next = std::min(1.0, level + dl);
            v = vGood;
            ++rep.ramps;
            if (ps.run(v, next, tol, 10.0, 50)) {
                level = next;
                vGood = v;
                dl = std::min(0.25, 2 * dl);
            } else {
                dl *= 0.5;
                if (dl < 1e-4)
                    ok = false;
            }
        }
        v = vGood;
    }
    rep.newton = ps.iterations;
    if (!ok) {
        if (report)
            *report = rep;
        return false;
    }

    // The states that go with the port currents, then a check against the
    // runner's own equations.
    restIntegs();
    ps.eval(v, 1.0, ps.i, ps.J, ps.F);
    const int32_t nS = red.nS;
    std::vector<double> x(size_t(nS), 0.0);
    for (int32_t j = 0; j < nS; ++j) {
        double y = red.y0[size_t(j)];
        const double* yrow = red.Y.data() + size_t(j) * size_t(nP);
        for (int32_t q = 0; q < nP; ++q)
            y += yrow[q] * ps.i[size_t(q)];
        x[size_t(j)] = red.scale[size_t(j)] * y;
    }
    rep.residual = stepResidual(r, in, x, v, ps.i);
    double vMax = 1.0;
    for (double e : v)
        vMax = std::max(vMax, std::fabs(e));
    if (report)
        *report = rep;
    if (!(rep.residual < 1e-9 * vMax + tol))
        return false;

    r.x = x;
    r.v = v;
    r.vLast = v;
    r.i = ps.i;
    for (size_t k = 0; k < ps.J.size() && k < r.jac.size(); ++k)
        r.jac[k] = ps.J[k];
    r.devs = devs;
    // Every device is evaluated afresh at the next step, and the joint
    // solve's kept inverse is made again there.
    std::fill(r.vEval.begin(), r.vEval.end(), std::numeric_limits<double>::quiet_NaN());
    r.inv.valid = false;
    return true;
}

} // namespace dk
