#include "amp/devices.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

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
// much as one, or on four (the chains of two tubes). Each operation is lane by
// lane: a lane's result does not depend on the other lanes, so a tube gets the
// same doubles in any lane of either width. exp, expm1, log and log1p are
// within an ulp (libm's within 0.5 to 0.75); lanes outside their ranges (huge,
// subnormal, infinite, NaN) go to libm, so special values are libm's.

typedef double V2 __attribute__((vector_size(16)));
typedef int64_t M2 __attribute__((vector_size(16)));   // lane masks: -1 or 0
typedef uint64_t U2 __attribute__((vector_size(16)));  // lane bit patterns
// Four lanes: the chains of two tubes at once, one 256-bit register where the
// processor has them (the pair functions are built for AVX2 as well, without
// fused multiply-add), two SSE2 registers elsewhere; lane for lane the same
// arithmetic either way. Besides the halved instructions, the two tubes'
// dependency chains run interleaved. Values of these types stay inside this
// file (its build silences GCC's note that their ABI differs with AVX).
typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));
typedef uint64_t U4 __attribute__((vector_size(32)));

template <class V>
struct Lanes;
template <>
struct Lanes<V2> {
    using M = M2;
    using U = U2;
    static constexpr int n = 2;
};
template <>
struct Lanes<V4> {
    using M = M4;
    using U = U4;
    static constexpr int n = 4;
};
template <class V>
using MaskOf = typename Lanes<V>::M;
template <class V>
using BitsOf = typename Lanes<V>::U;

// x in every lane of a vector of two or four doubles or bit patterns.
template <class T, class E = std::remove_cvref_t<decltype(std::declval<T>()[0])>>
constexpr T splat(std::type_identity_t<E> x) {
    if constexpr (sizeof(T) == 2 * sizeof(E))
        return T{x, x};
    else
        return T{x, x, x, x};
}

template <class M>
inline bool anyLane(M m) {
    if constexpr (sizeof(M) == 16)
        return (m[0] | m[1]) != 0;
    else
        return ((m[0] | m[1]) | (m[2] | m[3])) != 0;
}

// Lane-wise m ? a : b.
template <class V>
inline V pick(MaskOf<V> m, V a, V b) {
    return m ? a : b;
}

template <class V>
inline V bitsAnd(V x, BitsOf<V> mask) {
    return std::bit_cast<V>(std::bit_cast<BitsOf<V>>(x) & mask);
}

// Constants of the elementary functions, each in every lane. GCC builds a
// uniform vector constant from its scalar (two instructions per use on SSE2)
// unless it cannot see the value, so the table is read through consts(),
// whose empty asm hides its address: each constant is then one memory operand.
template <class V>
struct alignas(sizeof(V)) Consts {
    using U = BitsOf<V>;
    // Polynomials, lowest coefficient first.
    // (e^r - 1 - r) / r^2 on |r| <= ln2/2 (plus rounding), degree 10: a
    // Chebyshev fit, off by under 3e-18, so under 2^-61 of e^r.
    V expSeries[11];
    // (2 atanh t - 2t) / t^3 as a polynomial in z = t^2, for z <= 0.04
    // (|t| <= 1/5), degree 7: a Chebyshev fit, off by under 4e-17, so
    // under 2^-60 of 2 atanh t.
    V log1pSeries[8];
    // The same for z <= 0.0295 (|t| <= 0.1716), degree 6, off by under 3.2e-16,
    // so under 2^-57 of 2 atanh t.
    V logSeries[7];
    V invLn2;
    // ln 2 split in two: ln2Hi has 32 significant bits, so k ln2Hi is exact for
    // |k| < 2^21, and ln2Hi + ln2Lo is ln 2 to 1.2e-26.
    V ln2Hi, ln2Lo;
    // 1.5 * 2^52: adding it rounds to an integer held in the low mantissa bits.
    V shift;
    V one, two, half;
    V expMax;       // |x| up to which e^x is done here (2^k stays normal)
    V softPlusMax;  // above it ln(1 + e^x) is x
    V powMin, powMax;
    U absMask, signBit;
    U shiftBits;  // the bits of `shift`
    U expBias;
    U sqrtHalfBits;
    U signExt12;
};
constexpr double kShift = 0x1.8p52;
constexpr double kExpSeries[11] = {0.5,
                                   0.1666666666666667,
                                   0.04166666666666667,
                                   0.008333333333326141,
                                   0.0013888888888883752,
                                   0.00019841269874800493,
                                   2.4801587325533363e-05,
                                   2.7557255425746198e-06,
                                   2.755727366134847e-07,
                                   2.510520637405601e-08,
                                   2.0914679376654634e-09};
