#include "amp/devices.h"

#include <cmath>

namespace keel {

namespace {

// Soft-plus S(x) = ln(1 + e^x) and its derivative, the logistic function.
// Above 35 the logarithm equals x to double precision.
inline void softPlus(double x, double& s, double& sig) {
    if (x > 35) {
        s = x;
        sig = 1;
        return;
    }
    double e = std::exp(x);
    s = std::log1p(e);
    sig = e / (1 + e);
}

// Grid current of both tube types (power 1.314 of the soft-plus'd grid voltage).
// g scales the grid's size; returns the derivative through dIg.
inline double gridCurrent(double vg, double g, double& dIg) {
    double x = 9.901 * vg;
    if (x < -30) {
        dIg = 0;
        return 0;
    }
    double s, sig;
    softPlus(x, s, sig);
    double e = s / 9.901;
    double p = std::pow(e, 0.31400000000000006);
    dIg = g * 0.0008116578 * p * sig;
    return g * 0.0006177 * e * p;
}

// 6SL7 section: ports (grid, cathode), (plate, cathode).
void triode(const double* v, double* i, double* J) {
    double vg = v[0], vp = v[1];
    double dIg;
    i[0] = gridCurrent(vg, 0.602, dIg);
    J[0] = dIg;
    J[1] = 0;
    i[1] = 0;
    J[2] = 0;
    J[3] = 0;
    if (vp <= 0)
        return;
    double y = 1.66175 * (vg + vp / 70);
    if (y < -40)
        return;
    double s, sig;
    softPlus(y, s, sig);
    double e2 = s / 1.66175;
    double p = std::exp(0.26 * std::log(e2));  // e2^0.26
    double a = 0.001215197 * e2 * p;
    double da = 0.00153114822 * p * sig;        // dA/dVg; dA/dVp is da/70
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
    double f = std::exp(-vp);
    i[1] = a * (1 - f);
    J[2] = da * (1 - f);
    J[3] = da / 70 * (1 - f) + a * f;
}

// 6L6GC: ports (control grid, cathode), (screen, cathode), (plate, cathode).
void powerTube(const double* v, double scale, double* i, double* J) {
    double vg = v[0], vs = v[1], vp = v[2];
    for (int k = 0; k < 9; ++k)
        J[k] = 0;
    double dIg;
    i[0] = gridCurrent(vg, 0.486, dIg);
    J[0] = dIg;
    i[1] = 0;
    i[2] = 0;

    // The screen voltage is clamped at 1 V; below that the screen column is 0.
    bool screenLive = vs > 1;
    double l = screenLive ? vs : 1.0;
    double m = std::sqrt(l * l + 3205.1);
    constexpr double kO = 38.95452056;
    double o = kO * (vg / m + 0.12154050423755479);
    if (o < -40)
        return;
    double s, u;
    softPlus(o, s, u);
    double f = l * s / kO;
    double d = std::exp(1.606514837 * std::log(f));  // f^1.606514837
    double d1 = 1.606514837 * d / f;                 // dd/df
    double fG = u * l / m;                           // df/dVg
    double fS = screenLive ? s / kO - vg * u * l * l / (m * m * m) : 0.0;  // df/dVs
    double dG = d1 * fG, dS = d1 * fS;

    constexpr double kC = 1 / 20571.06154;
    if (vp > 0) {
        double knee = l / 14.66 - 3.08 * vg + 5;
        double F = std::tanh(-0.017 * (vp - knee));
        double dFk = 0.017 * (1 - F * F);  // dF/dknee = -dF/dVp
        double kneeS = screenLive ? 1 / 14.66 : 0.0;
        double a = 0.069 * vp;
        double sa = std::sqrt(a);
        double K = std::exp(-a * sa);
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
void rectifier(double va, double* i, double* J) {
    double x = 2 * va;
    // Cut off from 20 V reverse on (x = -40 included), where the soft-plus is below 1e-17.
    if (x <= -40) {
        i[0] = 0;
        J[0] = 0;
        return;
    }
    double e, s;
    if (x > 35) {
        e = x / 2;
        s = 1;
    } else {
        double ex = std::exp(x);
        e = std::log1p(ex) / 2;
        s = ex / (1 + ex);
    }
    double r = std::sqrt(e);
    i[0] = e * 0.00321 * r;
    J[0] = 0.004815 * r * s;
}

// Junction diode, continued as a straight line above 40 thermal voltages so the
// exponential cannot overflow during Newton steps.
void diode(double va, double* i, double* J) {
    double x = va / 0.041360000000000008;
    if (x <= 40) {
        double ex = std::exp(x);
        i[0] = (ex - 1) * 1e-9;
        J[0] = ex * 1e-9 / 0.041360000000000008;
    } else {
        i[0] = ((x + 1 - 40) * 2.3538526683702e17 - 1) * 1e-9;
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
void core(const dk::Dev& d, double vc, double* i, double* J) {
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
