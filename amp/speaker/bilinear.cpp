/*
 * Multiplies numerator and denominator by (1 + z^-1)^n to clear the fractions, then sums each
 * power's expansion.
 */
#include "amp/speaker/bilinear.h"

namespace spkv {

void bilinear(const double* b, const double* a, int n, double fs, double* bz, double* az) {
    if (n < 0 || n > 4)
        return;
    const double K = 2.0 * fs;
    for (int k = 0; k <= n; ++k)
        bz[k] = az[k] = 0.0;
    double Ki = 1.0;
    for (int i = 0; i <= n; ++i) {
        // Coefficients of (1 - z^-1)^i (1 + z^-1)^(n-i), ascending powers of z^-1.
        double P[5] = {1, 0, 0, 0, 0};
        int len = 1;
        for (int m = 0; m < n; ++m) {
            const double sign = m < i ? -1.0 : 1.0;
            // Runs downwards so P[k - 1] still holds its value from before this factor.
            for (int k = len; k > 0; --k)
                P[k] += sign * P[k - 1];
            ++len;
        }
        for (int k = 0; k <= n; ++k) {
            bz[k] += b[i] * Ki * P[k];
            az[k] += a[i] * Ki * P[k];
        }
        Ki *= K;
    }
    // Copied first, since the k = 0 pass overwrites az[0] with 1.
    const double a0 = az[0];
    for (int k = 0; k <= n; ++k) {
        bz[k] /= a0;
        az[k] /= a0;
    }
}

} // namespace spkv