constexpr double kLog1pSeries[8] = {0.6666666666666666,  0.400000000000078,   0.2857142856733919,
                                    0.22222223037807246, 0.18181738454722718, 0.15388834677814223,
                                    0.13210360484889996, 0.13604015708991732};
constexpr double kLogSeries[7] = {0.666666666666667,   0.39999999999899505, 0.28571428625975487,
                                  0.22222211134795036, 0.18182889125264798, 0.15331721600453765,
                                  0.14616449686307575};
template <class V>
constexpr Consts<V> makeConsts() {
    using U = BitsOf<V>;
    Consts<V> c{};
    for (int k = 0; k < 11; ++k)
        c.expSeries[k] = splat<V>(kExpSeries[k]);
    for (int k = 0; k < 8; ++k)
        c.log1pSeries[k] = splat<V>(kLog1pSeries[k]);
    for (int k = 0; k < 7; ++k)
        c.logSeries[k] = splat<V>(kLogSeries[k]);
    c.invLn2 = splat<V>(0x1.71547652b82fep0);
    c.ln2Hi = splat<V>(0x1.62e42fee00000p-1);
    c.ln2Lo = splat<V>(0x1.a39ef35793c76p-33);
    c.shift = splat<V>(kShift);
    c.one = splat<V>(1);
    c.two = splat<V>(2);
    c.half = splat<V>(0.5);
    c.expMax = splat<V>(708);
    c.softPlusMax = splat<V>(35);
    c.powMin = splat<V>(0x1p-400);
    c.powMax = splat<V>(0x1p400);
    c.absMask = splat<U>(0x7fffffffffffffff);
    c.signBit = splat<U>(0x8000000000000000);
    c.shiftBits = splat<U>(std::bit_cast<uint64_t>(kShift));
    c.expBias = splat<U>(1023);
    c.sqrtHalfBits = splat<U>(0x3fe6a09e667f3bcd);  // sqrt(1/2)
    c.signExt12 = splat<U>(2048);
    return c;
}
constexpr Consts<V2> kConsts2 = makeConsts<V2>();
constexpr Consts<V4> kConsts4 = makeConsts<V4>();
template <class V>
inline const Consts<V>& consts() {
    const Consts<V>* c;
    if constexpr (Lanes<V>::n == 2)
        c = &kConsts2;
    else
        c = &kConsts4;
    asm("" : "+r"(c));
    return *c;
}

// a[0] + a[1] x + ... + a[N-1] x^(N-1) by Estrin's scheme: the low half plus
// x^M times the high half, recursively (M the largest power of two below N).
// About as many operations as Horner's rule but a dependency chain of
// log2(N) multiply-adds instead of N, which is what bounds the speed here.
template <int M, class V>
inline V powerOfTwo(V x) {
    if constexpr (M == 1)
        return x;
    else {
        V h = powerOfTwo<M / 2>(x);
        return h * h;
    }
}
template <int N, class V>
inline V poly(V x, const V* a) {
    if constexpr (N == 1) {
        return a[0];
    } else {
        constexpr int M = N > 8 ? 8 : N > 4 ? 4 : N > 2 ? 2 : 1;
        return poly<M>(x, a) + powerOfTwo<M>(x) * poly<N - M>(x, a + M);
    }
}

// (e^r - 1 - r) / r^2 for |r| <= ln2/2 (plus rounding).
template <class V>
inline V expTail(V r) {
    return poly<11>(r, consts<V>().expSeries);
}

