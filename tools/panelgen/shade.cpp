/*
 * Draws shadows, metal discs and edge rings onto a cairo context. softShadow and spunDisc compute
 * pixels in a temporary image and composite it, while bevel needs only a gradient stroke. The
 * caller's graphics state is saved and restored, but cairo does not count the path as part of it,
 * and spunDisc and bevel discard the current path. spunDisc takes its grooves from the shared Rng,
 * so reordering calls changes the discs.
 */
#include "shade.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace panel {

void softShadow(cairo_t* cr, double dx, double dy, int blur, double alpha,
                const std::function<void(cairo_t*)>& shapes) {
    cairo_surface_t* target = cairo_get_target(cr);
    const int w = cairo_image_surface_get_width(target);
    const int h = cairo_image_surface_get_height(target);
    // An A8 surface keeps coverage alone, which is why the colour used by the callback does not
    // matter. The callback draws on a fresh context and inherits no transform, font or line width
    // from cr.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* m = cairo_create(mask);
    cairo_translate(m, dx, dy);
    cairo_set_source_rgba(m, 0, 0, 0, 1);
    shapes(m);
    cairo_destroy(m);
    cairo_surface_flush(mask);

    uint8_t* d = cairo_image_surface_get_data(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    std::vector<float> f(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f[size_t(y) * w + x] = d[size_t(y) * stride + x] / 255.0f;
    // Three box passes approximate a Gaussian.
    for (int pass = 0; pass < 3; ++pass) {
        // Each pass spreads coverage by blur pixels, so a blur of 4 reaches 12 pixels beyond the
        // shape.
        blurX(f, w, h, blur);
        blurY(f, w, h, blur);
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[size_t(y) * stride + x] = uint8_t(std::clamp(std::lround(f[size_t(y) * w + x] * 255.0f), 0L, 255L));
    cairo_surface_mark_dirty(mask);

    cairo_save(cr);
    cairo_set_source_rgba(cr, 0.02, 0.015, 0.01, alpha);
    // Mask and source alpha multiply: half coverage with alpha 0.6 darkens at 0.3.
    cairo_mask_surface(cr, mask, 0, 0);
    cairo_restore(cr);
    cairo_surface_destroy(mask);
}

void spunDisc(cairo_t* cr, Rng& rng, double cx, double cy, double r, double tint, double phase) {
    // The extra 4 leaves at least two pixels around the disc, so its antialiased rim still finds
    // image pixels. A radius of 10 gives n = 24.
    const int n = int(std::ceil(2 * r)) + 4;
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, n, n);
    const int stride = cairo_image_surface_get_stride(img);
    uint8_t* d = cairo_image_surface_get_data(img);

    // One random groove value per quarter pixel of radius.
    const int nr = int(r * 4) + 8;
    std::vector<float> groove(nr);
    for (float& g : groove)
        g = float(rng.gauss());
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 1; i + 1 < nr; ++i)
            groove[i] = 0.25f * groove[i - 1] + 0.5f * groove[i] + 0.25f * groove[i + 1];

    const double o = n / 2.0;
    for (int y = 0; y < n; ++y) {
        auto* px = reinterpret_cast<uint32_t*>(d + size_t(y) * stride);
        for (int x = 0; x < n; ++x) {
            const double dx = x + 0.5 - o, dy = y + 0.5 - o;
            const double rr = std::hypot(dx, dy);
            const double a = std::atan2(dy, dx);
            // The double-angle term makes two opposite bright lobes and the single-angle term
            // favours one of them. Before groove and tint, v is 0.87 at the phase angle, 0.73
            // opposite and 0.45 a quarter turn on. The index is capped because image corners lie
            // beyond the last groove.
            double v = 0.60 + 0.20 * std::cos(2 * (a - phase)) + 0.09 * std::cos(a - phase - 0.6) +
                       0.035 * groove[std::min(int(rr * 4), nr - 1)];
            v *= tint;
            const auto c = [](double t) { return uint32_t(std::clamp(std::lround(t * 255), 0L, 255L)); };
            px[x] = c(v * 0.985) << 16 | c(v * 0.99) << 8 | c(v * 1.0);
        }
    }
    cairo_surface_mark_dirty(img);

    cairo_save(cr);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    // Places the image centre, at o, on (cx, cy).
    cairo_set_source_surface(cr, img, cx - o, cy - o);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
}

void bevel(cairo_t* cr, double cx, double cy, double r, double width, double strength, bool raised) {
    // Light from the upper left: the edge facing it is lit.
    cairo_pattern_t* g = cairo_pattern_create_linear(cx - r, cy - r, cx + r, cy + r);
    const double lit = raised ? 1 : 0, dark = raised ? 0 : 1;
    // The gradient runs between corners of the bounding square, which the ring does not reach, so
    // the ring's opacity peaks at about 0.71 of strength. It fades to nothing at the middle stop,
    // where light and dark meet.
    cairo_pattern_add_color_stop_rgba(g, 0.0, lit, lit, lit, strength);
    cairo_pattern_add_color_stop_rgba(g, 0.5, 0.5, 0.5, 0.5, 0);
    cairo_pattern_add_color_stop_rgba(g, 1.0, dark, dark, dark, strength);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_set_line_width(cr, width);
    cairo_set_source(cr, g);
    cairo_stroke(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(g);
}

} // namespace panel
