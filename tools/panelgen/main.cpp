// panelgen: renders the front-panel photograph of the editor.
//
//   panelgen OUT.jpg [PREVIEW.png]
//
// The result is deterministic for a given set of fonts. It is committed as
// assets/panel.jpg; the build embeds that file and never runs this tool.
#include <cairo.h>
#include <stb_image_write.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "artwork.h"
#include "hardware.h"
#include "layout.h"
#include "metal.h"
#include "noise.h"

namespace {

constexpr int JPEG_QUALITY = 90;
// Fixed, so that runs repeat the same grain and turns; another value gives another picture.
constexpr uint64_t SEED = 0x6B65656C686F726Eull;

// Works in layers on one surface: bare metal, printing, hardware, then the finish over everything.
// The generator passes from step to step, so their order shapes the result. The caller owns the
// returned surface, and finds any cairo error in its status.
cairo_surface_t* render() {
    using namespace panel;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
    Rng rng{SEED};
    brushedSheet(s, rng);

    cairo_t* cr = cairo_create(s);
    cairo_font_options_t* fo = cairo_font_options_create();
    // Hinting is off so that glyphs and their widths do not snap to whole pixels, and grey
    // antialiasing avoids coloured fringes.
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, fo);
    cairo_font_options_destroy(fo);

    printArtwork(cr);
    mountHardware(cr, rng);
    cairo_destroy(cr);

    photoFinish(s, rng);
    return s;
}

bool writeJpeg(cairo_surface_t* s, const char* path) {
    // Cairo may hold back drawing, so it must be flushed before the pixels are read directly.
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint8_t* d = cairo_image_surface_get_data(s);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        // Rows are found by stride, which may be larger than 4 * w.
        const auto* px = reinterpret_cast<const uint32_t*>(d + size_t(y) * stride);
        for (int x = 0; x < w; ++x) {
            uint8_t* o = &rgb[(size_t(y) * w + x) * 3];
            // A pixel is a native 32-bit value with red above green above blue: 0x00C08040 gives
            // C0, 80, 40.
            o[0] = uint8_t(px[x] >> 16);
            o[1] = uint8_t(px[x] >> 8);
            o[2] = uint8_t(px[x]);
        }
    }
    // stb writes baseline JPEG with 4:2:0 chroma subsampling.
    return stbi_write_jpg(path, w, h, 3, rgb.data(), JPEG_QUALITY) != 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: panelgen OUT.jpg [PREVIEW.png]\n");
        return 2;
    }
    cairo_surface_t* s = render();
    int rc = 0;
    // Tested before writing, since a failed surface has no pixels to read. The preview comes last,
    // so its failure still leaves the JPEG in place.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "panelgen: rendering failed: %s\n", cairo_status_to_string(cairo_surface_status(s)));
        rc = 1;
    } else if (!writeJpeg(s, argv[1])) {
        std::fprintf(stderr, "panelgen: cannot write %s\n", argv[1]);
        rc = 1;
    } else if (argc == 3 && cairo_surface_write_to_png(s, argv[2]) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "panelgen: cannot write %s\n", argv[2]);
        rc = 1;
    }
    cairo_surface_destroy(s);
    return rc;
}
