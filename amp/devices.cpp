#include "amp/devices.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace keel {

namespace {

// Elementary functions
// --------------------
// A tube evaluation needs two soft-plus-and-power chains (grid and plate, or
// grid and cathode), each an exponential, a logarithm of 1 plus that, a
// logarithm and another exponential. libm's exp, log1p, log, pow and tanh cost
// 50 to 125 instructions a call, much of it call overhead, errno handling and
// cases the models never reach. The versions here are inlined and work on two
// lanes at once (one SSE2 register), so both chains of a tube cost about as
// much as one. Each operation is lane by lane: a lane's result does not depend
// on the other lane. exp, expm1, log and log1p are within an ulp (libm's
// within 0.5 to 0.75); lanes outside their ranges (huge, subnormal, infinite,
// NaN) go to libm, so special values are libm's.

typedef double V2 __attribute__((vector_size(16)));
typedef int64_t M2 __attribute__((vector_size(16)));   // lane masks: -1 or 0
typedef uint64_t U2 __attribute__((vector_size(16)));  // lane bit patterns

inline V2 splat(double x) {
    return V2{x, x};
}

inline bool anyLane(M2 m) {
    return (m[0] | m[1]) != 0;
}

// Lane-wise m ? a : b.
inline V2 pick(M2 m, V2 a, V2 b) {
    return m ? a : b;
}

inline V2 bitsAnd(V2 x, U2 mask) {
    return std::bit_cast<V2>(std::bit_cast<U2>(x) & mask);
}

// Constants of the elementary functions, each in both lanes. GCC builds a
// uniform vector constant from its scalar (two instructions per use on SSE2)
// unless it cannot see the value, so the table is read through consts(),
// whose empty asm hides its address: each constant is then one memory operand.
struct alignas(16) Consts {
    // Polynomials, lowest coefficient first.
    // (e^r - 1 - r) / r^2 on |r| <= ln2/2 (plus rounding), degree 10: a
    // Chebyshev fit, off by under 3e-18, so under 2^-61 of e^r.
    V2 expSeries[11];
    // (2 atanh t - 2t) / t^3 as a polynomial in z = t^2, for z <= 0.04
    // (|t| <= 1/5), degree 7: a Chebyshev fit, off by under 4e-17, so
    // under 2^-60 of 2 atanh t.
    V2 log1pSeries[8];
    // The same for z <= 0.0295 (|t| <= 0.1716), degree 6, off by under 3.2e-16,
    // so under 2^-57 of 2 atanh t.
    V2 logSeries[7];
    V2 invLn2;
    // ln 2 split in two: ln2Hi has 32 significant bits, so k ln2Hi is exact for
    // |k| < 2^21, and ln2Hi + ln2Lo is ln 2 to 1.2e-26.
    V2 ln2Hi, ln2Lo;
    // 1.5 * 2^52: adding it rounds to an integer held in the low mantissa bits.
    V2 shift;
    V2 one, two, half;
    V2 expMax;       // |x| up to which e^x is done here (2^k stays normal)
    V2 softPlusMax;  // above it ln(1 + e^x) is x
    V2 powMin, powMax;
    U2 absMask, signBit;
    U2 shiftBits;  // the bits of `shift`
    U2 expBias;
    U2 sqrtHalfBits;
    U2 signExt12;
};
constexpr double kShift = 0x1.8p52;
constexpr Consts kConsts = {
    {{0.5, 0.5}, {0.1666666666666667, 0.1666666666666667}, {0.04166666666666667, 0.04166666666666667},
     {0.008333333333326141, 0.008333333333326141}, {0.0013888888888883752, 0.0013888888888883752},
     {0.00019841269874800493, 0.00019841269874800493}, {2.4801587325533363e-05, 2.4801587325533363e-05},
     {2.7557255425746198e-06, 2.7557255425746198e-06}, {2.755727366134847e-07, 2.755727366134847e-07},
     {2.510520637405601e-08, 2.510520637405601e-08}, {2.0914679376654634e-09, 2.0914679376654634e-09}},
    {{0.6666666666666666, 0.6666666666666666}, {0.400000000000078, 0.400000000000078},
     {0.2857142856733919, 0.2857142856733919}, {0.22222223037807246, 0.22222223037807246},
     {0.18181738454722718, 0.18181738454722718}, {0.15388834677814223, 0.15388834677814223},
     {0.13210360484889996, 0.13210360484889996}, {0.13604015708991732, 0.13604015708991732}},
    {{0.666666666666667, 0.666666666666667}, {0.39999999999899505, 0.39999999999899505},
     {0.28571428625975487, 0.28571428625975487}, {0.22222211134795036, 0.22222211134795036},
     {0.18182889125264798, 0.18182889125264798}, {0.15331721600453765, 0.15331721600453765},
     {0.14616449686307575, 0.14616449686307575}},
    {0x1.71547652b82fep0, 0x1.71547652b82fep0},
    {0x1.62e42fee00000p-1, 0x1.62e42fee00000p-1},
    {0x1.a39ef35793c76p-33, 0x1.a39ef35793c76p-33},
    {kShift, kShift},
    {1, 1},
    {2, 2},
    {0.5, 0.5},
    {708, 708},
    {35, 35},
    {0x1p-400, 0x1p-400},
    {0x1p400, 0x1p400},
    {0x7fffffffffffffff, 0x7fffffffffffffff},
    {0x8000000000000000, 0x8000000000000000},
    {std::bit_cast<uint64_t>(kShift), std::bit_cast<uint64_t>(kShift)},
    {1023, 1023},
    {0x3fe6a09e667f3bcd, 0x3fe6a09e667f3bcd},  // sqrt(1/2)
    {2048, 2048},
};
inline const Consts& consts() {
    const Consts* c = &kConsts;
    asm("" : "+r"(c));
    return *c;
}

// a[0] + a[1] x + ... + a[N-1] x^(N-1) by Estrin's scheme: the low half plus
// x^M times the high half, recursively (M the largest power of two below N).
// About as many operations as Horner's rule but a dependency chain of
// log2(N) multiply-adds instead of N, which is what bounds the speed here.
template <int M>
inline V2 powerOfTwo(V2 x) {
    if constexpr (M == 1)
        return x;
    else {
        V2 h = powerOfTwo<M / 2>(x);
        return h * h;
    }
}
template <int N>
inline V2 poly(V2 x, const V2* a) {
    if constexpr (N == 1) {
        return a[0];
    } else {
        constexpr int M = N > 8 ? 8 : N > 4 ? 4 : N > 2 ? 2 : 1;
        return poly<M>(x, a) + powerOfTwo<M>(x) * poly<N - M>(x, a + M);
    }
}

// (e^r - 1 - r) / r^2 for |r| <= ln2/2 (plus rounding).
inline V2 expTail(V2 r) {
    return poly<11>(r, consts().expSeries);
}

// x = k ln2 + r + rLo with k = round(x / ln2), |r| <= ln2/2 (plus rounding),
// rLo the rounding error of r; also returns 2^k and the tail of e^r. Valid for
// |x| <= 708, where 2^k is a normal number; a NaN lane stays NaN in r.
struct ExpParts {
    V2 r, rLo, scale, tail;
};
inline ExpParts expParts(V2 x) {
    const Consts& c = consts();
    V2 kd = x * c.invLn2 + c.shift;
    U2 ki = std::bit_cast<U2>(kd);
    kd -= c.shift;
    // hi = x - k ln2Hi is exact (the product is exact and close to x); rLo is
    // exact whenever |hi| >= |lo|, and otherwise itself off by far less than
    // 2^-60.
    V2 hi = x - kd * c.ln2Hi, lo = kd * c.ln2Lo;
    V2 r = hi - lo;
    V2 rLo = (hi - r) - lo;
    // The exponent field takes the low 11 bits of k + 1023 (the shift's own bits fall out).
    return {r, rLo, std::bit_cast<V2>((ki + c.expBias) << 52), expTail(r)};
}

// e^x = 2^k (1 + (r + r^2 tail)), within an ulp (rLo, below 2^-53 of r, is not
// needed for that).
inline V2 expFromParts(const ExpParts& s) {
    return s.scale * (consts().one + (s.r + (s.r * s.r) * s.tail));
}

// e^x - 1 = (2^k - 1) + 2^k (r + rLo + r^2 tail). The first two terms are exact
// and their sum is carried with its rounding error; with k = 0 this is the
// series for e^r - 1 itself, so small x lose nothing to cancellation. Within
// 0.75 ulp, as close as libm's: the tanh built from it meets cancellation in
// the power tube's formulas.
inline V2 expm1FromParts(const ExpParts& s) {
    V2 a = s.scale - consts().one, b = s.scale * s.r;
    V2 sum = a + b;
    V2 err = (a - sum) + b;  // exact: |a| >= |b| whenever a != 0
    return sum + (err + s.scale * (s.rLo + (s.r * s.r) * s.tail));
}

// e^x for lanes with |x| <= 708 or NaN (NaN gives NaN).
inline V2 expInRange(V2 x) {
    return expFromParts(expParts(x));
}

inline M2 outsideExpRange(V2 x) {
    const Consts& c = consts();
    return ~(bitsAnd(x, c.absMask) <= c.expMax);
}

// Lanes of e^x libm has to do: below -746 e^x rounds to +0 (libm's result
// too, without its errno path).
[[gnu::cold, gnu::noinline]] V2 expSlow(V2 x, V2 y, M2 bad) {
    for (int k = 0; k < 2; ++k)
        if (bad[k])
            y[k] = x[k] < -746 ? 0.0 : std::exp(x[k]);
    return y;
}

// e^x for any x.
inline double expS(double x) {
    V2 xv = splat(x);
    M2 bad = outsideExpRange(xv);
    V2 y = expInRange(xv);
    if (anyLane(bad)) [[unlikely]]
        y = expSlow(xv, y, bad);
    return y[0];
}

// Both e^x and e^x - 1 for any x, sharing the reduction and the series.
[[gnu::cold, gnu::noinline]] void expBothSlow(V2 x, M2 bad, V2& ex, V2& em1) {
    for (int k = 0; k < 2; ++k) {
        if (bad[k]) {
            ex[k] = x[k] < -746 ? 0.0 : std::exp(x[k]);
            em1[k] = std::expm1(x[k]);
        }
    }
}
inline void expBoth(V2 x, V2& ex, V2& em1) {
    M2 bad = outsideExpRange(x);
    ExpParts s = expParts(x);
    ex = expFromParts(s);
    em1 = expm1FromParts(s);
    if (anyLane(bad)) [[unlikely]]
        expBothSlow(x, bad, ex, em1);
}

// ln(1 + f) = f - c; returns the correction c. With t = f / (2 + f),
// ln(1 + f) = 2 atanh t = 2t + t R where R = t^2 q(t^2), q the series of N
// coefficients at `series`. As f - (f^2/2 - t (f^2/2 + R)) the exact f carries
// most of the value and the rounding of t only touches the small correction.
template <int N>
inline V2 log1pCorrection(V2 f, const V2* series) {
    const Consts& c = consts();
    V2 t = f / (c.two + f);
    V2 z = t * t;
    V2 hfsq = c.half * f * f;
    return hfsq - t * (hfsq + z * poly<N>(z, series));
}

// k ln2 + ln(1 + f) for integer k: k ln2Hi + f is formed with its rounding
// error, so only the last addition rounds noticeably. With k = 0 it is
// exactly f - c.
template <int N>
inline V2 logSum(V2 kd, V2 f, const V2* series) {
    const Consts& c = consts();
    V2 a = kd * c.ln2Hi;  // exact
    V2 sum = a + f;
    V2 err = (a - sum) + f;  // exact: |a| >= |f| whenever a != 0
    return sum + (err + (kd * c.ln2Lo - log1pCorrection<N>(f, series)));
}

// ln x for positive, normal, finite x. x = 2^k m with m in [sqrt(1/2), sqrt 2),
// so |t| <= 0.1716.
inline V2 logInRange(V2 x) {
    const Consts& c = consts();
    // Subtracting the bits of sqrt(1/2) puts k in the exponent field, as a
    // 12-bit two's complement number.
    U2 ix = std::bit_cast<U2>(x);
    U2 k = (((ix - c.sqrtHalfBits) >> 52) ^ c.signExt12) - c.signExt12;  // sign-extended
    V2 m = std::bit_cast<V2>(ix - (k << 52));
    // k as a double: placed in the low mantissa bits of 1.5 * 2^52 (|k| < 2^51).
    V2 kd = std::bit_cast<V2>(k + c.shiftBits) - c.shift;
    return logSum<7>(kd, m - c.one, c.logSeries);  // m - 1 is exact
}

// ln(1 + w) for w in [0, 1] (and NaN). Above 1/2 it is ln 2 + ln(1 + (w - 1)/2),
// where (w - 1)/2 is exact; |t| <= 1/5.
inline V2 log1pUnit(V2 w) {
    const Consts& c = consts();
    M2 hi = w > c.half;
    return logSum<8>(bitsAnd(c.one, U2(hi)), pick(hi, (w - c.one) * c.half, w), c.log1pSeries);
}

// Soft-plus s = ln(1 + e^x) and its derivative sig, the logistic function.
// Above 35 the logarithm equals x to double precision. Below, s = max(x, 0) +
// ln(1 + e^-|x|), so the logarithm's argument stays in (0, 1], and
// sig = e^x / (1 + e^x) (or 1 / (1 + e^-x) for x > 0). softPlusArg gives the
// exponent -|x| (0 for lanes above 35, NaN for NaN), softPlusFrom the result
// from its exponential w.
inline V2 softPlusArg(V2 x) {
    const Consts& c = consts();
    V2 xs = bitsAnd(x, U2(~(x > c.softPlusMax)));  // keeps the exponential in range
    return std::bit_cast<V2>(std::bit_cast<U2>(xs) | c.signBit);
}
inline void softPlusFrom(V2 x, V2 w, V2& s, V2& sig) {
    const Consts& c = consts();
    M2 big = x > c.softPlusMax;
    V2 l = log1pUnit(w);
    M2 pos = x > V2{};  // lanes above 35 are replaced below
    V2 sp = bitsAnd(x, U2(pos)) + l;
    V2 sg = pick(pos, c.one, w) / (c.one + w);
    s = pick(big, x, sp);
    sig = pick(big, c.one, sg);
}

// For x >= -708 (and NaN).
inline void softPlus(V2 x, V2& s, V2& sig) {
    softPlusFrom(x, expInRange(softPlusArg(x)), s, sig);
}

// Lanes of the chain's last exponential that libm has to do: in lane 0 (the
// grid) pow(e, c), in lane 1 (plate or cathode) e^(c ln e), the forms those
// currents are defined with, and in a side lane the plain exponential.
[[gnu::cold, gnu::noinline]] V2 powSlow(V2 e, V2 cexp, V2 p, M2 bad, bool side, V2 arg) {
    if (bad[0])
        p[0] = side ? (arg[0] < -746 ? 0.0 : std::exp(arg[0])) : std::pow(e[0], cexp[0]);
    if (bad[1])
        p[1] = std::exp(cexp[1] * std::log(e[1]));
    return p;
}

// Both chains of a tube at once, lane by lane: the soft-plus s of x (x >= -708
// or NaN) and its slope sig, e = (s * mul) / div and p = e^c (as e^(c ln e);
// lanes with e outside [2^-400, 2^400], where c ln e could leave the
// exponential's range, and non-finite e are left to libm).
//
// With kSide, lane 0 carries no chain (pass x[0] = 0) but two independent
// exponentials riding along: sideEm1 = e^sideA - 1 (|sideA| <= 708 or NaN)
// with the soft-plus's exponential and sideExp = e^sideB (any sideB) with the
// power's.
struct Chain {
    V2 s, sig, e, p;
    double sideEm1, sideExp;
};
template <bool kSide>
[[gnu::always_inline]] inline Chain softPlusPower(V2 x, V2 mul, V2 div, V2 cexp, double sideA = 0, double sideB = 0) {
    const Consts& c = consts();
    Chain ch;
    V2 arg = softPlusArg(x);
    if constexpr (kSide)
        arg[0] = sideA;
    ExpParts first = expParts(arg);
    V2 w = expFromParts(first);
    if constexpr (kSide) {
        ch.sideEm1 = expm1FromParts(first)[0];
        w[0] = 1;  // the lane's soft-plus is not wanted; any w in range will do
    }
    softPlusFrom(x, w, ch.s, ch.sig);
    ch.e = ch.s * mul / div;
    M2 bad = ~((ch.e >= c.powMin) & (ch.e <= c.powMax));
    V2 last = cexp * logInRange(ch.e);
    if constexpr (kSide) {
        last[0] = sideB;
        bad[0] = std::fabs(sideB) <= 708 ? 0 : -1;
    }
    ch.p = expInRange(last);
    if (anyLane(bad)) [[unlikely]]
        ch.p = powSlow(ch.e, cexp, ch.p, bad, kSide, last);
    ch.sideExp = ch.p[0];
    return ch;
}

// Grid current of both tube types: power 1.314 of the soft-plus'd grid
// voltage over 9.901 (e and p of lane 0 of the chain). g scales the grid's
// size; the derivative goes to dIg.
inline double gridCurrent(const Chain& ch, double g, double& dIg) {
    dIg = g * 0.0008116578 * ch.p[0] * ch.sig[0];
    return g * 0.0006177 * ch.e[0] * ch.p[0];
}

// Below this 9.901 vg the grid current is exactly 0.
constexpr double kGridCut = -30;

// 6SL7 section: ports (grid, cathode), (plate, cathode).
[[gnu::always_inline]] inline void triode(const double* v, double* i, double* J) {
    double vg = v[0], vp = v[1];
    i[0] = 0;
    J[0] = 0;
    J[1] = 0;
    i[1] = 0;
    J[2] = 0;
    J[3] = 0;
    double x = 9.901 * vg;
    double y = 1.66175 * (vg + vp / 70);
    bool gridOn = !(x < kGridCut);
    bool plateOn = !(vp <= 0) && !(y < -40);
    if (!gridOn && !plateOn)
        return;
    // Lane 0: grid current, e^0.314 of e = S(x)/9.901; lane 1: plate current,
    // e2^0.26 of e2 = S(y)/1.66175. A lane that is cut off computes at 0.
    Chain ch = softPlusPower<false>(V2{gridOn ? x : 0, plateOn ? y : 0}, splat(1), V2{9.901, 1.66175},
                                    V2{0.31400000000000006, 0.26});
    if (gridOn)
        i[0] = gridCurrent(ch, 0.602, J[0]);
    if (!plateOn)
        return;
    double e2 = ch.e[1], p = ch.p[1], sig = ch.sig[1];
    double a = 0.001215197 * e2 * p;
    double da = 0.00153114822 * p * sig;  // dA/dVg; dA/dVp is da/70
    // (1 - e^-Vp) takes the plate current smoothly to zero at zero plate voltage.
    // Above 60 V, e^-Vp < 8.8e-27: 1 - e^-Vp rounds to 1, and when a * 8.8e-27
    // is below 2^-55 of da/70 the term a * e^-Vp is under half an ulp of J[3],
    // so the exponential cannot change any result and is skipped.
    if (vp > 60 && a * 8.8e-27 < da / 70 * 0x1p-55) {
        i[1] = a;
        J[2] = da;
        J[3] = da / 70;
        return;
    }
    double f = expS(-vp);
    i[1] = a * (1 - f);
    J[2] = da * (1 - f);
    J[3] = da / 70 * (1 - f) + a * f;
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
[[gnu::always_inline]] inline void powerTube(const double* v, double scale, double* i, double* J) {
    double vg = v[0], vs = v[1], vp = v[2];
    for (int k = 0; k < 9; ++k)
        J[k] = 0;
    i[0] = 0;
    i[1] = 0;
    i[2] = 0;

    // The screen voltage is clamped at 1 V; below that the screen column is 0.
    bool screenLive = vs > 1;
    double l = screenLive ? vs : 1.0;
    double m = std::sqrt(l * l + 3205.1);
    constexpr double kO = 38.95452056;
    double o = kO * (vg / m + 0.12154050423755479);
    double x = 9.901 * vg;
    bool gridOn = !(x < kGridCut);
    bool cathodeOn = !(o < -40);
    if (!gridOn && !cathodeOn)
        return;
    // The plate's tanh and K = e^(-a^1.5).
    bool plateOn = vp > 0;
    double knee = 0, z = 0, a = 0, sa = 0;
    if (plateOn) {
        knee = l / 14.66 - 3.08 * vg + 5;
        z = -0.017 * (vp - knee);
        a = 0.069 * vp;
        sa = std::sqrt(a);
    }
    // Lane 0: grid current as in the triode; lane 1: cathode current,
    // d = f^1.606514837 of f = l S(o) / kO. While the grid is cut off (as it
    // mostly is), lane 0 computes the tanh's expm1 and K instead.
    constexpr V2 kDiv = {9.901, kO}, kPow = {0.31400000000000006, 1.606514837};
    bool sides = !gridOn && plateOn;
    Chain ch = sides ? softPlusPower<true>(V2{0, o}, V2{1, l}, kDiv, kPow, tanhArg(z), -a * sa)
                     : softPlusPower<false>(V2{gridOn ? x : 0, cathodeOn ? o : 0}, V2{1, l}, kDiv, kPow);
    if (gridOn)
        i[0] = gridCurrent(ch, 0.486, J[0]);
    if (!cathodeOn)
        return;
    double s = ch.s[1], u = ch.sig[1], f = ch.e[1], d = ch.p[1];
    double d1 = 1.606514837 * d / f;  // dd/df
    double fG = u * l / m;            // df/dVg
    double fS = screenLive ? s / kO - vg * u * l * l / (m * m * m) : 0.0;  // df/dVs
    double dG = d1 * fG, dS = d1 * fS;

    constexpr double kC = 1 / 20571.06154;
    if (plateOn) {
        double t, K;
        if (sides) {
            t = ch.sideEm1;
            K = ch.sideExp;
        } else {
            V2 ex, em1;
            expBoth(V2{tanhArg(z), -a * sa}, ex, em1);
            t = em1[0];
            K = ex[1];
        }
        double F = tanhFrom(z, t);
        double dFk = 0.017 * (1 - F * F);  // dF/dknee = -dF/dVp
        double kneeS = screenLive ? 1 / 14.66 : 0.0;
        double dKp = -0.10350000000000001 * sa * K;
        double D = 0.031 * vp * (1 + F);
        double dDp = 0.031 * (1 + F) - 0.031 * vp * dFk;
        double dDg = 0.031 * vp * dFk * -3.08;
        double dDs = 0.031 * vp * dFk * kneeS;

        double sb = 1 + 8.1 * K + D;
        i[1] = d * sb * kC;
        J[3] = (dG * sb + d * dDg) * kC;
        J[4] = (dS * sb + d * dDs) * kC;
        J[5] = d * (8.1 * dKp + dDp) * kC;

        double pb = (1 - K) * 0.0006423308712868953 + 0.00064963321 * vp / 1447.297704 - D * kC;
        i[2] = d * pb;
        J[6] = dG * pb - d * dDg * kC;
        J[7] = dS * pb - d * dDs * kC;
        J[8] = d * (-dKp * 0.0006423308712868953 + 4.4885942139240758e-07 - dDp * kC);
    } else {
        // No reverse plate current; the screen takes the whole cathode current.
        i[1] = d * 9.1 * kC;
        J[3] = 9.1 * kC * dG;
        J[4] = 9.1 * kC * dS;
    }
    if (scale != 1.0) {
        i[1] *= scale;
        i[2] *= scale;
        for (int k = 3; k < 9; ++k)
            J[k] *= scale;
    }
}

// One 5AR4 anode: power 1.5 of the soft-plus'd anode voltage.
[[gnu::always_inline]] inline void rectifier(double va, double* i, double* J) {
    double x = 2 * va;
    // Cut off from 20 V reverse on (x = -40 included), where the soft-plus is below 1e-17.
    if (x <= -40) {
        i[0] = 0;
        J[0] = 0;
        return;
    }
    V2 sp, sig;
    softPlus(splat(x), sp, sig);
    double e = sp[0] / 2, s = sig[0];
    double r = std::sqrt(e);
    i[0] = e * 0.00321 * r;
    J[0] = 0.004815 * r * s;
}

// Junction diode, continued as a straight line above 40 thermal voltages so the
// exponential cannot overflow during Newton steps.
[[gnu::always_inline]] inline void diode(double va, double* i, double* J) {
    double x = va / kDiodeVt;
    if (x <= 40) {
        // Below -746 e^x is +0, as the exponential itself would give.
        double ex = x < -746 ? 0.0 : expS(x);
        i[0] = (ex - 1) * kDiodeIs;
        J[0] = ex * kDiodeIs / kDiodeVt;
    } else {
        i[0] = ((x + 1 - 40) * 2.3538526683702e17 - 1) * kDiodeIs;
        J[0] = 5691133144.0285292;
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
    const double* par = d.par ? static_cast<const double*>(d.par) : OT_SAT;
    double ls = par[0], phis = par[1], h = par[2];
    int n = d.nStop < 0 ? 0 : (d.nStop > 8 ? 8 : d.nStop);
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
        sum += clampStop(d.stop[k] + delta, d.width[k], inside);
    i[0] = phi * r6 / ls - n * q * phi + q * sum;
    J[0] = hT * (7 * r6 / ls - n * q + q * inside);
}

} // namespace

void markJunction(dk::Dev& d) {
    d.junctionVt = kDiodeVt;
    d.junctionCrit = kDiodeVt * std::log(kDiodeVt / (std::sqrt(2.0) * kDiodeIs));
}

int32_t devPorts(int32_t kind) {
    switch (kind) {
    case kTriode:
        return 2;
    case kPowerTube:
        return 3;
    default:
        return 1;
    }
}

void devFn(const dk::Dev& d, const double* v, double* i, double* J) {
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

} // namespace keel
