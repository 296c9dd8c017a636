/*
 * Paints the panel's base texture and later regrades the finished pixels. brushedSheet overwrites
 * the whole surface from blurred noise fields, while photoFinish reads the pixels already there,
 * so it has to come after the drawing it should affect. Both draw noise from the caller's Rng,
 * which makes the order of calls, and of the fields inside them, part of the result. Both also
 * write four-byte pixels directly, between a cairo flush and a mark_dirty.
 */
#include "metal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace panel {

namespace {

// Scales a field to zero mean and unit standard deviation.
void normalise(std::vector<float>& f) {
    double sum = 0, sq = 0;
    for (float v : f) {
        sum += v;
        sq += double(v) * v;
    }
    const double n = double(f.size());
    const double mean = sum / n;
    // The floor keeps a flat field from dividing by zero, and the root from a variance that
    // rounding has pushed below zero.
    const double sd = std::sqrt(std::max(sq / n - mean * mean, 1e-12));
    for (float& v : f)
        v = float((v - mean) / sd);
}

std::vector<float> noiseField(Rng& rng, int w, int h) {
    std::vector<float> f(size_t(w) * h);
    for (float& v : f)
        v = float(rng.gauss());
    return f;
}

// Rounds before clamping, so 0.705 gives 180 and an overbright 1.02 gives 260, held at 255.
uint8_t to8(double v) { return uint8_t(std::clamp(std::lround(v * 255.0), 0L, 255L)); }

} // namespace

void brushedSheet(cairo_surface_t* s, Rng& rng) {
    const int w = cairo_image_surface_get_width(s);
    const int h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);

    // Short hairline scratches of the brushing ...
    std::vector<float> fine = noiseField(rng, w, h);
    // Two passes weight neighbours in a triangle reaching 12 pixels each way, without the hard
    // window edge of one box.
    blurX(fine, w, h, 6);
    blurX(fine, w, h, 6);
    // Averaging shrinks the spread, so it is restored here for the weights in the pixel loop to
    // mean the same for each field.
    normalise(fine);
    // ... longer streaks ...
    std::vector<float> mid = noiseField(rng, w, h);
    blurX(mid, w, h, 45);
    blurX(mid, w, h, 45);
    normalise(mid);
    // ... and slow waviness of the sheet, slightly correlated between rows.
    std::vector<float> slow = noiseField(rng, w, h);
    blurX(slow, w, h, 220);
    blurY(slow, w, h, 1);
    normalise(slow);

    std::vector<float> row(h);
    for (float& v : row)
        v = float(rng.gauss());

    cairo_surface_flush(s);
    uint8_t* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < h; ++y) {
        // The stride counts bytes, so it is applied before the cast to 32-bit pixels.
        auto* px = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            // With unit-variance inputs the weights act as standard deviations; together they vary
            // brightness by about 3.4 %.
            const double b = 1 + 0.022 * fine[i] + 0.020 * mid[i] + 0.012 * slow[i] + 0.010 * row[y];
            const double r = 0.705 * b, g = 0.700 * b, bl = 0.685 * b;
            px[x] = 0xFF000000u | uint32_t(to8(r)) << 16 | uint32_t(to8(g)) << 8 | to8(bl);
        }
    }
    cairo_surface_mark_dirty(s);
}

void photoFinish(cairo_surface_t* s, Rng& rng) {
    const int w = cairo_image_surface_get_width(s);
    const int h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);

    // Grain is slightly soft, as a sensor's is after demosaicing.
    std::vector<float> grain = noiseField(rng, w, h);
    blurX(grain, w, h, 1);
    normalise(grain);

    cairo_surface_flush(s);
    uint8_t* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < h; ++y) {
        auto* px = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        // ny and nx are 0 at the brightest point of the falloff, slightly off centre. On that row
        // nx runs from -0.96 to about 1.04, so fall drops to 0.64 at the left end and 0.56 at the
        // right.
        const double ny = (y - 0.45 * h) / (0.5 * h);
        for (int x = 0; x < w; ++x) {
            const double nx = (x - 0.48 * w) / (0.5 * w);
            // Falloff: mostly toward the ends of the long panel, a little
            // toward its top and bottom edges.
            const double fall = 1 - 0.30 * nx * nx - 0.12 * ny * ny - 0.10 * nx * nx * nx * nx;
            // Soft reflection of a large light above and left of centre.
            const double hx = (x - 640.0) / 430.0, hy = (y - 30.0) / 120.0;
            // Centre and radii are in pixels and do not scale with the surface. The glow peaks at
            // 0.16 and is down to 0.06 at 430 pixels to the side.
            const double glow = 0.16 * std::exp(-(hx * hx + hy * hy));
            const double hx2 = (x - 1380.0) / 260.0, hy2 = (y - 60.0) / 150.0;
            const double glow2 = 0.05 * std::exp(-(hx2 * hx2 + hy2 * hy2));
            const double gr = 0.010 * grain[size_t(y) * w + x];

            const uint32_t p = px[x];
            double c[3] = {((p >> 16) & 255) / 255.0, ((p >> 8) & 255) / 255.0, (p & 255) / 255.0};
            const double warm[3] = {1.015, 1.0, 0.975};
            for (int k = 0; k < 3; ++k) {
                double v = c[k] * fall * warm[k];
                // The lift shrinks as v nears white: at v = 0.7 a glow of 0.16 adds 0.043. Grain
                // is added afterwards, equally to all three channels, so it stays colourless and
                // is not dimmed by the falloff.
                v = v + (glow + glow2) * (1 - v) * 0.9; // screen-like lift
                c[k] = v + gr;
            }
            px[x] = 0xFF000000u | uint32_t(to8(c[0])) << 16 | uint32_t(to8(c[1])) << 8 | to8(c[2]);
        }
    }
    cairo_surface_mark_dirty(s);
}

} // namespace panel
