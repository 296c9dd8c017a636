#include "amp/fir_design.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace keel {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Barycentric weights of the nodes x[0..m-1], scaled by a common factor so
// that the largest is 1: products of a few hundred differences overflow or
// underflow a double, so they are summed as logarithms.
void baryWeights(const std::vector<double>& x, int m, std::vector<double>& w) {
    std::vector<double> lg(static_cast<size_t>(m), 0.0);
    std::vector<int> sign(static_cast<size_t>(m), 1);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            if (j != i) {
                const double d = x[size_t(i)] - x[size_t(j)];
                lg[size_t(i)] -= std::log(std::fabs(d));
                if (d < 0)
                    sign[size_t(i)] = -sign[size_t(i)];
            }
    const double top = *std::max_element(lg.begin(), lg.end());
    w.assign(size_t(m), 0.0);
    for (int i = 0; i < m; ++i)
        w[size_t(i)] = sign[size_t(i)] * std::exp(lg[size_t(i)] - top);
}

// The polynomial through (x[i], c[i]), i < m, at the point t (barycentric
// form of the second kind).
double baryEval(const std::vector<double>& x, const std::vector<double>& c, const std::vector<double>& w, int m,
                double t) {
    double num = 0, den = 0;
    for (int i = 0; i < m; ++i) {
        const double d = t - x[size_t(i)];
        if (d == 0)
            return c[size_t(i)];
        const double q = w[size_t(i)] / d;
        num += q * c[size_t(i)];
        den += q;
    }
    return num / den;
}

} // namespace

