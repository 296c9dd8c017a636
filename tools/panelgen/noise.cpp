/*
 * Blurs row-major fields in place with a sliding sum, so the work per step does not grow with the
 * radius. blurX and blurY differ only in the start and spacing they give blurLine.
 */
#include "noise.h"

#include <algorithm>

namespace panel {

namespace {

// Running-sum box blur over n samples spaced `step` apart.
void blurLine(float* p, int n, int step, int r, std::vector<float>& tmp) {
    tmp.resize(n);
    for (int i = 0; i < n; ++i)
        tmp[i] = p[i * step];
    double sum = 0;
    for (int k = -r; k <= r; ++k)
        sum += tmp[std::clamp(k, 0, n - 1)];
    const double inv = 1.0 / (2 * r + 1);
    for (int i = 0; i < n; ++i) {
        p[i * step] = float(sum * inv);
        // With n = 5, r = 1 and i = 0 this adds tmp[2] and drops tmp[0], the repeated edge sample.
        sum += tmp[std::min(i + r + 1, n - 1)] - tmp[std::max(i - r, 0)];
    }
}

} // namespace

void blurX(std::vector<float>& f, int w, int h, int r) {
    std::vector<float> tmp;
    for (int y = 0; y < h; ++y)
        blurLine(f.data() + size_t(y) * w, w, 1, r, tmp);
}

void blurY(std::vector<float>& f, int w, int h, int r) {
    std::vector<float> tmp;
    for (int x = 0; x < w; ++x)
        blurLine(f.data() + x, h, w, r, tmp);
}

} // namespace panel
