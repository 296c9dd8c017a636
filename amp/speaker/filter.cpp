#include "amp/speaker/filter.h"

#include <cmath>

namespace spkv {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Peaking centres at or above 1.5 rad of half-period phase use tan(1.5) so the
// tangent stays finite for centres near or beyond the Nyquist frequency.
constexpr double kTan1p5 = 14.101419947171719;

void setSection(IIR& s, int32_t order, const double* b, const double* a, double fs) {
    s.order = order;
    bilinear(b, a, order, fs, s.num, s.den);
}

// The product of the active sections' responses at z^-1 = e^(-j*w), w in rad/sample.
std::complex<double> cascade(const Filter& f, double w) {
    const std::complex<double> zInv(std::cos(-w), std::sin(-w));
    std::complex<double> h = 1.0;
    for (const IIR* s : {&f.mainSec, &f.lpSec, &f.hpSec})
        if (s->order != 0)
            h *= s->response(zInv);
    for (const IIR& s : f.peakSecs)
        if (s.order != 0)
            h *= s.response(zInv);
    return h;
}

} // namespace

Motional motional(const Params& p) {
    Motional m;
    m.alpha = p.vBox > 0 ? std::sqrt(1.0 + p.vas / p.vBox) : 1.0;
    m.fc = p.fRes * m.alpha;
    m.qec = p.qes * m.alpha;
    m.res = p.re * p.qms * m.alpha / m.qec;
    const double wc = kTwoPi * m.fc;
    m.cmes = m.qec / (wc * p.re);
    m.lces = 1.0 / (wc * wc * m.cmes);
    return m;
}

void driverPrototype(const Params& p, double b[4], double a[4]) {
    // re in series with (le || rle) in series with (Res || Lces || Cmes).
    const Motional m = motional(p);
    const double R = m.res, L = m.lces, C = m.cmes;
    b[0] = 0;
    b[1] = 0;
    b[2] = R * L * C * p.rle;
    b[3] = R * L * C * p.le;
    a[0] = p.re * p.rle * R;
    a[1] = R * L * p.rle + p.re * p.rle * L + p.re * R * p.le + R * p.le * p.rle;
    a[2] = p.re * L * p.le + R * L * p.le + p.le * p.rle * L + p.rle * p.re * C * L * R;
    a[3] = (p.re + p.rle) * p.le * C * L * R;
}

void Filter::design(const Params& p, double fs) {
    params = p;
    rate = fs;

    double b[4], a[4];
    driverPrototype(p, b, a);
    setSection(mainSec, 3, b, a, fs);

    lpSec.order = 0;
    if (p.lpHz > 0) {
        const double w = kTwoPi * p.lpHz;
        const double U = 2.0 * fs * std::tan(w / (2.0 * fs));  // prewarped corner
        const double lb[3] = {U * U, 0, 0};
        const double la[3] = {U * U, U / p.lpQ, 1};
        setSection(lpSec, 2, lb, la, fs);
    }

    hpSec.order = 0;
    if (p.hpHz > 0) {
        const double w = kTwoPi * p.hpHz;
        const double hb[3] = {0, 0, 1};
        const double ha[3] = {w * w, w / p.hpQ, 1};
        setSection(hpSec, 2, hb, ha, fs);
    }

    peakSecs.clear();
    peakSecs.reserve(p.peaks.size());
    for (const auto& pk : p.peaks) {
        IIR s;
        // An entry without centre, Q and gain stays a pass-through section.
        if (pk.size() >= 3) {
            const double w = kTwoPi * pk[0];
            const double half = w / (2.0 * fs);
            const double t = half < 1.5 ? std::tan(half) : kTan1p5;
            const double W = 2.0 * fs * t;
            const double A = std::pow(10.0, pk[2] / 40.0);
            const double Q = pk[1];
            const double pb[3] = {W * W, W * A / Q, 1};
            const double pa[3] = {W * W, W / (Q * A), 1};
            setSection(s, 2, pb, pa, fs);
        }
        peakSecs.push_back(s);
    }

    gain = 1.0 / std::abs(cascade(*this, 6283.185307179586 / fs));  // 2*pi*1 kHz
    clear();
}

void Filter::clear() {
    mainSec.clear();
    lpSec.clear();
    hpSec.clear();
    for (IIR& s : peakSecs)
        s.clear();
}

std::complex<double> Filter::response(double f) const {
    return gain * cascade(*this, kTwoPi * f / rate);
}

} // namespace spkv