// x = k ln2 + r + rLo with k = round(x / ln2), |r| <= ln2/2 (plus rounding),
// rLo the rounding error of r; also returns 2^k and the tail of e^r. Valid for
// |x| <= 708, where 2^k is a normal number; a NaN lane stays NaN in r.
template <class V>
struct ExpParts {
    V r, rLo, scale, tail;
};
template <class V>
inline ExpParts<V> expParts(V x) {
    using U = BitsOf<V>;
    const Consts<V>& c = consts<V>();
    V kd = x * c.invLn2 + c.shift;
    U ki = std::bit_cast<U>(kd);
    kd -= c.shift;
    // hi = x - k ln2Hi is exact (the product is exact and close to x); rLo is
    // exact whenever |hi| >= |lo|, and otherwise itself off by far less than
    // 2^-60.
    V hi = x - kd * c.ln2Hi, lo = kd * c.ln2Lo;
    V r = hi - lo;
    V rLo = (hi - r) - lo;
    // The exponent field takes the low 11 bits of k + 1023 (the shift's own bits fall out).
    return {r, rLo, std::bit_cast<V>((ki + c.expBias) << 52), expTail(r)};
}

// e^x = 2^k (1 + (r + r^2 tail)), within an ulp (rLo, below 2^-53 of r, is not
// needed for that).
template <class V>
inline V expFromParts(const ExpParts<V>& s) {
    return s.scale * (consts<V>().one + (s.r + (s.r * s.r) * s.tail));
}

// e^x - 1 = (2^k - 1) + 2^k (r + rLo + r^2 tail). The first two terms are exact
// and their sum is carried with its rounding error; with k = 0 this is the
// series for e^r - 1 itself, so small x lose nothing to cancellation. Within
// 0.75 ulp, as close as libm's: the tanh built from it meets cancellation in
// the power tube's formulas.
template <class V>
inline V expm1FromParts(const ExpParts<V>& s) {
    V a = s.scale - consts<V>().one, b = s.scale * s.r;
    V sum = a + b;
    V err = (a - sum) + b;  // exact: |a| >= |b| whenever a != 0
    return sum + (err + s.scale * (s.rLo + (s.r * s.r) * s.tail));
}

// e^x for lanes with |x| <= 708 or NaN (NaN gives NaN).
template <class V>
inline V expInRange(V x) {
    return expFromParts(expParts(x));
}

template <class V>
inline MaskOf<V> outsideExpRange(V x) {
    const Consts<V>& c = consts<V>();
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
    V2 xv = splat<V2>(x);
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
    ExpParts<V2> s = expParts(x);
    ex = expFromParts(s);
    em1 = expm1FromParts(s);
    if (anyLane(bad)) [[unlikely]]
        expBothSlow(x, bad, ex, em1);
}

// ln(1 + f) = f - c; returns the correction c. With t = f / (2 + f),
// ln(1 + f) = 2 atanh t = 2t + t R where R = t^2 q(t^2), q the series of N
// coefficients at `series`. As f - (f^2/2 - t (f^2/2 + R)) the exact f carries
// most of the value and the rounding of t only touches the small correction.
template <int N, class V>
inline V log1pCorrection(V f, const V* series) {
    const Consts<V>& c = consts<V>();
    V t = f / (c.two + f);
    V z = t * t;
    V hfsq = c.half * f * f;
    return hfsq - t * (hfsq + z * poly<N>(z, series));
}

// k ln2 + ln(1 + f) for integer k: k ln2Hi + f is formed with its rounding
// error, so only the last addition rounds noticeably. With k = 0 it is
// exactly f - c.
template <int N, class V>
inline V logSum(V kd, V f, const V* series) {
    const Consts<V>& c = consts<V>();
    V a = kd * c.ln2Hi;  // exact
    V sum = a + f;
    V err = (a - sum) + f;  // exact: |a| >= |f| whenever a != 0
    return sum + (err + (kd * c.ln2Lo - log1pCorrection<N>(f, series)));
}

