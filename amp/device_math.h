// The elementary functions of the device models, in vectors of two or four
// doubles. Included only by the two builds of the models (see below).
#pragma once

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
//
// This file and device_models.h are compiled twice, each time into the
// translation unit's own anonymous namespace: plainly (devices.cpp) and with
// 256-bit vectors and fused multiply-add (devices_fused.cpp, used where the
// processor has both). Their arithmetic differs only in madd below; neither
// lets the compiler fuse anything else (-ffp-contract=off), so within a build
// a tube's lanes round the same way whichever width carries them.

typedef double V2 __attribute__((vector_size(16)));
typedef int64_t M2 __attribute__((vector_size(16)));   // lane masks: -1 or 0
typedef uint64_t U2 __attribute__((vector_size(16)));  // lane bit patterns
// Four lanes: the chains of two tubes at once, one 256-bit register where the
// processor has them (the plain build's pair functions are built for AVX2 as
// well), two SSE2 registers elsewhere; lane for lane the same arithmetic
// either way. Besides the halved instructions, the two tubes' dependency
// chains run interleaved. Values of these types stay inside the device builds
// (which silence GCC's note that their ABI differs with AVX).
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

// a * b + c lane by lane: one rounding in the fused build, two (the product's
// and the sum's) in the plain one. The polynomials and the reductions of the
// exponential and the logarithms are written with it; in the fused build their
// chains of dependent operations are about half as long.
template <class V>
[[gnu::always_inline]] inline V madd(V a, V b, V c) {
#ifdef __FMA__
    if constexpr (Lanes<V>::n == 4)
        return __builtin_ia32_vfmaddpd256(a, b, c);
    else
        return __builtin_ia32_vfmaddpd(a, b, c);
#else
    return a * b + c;
#endif
}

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
        return madd(powerOfTwo<M>(x), poly<N - M>(x, a + M), poly<M>(x, a));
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
    V kd = madd(x, c.invLn2, c.shift);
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
    return s.scale * (consts<V>().one + madd(s.r * s.r, s.tail, s.r));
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
    return hfsq - t * madd(z, poly<N>(z, series), hfsq);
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

} // namespace

} // namespace keel
