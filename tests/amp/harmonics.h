// Spectral measurements for the amplifier's physics tests: a least-squares fit
// of a DC term and the harmonics of a known fundamental. Unlike an FFT bin,
// the fit needs no whole number of periods in the window and no window
// function, so a 41.2 Hz note can be measured over any stretch of samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace amptest {

struct Harmonics {
    double dc = 0;
    std::vector<double> amp;  // amp[k]: peak amplitude of harmonic k (k = 1..n); amp[0] is 0
    double residualRms = 0;   // what the DC term and the harmonics leave unexplained
};

// Fits x[k] = dc + sum_h (a_h cos(2 pi h f0 k / fs) + b_h sin(...)), h = 1..n.
inline Harmonics fitHarmonics(const std::vector<double>& x, double f0, double fs, int n) {
    const int m = 2 * n + 1;
    std::vector<double> A(size_t(m) * size_t(m), 0.0), r(size_t(m), 0.0), phi(size_t(m), 0.0);
    auto basis = [&](size_t k) {
        phi[0] = 1;
        for (int h = 1; h <= n; ++h) {
            const double w = 2 * M_PI * h * f0 * double(k) / fs;
            phi[size_t(2 * h - 1)] = std::cos(w);
            phi[size_t(2 * h)] = std::sin(w);
        }
    };
    for (size_t k = 0; k < x.size(); ++k) {
        basis(k);
        for (int i = 0; i < m; ++i) {
            r[size_t(i)] += phi[size_t(i)] * x[k];
            for (int j = 0; j < m; ++j)
                A[size_t(i * m + j)] += phi[size_t(i)] * phi[size_t(j)];
        }
    }
    // Gaussian elimination with partial pivoting on the normal equations.
    for (int c = 0; c < m; ++c) {
        int p = c;
        for (int i = c + 1; i < m; ++i)
            if (std::fabs(A[size_t(i * m + c)]) > std::fabs(A[size_t(p * m + c)]))
                p = i;
        for (int j = 0; j < m; ++j)
            std::swap(A[size_t(c * m + j)], A[size_t(p * m + j)]);
        std::swap(r[size_t(c)], r[size_t(p)]);
        for (int i = c + 1; i < m; ++i) {
            const double f = A[size_t(i * m + c)] / A[size_t(c * m + c)];
            for (int j = c; j < m; ++j)
                A[size_t(i * m + j)] -= f * A[size_t(c * m + j)];
            r[size_t(i)] -= f * r[size_t(c)];
        }
    }
    std::vector<double> c(size_t(m), 0.0);
    for (int i = m - 1; i >= 0; --i) {
        double s = r[size_t(i)];
        for (int j = i + 1; j < m; ++j)
            s -= A[size_t(i * m + j)] * c[size_t(j)];
        c[size_t(i)] = s / A[size_t(i * m + i)];
    }
    Harmonics out;
    out.dc = c[0];
    out.amp.assign(size_t(n + 1), 0.0);
    for (int h = 1; h <= n; ++h)
        out.amp[size_t(h)] = std::hypot(c[size_t(2 * h - 1)], c[size_t(2 * h)]);
    double e2 = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        basis(k);
        double y = 0;
        for (int i = 0; i < m; ++i)
            y += c[size_t(i)] * phi[size_t(i)];
        e2 += (x[k] - y) * (x[k] - y);
    }
    out.residualRms = x.empty() ? 0.0 : std::sqrt(e2 / double(x.size()));
    return out;
}

// Total harmonic distortion: the harmonics 2..n against the fundamental.
inline double thd(const Harmonics& h) {
    double s = 0;
    for (size_t k = 2; k < h.amp.size(); ++k)
        s += h.amp[k] * h.amp[k];
    return h.amp.size() > 1 && h.amp[1] > 0 ? std::sqrt(s) / h.amp[1] : 0.0;
}

} // namespace amptest
