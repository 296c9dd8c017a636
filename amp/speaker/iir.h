// One digital filter section of order up to 4 in transposed direct form II.
// Per-sample processing is real-time safe: no allocation, no locks.
#pragma once

#include <complex>
#include <cstdint>

namespace spkv {

struct IIR {
    int32_t order = 0;               // 0: pass-through
    double num[5] = {};              // num[k] multiplies z^-k
    double den[5] = {1, 0, 0, 0, 0}; // den[0] is 1 after design and unused by the recursion
    double hist[5] = {};             // state, entries 0..order-1

    // Orders outside 0..4 are treated as the nearest valid one.
    int32_t activeOrder() const { return order <= 0 ? 0 : (order > 4 ? 4 : order); }

    // Filters one sample.
    double process(double x) {
        const int32_t n = activeOrder();
        if (n == 0)
            return x;
        const double y = num[0] * x + hist[0];
        for (int32_t k = 0; k + 1 < n; ++k)
            hist[k] = num[k + 1] * x + hist[k + 1] - den[k + 1] * y;
        hist[n - 1] = num[n] * x - den[n] * y;
        return y;
    }

    void clear() {
        for (double& h : hist)
            h = 0;
    }

    // N(z^-1) / D(z^-1) for the given value of z^-1; 1 for a pass-through section.
    std::complex<double> response(std::complex<double> zInv) const {
        const int32_t n = activeOrder();
        if (n == 0)
            return 1.0;
        std::complex<double> N = 0.0, D = 0.0, zk = 1.0;
        for (int32_t k = 0; k <= n; ++k) {
            N += num[k] * zk;
            D += den[k] * zk;
            zk *= zInv;
        }
        return N / D;
    }
};

} // namespace spkv
