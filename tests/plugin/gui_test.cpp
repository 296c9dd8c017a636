// The gui extension as a host drives it: sizes and APIs without X, then the
// editor's window inside a host window on a private Xvfb server, its timer,
// closing it with an edit gesture open, and working it while an audio thread
// plays.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_thread.h"
#include "editor/gui.h"
#include "fixture.h"
#include "plugin/plugin.h"
#include "timers.h"
#include "tests/common/xserver.h"

// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include <X11/Xlib.h>

#include "host_window.h"

#include "tests/common/xpointer.h"

using GuiSizes = PluginTest;

TEST_F(GuiSizes, ApisAndSizeRules) {
    ASSERT_NE(inst.gui, nullptr);
    ASSERT_NE(inst.timer, nullptr);
    const clap_plugin_gui_t* g = inst.gui;
    EXPECT_TRUE(g->is_api_supported(inst.plugin, "x11", false));
    EXPECT_FALSE(g->is_api_supported(inst.plugin, "x11", true));
    EXPECT_FALSE(g->is_api_supported(inst.plugin, "wayland", false));
    EXPECT_FALSE(g->is_api_supported(inst.plugin, nullptr, false));
    EXPECT_FALSE(g->create(inst.plugin, "x11", true)) << "floating windows are not offered";
    EXPECT_FALSE(g->create(inst.plugin, "cocoa", false));
    const char* api = nullptr;
    bool floating = true;
    EXPECT_TRUE(g->get_preferred_api(inst.plugin, &api, &floating));
    EXPECT_STREQ(api, "x11");
    EXPECT_FALSE(floating);
    EXPECT_FALSE(g->set_scale(inst.plugin, 2.0));
    EXPECT_TRUE(g->can_resize(inst.plugin));
    EXPECT_FALSE(g->set_transient(inst.plugin, nullptr));
    clap_gui_resize_hints_t hints{};
    ASSERT_TRUE(g->get_resize_hints(inst.plugin, &hints));
    EXPECT_TRUE(hints.can_resize_horizontally && hints.can_resize_vertically && hints.preserve_aspect_ratio);
    EXPECT_EQ(hints.aspect_ratio_width, 1800u);
    EXPECT_EQ(hints.aspect_ratio_height, 935u);

    struct Case {
        uint32_t w, wantW, wantH;
    } cases[] = {{699, 1000, 519}, {999, 1000, 519}, {1000, 1000, 519}, {3000, 2600, 1351}, {2600, 2600, 1351}, {1400, 1400, 727}, {0, 1000, 519}};
    for (const Case& c : cases) {
        for (uint32_t h : {0u, 5u, 100000u}) {
            uint32_t w = c.w, hh = h;
            ASSERT_TRUE(g->adjust_size(inst.plugin, &w, &hh));
            EXPECT_EQ(w, c.wantW) << c.w;
            EXPECT_EQ(hh, c.wantH) << c.w << " (the height passed in never matters)";
        }
    }
    // No editor yet: show, hide and set_parent refuse.
    EXPECT_FALSE(g->show(inst.plugin));
    EXPECT_FALSE(g->hide(inst.plugin));
    clap_window_t win{"x11", {}};
    EXPECT_FALSE(g->set_parent(inst.plugin, &win));
    g->destroy(inst.plugin);  // destroying no editor is harmless
}

struct GuiX : PluginTest {
    static XServer& server() {
        static XServer s;
        return s;
    }
    static void SetUpTestSuite() {
        if (XServer::installed() && server().start())
            setenv("DISPLAY", server().name.c_str(), 1);
    }
    static void TearDownTestSuite() { server().stop(); }
    Display* dpy = nullptr;
    Window parent = 0;

