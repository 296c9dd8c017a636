// The coefficients of the nonlinear device models, one named record per
// device law, each with where its numbers come from. The models
// (device_models.h), the netlist builder and the tests all read these
// records; derived constants (derivative factors, reciprocals) are written
// as expressions of them, which the compiler folds.
//
// Where two spellings of a derived constant fold to different doubles, the
// comment beside it says which one is used and why.
#pragma once

namespace keel {

// Thermal voltage kT/q at 300 K in volts, rounded to four digits
// (1.380649e-23 * 300 / 1.602176634e-19 = 0.025852 V).
constexpr double kThermalVoltage = 0.02585;

// Grid current of a tube's control grid, the grid law of
// I. Cohen and T. Helie, "Measures and parameter estimation of triodes, for
// the real-time simulation of a multi-stage guitar preamplifier", AES 129th
// Convention, 2010:
//     Ig = Gg * (ln(1 + e^(Cg Vgk)) / Cg)^xi       (their offset Ig0 is left out)
// gg, cg and xi are that paper's fit for a 12AX7, not for the tubes of this
// amplifier: no grid-current measurement of a 6SL7 or a 6L6GC was at hand,
// so the 12AX7 curve stands in for both, sized per tube type by the factor
// `gridScale` of TriodePar and BeamTubePar (whose values have no recorded
// source). The grid conducts only in overdrive, where the stand-in sets how
// hard the coupling capacitors charge (blocking), not the clean gain.
struct GridCurrentPar {
    double gg;  // A / V^xi
    double cg;  // 1/V: sharpness of the soft-plus knee
    double xm1; // xi - 1, the exponent of E beside the factor E itself
    // x = cg Vgk below which the current is exactly 0 (soft-plus below e^-30).
    double cut;
};
inline constexpr GridCurrentPar kGridCurrent = {.gg = 6.177e-4, .cg = 9.901, .xm1 = 1.314 - 1, .cut = -30};
// dIg/dE = gg (1 + xm1) E^xm1, the sum written so that it folds to the
// double the models were first written with (gg * 1.314 is an ulp above it).
inline constexpr double kGridSlope = kGridCurrent.gg + kGridCurrent.gg * kGridCurrent.xm1;

// 6SL7 triode section: the cathode-current law of Cohen and Helie (paper
// above), Ik = G (ln(1 + e^(C (Vpk/mu + Vgk))) / C)^gamma, taken as the
// plate current and multiplied by (1 - e^-Vpk), which brings it smoothly to
// zero at zero plate voltage. mu = 70 is the 6SL7's amplification factor
// from its datasheet (RCA 6SL7GT: mu 70; at 250 V plate and -2 V grid,
// 2.3 mA, 1600 umho, 44 kohm). gamma = 1.26 is the exponent of the same
// paper's 12AX7 fit. g and c have no recorded source (they came with the
// model's first version); they reproduce the datasheet point within 4 %
// (2.22 mA, 1615 umho, 43.3 kohm), as a fit to it would, and the tests check
// the model against it.
struct TriodePar {
    double g;      // A / V^gamma
    double c;      // 1/V: sharpness of the soft-plus knee
    double mu;     // amplification factor
    double gm1;    // gamma - 1
    double gridScale;  // factor on kGridCurrent
    double cut;    // y = c (Vgk + Vpk/mu) below which the plate current is exactly 0
};
inline constexpr TriodePar k6SL7 = {
    .g = 0.001215197, .c = 1.66175, .mu = 70, .gm1 = 1.26 - 1, .gridScale = 0.602, .cut = -40};
// The plate current's slope factor: A = g E2^(1 + gm1), dA/dE2 = g (1 + gm1) E2^gm1.
inline constexpr double k6SL7Slope = k6SL7.g * (1 + k6SL7.gm1);

// 6L6GC beam power tube. The cathode current is N. Koren's (N. Koren,
// "Improved vacuum tube models for SPICE simulations", Glass Audio, 1996):
// his triode equation with the screen voltage in the plate's place,
//     E1 = (Vg2/kP) ln(1 + e^(kP (1/mu + Vg1 / sqrt(kVB + Vg2^2)))),
//     Ik = E1^ex / kG1   (here d = E1^ex)
// The split of it between screen and plate, with the low-plate-voltage
// exponential and the secondary-emission term, follows D. Reefman's pentode
// model (his SPICE models of tubes measured with the uTracer):
//     Is = d (1 + alphaS e^-(beta Va)^1.5 + D) / kG2
//     Ip = d ((1 - e^-(beta Va)^1.5) (1/kG1 - 1/kG2) + a Va / kG1 - D / kG2)
//     D  = s Va (1 + tanh(-ap (Va - (Vg2/lambda - nu Vg1 + w))))
// The parameter values are not Koren's published 6L6GC set; they came with
// the model's first version without a record of their fit. They meet the
// datasheet's class-A1 points (RCA 6L6GC: 250 V plate and screen, -14 V
// grid: 72 mA, 5 mA screen, 6000 umho, 22.5 kohm; 350 V plate, 250 V screen,
// -18 V: 54 mA, 5200 umho, 33 kohm) within 7 % except the screen current at
// 350 V (3.2 mA against 2.5 mA), so they were most likely fitted to those
// curves; the tests check the model against these points.
struct BeamTubePar {
    double mu, kP, kVB, ex, kG1, kG2;  // Koren's (kVB in V^2, kG1 and kG2 in V^ex / A)
    double a;                          // plate-voltage slope (1/V)
    double alphaS, beta;               // screen share at low plate voltage; its scale (1/V)
    double s, ap, lambda, nu, w;       // secondary emission: 1/V, 1/V, -, -, V
    double gridScale;                  // factor on kGridCurrent
    double cut;                        // kP (1/mu + ...) below which the cathode current is exactly 0
};
inline constexpr BeamTubePar k6L6GC = {.mu = 8.227709818,
                                       .kP = 38.95452056,
                                       .kVB = 3205.1,
                                       .ex = 1.606514837,
                                       .kG1 = 1447.297704,
                                       .kG2 = 20571.06154,
                                       .a = 0.00064963321,
                                       .alphaS = 8.1,
                                       .beta = 0.069,
                                       .s = 0.031,
                                       .ap = 0.017,
                                       .lambda = 14.66,
                                       .nu = 3.08,
                                       .w = 5,
                                       .gridScale = 0.486,
                                       .cut = -40};
// Folded forms of the law's constants.
inline constexpr double k6L6GCInvMu = 1 / k6L6GC.mu;
inline constexpr double k6L6GCInvKG2 = 1 / k6L6GC.kG2;
inline constexpr double k6L6GCPlateShare = 1 / k6L6GC.kG1 - 1 / k6L6GC.kG2;  // 1/kG1 - 1/kG2
inline constexpr double k6L6GCPlateSlope = k6L6GC.a / k6L6GC.kG1;            // d(a Va / kG1)/dVa
inline constexpr double k6L6GCScreenCutoff = 1 + k6L6GC.alphaS;              // 1 + alphaS e^0, D = 0
// d(e^-(beta Va)^1.5)/dVa = -1.5 beta sqrt(beta Va) e^-(beta Va)^1.5.
inline constexpr double k6L6GCKSlope = -(1.5 * k6L6GC.beta);

// One 5AR4 anode: the Child-Langmuir law I = P V^1.5 with P the perveance,
// the anode voltage softened as ln(1 + e^(k V)) / k so the current and its
// slope are smooth at 0 V. P has no recorded source (it gives 18 V across
// the anode at 250 mA); k is a choice of the model.
struct RectifierPar {
    double perveance;  // A / V^1.5
    double k;          // 1/V: sharpness of the soft-plus knee
    double off;        // anode voltage at and below which nothing flows (V)
};
inline constexpr RectifierPar k5AR4 = {.perveance = 0.00321, .k = 2, .off = -20};
inline constexpr double k5AR4Slope = 1.5 * k5AR4.perveance;  // dI/dV = 1.5 P V^0.5

// Junction diode of the bias rectifier: Shockley's law I = Is (e^(V/(n Vt)) - 1),
// continued as a straight line above `linearAbove` n Vt so the exponential
// cannot overflow during Newton steps. Is = 1 nA and n = 1.6 are round
// values with no recorded source; n Vt was first stored as the product
// 1.6 * 0.02585 (0.041360000000000008), which is where the split comes from.
struct DiodePar {
    double is;           // saturation current (A)
    double n;            // emission coefficient
    double linearAbove;  // in units of n Vt
    // e^linearAbove, written out because std::exp is not constexpr; the
    // tests check that it is the double libm's exp gives.
    double expLinear;
};
inline constexpr DiodePar kBiasDiode = {.is = 1e-9, .n = 1.6, .linearAbove = 40, .expLinear = 2.3538526683702e17};
inline constexpr double kDiodeNVt = kBiasDiode.n * kThermalVoltage;  // V
// The straight line's slope: the exponential's at linearAbove.
inline constexpr double kDiodeLinearSlope = kBiasDiode.expLinear * kBiasDiode.is / kDiodeNVt;

} // namespace keel
