#include "amp/setting.h"

#include <algorithm>
#include <cmath>

namespace keel {

int32_t switchPos(int32_t v) {
    if (v >= 2)
        return 2;
    return v == 1 ? 1 : 0;
}

double volumeFraction(double x, int32_t taper) {
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    int32_t t = switchPos(taper);
    if (t == kTaperLinear)
        return x;
    // b = (1/p - 1)^2 puts the fraction p at mid travel: p = 0.15 or 0.10.
    double b = t == kTaperLog15 ? 32.111111111111114 : 81.0;
    return (std::pow(b, x) - 1) / (b - 1);
}

PotSplit potSplit(double t, double r) {
    return {std::max(1.0, (1 - t) * r), std::max(1.0, t * r)};
}

double knobFromParam(double value) { return value / 10; }

int32_t switchFromParam(double value) {
    // Compare in double before converting so huge or non-finite values stay defined.
    double r = std::round(value);
    if (!(r >= 1))
        return 0;
    return r >= 2 ? 2 : 1;
}

double mismatchFromParam(double percent) { return percent / 100; }

} // namespace keel