    void SetUp() override {
        if (server().pid <= 0)
            GTEST_SKIP() << "no Xvfb";
        PluginTest::SetUp();
        dpy = XOpenDisplay(server().name.c_str());
        ASSERT_NE(dpy, nullptr);
        parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1400, 727, 0, 0, 0);
        XMapWindow(dpy, parent);
        XSync(dpy, False);
    }
    void TearDown() override {
        khost::destroy(inst);  // closes any editor before the parent goes
        if (dpy) {
            XDestroyWindow(dpy, parent);
            XCloseDisplay(dpy);
        }
    }
    int children() {
        Window root, par, *kids = nullptr;
        unsigned n = 0;
        XQueryTree(dpy, parent, &root, &par, &kids, &n);
        if (kids)
            XFree(kids);
        return int(n);
    }
    // The editor's window: the host window's only child (0 when there is not exactly one).
    Window editorWindow() {
        Window root, par, *kids = nullptr, w = 0;
        unsigned n = 0;
        XQueryTree(dpy, parent, &root, &par, &kids, &n);
        if (n == 1)
            w = kids[0];
        if (kids)
            XFree(kids);
        return w;
    }
    // A pointer event at window pixel (x, y) for the editor's window, delivered.
    void send(Window w, int type, int x, int y) {
        sendPointer(dpy, w, type, x, y);
        XSync(dpy, False);
    }
};

TEST_F(GuiX, OpenShowTickResizeClose) {
    const clap_plugin_gui_t* g = inst.gui;
    ASSERT_TRUE(g->create(inst.plugin, "x11", false));
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(g->get_size(inst.plugin, &w, &h));
    EXPECT_EQ(w, 1400u);
    EXPECT_EQ(h, 727u);
    ASSERT_EQ(inst.host.timers.size(), 1u);
    EXPECT_EQ(inst.host.timers[0].periodMs, 33u);
    ASSERT_TRUE(g->create(inst.plugin, "x11", false));
    EXPECT_EQ(inst.host.timers.size(), 1u) << "a second create keeps one timer";

    clap_window_t win{"x11", {}};
    win.x11 = parent;
    ASSERT_TRUE(g->set_parent(inst.plugin, &win));
    EXPECT_EQ(children(), 1);
    ASSERT_TRUE(g->set_parent(inst.plugin, &win));
    EXPECT_EQ(children(), 1) << "a second parent call replaces the window";
    ASSERT_TRUE(g->show(inst.plugin));
    for (int k = 0; k < 5; ++k)
        inst.timer->on_timer(inst.plugin, inst.host.timers[0].id);
    ASSERT_TRUE(g->set_size(inst.plugin, 1000, 519));
    ASSERT_TRUE(g->get_size(inst.plugin, &w, &h));
    EXPECT_EQ(w, 1000u);
    EXPECT_EQ(h, 519u);
    XWindowAttributes attrs{};
    Window root, par, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(dpy, parent, &root, &par, &kids, &n);
    ASSERT_EQ(n, 1u);
    XGetWindowAttributes(dpy, kids[0], &attrs);
    XFree(kids);
    EXPECT_EQ(attrs.width, 1000);
    EXPECT_EQ(attrs.height, 519);
    EXPECT_EQ(attrs.map_state, IsViewable);
    ASSERT_TRUE(g->hide(inst.plugin));
    g->destroy(inst.plugin);
    XSync(dpy, False);
    EXPECT_EQ(children(), 0) << "destroy leaves no window behind";
    EXPECT_TRUE(inst.host.timers.empty()) << "destroy unregisters the timer";

    // Open again on the same instance: works the same.
    ASSERT_TRUE(g->create(inst.plugin, "x11", false));
    ASSERT_TRUE(g->set_parent(inst.plugin, &win));
    ASSERT_TRUE(g->show(inst.plugin));
    EXPECT_EQ(children(), 1);
}

// The frame drawn on show, before any timer tick (a host without timers never
// ticks the editor), shows the running configuration: an instance running 2x
// with the full supply shows no "switching ..." under those switches.
TEST_F(GuiX, ShowDrawsTheRunningConfigurationWithoutATick) {
    khost::EventList ev;
    ev.pushValue(11, 1);
    ev.pushValue(15, 1);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
    ASSERT_TRUE(openEditor(inst, parent));
    const kgui::Gui* editor = static_cast<const Plugin*>(inst.plugin->plugin_data)->gui;
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->osRunning, 1);
    EXPECT_EQ(editor->fullSupplyRunning, 1);
    inst.gui->destroy(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
}

