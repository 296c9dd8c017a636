// Bilinear transform s = 2*fs*(1 - z^-1)/(1 + z^-1), without prewarping.
#pragma once

namespace spkv {

// Analogue section of order n (1..4): b[i], a[i] multiply s^i. Writes the digital
// coefficients bz[k], az[k] of z^-k for k = 0..n, normalised so that az[0] = 1.
void bilinear(const double* b, const double* a, int n, double fs, double* bz, double* az);

} // namespace spkv