// ln x for positive, normal, finite x. x = 2^k m with m in [sqrt(1/2), sqrt 2),
// so |t| <= 0.1716.
template <class V>
inline V logInRange(V x) {
    using U = BitsOf<V>;
    const Consts<V>& c = consts<V>();
    // Subtracting the bits of sqrt(1/2) puts k in the exponent field, as a
    // 12-bit two's complement number.
    U ix = std::bit_cast<U>(x);
    U k = (((ix - c.sqrtHalfBits) >> 52) ^ c.signExt12) - c.signExt12;  // sign-extended
    V m = std::bit_cast<V>(ix - (k << 52));
    // k as a double: placed in the low mantissa bits of 1.5 * 2^52 (|k| < 2^51).
    V kd = std::bit_cast<V>(k + c.shiftBits) - c.shift;
    return logSum<7>(kd, m - c.one, c.logSeries);  // m - 1 is exact
}

// ln(1 + w) for w in [0, 1] (and NaN). Above 1/2 it is ln 2 + ln(1 + (w - 1)/2),
// where (w - 1)/2 is exact; |t| <= 1/5.
template <class V>
inline V log1pUnit(V w) {
    const Consts<V>& c = consts<V>();
    MaskOf<V> hi = w > c.half;
    return logSum<8>(bitsAnd(c.one, BitsOf<V>(hi)), pick<V>(hi, (w - c.one) * c.half, w), c.log1pSeries);
}

// Soft-plus s = ln(1 + e^x) and its derivative sig, the logistic function.
// Above 35 the logarithm equals x to double precision. Below, s = max(x, 0) +
// ln(1 + e^-|x|), so the logarithm's argument stays in (0, 1], and
// sig = e^x / (1 + e^x) (or 1 / (1 + e^-x) for x > 0). softPlusArg gives the
// exponent -|x| (0 for lanes above 35, NaN for NaN), softPlusFrom the result
// from its exponential w.
template <class V>
inline V softPlusArg(V x) {
    using U = BitsOf<V>;
    const Consts<V>& c = consts<V>();
    V xs = bitsAnd(x, U(~(x > c.softPlusMax)));  // keeps the exponential in range
    return std::bit_cast<V>(std::bit_cast<U>(xs) | c.signBit);
}
template <class V>
inline void softPlusFrom(V x, V w, V& s, V& sig) {
    using U = BitsOf<V>;
    const Consts<V>& c = consts<V>();
    MaskOf<V> big = x > c.softPlusMax;
    V l = log1pUnit(w);
    MaskOf<V> pos = x > V{};  // lanes above 35 are replaced below
    V sp = bitsAnd(x, U(pos)) + l;
    V sg = pick<V>(pos, c.one, w) / (c.one + w);
    s = pick<V>(big, x, sp);
    sig = pick<V>(big, c.one, sg);
}

// For x >= -708 (and NaN).
inline void softPlus(V2 x, V2& s, V2& sig) {
    softPlusFrom(x, expInRange(softPlusArg(x)), s, sig);
}

// Lanes of the chain's last exponential that libm has to do: in the even
// lanes (a grid) pow(e, c), in the odd lanes (plate or cathode) e^(c ln e),
// the forms those currents are defined with, and in a side lane the plain
// exponential.
template <class V>
[[gnu::cold, gnu::noinline]] void powSlow(const V& e, const V& cexp, V& p, const MaskOf<V>& bad,
                                          const MaskOf<V>& side, const V& arg) {
    for (int k = 0; k < Lanes<V>::n; ++k) {
        if (!bad[k])
            continue;
        if (side[k])
            p[k] = arg[k] < -746 ? 0.0 : std::exp(arg[k]);
        else if (k % 2)
            p[k] = std::exp(cexp[k] * std::log(e[k]));
        else
            p[k] = std::pow(e[k], cexp[k]);
    }
}

