// The device models (devFn's kinds) and the pair bodies that evaluate two
// tubes of a kind in four lanes. Included only by the two builds of the
// models, devices.cpp and devices_fused.cpp, each into its own anonymous
// namespace (see device_math.h).
#pragma once

#include <cmath>
#include <cstdint>

#include "amp/device_math.h"
#include "amp/devices.h"

namespace keel {

namespace {

// Grid current of both tube types (kGridCurrent): gg E^(1 + xm1) of the
// soft-plus'd grid voltage E = S(cg vg) / cg (e and p = e^xm1 of the chain's
// grid lane, sig its slope). g scales the grid's size; the derivative goes
// to dIg.
inline double gridCurrent(double e, double p, double sig, double g, double& dIg) {
    dIg = g * kGridSlope * p * sig;
    return g * kGridCurrent.gg * e * p;
}

// 6SL7 section: ports (grid, cathode), (plate, cathode). triodeStart zeroes
// the currents and the Jacobian and finds the arguments of the section's two
// chains; false when grid and plate are both cut off (nothing more to do).
// triodeFinish takes the chains from lanes g (grid) and g + 1 (plate).
struct TriodeIn {
    double x, y;
    bool gridOn, plateOn;
};
[[gnu::always_inline]] inline bool triodeStart(const double* v, double* i, double* J, TriodeIn& t) {
    double vg = v[0], vp = v[1];
    i[0] = 0;
    J[0] = 0;
    J[1] = 0;
    i[1] = 0;
    J[2] = 0;
    J[3] = 0;
    t.x = kGridCurrent.cg * vg;
    t.y = k6SL7.c * (vg + vp / k6SL7.mu);
    t.gridOn = !(t.x < kGridCurrent.cut);
    t.plateOn = !(vp <= 0) && !(t.y < k6SL7.cut);
    return t.gridOn || t.plateOn;
}
template <class V>
[[gnu::always_inline]] inline void triodeFinish(const double* v, const TriodeIn& t, const Chain<V>& ch, int g,
                                                double* i, double* J) {
    if (t.gridOn)
        i[0] = gridCurrent(ch.e[g], ch.p[g], ch.sig[g], k6SL7.gridScale, J[0]);
    if (!t.plateOn)
        return;
    double vp = v[1];
    double e2 = ch.e[g + 1], p = ch.p[g + 1], sig = ch.sig[g + 1];
    double a = k6SL7.g * e2 * p;
    double da = k6SL7Slope * p * sig;  // dA/dVg; dA/dVp is da/mu
    // (1 - e^-Vp) takes the plate current smoothly to zero at zero plate voltage.
    // Above 60 V, e^-Vp < 8.8e-27: 1 - e^-Vp rounds to 1, and when a * 8.8e-27
    // is below 2^-55 of da/mu the term a * e^-Vp is under half an ulp
    // of J[3], so the exponential cannot change any result and is skipped.
    if (vp > 60 && a * 8.8e-27 < da / k6SL7.mu * 0x1p-55) {
        i[1] = a;
        J[2] = da;
        J[3] = da / k6SL7.mu;
        return;
    }
    double f = expS(-vp);
    i[1] = a * (1 - f);
    J[2] = da * (1 - f);
    J[3] = da / k6SL7.mu * (1 - f) + a * f;
}

// Lane 0: grid current, e^xm1 of e = S(x)/cg; lane 1: plate current,
// e2^gm1 of e2 = S(y)/c. A lane that is cut off computes at 0.
// triodeAlone goes on from a triodeStart that returned true.
[[gnu::always_inline]] inline void triodeAlone(const double* v, const TriodeIn& t, double* i, double* J) {
    Chain<V2> ch = softPlusPower<false>(V2{t.gridOn ? t.x : 0, t.plateOn ? t.y : 0}, splat<V2>(1),
                                        V2{kGridCurrent.cg, k6SL7.c}, V2{kGridCurrent.xm1, k6SL7.gm1});
    triodeFinish(v, t, ch, 0, i, J);
}
[[gnu::always_inline]] inline void triode(const double* v, double* i, double* J) {
    TriodeIn t;
    if (triodeStart(v, i, J, t))
        triodeAlone(v, t, i, J);
}

// Two sections at once: the four chains in four lanes, each lane computed as
// the section alone computes it. A section cut off altogether costs nothing,
// so the other one then goes on alone from its start.
[[gnu::always_inline]] inline void triodePairBody(const double* va, const double* vb, double* ia, double* ib,
                                                  double* Ja, double* Jb) {
    TriodeIn a, b;
    const bool onA = triodeStart(va, ia, Ja, a), onB = triodeStart(vb, ib, Jb, b);
    if (!onA || !onB) {
        if (onA)
            triodeAlone(va, a, ia, Ja);
        if (onB)
            triodeAlone(vb, b, ib, Jb);
        return;
    }
    Chain<V4> ch = softPlusPower<false>(
        V4{a.gridOn ? a.x : 0, a.plateOn ? a.y : 0, b.gridOn ? b.x : 0, b.plateOn ? b.y : 0}, splat<V4>(1),
        V4{kGridCurrent.cg, k6SL7.c, kGridCurrent.cg, k6SL7.c},
        V4{kGridCurrent.xm1, k6SL7.gm1, kGridCurrent.xm1, k6SL7.gm1});
    triodeFinish(va, a, ch, 0, ia, Ja);
    triodeFinish(vb, b, ch, 2, ib, Jb);
}

// tanh z from t = e^(2|z|) - 1 (|z| >= 1) or e^(-2|z|) - 1 (|z| < 1), built as
// libm builds it: 1 - 2/(t + 2) or -t/(t + 2). Near +-1, where the power tube
// forms 1 + tanh, 2/(t + 2) is then only a small correction to 1 and an ulp of
// difference in t rarely changes the rounded result. tanhArg(z) is the
// exponent, tanhFrom(z, t) the result; |z| >= 22 (tanh is +-1) and non-finite
// z are left to libm.
inline double tanhArg(double z) {
    double a = std::fabs(z);
    if (!(a < 22))
        return 0;
    return a >= 1 ? 2 * a : -2 * a;
}
inline double tanhFrom(double z, double t) {
    double a = std::fabs(z);
    if (!(a < 22))
        return std::tanh(z);
    double F = a >= 1 ? 1 - 2 / (t + 2) : -t / (t + 2);
    return std::copysign(F, z);
}

// 6L6GC: ports (control grid, cathode), (screen, cathode), (plate, cathode).
// powerStart zeroes the currents and the Jacobian and finds what the chains
// need; false when grid and cathode are both cut off (nothing more to do).
// Lane g of the chains: the grid current as in the triode; lane g + 1: the
// cathode current, d = f^ex of Koren's f = l S(o) / kP (k6L6GC). While the
// grid is cut off (as it mostly is) and the plate conducts, lane g computes
// the tanh's expm1 and K = e^(-a^1.5) instead (`sides`). powerFinish takes
// the chains from lanes g and g + 1 and the side exponentials.
struct PowerIn {
    double vg, vs, vp, l, m, o, x, z, a, sa;
    bool screenLive, gridOn, cathodeOn, plateOn, sides;
};
[[gnu::always_inline]] inline bool powerStart(const double* v, double* i, double* J, PowerIn& t) {
    t.vg = v[0];
    t.vs = v[1];
    t.vp = v[2];
    for (int k = 0; k < 9; ++k)
        J[k] = 0;
    i[0] = 0;
    i[1] = 0;
    i[2] = 0;

    // The screen voltage is clamped at 1 V; below that the screen column is 0.
    t.screenLive = t.vs > 1;
    t.l = t.screenLive ? t.vs : 1.0;
    t.m = std::sqrt(t.l * t.l + k6L6GC.kVB);
    t.o = k6L6GC.kP * (t.vg / t.m + k6L6GCInvMu);
    t.x = kGridCurrent.cg * t.vg;
    t.gridOn = !(t.x < kGridCurrent.cut);
    t.cathodeOn = !(t.o < k6L6GC.cut);
    t.plateOn = t.sides = false;
    t.z = t.a = t.sa = 0;
    if (!t.gridOn && !t.cathodeOn)
        return false;
    // The plate's tanh and K = e^(-a^1.5) (a = beta vp).
    t.plateOn = t.vp > 0;
    if (t.plateOn) {
        const double knee = t.l / k6L6GC.lambda - k6L6GC.nu * t.vg + k6L6GC.w;
        t.z = -k6L6GC.ap * (t.vp - knee);
        t.a = k6L6GC.beta * t.vp;
        t.sa = std::sqrt(t.a);
    }
    t.sides = !t.gridOn && t.plateOn;
    return true;
}
template <class V>
[[gnu::always_inline]] inline void powerFinish(const PowerIn& in, double scale, const Chain<V>& ch, int g,
                                               double sideEm1, double sideExp, double* i, double* J) {
    const double vg = in.vg, vp = in.vp, l = in.l, m = in.m, sa = in.sa;
    if (in.gridOn)
        i[0] = gridCurrent(ch.e[g], ch.p[g], ch.sig[g], k6L6GC.gridScale, J[0]);
    if (!in.cathodeOn)
        return;
    double s = ch.s[g + 1], u = ch.sig[g + 1], f = ch.e[g + 1], d = ch.p[g + 1];
    double d1 = k6L6GC.ex * d / f;  // dd/df
    double fG = u * l / m;          // df/dVg
    double fS = in.screenLive ? s / k6L6GC.kP - vg * u * l * l / (m * m * m) : 0.0;  // df/dVs
    double dG = d1 * fG, dS = d1 * fS;

    constexpr double kC = k6L6GCInvKG2;
    if (in.plateOn) {
        double t, K;
        if (in.sides) {
            t = sideEm1;
            K = sideExp;
        } else {
            V2 ex, em1;
            expBoth(V2{tanhArg(in.z), -in.a * sa}, ex, em1);
            t = em1[0];
            K = ex[1];
        }
        double F = tanhFrom(in.z, t);
        double dFk = k6L6GC.ap * (1 - F * F);  // dF/dknee = -dF/dVp
        double kneeS = in.screenLive ? 1 / k6L6GC.lambda : 0.0;
        double dKp = k6L6GCKSlope * sa * K;
        // The secondary-emission term.
        double D = k6L6GC.s * vp * (1 + F);
        double dDp = k6L6GC.s * (1 + F) - k6L6GC.s * vp * dFk;
        double dDg = k6L6GC.s * vp * dFk * -k6L6GC.nu;
        double dDs = k6L6GC.s * vp * dFk * kneeS;

        double sb = 1 + k6L6GC.alphaS * K + D;
        i[1] = d * sb * kC;
        J[3] = (dG * sb + d * dDg) * kC;
        J[4] = (dS * sb + d * dDs) * kC;
        J[5] = d * (k6L6GC.alphaS * dKp + dDp) * kC;

        double pb = (1 - K) * k6L6GCPlateShare + k6L6GC.a * vp / k6L6GC.kG1 - D * kC;
        i[2] = d * pb;
        J[6] = dG * pb - d * dDg * kC;
        J[7] = dS * pb - d * dDs * kC;
        J[8] = d * (-dKp * k6L6GCPlateShare + k6L6GCPlateSlope - dDp * kC);
        // Within some 50 mV above 0 V the secondary-emission term, which the
        // plate loses to the screen, outgrows the plate's own current, and
        // near cut-off (the knee far above the plate) it does so at any plate
        // voltage: the plate current would come out negative (a plate emits
        // nothing) and fall as the plate rises. The plate then gets nothing
        // and the screen the whole cathode current, as at 0 V and below: the
        // cathode current is the same, and the plate's current has no falling
        // stretch for Newton's steps to cycle across.
        if (i[2] < 0) {
            i[1] += i[2];
            for (int k = 3; k < 6; ++k)
                J[k] += J[k + 3];
            i[2] = 0;
            J[6] = J[7] = J[8] = 0;
        }
    } else {
        // No reverse plate current; the screen takes the whole cathode current
        // (K = 1, D = 0).
        i[1] = d * k6L6GCScreenCutoff * kC;
        J[3] = k6L6GCScreenCutoff * kC * dG;
        J[4] = k6L6GCScreenCutoff * kC * dS;
    }
    if (scale != 1.0) {
        i[1] *= scale;
        i[2] *= scale;
        for (int k = 3; k < 9; ++k)
            J[k] *= scale;
    }
}

// powerAlone goes on from a powerStart that returned true.
[[gnu::always_inline]] inline void powerAlone(const PowerIn& t, double scale, double* i, double* J) {
    constexpr V2 kDiv = {kGridCurrent.cg, k6L6GC.kP}, kPow = {kGridCurrent.xm1, k6L6GC.ex};
    Chain<V2> ch =
        t.sides ? softPlusPower<true>(V2{0, t.o}, V2{1, t.l}, kDiv, kPow, tanhArg(t.z), -t.a * t.sa)
                : softPlusPower<false>(V2{t.gridOn ? t.x : 0, t.cathodeOn ? t.o : 0}, V2{1, t.l}, kDiv, kPow);
    powerFinish(t, scale, ch, 0, ch.sideEm1, ch.sideExp, i, J);
}
[[gnu::always_inline]] inline void powerTube(const double* v, double scale, double* i, double* J) {
    PowerIn t;
    if (powerStart(v, i, J, t))
        powerAlone(t, scale, i, J);
}

// softPlusPower for two tubes in four lanes, each tube's even lane a side
// lane or not as `side` says (the lane's sideA and sideB then stand in for
// its soft-plus and power arguments, as with kSide; sideEm1 receives e^sideA
// - 1 in every lane, p e^sideB in the side lanes). Lane for lane the same
// arithmetic as the two-lane chain of each tube alone.
[[gnu::always_inline]] inline Chain<V4> softPlusPowerSides(const V4& x, const V4& mul, const V4& div, const V4& cexp,
                                                           const M4& side, const V4& sideA, const V4& sideB,
                                                           V4& sideEm1) {
    const Consts<V4>& c = consts<V4>();
    Chain<V4> ch;
    V4 arg = pick<V4>(side, sideA, softPlusArg(x));
    ExpParts<V4> first = expParts(arg);
    V4 w = expFromParts(first);
    sideEm1 = expm1FromParts(first);
    w = pick<V4>(side, c.one, w);
    softPlusFrom(x, w, ch.s, ch.sig);
    ch.e = ch.s * mul / div;
    M4 bad = ~((ch.e >= c.powMin) & (ch.e <= c.powMax));
    V4 last = pick<V4>(side, sideB, cexp * logInRange(ch.e));
    bad = side ? outsideExpRange(sideB) : bad;
    ch.p = expInRange(last);
    if (anyLane(bad)) [[unlikely]]
        powSlow(ch.e, cexp, ch.p, bad, side, last);
    return ch;
}

// Two tubes at once (a push-pull pair); a tube cut off altogether costs
// nothing, so the other one then goes on alone from its start.
[[gnu::always_inline]] inline void powerPairBody(const double* va, const double* vb, double scaleA, double scaleB,
                                                 double* ia, double* ib, double* Ja, double* Jb) {
    PowerIn a, b;
    const bool onA = powerStart(va, ia, Ja, a), onB = powerStart(vb, ib, Jb, b);
    if (!onA || !onB) {
        if (onA)
            powerAlone(a, scaleA, ia, Ja);
        if (onB)
            powerAlone(b, scaleB, ib, Jb);
        return;
    }
    // The lanes as powerTube fills them for each tube.
    const V4 x = {a.sides ? 0 : (a.gridOn ? a.x : 0), a.sides ? a.o : (a.cathodeOn ? a.o : 0),
                  b.sides ? 0 : (b.gridOn ? b.x : 0), b.sides ? b.o : (b.cathodeOn ? b.o : 0)};
    const M4 side = {a.sides ? -1 : 0, 0, b.sides ? -1 : 0, 0};
    const V4 sideA = {a.sides ? tanhArg(a.z) : 0, 0, b.sides ? tanhArg(b.z) : 0, 0};
    const V4 sideB = {a.sides ? -a.a * a.sa : 0, 0, b.sides ? -b.a * b.sa : 0, 0};
    V4 em1;
    constexpr double cg = kGridCurrent.cg, kP = k6L6GC.kP, xm1 = kGridCurrent.xm1, ex = k6L6GC.ex;
    Chain<V4> ch = softPlusPowerSides(x, V4{1, a.l, 1, b.l}, V4{cg, kP, cg, kP}, V4{xm1, ex, xm1, ex}, side, sideA,
                                      sideB, em1);
    powerFinish(a, scaleA, ch, 0, em1[0], ch.p[0], ia, Ja);
    powerFinish(b, scaleB, ch, 2, em1[2], ch.p[2], ib, Jb);
}

// One 5AR4 anode (k5AR4): power 1.5 of the soft-plus'd anode voltage.
[[gnu::always_inline]] inline void rectifier(double va, double* i, double* J) {
    double x = k5AR4.k * va;
    // Cut off at and below k5AR4.off, 20 V reverse (x = -40), where the soft-plus is below 1e-17.
    if (va <= k5AR4.off) {
        i[0] = 0;
        J[0] = 0;
        return;
    }
    V2 sp, sig;
    softPlus(splat<V2>(x), sp, sig);
    double e = sp[0] / k5AR4.k, s = sig[0];
    double r = std::sqrt(e);
    i[0] = e * k5AR4.perveance * r;
    J[0] = k5AR4Slope * r * s;
}

// Junction diode (kBiasDiode), continued as a straight line above
// linearAbove times n Vt so the exponential cannot overflow during Newton
// steps.
[[gnu::always_inline]] inline void diode(double va, double* i, double* J) {
    constexpr DiodePar dp = kBiasDiode;
    double x = va / kDiodeNVt;
    if (x <= dp.linearAbove) {
        // Below -746 e^x is +0, as the exponential itself would give.
        double ex = x < -746 ? 0.0 : expS(x);
        i[0] = (ex - 1) * dp.is;
        J[0] = ex * dp.is / kDiodeNVt;
    } else {
        i[0] = ((x + 1 - dp.linearAbove) * dp.expLinear - 1) * dp.is;
        J[0] = kDiodeLinearSlope;
    }
}

inline double clampStop(double x, double w, int& inside) {
    if (x > w)
        return w;
    if (x < -w)
        return -w;
    ++inside;
    return x;
}

// Transformer core: seventh-power saturation of the flux plus a play-operator
// hysteresis (stops), evaluated tentatively for the sample being solved.
[[gnu::always_inline]] inline void core(const dk::Dev& d, double vc, double* i, double* J) {
    const CorePar& par = corePar(d);
    double ls = par.ls, phis = par.phis, h = par.h;
    int n = coreStops(par);
    double hT = d.halfT;
    double delta = hT * (vc + d.vPrev);
    double phi = d.flux + delta;
    double q = 0.5 * h / 1.5 / ls;
    double r = phi / phis;
    double r2 = r * r;
    double r6 = r2 * r2 * r2;
    double sum = 0;
    int inside = 0;
    for (int k = 0; k < n; ++k)
        sum += clampStop(d.mem[k] + delta, par.width[k], inside);
    i[0] = phi * r6 / ls - n * q * phi + q * sum;
    J[0] = hT * (7 * r6 / ls - n * q + q * inside);
}

// The model of the device's kind (devFn).
[[gnu::always_inline]] inline void evalDevice(const dk::Dev& d, const double* v, double* i, double* J) {
    switch (d.kind) {
    case kTriode:
        triode(v, i, J);
        break;
    case kPowerTube:
        powerTube(v, d.scale, i, J);
        break;
    case kRectifier:
        rectifier(v[0], i, J);
        break;
    case kCore:
        core(d, v[0], i, J);
        break;
    default:
        diode(v[0], i, J);
        break;
    }
}

// The pair function's body (devFnPair): two triodes or two power tubes by the
// build's pair functions tp and pp, other kinds one after the other.
template <class TriodePair, class PowerPair>
[[gnu::always_inline]] inline void evalPair(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb,
                                            double* ia, double* ib, double* Ja, double* Jb, TriodePair tp,
                                            PowerPair pp) {
    if (a.kind == kTriode && b.kind == kTriode) {
        tp(va, vb, ia, ib, Ja, Jb);
        return;
    }
    if (a.kind == kPowerTube && b.kind == kPowerTube) {
        pp(va, vb, a.scale, b.scale, ia, ib, Ja, Jb);
        return;
    }
    evalDevice(a, va, ia, Ja);
    evalDevice(b, vb, ib, Jb);
}

} // namespace

} // namespace keel
