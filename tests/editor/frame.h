// Frames of the editor rendered into Cairo image surfaces (no X server),
// saved as PNG beside the build for looking at, and read back pixel by pixel.
#pragma once

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "editor/gui.h"
#include "editor/window.h"

struct Px {
    int r, g, b;
};

// Close to a colour: every channel within tol.
inline bool near(Px p, int r, int g, int b, int tol = 6) {
    return std::abs(p.r - r) <= tol && std::abs(p.g - g) <= tol && std::abs(p.b - b) <= tol;
}

struct Frame {
    cairo_surface_t* s = nullptr;
    int w = 0, h = 0;

    Frame(int width, int height) : w(width), h(height) {
        s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    }
    ~Frame() { cairo_surface_destroy(s); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    Px at(int x, int y) const {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return {-1000, -1000, -1000};
        const unsigned char* d = cairo_image_surface_get_data(s);
        const uint32_t v = *reinterpret_cast<const uint32_t*>(d + size_t(y) * cairo_image_surface_get_stride(s) + 4 * size_t(x));
        return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
    }
    Px at(double x, double y) const { return at(int(std::floor(x)), int(std::floor(y))); }

    // Pixels in a rectangle (pixel coordinates, end exclusive) that satisfy pred.
    template <class P> int count(int x0, int y0, int x1, int y1, P pred) const {
        int n = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, h); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, w); ++x)
                n += pred(at(x, y)) ? 1 : 0;
        return n;
    }

    bool sameAs(const Frame& o) const {
        if (w != o.w || h != o.h)
            return false;
        cairo_surface_flush(s);
        cairo_surface_flush(o.s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char *a = cairo_image_surface_get_data(s), *b = cairo_image_surface_get_data(o.s);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((*reinterpret_cast<const uint32_t*>(a + size_t(y) * stride + 4 * size_t(x)) & 0xFFFFFF) !=
                    (*reinterpret_cast<const uint32_t*>(b + size_t(y) * stride + 4 * size_t(x)) & 0xFFFFFF))
                    return false;
        return true;
    }

    void save(const std::string& name) const {
        std::filesystem::create_directories(KEEL_TEST_TMP);
        cairo_surface_write_to_png(s, (std::string(KEEL_TEST_TMP) + "/" + name).c_str());
    }
};

// Renders one frame at the Gui's width the way the window does (a group,
// then one paint).
inline void render(kgui::Gui& g, Frame& f) {
    cairo_t* cr = cairo_create(f.s);
    cairo_push_group(cr);
    g.drawTo(cr);
    cairo_pop_group_to_source(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(f.s);
}

inline int heightOf(int width) { return int(std::lround(kgui::heightFor(width))); }

// The decoded photograph, shared by all frames of a test binary.
inline cairo_surface_t* sharedPanel() {
    static cairo_surface_t* img = kgui::decodePanel();
    return img;
}