// The chains of a tube at once, lane by lane (of two tubes with four lanes):
// the soft-plus s of x (x >= -708 or NaN) and its slope sig, e = (s * mul) /
// div and p = e^c (as e^(c ln e); lanes with e outside [2^-400, 2^400], where
// c ln e could leave the exponential's range, and non-finite e are left to
// libm).
//
// With kSide (two lanes only), lane 0 carries no chain (pass x[0] = 0) but two
// independent exponentials riding along: sideEm1 = e^sideA - 1 (|sideA| <= 708
// or NaN) with the soft-plus's exponential and sideExp = e^sideB (any sideB)
// with the power's.
template <class V>
struct Chain {
    V s, sig, e, p;
    double sideEm1, sideExp;
};
template <bool kSide, class V>
[[gnu::always_inline]] inline Chain<V> softPlusPower(const V& x, const V& mul, const V& div, const V& cexp,
                                                     double sideA = 0, double sideB = 0) {
    static_assert(!kSide || Lanes<V>::n == 2);
    const Consts<V>& c = consts<V>();
    Chain<V> ch;
    V arg = softPlusArg(x);
    if constexpr (kSide)
        arg[0] = sideA;
    ExpParts<V> first = expParts(arg);
    V w = expFromParts(first);
    if constexpr (kSide) {
        ch.sideEm1 = expm1FromParts(first)[0];
        w[0] = 1;  // the lane's soft-plus is not wanted; any w in range will do
    }
    softPlusFrom(x, w, ch.s, ch.sig);
    ch.e = ch.s * mul / div;
    MaskOf<V> bad = ~((ch.e >= c.powMin) & (ch.e <= c.powMax));
    V last = cexp * logInRange(ch.e);
    if constexpr (kSide) {
        last[0] = sideB;
        bad[0] = std::fabs(sideB) <= 708 ? 0 : -1;
    }
    ch.p = expInRange(last);
    if (anyLane(bad)) [[unlikely]]
        powSlow(ch.e, cexp, ch.p, bad, MaskOf<V>{kSide ? -1 : 0}, last);
    ch.sideExp = ch.p[0];
    return ch;
}

// Grid current of both tube types: power 1.314 of the soft-plus'd grid
// voltage over 9.901 (e and p of the chain's grid lane, sig its slope). g
// scales the grid's size; the derivative goes to dIg.
inline double gridCurrent(double e, double p, double sig, double g, double& dIg) {
    dIg = g * 0.0008116578 * p * sig;
    return g * 0.0006177 * e * p;
}

// Below this 9.901 vg the grid current is exactly 0.
constexpr double kGridCut = -30;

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
    t.x = 9.901 * vg;
    t.y = 1.66175 * (vg + vp / 70);
    t.gridOn = !(t.x < kGridCut);
    t.plateOn = !(vp <= 0) && !(t.y < -40);
    return t.gridOn || t.plateOn;
}
template <class V>
[[gnu::always_inline]] inline void triodeFinish(const double* v, const TriodeIn& t, const Chain<V>& ch, int g,
                                                double* i, double* J) {
    if (t.gridOn)
        i[0] = gridCurrent(ch.e[g], ch.p[g], ch.sig[g], 0.602, J[0]);
    if (!t.plateOn)
        return;
    double vp = v[1];
    double e2 = ch.e[g + 1], p = ch.p[g + 1], sig = ch.sig[g + 1];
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

// Lane 0: grid current, e^0.314 of e = S(x)/9.901; lane 1: plate current,
// e2^0.26 of e2 = S(y)/1.66175. A lane that is cut off computes at 0.
// triodeAlone goes on from a triodeStart that returned true.
[[gnu::always_inline]] inline void triodeAlone(const double* v, const TriodeIn& t, double* i, double* J) {
    Chain<V2> ch = softPlusPower<false>(V2{t.gridOn ? t.x : 0, t.plateOn ? t.y : 0}, splat<V2>(1),
                                        V2{9.901, 1.66175}, V2{0.31400000000000006, 0.26});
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
        V4{9.901, 1.66175, 9.901, 1.66175}, V4{0.31400000000000006, 0.26, 0.31400000000000006, 0.26});
    triodeFinish(va, a, ch, 0, ia, Ja);
    triodeFinish(vb, b, ch, 2, ib, Jb);
}