TEST_F(GuiX, ClosingWithAGestureOpenEndsIt) {
    const clap_plugin_gui_t* g = inst.gui;
    ASSERT_TRUE(openEditor(inst, parent));
    // Press on the first volume knob (panel 505, 112 at 1400/1800 scale) and drag up.
    const double s = 1400.0 / 1800.0;
    const Window child = editorWindow();
    ASSERT_NE(child, 0u);
    auto send = [&](int type, int x, int y) {
        GuiX::send(child, type, x, y);
        inst.timer->on_timer(inst.plugin, 0);
    };
    send(ButtonPress, int(505 * s), int(112 * s));
    send(MotionNotify, int(505 * s), int(112 * s) - 40);
    double before = value(1);
    g->destroy(inst.plugin);
    khost::EventList out;
    inst.params->flush(inst.plugin, nullptr, &out.out);
    int begins = 0, ends = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        const clap_event_header_t* e = out.at(k);
        begins += e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
        ends += e->type == CLAP_EVENT_PARAM_GESTURE_END;
    }
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1) << "exactly one gesture end, queued by closing the editor";
    EXPECT_NE(before, 5.0) << "the drag moved the knob";
}

TEST_F(GuiX, NoServerThenAServer) {
    const clap_plugin_gui_t* g = inst.gui;
    const std::string good = server().name;
    setenv("DISPLAY", ":9999", 1);  // nobody listens there
    EXPECT_FALSE(g->create(inst.plugin, "x11", false));
    EXPECT_TRUE(inst.host.timers.empty()) << "no timer without an editor";
    EXPECT_FALSE(g->show(inst.plugin));
    setenv("DISPLAY", good.c_str(), 1);
    EXPECT_TRUE(g->create(inst.plugin, "x11", false)) << "a later create can succeed";
    EXPECT_EQ(inst.host.timers.size(), 1u);
}

TEST_F(GuiX, OddHostBehaviour) {
    const clap_plugin_gui_t* g = inst.gui;
    ASSERT_TRUE(g->create(inst.plugin, "x11", false));
    // Show, hide and resize before any parent was given.
    EXPECT_TRUE(g->show(inst.plugin));
    EXPECT_TRUE(g->hide(inst.plugin));
    EXPECT_TRUE(g->set_size(inst.plugin, 1100, 571));
    clap_window_t win{"x11", {}};
    win.x11 = parent;
    ASSERT_TRUE(g->set_parent(inst.plugin, &win));
    ASSERT_TRUE(g->show(inst.plugin));
    // Sizes at and beyond the limits adjust_size keeps to: those beyond are
    // refused and change nothing (a 32767-pixel square window took 9 s to
    // draw); within them a host's rounding of the aspect is accepted.
    struct Size {
        uint32_t w, h;
        bool ok;
    } sizes[] = {{0, 0, false},       {1, 1, false},        {5000, 2597, false}, {32767, 32767, false},
                 {699, 363, false},   {2601, 1351, false},  {1000, 1352, false}, {1000, 363, false},
                 {UINT32_MAX, 1, false}, {2600, 1351, true}, {999, 519, false},  {700, 364, false},
                 {1000, 519, true},   {1000, 520, true}};
    for (const Size& sz : sizes) {
        uint32_t w0 = 0, h0 = 0, w1 = 0, h1 = 0;
        ASSERT_TRUE(g->get_size(inst.plugin, &w0, &h0));
        EXPECT_EQ(g->set_size(inst.plugin, sz.w, sz.h), sz.ok) << sz.w << " x " << sz.h;
        ASSERT_TRUE(g->get_size(inst.plugin, &w1, &h1));
        EXPECT_EQ(w1, sz.ok ? sz.w : w0) << sz.w << " x " << sz.h;
        EXPECT_EQ(h1, sz.ok ? sz.h : h0) << sz.w << " x " << sz.h;
        inst.timer->on_timer(inst.plugin, 0);
    }
    // The host destroys its window under the editor.
    XDestroyWindow(dpy, parent);
    XSync(dpy, False);
    const Window gone = parent;
    parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
    for (int k = 0; k < 3; ++k)
        inst.timer->on_timer(inst.plugin, 0);
    EXPECT_TRUE(g->hide(inst.plugin));
    // A parent that does not exist is refused, and no window is made for it;
    // a real one is taken afterwards.
    XSync(dpy, False);
    for (Window bad : {gone, Window(0x7ffffff0)}) {
        win.x11 = bad;
        EXPECT_FALSE(g->set_parent(inst.plugin, &win)) << bad;
    }
    EXPECT_EQ(children(), 0);
    win.x11 = parent;
    EXPECT_TRUE(g->set_parent(inst.plugin, &win));
    EXPECT_EQ(children(), 1);
    // Destroying the instance with the editor open leaves no timer registered.
    khost::destroy(inst);
    EXPECT_TRUE(inst.host.timers.empty());
}

