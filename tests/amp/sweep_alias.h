// Aliasing measured on a linear sine sweep, as a spectrogram shows it:
// short-time spectra that follow the sweep, each split into the bins of the
// sweep's instantaneous frequency and its harmonics and the bins of everything
// else (inharmonic: aliases, and anything else that is not a harmonic). The
// ratio of the inharmonic energy to the fundamental's, per window, summarised
// as the median and the worst over a stretch of the sweep. Shared by the
// amplifier tests and bench/alias_bench.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace amptest {

// In-place radix-2 FFT; x.size() is a power of two.
inline void fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * wk;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

// The sweep played: instantaneous frequency f0 + (f1 - f0) t / seconds.
struct Sweep {
    double rate = 48000;
    double f0 = 20, f1 = 24000, seconds = 10;
    int delay = 0;  // output samples by which the output lags the input
};

struct SweepAlias {
    double median = 0;    // inharmonic against fundamental, dB, median over the windows
    double worst = -400;  // the largest, dB
    double worstHz = 0;   // instantaneous frequency where the largest is
    int windows = 0;      // windows measured
    int length = 0;       // samples per window
};

// Measures y (the output of the sweep s) over the windows whose centre's
// instantaneous frequency lies in [from, to]. The window length is the power
// of two nearest rate / sqrt(sweep rate in Hz/s), so that the sweep moves by
// about one bin within a window at any sweep length: a 10 s sweep at 48 kHz
// has 1024-sample windows, a 2.5 s one 512. Windows hop by a quarter of
// their length. Harmonic h of the centre frequency f takes the bins within
// 6 + h d / 2 of h f, d being the sweep's movement in bins over the window;
// DC (harmonic 0) takes its main lobe. Harmonics above half the rate fold
// and count as inharmonic.
inline SweepAlias measureSweep(const std::vector<float>& y, const Sweep& s, double from, double to) {
    SweepAlias out;
    const double slope = (s.f1 - s.f0) / s.seconds;
    int n = 1;
    while (n * 2 <= int(std::lround(s.rate / std::sqrt(slope) * std::sqrt(2.0))))
        n *= 2;
    out.length = n;
    const double bin = s.rate / n;
    const double move = slope * n / s.rate / bin;  // bins the fundamental moves per window
    // Kaiser window, beta 16: side lobes about 120 dB down, main lobe 5.2
    // bins each side of its centre.
    auto i0 = [](double v) {  // modified Bessel function of the first kind, order 0
        double sum = 1, term = 1;
        for (int k = 1; k < 60; ++k) {
            term *= (v / (2 * k)) * (v / (2 * k));
            sum += term;
        }
        return sum;
    };
    const double beta = 16;
    std::vector<double> win(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const double r = 2.0 * k / (n - 1) - 1;
        win[size_t(k)] = i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0(beta);
    }
    std::vector<double> ratios;
    std::vector<std::complex<double>> x(static_cast<size_t>(n));
    std::vector<int> kind(static_cast<size_t>(n / 2 + 1));  // 0 inharmonic, 1 fundamental, 2 another harmonic or DC
    const long total = long(s.seconds * s.rate);
    for (long start = s.delay; start + n <= long(y.size()) && start - s.delay + n <= total; start += n / 4) {
        const double tc = (double(start - s.delay) + 0.5 * n) / s.rate;
        const double f = s.f0 + slope * tc;
        if (f < from || f > to)
            continue;
        for (int k = 0; k < n; ++k)
            x[size_t(k)] = win[size_t(k)] * double(y[size_t(start + k)]);
        fft(x);
        std::fill(kind.begin(), kind.end(), 0);
        for (int h = 0; h * f < s.rate / 2; ++h) {
            const double c = h * f / bin, half = 6 + h * move / 2;
            for (int b = std::max(0, int(std::ceil(c - half))); b <= std::min(n / 2, int(std::floor(c + half))); ++b)
                kind[size_t(b)] = h == 1 ? 1 : std::max(kind[size_t(b)], 2);
        }
        double fund = 0, other = 0;
        for (int b = 0; b <= n / 2; ++b) {
            const double e = std::norm(x[size_t(b)]);
            if (kind[size_t(b)] == 1)
                fund += e;
            else if (kind[size_t(b)] == 0)
                other += e;
        }
        const double db = 10 * std::log10(std::max(other, 1e-300) / std::max(fund, 1e-300));
        ratios.push_back(db);
        if (db > out.worst) {
            out.worst = db;
            out.worstHz = f;
        }
    }
    out.windows = int(ratios.size());
    if (!ratios.empty()) {
        std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
        out.median = ratios[ratios.size() / 2];
    }
    return out;
}

} // namespace amptest