// The pair for the baseline processor (each four-lane operation two of two
// lanes) and for processors with 256-bit vectors (one). Without fused
// multiply-add either: every lane rounds exactly as the section alone does.
void triodePairBase(const double* va, const double* vb, double* ia, double* ib, double* Ja, double* Jb) {
    triodePairBody(va, vb, ia, ib, Ja, Jb);
}
[[gnu::target("avx2")]] void triodePairAvx2(const double* va, const double* vb, double* ia, double* ib, double* Ja,
                                            double* Jb) {
    triodePairBody(va, vb, ia, ib, Ja, Jb);
}
const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}();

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
// cathode current, d = f^1.606514837 of f = l S(o) / kO. While the grid is cut
// off (as it mostly is) and the plate conducts, lane g computes the tanh's
// expm1 and K = e^(-a^1.5) instead (`sides`). powerFinish takes the chains
// from lanes g and g + 1 and the side exponentials.
constexpr double kO = 38.95452056;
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
    t.m = std::sqrt(t.l * t.l + 3205.1);
    t.o = kO * (t.vg / t.m + 0.12154050423755479);
    t.x = 9.901 * t.vg;
    t.gridOn = !(t.x < kGridCut);
    t.cathodeOn = !(t.o < -40);
    t.plateOn = t.sides = false;
    t.z = t.a = t.sa = 0;
    if (!t.gridOn && !t.cathodeOn)
        return false;
    // The plate's tanh and K = e^(-a^1.5).
    t.plateOn = t.vp > 0;
    if (t.plateOn) {
        const double knee = t.l / 14.66 - 3.08 * t.vg + 5;
        t.z = -0.017 * (t.vp - knee);
        t.a = 0.069 * t.vp;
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
        i[0] = gridCurrent(ch.e[g], ch.p[g], ch.sig[g], 0.486, J[0]);
    if (!in.cathodeOn)
        return;
    double s = ch.s[g + 1], u = ch.sig[g + 1], f = ch.e[g + 1], d = ch.p[g + 1];
    double d1 = 1.606514837 * d / f;  // dd/df
    double fG = u * l / m;            // df/dVg
    double fS = in.screenLive ? s / kO - vg * u * l * l / (m * m * m) : 0.0;  // df/dVs
    double dG = d1 * fG, dS = d1 * fS;

    constexpr double kC = 1 / 20571.06154;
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
        double dFk = 0.017 * (1 - F * F);  // dF/dknee = -dF/dVp
        double kneeS = in.screenLive ? 1 / 14.66 : 0.0;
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

// powerAlone goes on from a powerStart that returned true.
[[gnu::always_inline]] inline void powerAlone(const PowerIn& t, double scale, double* i, double* J) {
    constexpr V2 kDiv = {9.901, kO}, kPow = {0.31400000000000006, 1.606514837};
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
    Chain<V4> ch = softPlusPowerSides(x, V4{1, a.l, 1, b.l}, V4{9.901, kO, 9.901, kO},
                                      V4{0.31400000000000006, 1.606514837, 0.31400000000000006, 1.606514837}, side,
                                      sideA, sideB, em1);
    powerFinish(a, scaleA, ch, 0, em1[0], ch.p[0], ia, Ja);
    powerFinish(b, scaleB, ch, 2, em1[2], ch.p[2], ib, Jb);
}

void powerPairBase(const double* va, const double* vb, double scaleA, double scaleB, double* ia, double* ib,
                   double* Ja, double* Jb) {
    powerPairBody(va, vb, scaleA, scaleB, ia, ib, Ja, Jb);
}
[[gnu::target("avx2")]] void powerPairAvx2(const double* va, const double* vb, double scaleA, double scaleB,
                                           double* ia, double* ib, double* Ja, double* Jb) {
    powerPairBody(va, vb, scaleA, scaleB, ia, ib, Ja, Jb);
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
    softPlus(splat<V2>(x), sp, sig);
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

void devFnPair(const dk::Dev& a, const dk::Dev& b, const double* va, const double* vb, double* ia, double* ib,
               double* Ja, double* Jb) {
    if (a.kind == kTriode && b.kind == kTriode) {
        (kAvx2 ? triodePairAvx2 : triodePairBase)(va, vb, ia, ib, Ja, Jb);
        return;
    }
    if (a.kind == kPowerTube && b.kind == kPowerTube) {
        (kAvx2 ? powerPairAvx2 : powerPairBase)(va, vb, a.scale, b.scale, ia, ib, Ja, Jb);
        return;
    }
    devFn(a, va, ia, Ja);
    devFn(b, vb, ib, Jb);
}

} // namespace keel
