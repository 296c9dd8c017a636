// The editor as an LV2 host shows it: found through lilv as the editions' X11
// UI, loaded from its binary and embedded in a host window of this test in a
// private Xvfb server, with the parent, resize and touch features and driven
// by its idle interface. Knobs are moved with X pointer events and the
// control ports written are checked; port events move the knobs back.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cairo.h>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/ui/ui.h>

#include "assets/layout.h"
#include "common/xserver.h"
#include "editor/controls.h"
#include "editor/gui.h"
#include "editor/window.h"
#include "editor/presetbar.h"
#include "plugin/params.h"
#include "plugin/presets.h"
#include "common/xpointer.h"

#include <X11/Xutil.h>

namespace {

constexpr const char* kMono = "http://brasswick.com/lv2/grundel-keelhorn#mono";
constexpr const char* kStereo = "http://brasswick.com/lv2/grundel-keelhorn#stereo";

// The host's side of one embedded UI: its window, the UI's binary and
// handle, and every port write and touch the UI made.
struct Embedder {
    Display* dpy = nullptr;
    Window host = 0;
    void* lib = nullptr;
    const LV2UI_Descriptor* desc = nullptr;
    LV2UI_Handle ui = nullptr;
    Window widget = 0;
    const LV2UI_Idle_Interface* idle = nullptr;
    const LV2UI_Resize* uiResize = nullptr;
    std::vector<std::pair<uint32_t, float>> writes;
    std::vector<std::pair<uint32_t, bool>> touches;
    int askedW = 0, askedH = 0;  // the size the UI asked for
    std::vector<std::pair<std::string, uint32_t>> ports;  // symbol, index

    LV2UI_Resize hostResize{this, [](LV2UI_Feature_Handle h, int w, int hh) {
                                auto* e = static_cast<Embedder*>(h);
                                e->askedW = w;
                                e->askedH = hh;
                                return 0;
                            }};
    LV2UI_Touch touch{this, [](LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
                          static_cast<Embedder*>(h)->touches.emplace_back(port, grabbed);
                      }};

    uint32_t port(const std::string& symbol) const {
        for (const auto& [s, k] : ports)
            if (s == symbol)
                return k;
        ADD_FAILURE() << "no port " << symbol;
        return 0;
    }

    // Finds the edition's UI through lilv and its port indexes; opens the
    // host's window.
    bool open(const char* pluginUri, std::string& binary) {
        setenv("LV2_PATH", KEEL_LV2_PATH, 1);
        LilvWorld* world = lilv_world_new();
        lilv_world_load_all(world);
        LilvNode* uri = lilv_new_uri(world, pluginUri);
        LilvNode* x11 = lilv_new_uri(world, LV2_UI__X11UI);
        const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        bool found = false;
        if (p) {
            for (uint32_t k = 0; k < lilv_plugin_get_num_ports(p); ++k)
                ports.emplace_back(
                    lilv_node_as_string(lilv_port_get_symbol(p, lilv_plugin_get_port_by_index(p, k))), k);
            LilvUIs* uis = lilv_plugin_get_uis(p);
            LILV_FOREACH (uis, it, uis) {
                const LilvUI* ui = lilv_uis_get(uis, it);
                if (!lilv_ui_is_a(ui, x11))
                    continue;
                char* path = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
                binary = path;
                lilv_free(path);
                found = true;
            }
            lilv_uis_free(uis);
        }
        lilv_node_free(x11);
        lilv_node_free(uri);
        lilv_world_free(world);
        if (!found)
            return false;
        dpy = XOpenDisplay(nullptr);
        if (!dpy)
            return false;
        host = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1400, 727, 0, 0, 0);
        XMapWindow(dpy, host);
        XSync(dpy, False);
        return true;
    }

