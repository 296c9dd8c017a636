/*
 * Runs the life of the editor's child X window and the Cairo surface that draws on it, with all
 * state held in the caller's Gui. attach() creates both, show() maps the window and paints,
 * resize() changes both sizes and repaints, and detach() releases them. Frames go through
 * present(), which has the Gui draw itself into a group. The photograph outlives a detach, so a
 * later attach() can reuse it.
 */
#include "editor/window.h"

#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>

#include "assets/panel.h"
#include "editor/xerr.h"

namespace kgui {

// Frees only the two image surfaces. The window and its surface are left to detach(), which has to
// run first.
Gui::~Gui() {
    if (panelCache)
        cairo_surface_destroy(panelCache);
    if (panelImage)
        cairo_surface_destroy(panelImage);
    panelCache = panelImage = nullptr;
}

double heightFor(double width) { return width * PANEL_H / PANEL_W; }

// Zero and negative values give 0, since converting a negative number to unsigned would wrap to a
// huge size.
uint32_t roundSize(double v) { return v <= 0 ? 0 : uint32_t(std::lround(v)); }

namespace {

constexpr uint32_t kMinW = MIN_W, kMaxW = MAX_W;

} // namespace

void adjustSize(uint32_t& width, uint32_t& height) {
    width = std::clamp<uint32_t>(width, kMinW, kMaxW);
    // The height follows the clamped width, not the requested one: 500 x 500 becomes 1000 x 519,
    // from 519.44.
    height = roundSize(heightFor(width));
}

bool sizeAllowed(uint32_t width, uint32_t height) {
    // Width and height are tested independently, so 1000 x 1351 passes although it is far from the
    // aspect.
    return width >= kMinW && width <= kMaxW && height >= roundSize(heightFor(kMinW)) &&
           height <= roundSize(heightFor(kMaxW));
}

cairo_surface_t* decodePanel() {
    int w = 0, h = 0, n = 0;
    // The final 3 forces three channels whatever the image holds, which the 3-byte steps below
    // rely on; n is not used further.
    unsigned char* px = stbi_load_from_memory(KEELPANEL_JPG, int(KEELPANEL_JPG_LEN), &w, &h, &n, 3);
    if (!px)
        return nullptr;
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    // Cairo reports failure through the status of a non-null surface, which still has to be
    // destroyed.
    if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(img);
        stbi_image_free(px);
        return nullptr;
    }
    // Direct pixel access needs a flush before it and mark_dirty after it, so that Cairo does not
    // work from stale contents.
    cairo_surface_flush(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    for (int y = 0; y < h; ++y) {
        const unsigned char* src = px + size_t(y) * w * 3;
        // Rows are located by the stride in bytes, which Cairo chooses, rather than by assuming 4
        // * w.
        uint32_t* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < w; ++x, src += 3) // native word 0xFFRRGGBB
            row[x] = 0xFF000000u | uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | src[2];
    }
    cairo_surface_mark_dirty(img);
    stbi_image_free(px);
    return img;
}

namespace {

// The surface draws on the window, so it goes first. Clearing each handle makes a repeated call do
// nothing.
void dropWindow(Gui& g) {
    if (g.surface) {
        cairo_surface_destroy(g.surface);
        g.surface = nullptr;
    }
    if (g.panelCache) {
        cairo_surface_destroy(g.panelCache);
        g.panelCache = nullptr;
        g.panelCacheScale = 0;
    }
    if (g.window && g.display)
        XDestroyWindow(g.display, g.window);
    g.window = 0;
}

} // namespace

bool attach(Gui& g, Display* display, unsigned long parent, int w, int h) {
    bwx::Guard guard;
    // This must come before g.display is overwritten, because the old window is destroyed through
    // the old connection. It also means that a failed attach leaves no earlier window.
    dropWindow(g);
    if (!display)
        return false;
    // The parent must exist: the query fails (its error swallowed by the
    // guard) for a window that does not, or no longer does.
    const unsigned long into = parent ? parent : RootWindow(display, DefaultScreen(display));
    XWindowAttributes pa{};
    if (!XGetWindowAttributes(display, into, &pa))
        return false;
    g.width = w;
    g.height = h;
    g.display = display;
    g.parent = into;

    XSetWindowAttributes a{};
    // With no background the server does not clear exposed areas, which avoids a flash before the
    // next frame.
    a.background_pixmap = None;
    a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask | ExposureMask |
                   StructureNotifyMask;
    // X refuses windows of zero size; the recorded size stays as given.
    const unsigned xw = unsigned(std::max(w, 1)), xh = unsigned(std::max(h, 1));
    g.window = XCreateWindow(display, g.parent, 0, 0, xw, xh, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap | CWEventMask, &a);

    // The window has its parent's visual; the surface must draw with that
    // same visual, which is the default one unless the host's window has
    // another (a 32-bit window, say).
    Visual* visual = pa.visual ? pa.visual : DefaultVisual(display, DefaultScreen(display));
    g.surface = cairo_xlib_surface_create(display, g.window, visual, int(xw), int(xh));

    // A failed decode leaves this null without failing the attach, and the next attach tries
    // again.
    if (!g.panelImage)
        g.panelImage = decodePanel();
    return true;
}

void present(Gui& g) {
    if (!g.surface)
        return;
    cairo_t* cr = cairo_create(g.surface);
    cairo_push_group(cr);
    g.drawTo(cr);
    cairo_pop_group_to_source(cr);
    // SOURCE replaces the window's pixels, alpha included, instead of blending over the last
    // frame. It is set after the pop, which restores the earlier drawing state.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(g.surface);
    if (g.display)
        XFlush(g.display);
}

void show(Gui& g) {
    bwx::Guard guard;
    if (g.window && g.surface && g.display) {
        // Mapping comes before painting because X discards drawing to an unmapped window.
        XMapWindow(g.display, g.window);
        XFlush(g.display);
    }
    if (g.surface)
        present(g);
}

void hide(Gui& g) {
    bwx::Guard guard;
    if (g.window && g.display) {
        XUnmapWindow(g.display, g.window);
        XFlush(g.display);
    }
}

void resize(Gui& g, int w, int h) {
    bwx::Guard guard;
    // Without a window the new size is not recorded; attach() brings its own.
    if (!g.window)
        return;
    g.width = w;
    g.height = h;
    if (g.surface && g.display) {
        const int xw = std::max(w, 1), xh = std::max(h, 1);
        XResizeWindow(g.display, g.window, unsigned(xw), unsigned(xh));
        // Cairo does not notice a resized window by itself and would keep drawing within the old
        // bounds.
        cairo_xlib_surface_set_size(g.surface, xw, xh);
        present(g);
    }
}

void detach(Gui& g) {
    bwx::Guard guard;
    dropWindow(g);
    // The round trip makes errors from the destroy request arrive while the guard is open; False
    // keeps queued events.
    if (g.display)
        XSync(g.display, False);
}

} // namespace kgui