// The editor worked while the host plays: blocks run without a break on an
// audio thread, which flushes the parameters between blocks now and then, and
// the main thread opens the editor, ticks its timer, drags a knob, steps the
// oversampling switch (a rebuild on the worker, the old amplifier freed
// through a main-thread callback), serves the plug-in's callbacks and closes
// the editor, twice over, the second time in the middle of a drag. The audio
// stays finite and sounding, and every gesture the editor began ends.
TEST_F(GuiX, WorkedWhileAnAudioThreadPlays) {
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, AudioThread::kRate, 1, AudioThread::kFrames));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    AudioThread audio(inst, 16);
    const clap_plugin_gui_t* g = inst.gui;
    clap_window_t win{"x11", {}};
    win.x11 = parent;
    // Window pixels at 1400 across: panel units times s; the lower area
    // starts at panel y 260 and has 1200 lower units across.
    const double s = 1400.0 / 1800.0, s2 = 1400.0 / 1200.0, lowerTop = 260 * s;
    const int knobX = int(505 * s), knobY = int(112 * s);  // the first volume knob
    const int switchX = int(168 * s2);                     // the oversampling switch
    // The host's main loop until the audio thread has played n more blocks:
    // editor timer ticks (while there is an editor) and callbacks.
    auto play = [&](int n) {
        const int64_t until = audio.blocks.load() + n;
        return serveUntil(inst, [&] {
            const clap_id editorTimer = timerOf(inst.host, kEditorTimerMs);
            if (editorTimer != CLAP_INVALID_ID)
                inst.timer->on_timer(inst.plugin, editorTimer);
            return audio.blocks.load() >= until;
        });
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(g->create(inst.plugin, "x11", false));
        ASSERT_TRUE(g->set_parent(inst.plugin, &win));
        ASSERT_TRUE(g->show(inst.plugin));
        const Window child = editorWindow();
        ASSERT_NE(child, 0u);
        ASSERT_TRUE(play(8));

        const double volume = value(1);
        send(child, ButtonPress, knobX, knobY);
        for (int k = 1; k <= 10; ++k) {
            send(child, MotionNotify, knobX, knobY - 4 * k);
            ASSERT_TRUE(play(2));
        }
        send(child, ButtonRelease, knobX, knobY - 40);
        ASSERT_TRUE(play(2));
        EXPECT_GT(value(1), volume) << "the drag turned the knob up";

        // The lower half of the switch steps it down to 2x, the upper half back to 1x.
        const double switchY = lowerTop + (round == 0 ? 120 : 50) * s2;
        send(child, ButtonPress, switchX, int(switchY));
        send(child, ButtonRelease, switchX, int(switchY));
        ASSERT_TRUE(play(2));  // the timer's tick hands the events to the editor
        EXPECT_EQ(value(11), round == 0 ? 1 : 0);
        ASSERT_TRUE(play(200));  // about a second: the rebuild, its swap and the old amplifier's release

        if (round == 1) {
            send(child, ButtonPress, knobX, knobY);
            send(child, MotionNotify, knobX, knobY - 20);
            ASSERT_TRUE(play(2));
        }
        g->destroy(inst.plugin);
        XSync(dpy, False);
        EXPECT_EQ(children(), 0);
        ASSERT_TRUE(play(8));
    }
    EXPECT_TRUE(serveUntil(inst, [&] { return audio.soundingRun.load() >= 40; }));
    audio.join();
    EXPECT_TRUE(audio.finite.load());
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    khost::EventList out;
    inst.params->flush(inst.plugin, nullptr, &out.out);
    audio.gestures.take(out);
    EXPECT_GE(audio.gestures.begins, 5) << "two drags, two switch steps and the drag cut short";
    EXPECT_EQ(audio.gestures.ends, audio.gestures.begins);
    EXPECT_EQ(audio.gestures.stillOpen(), 0);
}