    bool instantiate(const char* pluginUri, const std::string& binary, bool withTouch = true) {
        lib = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return false;
        auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(lib, "lv2ui_descriptor"));
        if (!entry || !(desc = entry(0)))
            return false;
        LV2_Feature parentF{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(host))};
        LV2_Feature resizeF{LV2_UI__resize, &hostResize};
        LV2_Feature touchF{LV2_UI__touch, &touch};
        LV2_Feature idleF{LV2_UI__idleInterface, nullptr};
        std::vector<const LV2_Feature*> features = {&parentF, &resizeF, &idleF};
        if (withTouch)
            features.push_back(&touchF);
        features.push_back(nullptr);
        LV2UI_Widget w = nullptr;
        ui = desc->instantiate(
            desc, pluginUri, KEEL_LV2_PATH, [](LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t format,
                                               const void* buffer) {
                ASSERT_EQ(format, 0u);
                ASSERT_EQ(size, sizeof(float));
                static_cast<Embedder*>(c)->writes.emplace_back(port, *static_cast<const float*>(buffer));
            },
            this, &w, features.data());
        if (!ui)
            return false;
        widget = Window(reinterpret_cast<uintptr_t>(w));
        idle = static_cast<const LV2UI_Idle_Interface*>(desc->extension_data(LV2_UI__idleInterface));
        uiResize = static_cast<const LV2UI_Resize*>(desc->extension_data(LV2_UI__resize));
        return idle != nullptr;
    }

    // What a host sends a new UI: every control input at its value, and the monitors.
    void sendPort(const std::string& symbol, float v) { desc->port_event(ui, port(symbol), sizeof v, 0, &v); }

    // Idle ticks until the server has delivered what this test sent.
    void settle(int ticks = 5) {
        XSync(dpy, False);
        for (int k = 0; k < ticks; ++k) {
            ASSERT_EQ(idle->idle(ui), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // A vertical drag from (x, y) by dy pixels (up is negative), then a
    // release; each press a second after the last, so none is a double click.
    Time clock = 0;
    void drag(int x, int y, int dy) {
        clock += 1000;
        sendPointer(dpy, widget, ButtonPress, x, y, Button1, clock);
        settle(2);
        sendPointer(dpy, widget, MotionNotify, x, y + dy, Button1, clock);
        settle(2);
        sendPointer(dpy, widget, ButtonRelease, x, y + dy, Button1, clock);
        settle(2);
    }

    // The last value the UI wrote to a port; NaN when none.
    float lastWrite(uint32_t port) const {
        for (auto it = writes.rbegin(); it != writes.rend(); ++it)
            if (it->first == port)
                return it->second;
        return NAN;
    }

    // The host window's pixels as a PNG (the UI's window is part of it).
    void snapshot(const std::string& path, int w, int h) {
        XImage* img = XGetImage(dpy, host, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        ASSERT_TRUE(img);
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        auto* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                reinterpret_cast<uint32_t*>(data + y * stride)[x] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFFu;
        cairo_surface_mark_dirty(s);
        cairo_surface_write_to_png(s, path.c_str());
        cairo_surface_destroy(s);
        XDestroyImage(img);
    }

    // Pixels of the current setting's curve (blue) in a rectangle of the UI's window.
    int bluePixels(int x, int y, int w, int h) {
        XImage* img = XGetImage(dpy, widget, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        if (!img)
            return 0;
        int n = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const unsigned long px = XGetPixel(img, i, j);
                const int r = int(px >> 16 & 0xFF), b = int(px & 0xFF);
                n += b > 180 && b > r + 80;
            }
        XDestroyImage(img);
        return n;
    }

    // A checksum of a rectangle of the UI's window.
    uint64_t pixels(int x, int y, int w, int h) {
        XImage* img = XGetImage(dpy, widget, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        if (!img)
            return 0;
        uint64_t sum = 1469598103934665603ull;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                sum = (sum ^ XGetPixel(img, i, j)) * 1099511628211ull;
        XDestroyImage(img);
        return sum;
    }

    ~Embedder() {
        if (ui)
            desc->cleanup(ui);
        if (lib)
            dlclose(lib);
        if (dpy) {
            XDestroyWindow(dpy, host);
            XCloseDisplay(dpy);
        }
    }
};

// Window pixels of a panel knob's centre at a window width.
std::pair<int, int> knobCentre(int knob, int width) {
    const double s = width / 1800.0;
    return {int(std::lround(KEELKNOB[knob][0] * s)), int(std::lround(KEELKNOB[knob][1] * s))};
}

// A knob's dial position after a drag of dy pixels, as the editor rounds it.
double dragged(double from, int knob, int dy, int width) {
    return kgui::roundHalfAway(10 * (from - dy * kgui::dragRate(knob, width))) / 10;
}

TEST(Lv2Ui, EmbeddedEditorWritesPortsAndFollowsPortEvents) {
    if (!xserver())
        GTEST_SKIP() << "Xvfb is not installed";
    Embedder e;
    std::string binary;
    ASSERT_TRUE(e.open(kMono, binary)) << "no X11 UI for the mono edition, or no X display";
    ASSERT_TRUE(e.instantiate(kMono, binary));
    ASSERT_NE(e.widget, 0u);
    ASSERT_TRUE(e.uiResize);

    // A child of the host's window, at the size it asked the host for.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(e.dpy, e.widget, &root, &parent, &children, &count));
    if (children)
        XFree(children);
    EXPECT_EQ(parent, e.host);
    EXPECT_EQ(e.askedW, kgui::DEFAULT_W);
    EXPECT_EQ(e.askedH, int(std::lround(kgui::DEFAULT_W * 935.0 / 1800.0)));

    for (const auto& [symbol, k] : e.ports)
        if (symbol.size() > 1 && symbol[0] == 'p' && std::isdigit(static_cast<unsigned char>(symbol[1])))
            e.sendPort(symbol, float(PD[std::stoi(symbol.substr(1))].def));
    e.sendPort("sample_rate", 44100);
    e.sendPort("os_running", 4);
    e.sendPort("drive_v1", 0.7f);
    e.sendPort("cpu_load", 12);
    e.sendPort("input_peak", 0.25f);
    e.sendPort("blocks", 1);
    e.sendPort("blocks", 2);
    e.settle();
    // The response plot appears once the UI's own plot cores are built.
    const auto plotStart = std::chrono::steady_clock::now();
    while (e.bluePixels(100, 420, 1250, 250) < 200 &&
           std::chrono::steady_clock::now() - plotStart < std::chrono::seconds(60))
        e.settle(1);
    EXPECT_GE(e.bluePixels(100, 420, 1250, 250), 200) << "no response curve drawn";
    e.snapshot(KEEL_TEST_TMP "/lv2_ui.png", 1400, 727);

    // Volume 1 dragged up by 60 pixels: one touch gesture around the writes,
    // the last one the dial's new position.
    const int w = kgui::DEFAULT_W;
    const auto [x, y] = knobCentre(0, w);
    const uint32_t vol1 = e.port("p1");
    e.drag(x, y, -60);
    const double expected = dragged(PD[1].def, 0, -60, w);
    ASSERT_NE(expected, PD[1].def);
    EXPECT_FLOAT_EQ(e.lastWrite(vol1), float(expected));
    ASSERT_GE(e.touches.size(), 2u);
    EXPECT_EQ(e.touches.front(), std::make_pair(vol1, true));
    EXPECT_EQ(e.touches.back(), std::make_pair(vol1, false));
    for (const auto& [port, v] : e.writes)
        EXPECT_EQ(port, vol1);

    // The host moves the knob (automation, a preset): the dial shows it, and
    // the next drag starts from there.
    const auto before = e.pixels(x - 40, y - 40, 80, 80);
    e.sendPort("p1", 2.0f);
    e.settle();
    EXPECT_NE(e.pixels(x - 40, y - 40, 80, 80), before);
    e.drag(x, y, -30);
    EXPECT_FLOAT_EQ(e.lastWrite(vol1), float(dragged(2.0, 0, -30, w)));

    // A click on the input peak line (automatic reference) steps the reset port.
    const double s2 = w / 1200.0, lowerTop = 260.0 * w / 1800.0;
    const uint32_t reset = e.port("peak_reset");
    sendPointer(e.dpy, e.widget, ButtonPress, int(kgui::PEAK_X * s2), int(lowerTop + (kgui::PEAK_Y - 4) * s2));
    sendPointer(e.dpy, e.widget, ButtonRelease, int(kgui::PEAK_X * s2), int(lowerTop + (kgui::PEAK_Y - 4) * s2));
    e.settle();
    EXPECT_EQ(e.lastWrite(reset), 1.0f);

    // The preset bar's next button loads the first factory preset: every
    // value it sets goes to its control port (the plug-in hears it through
    // the host), Volume 1 from where the drags left it among them.
    const size_t writesBefore = e.writes.size();
    const kgui::Box& next = kgui::PB_BOX[kgui::PB_NEXT];
    const int nx = int((next.x0 + next.x1) / 2 * s2), ny = int(lowerTop + (next.y0 + next.y1) / 2 * s2);
    sendPointer(e.dpy, e.widget, ButtonPress, nx, ny);
    sendPointer(e.dpy, e.widget, ButtonRelease, nx, ny);
    e.settle();
    ASSERT_GT(e.writes.size(), writesBefore) << "the preset reached no port";
    const FactoryPreset& first = FACTORY_PRESETS[0];
    EXPECT_FLOAT_EQ(e.lastWrite(vol1), float(first.values[1]));
    for (size_t k = writesBefore; k < e.writes.size(); ++k) {
        const auto [port, v] = e.writes[k];
        if (port == reset)
            continue;
        bool known = false;
        for (int id = 0; id < kParamCount; ++id)
            for (const auto& [symbol, index] : e.ports)
                if (index == port && symbol == std::string("p").append(std::to_string(id))) {
                    EXPECT_FLOAT_EQ(v, float(first.values[id])) << "parameter " << id;
                    known = true;
                }
        EXPECT_TRUE(known) << "port " << port;
    }

    // The host resizes the window it gave the UI: the editor follows, and
    // its knobs sit where that width puts them.
    const int w2 = 900;
    XResizeWindow(e.dpy, e.widget, w2, unsigned(std::lround(w2 * 935.0 / 1800.0)));
    e.settle();
    const auto [x2, y2] = knobCentre(3, w2);
    e.drag(x2, y2, -40);
    EXPECT_FLOAT_EQ(e.lastWrite(e.port("p4")), float(dragged(PD[4].def, 3, -40, w2)));
    // And through the UI's resize interface.
    EXPECT_EQ(e.uiResize->ui_resize(e.ui, 1000, 519), 0);
    e.settle();
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(e.dpy, e.widget, &a));
    EXPECT_EQ(a.width, 1000);
    EXPECT_EQ(a.height, 519);
}

// Without the host's touch feature the edits still arrive; an unknown plug-in
// and a missing write function are refused.
TEST(Lv2Ui, StereoWithoutTouchAndRefusals) {
    if (!xserver())
        GTEST_SKIP() << "Xvfb is not installed";
    Embedder e;
    std::string binary;
    ASSERT_TRUE(e.open(kStereo, binary));
    ASSERT_TRUE(e.instantiate(kStereo, binary, false));
    e.settle();
    const auto [x, y] = knobCentre(2, kgui::DEFAULT_W);
    e.drag(x, y, 50);
    EXPECT_FLOAT_EQ(e.lastWrite(e.port("p3")), float(dragged(PD[3].def, 2, 50, kgui::DEFAULT_W)));
    EXPECT_TRUE(e.touches.empty());

    LV2UI_Widget w = nullptr;
    const LV2_Feature* none[] = {nullptr};
    EXPECT_EQ(e.desc->instantiate(e.desc, "urn:other", KEEL_LV2_PATH,
                                  [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {}, nullptr, &w,
                                  none),
              nullptr);
    EXPECT_EQ(e.desc->instantiate(e.desc, kMono, KEEL_LV2_PATH, nullptr, nullptr, &w, none), nullptr);
}

} // namespace