LowpassDesign equirippleLowpass(int n, double pass, double stop, double stopWeight, double deep, double deepWeight) {
    LowpassDesign out;
    const int L = (n - 1) / 2;  // cosine terms 0..L
    const int r = L + 2;        // extremal frequencies
    // Dense grid over both bands, 16 points per cosine term over [0, 0.5].
    const double step = 0.5 / (16.0 * (L + 1));
    // The weight's step at `deep` gets a point of its own: the error is
    // largest right there, where the amplitude still falls steeply.
    std::vector<double> gf, gd, gw;
    auto segment = [&](double lo, double hi, double want, double weight, bool withHi) {
        const int m = std::max(1, int(std::ceil((hi - lo) / step)));
        for (int k = 0; k < m + (withHi ? 1 : 0); ++k) {
            gf.push_back(lo + (hi - lo) * k / m);
            gd.push_back(want);
            gw.push_back(weight);
        }
    };
    segment(0, pass, 1, 1, true);
    const int np = int(gf.size());
    if (deep > stop && deep < 0.5) {
        segment(stop, deep, 0, stopWeight, false);
        segment(deep, 0.5, 0, deepWeight, true);
    } else {
        segment(stop, 0.5, 0, deep <= stop ? deepWeight : stopWeight, true);
    }
    const int G = int(gf.size());
    std::vector<double> gx(static_cast<size_t>(G));
    for (int k = 0; k < G; ++k)
        gx[size_t(k)] = std::cos(kTwoPi * gf[size_t(k)]);

    std::vector<int> ext(static_cast<size_t>(r));
    for (int i = 0; i < r; ++i)
        ext[size_t(i)] = int(std::lround(double(i) * (G - 1) / (r - 1)));

    std::vector<double> x(static_cast<size_t>(r)), c(static_cast<size_t>(r)), bw, iw, err(static_cast<size_t>(G));
    double delta = 0;
    for (int it = 0; it < 100; ++it) {
        out.iterations = it + 1;
        for (int i = 0; i < r; ++i)
            x[size_t(i)] = gx[size_t(ext[size_t(i)])];
        // The levelled error delta through all r points, then the polynomial
        // through the first r - 1 of them at the values that give it.
        baryWeights(x, r, bw);
        double num = 0, den = 0;
        for (int i = 0; i < r; ++i) {
            const size_t g = size_t(ext[size_t(i)]);
            num += bw[size_t(i)] * gd[g];
            den += bw[size_t(i)] * ((i % 2) ? -1.0 : 1.0) / gw[g];
        }
        delta = num / den;
        for (int i = 0; i < r; ++i) {
            const size_t g = size_t(ext[size_t(i)]);
            c[size_t(i)] = gd[g] - ((i % 2) ? -1.0 : 1.0) * delta / gw[g];
        }
        baryWeights(x, r - 1, iw);
        double worst = 0;
        for (int k = 0; k < G; ++k) {
            err[size_t(k)] = gw[size_t(k)] * (gd[size_t(k)] - baryEval(x, c, iw, r - 1, gx[size_t(k)]));
            worst = std::max(worst, std::fabs(err[size_t(k)]));
        }
        const double level = std::fabs(delta);
        if (worst - level <= 1e-6 * level) {
            out.converged = true;
            break;
        }

        // New extremal set: the local extrema of the error in each band (band
        // edges included), made to alternate by keeping the larger of two of
        // one sign, and cut to r points: the smallest goes, at an end alone,
        // inside with its smaller neighbour (which keeps the signs alternating).
        std::vector<int> cand;
        auto bandScan = [&](int lo, int hi) {
            for (int k = lo; k <= hi; ++k) {
                const double e = err[size_t(k)], a = std::fabs(e);
                const bool geLeft = k == lo || a >= std::fabs(err[size_t(k - 1)]) || e * err[size_t(k - 1)] < 0;
                const bool geRight = k == hi || a > std::fabs(err[size_t(k + 1)]) || e * err[size_t(k + 1)] < 0;
                if (geLeft && geRight)
                    cand.push_back(k);
            }
        };
        bandScan(0, np - 1);
        bandScan(np, G - 1);
        std::vector<int> alt;
        for (int k : cand) {
            if (!alt.empty() && err[size_t(k)] * err[size_t(alt.back())] > 0) {
                if (std::fabs(err[size_t(k)]) > std::fabs(err[size_t(alt.back())]))
                    alt.back() = k;
            } else {
                alt.push_back(k);
            }
        }
        auto mag = [&](size_t i) { return std::fabs(err[size_t(alt[i])]); };
        while (int(alt.size()) > r) {
            if (int(alt.size()) == r + 1) {
                if (mag(0) < mag(alt.size() - 1))
                    alt.erase(alt.begin());
                else
                    alt.pop_back();
                continue;
            }
            size_t s = 0;
            for (size_t i = 1; i < alt.size(); ++i)
                if (mag(i) < mag(s))
                    s = i;
            if (s == 0 || s == alt.size() - 1) {
                alt.erase(alt.begin() + std::ptrdiff_t(s));
            } else {
                const size_t other = mag(s - 1) < mag(s + 1) ? s - 1 : s + 1;
                alt.erase(alt.begin() + std::ptrdiff_t(std::max(s, other)));
                alt.erase(alt.begin() + std::ptrdiff_t(std::min(s, other)));
            }
        }
        if (alt == ext) {
            out.converged = true;  // the grid holds no better set
            break;
        }
        if (int(alt.size()) < r)
            break;  // an extremum was lost: keep the last set
        ext = alt;
    }
    out.ripple = std::fabs(delta);

    // Taps from the amplitude at n equally spaced frequencies (an inverse DFT
    // of an even, real spectrum).
    std::vector<double> amp(static_cast<size_t>(L + 1));
    for (int m = 0; m <= L; ++m)
        amp[size_t(m)] = baryEval(x, c, iw, r - 1, std::cos(kTwoPi * m / n));
    out.taps.assign(size_t(n), 0.0);
    for (int k = 0; k <= L; ++k) {
        double s = amp[0];
        for (int m = 1; m <= L; ++m)
            s += 2 * amp[size_t(m)] * std::cos(kTwoPi * m * k / n);
        out.taps[size_t(L + k)] = out.taps[size_t(L - k)] = s / n;
    }
    return out;
}

bool nyquistPrototype(double rate) { return kNyquistPass * rate >= 18000; }

std::vector<double> oversamplingPrototype(int os, double rate) {
    static std::mutex lock;
    static std::map<std::pair<int, bool>, std::vector<double>> made;
    const bool nyq = nyquistPrototype(rate);
    const std::lock_guard<std::mutex> hold(lock);
    std::vector<double>& taps = made[{os, nyq}];
    if (taps.empty()) {
        const int n = kPhaseTaps * os - 1;
        taps = nyq ? equirippleLowpass(n, kNyquistPass / os, 0.5 / os, kNyquistWeight, kNyquistDeep / os, kStopWeight).taps
                   : equirippleLowpass(n, kWidePass / os, kWideStop / os, kStopWeight, 1.0, kStopWeight).taps;
        double sum = 0;
        for (double h : taps)
            sum += h;
        for (double& h : taps)
            h /= sum;
    }
    return taps;
}

} // namespace keel