namespace {

// A host double of a DAW that runs all of a plug-in's timers on one host
// timer: registering any timer starts it, unregistering any stops it, however
// many stay registered; its request_callback does nothing.
struct SharedTimer {
    std::vector<clap_id> ids;
    clap_id next = 1;
    bool running = false;
};
SharedTimer g_shared;

bool sharedRegister(const clap_host_t*, uint32_t, clap_id* id) {
    if (!id)
        return false;
    *id = g_shared.next++;
    g_shared.ids.push_back(*id);
    g_shared.running = true;
    return true;
}

bool sharedUnregister(const clap_host_t*, clap_id id) {
    auto it = std::find(g_shared.ids.begin(), g_shared.ids.end(), id);
    if (it == g_shared.ids.end())
        return false;
    g_shared.ids.erase(it);
    g_shared.running = false;
    return true;
}

void callbackDropped(const clap_host_t*) {}

} // namespace

// In that host, after the editor has been opened and closed once, a new
// oversampling factor from the host's parameter dialog (an event in the
// blocks) still gets its rebuild: the main thread's work needs a running timer.
TEST_F(GuiX, ASharedHostTimerKeepsRunningAfterTheEditorCloses) {
    g_shared = SharedTimer{};
    inst.host.timerSupport = {sharedRegister, sharedUnregister};
    inst.host.record.request_callback = callbackDropped;
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    size_t clock = 0;
    auto tick = [&](khost::EventList* ev = nullptr) {
        khost::Block b;
        b.setup(2, 2, 256);
        for (auto& c : b.in32)
            for (uint32_t i = 0; i < 256; ++i)
                c[i] = float(0.3 * std::sin(2 * M_PI * 110.0 * double(clock + i) / 48000.0));
        clock += 256;
        khost::process(inst, b, ev, nullptr);
        if (g_shared.running)
            for (clap_id id : std::vector<clap_id>(g_shared.ids))
                inst.timer->on_timer(inst.plugin, id);
    };
    ASSERT_TRUE(g_shared.running) << "the active instance registers its service timer";
    ASSERT_TRUE(openEditor(inst, parent));
    for (int k = 0; k < 5; ++k)
        tick();
    inst.gui->destroy(inst.plugin);
    ASSERT_TRUE(g_shared.running) << "no timer runs after the editor closed";
    ASSERT_EQ(g_shared.ids.size(), 1u) << "the service timer alone stays registered";

    khost::EventList os2;
    os2.pushValue(P_OVERSAMPLING, 1);
    tick(&os2);
    const Plugin& pl = *static_cast<const Plugin*>(inst.plugin->plugin_data);
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (pl.configKey.load() != 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        tick();
    }
    EXPECT_EQ(pl.configKey.load(), 2) << "the 2x amplifier never came";
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    EXPECT_TRUE(g_shared.ids.empty());
}
