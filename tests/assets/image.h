// Decoded RGB images and the few measurements the panel tests make on them.
#pragma once

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px; // 3 bytes a pixel, rows top to bottom

    double luma(int x, int y) const {
        const uint8_t* p = &px[(size_t(y) * w + x) * 3];
        return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
    // Luma at a point, interpolated between pixel centres (pixel i covers i ... i + 1).
    double lumaAt(double x, double y) const {
        const double fx = std::clamp(x - 0.5, 0.0, w - 1.001), fy = std::clamp(y - 0.5, 0.0, h - 1.001);
        const int ix = int(fx), iy = int(fy);
        const double tx = fx - ix, ty = fy - iy;
        return (1 - ty) * ((1 - tx) * luma(ix, iy) + tx * luma(ix + 1, iy)) +
               ty * ((1 - tx) * luma(ix, iy + 1) + tx * luma(ix + 1, iy + 1));
    }
};

inline Rgb decodeJpeg(const unsigned char* data, size_t len) {
    Rgb img;
    int n = 0;
    unsigned char* p = stbi_load_from_memory(data, int(len), &img.w, &img.h, &n, 3);
    if (!p)
        return {};
    img.px.assign(p, p + size_t(img.w) * img.h * 3);
    stbi_image_free(p);
    return img;
}

// Lumas of the pixels whose centres lie between radii r0 and r1 of (cx, cy).
inline std::vector<double> ringLumas(const Rgb& img, double cx, double cy, double r0, double r1) {
    std::vector<double> v;
    for (int y = int(cy - r1) - 1; y <= int(cy + r1) + 1; ++y)
        for (int x = int(cx - r1) - 1; x <= int(cx + r1) + 1; ++x) {
            if (x < 0 || y < 0 || x >= img.w || y >= img.h)
                continue;
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            if (d >= r0 && d <= r1)
                v.push_back(img.luma(x, y));
        }
    return v;
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

inline double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? NAN : s / double(v.size());
}

// Round dark part inside a brighter ring (a knob cap in its skirt, a hole in
// its nut): walking inward from radius `from` along eight rays, the radius
// where the image first gets darker than `below`. Gives the part's centre
// (from opposite rays) and its mean radius.
struct Disc {
    double x, y, r;
};
inline Disc darkDisc(const Rgb& img, double cx, double cy, double from, double below) {
    double edge[8];
    for (int k = 0; k < 8; ++k) {
        const double a = k * M_PI / 4, ux = std::cos(a), uy = std::sin(a);
        double r = from;
        while (r > 0 && img.lumaAt(cx + r * ux, cy + r * uy) >= below)
            r -= 0.125;
        edge[k] = r;
    }
    // r(a) = R + dx cos a + dy sin a for a circle offset by (dx, dy).
    double dx = 0, dy = 0, rs = 0;
    for (int k = 0; k < 8; ++k) {
        dx += edge[k] * std::cos(k * M_PI / 4) / 4;
        dy += edge[k] * std::sin(k * M_PI / 4) / 4;
        rs += edge[k] / 8;
    }
    return {cx + dx, cy + dy, rs};
}
