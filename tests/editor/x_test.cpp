// The editor in a real X server (a private Xvfb): the child window in a
// host window, showing, presenting, resizing, hiding and tearing down; the
// pump with events sent through the server; and the error discipline that
// keeps X errors on the editor's display from reaching the host's handler.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <algorithm>
#include <vector>

#include "assets/layout.h"
#include "editor/gui.h"
#include "editor/window.h"
#include "editor/xerr.h"
#include "fake.h"
#include "common/xpointer.h"
#include "common/xserver.h"

namespace {

XServer server;
bool serverUp = false;

int errorsSeen = 0;
int countErrors(Display*, XErrorEvent*) {
    ++errorsSeen;
    return 0;
}
int otherHandler(Display*, XErrorEvent*) { return 0; }

bwx::Handler currentHandler() {
    bwx::Handler h = XSetErrorHandler(nullptr);
    XSetErrorHandler(h);
    return h;
}

bool registered(Display* d) {
    std::lock_guard<std::mutex> lock(bwx::reg().m);
    return bwx::reg().displays.count(d) != 0;
}

std::vector<Window> children(Display* d, Window w) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        out.assign(kids, kids + n);
        if (kids)
            XFree(kids);
    }
    return out;
}

XWindowAttributes attrs(Display* d, Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    return a;
}

// A window id that does not exist on the server.
constexpr Window BOGUS = 0x3ffff0;

class EditorX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (XServer::installed())
            serverUp = server.start();
    }
    static void TearDownTestSuite() {
        server.stop();
        serverUp = false;
    }

    void SetUp() override {
        if (!XServer::installed())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(serverUp) << "Xvfb did not start";
        d = bwx::openDisplay(server.name.c_str());
        ASSERT_NE(d, nullptr);
        host = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1600, 1000, 0, 0, 0);
        XMapWindow(d, host);
        XSync(d, False);
        fake.bind(g);
        g.plotData = nullptr;
    }
    void TearDown() override {
        if (!d)
            return;
        kgui::detach(g);
        XDestroyWindow(d, host);
        bwx::closeDisplay(d);
    }

    // Pixel of the window's content on the server.
    unsigned long pixel(int x, int y) {
        XImage* img = XGetImage(d, g.window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img)
            return ~0ul;
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return p & 0xFFFFFF;
    }

    Display* d = nullptr;
    Window host = 0;
    kgui::Gui g;
    FakePlugin fake;
};

} // namespace

TEST_F(EditorX, WindowLifecycleInTheHostWindow) {
    const size_t rootKids = children(d, DefaultRootWindow(d)).size();
    ASSERT_TRUE(registered(d));

    ASSERT_TRUE(kgui::attach(g, d, host, 1400, 727));
    ASSERT_NE(g.window, 0u);
    ASSERT_NE(g.surface, nullptr);
    ASSERT_NE(g.panelImage, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(g.panelImage), 1800);
    EXPECT_EQ(cairo_image_surface_get_height(g.panelImage), 260);
    EXPECT_EQ(g.parent, host);
    EXPECT_EQ(children(d, host), std::vector<Window>{g.window});
    XWindowAttributes a = attrs(d, g.window);
    EXPECT_EQ(a.width, 1400);
    EXPECT_EQ(a.height, 727);
    EXPECT_EQ(a.map_state, IsUnmapped);
    EXPECT_EQ(a.your_event_mask, KeyPressMask | ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask |
                                     ExposureMask | StructureNotifyMask);

    kgui::show(g);
    XSync(d, False);
    EXPECT_EQ(attrs(d, g.window).map_state, IsViewable);
    // The frame is on screen: the ring of the Bass jack, the strip.
    const double s = 1400 / 1800.0, s2 = 1400 / 1200.0;
    const unsigned long ring = pixel(int((KEELJACK_X[0] + 29) * s), int(KEELJACK_Y * s));
    EXPECT_GT(ring >> 16 & 255, 150u);
    EXPECT_LT(ring >> 8 & 255, 110u);
    EXPECT_EQ(pixel(int(580 * s2), int(260 * s + 140 * s2)), 0x191B1Fu); // strip 25, 27, 31

    kgui::resize(g, 900, 468);
    XSync(d, False);
    a = attrs(d, g.window);
    EXPECT_EQ(a.width, 900);
    EXPECT_EQ(a.height, 468);
    EXPECT_EQ(g.width, 900);
    ASSERT_NE(g.panelCache, nullptr); // rescaled for the new width by the frame drawn
    EXPECT_EQ(cairo_image_surface_get_width(g.panelCache), 900);

    kgui::hide(g);
    XSync(d, False);
    EXPECT_EQ(attrs(d, g.window).map_state, IsUnmapped);

    // A second parent call replaces the window; the photograph stays decoded.
    const Window first = g.window;
    cairo_surface_t* photo = g.panelImage;
    ASSERT_TRUE(kgui::attach(g, d, host, 1000, 519));
    XSync(d, False);
    EXPECT_NE(g.window, first);
    const Window second = g.window;
    EXPECT_EQ(g.panelImage, photo);
    EXPECT_EQ(g.panelCache, nullptr);
    EXPECT_EQ(children(d, host), std::vector<Window>{g.window});

    kgui::detach(g);
    EXPECT_EQ(g.window, 0u);
    EXPECT_EQ(g.surface, nullptr);
    EXPECT_EQ(g.panelCache, nullptr);
    EXPECT_TRUE(children(d, host).empty());
    // Both windows are gone from the server. (Cairo keeps one 1 x 1 helper
    // window per display on the root until the display is closed.)
    for (Window w : {first, second}) {
        bwx::Guard guard; // the query fails with BadWindow
        XWindowAttributes gone{};
        EXPECT_EQ(XGetWindowAttributes(d, w, &gone), 0);
    }
    EXPECT_LE(children(d, DefaultRootWindow(d)).size(), rootKids + 1);
}

TEST_F(EditorX, ParentZeroIsTheRootWindowAndNoDisplayCreatesNothing) {
    ASSERT_TRUE(kgui::attach(g, d, 0, 700, 364));
    EXPECT_EQ(g.parent, DefaultRootWindow(d));
    const auto kids = children(d, DefaultRootWindow(d));
    EXPECT_NE(std::find(kids.begin(), kids.end(), g.window), kids.end());
    kgui::detach(g);

    kgui::Gui other;
    EXPECT_FALSE(kgui::attach(other, nullptr, host, 700, 364));
    EXPECT_EQ(other.window, 0u);
    EXPECT_EQ(other.surface, nullptr);
    EXPECT_EQ(other.panelImage, nullptr);
}

TEST_F(EditorX, PumpDrawsAndHandlesEventsFromTheServer) {
    ASSERT_TRUE(kgui::attach(g, d, host, 1800, 935));
    kgui::show(g);
    g.pump(); // the Expose of the mapping, a first signature
    EXPECT_FALSE(g.drawnSig.empty());
    const std::string first = g.drawnSig;

    auto send = [&](Window w, int type, int x, int y, unsigned b) {
        sendPointer(d, w, type, x, y, b, 5000);
        XFlush(d);
    };
    // Press and release on Volume 1, and one press meant for the host window.
    send(g.window, ButtonPress, 505, 112, Button1);
    send(host, ButtonPress, 805, 112, Button1);
    send(g.window, ButtonRelease, 505, 112, Button1);
    XSync(d, False);
    g.pump();
    const std::vector<Call> want = {{'b', 1, 0}, {'e', 1, 0}};
    EXPECT_EQ(fake.log, want);

    // A change made outside the editor shows at the next pump.
    fake.values[3] = 9;
    g.pump();
    EXPECT_NE(g.drawnSig, first);
    XSync(d, False);
    const unsigned long p = pixel(int(805 + 30 * std::sin(120 * M_PI / 180)), int(112 - 30 * std::cos(120 * M_PI / 180)));
    EXPECT_GT(p & 255, 230u); // the Bass 1 pointer at 9 (+120 degrees)

    // The host destroys its window: the editor drops its own and stops drawing.
    // The pump runs in a guard, as the plug-in's timer runs it: dropping the
    // surface frees cairo's picture of the window, which the server already
    // freed with the window, and the error that can come back must not end the
    // program.
    XDestroyWindow(d, host);
    host = 0;
    XSync(d, False);
    {
        bwx::Guard guard;
        g.pump();
    }
    EXPECT_EQ(g.window, 0u);
    EXPECT_EQ(g.surface, nullptr);
    const std::string last = g.drawnSig;
    fake.values[3] = 1;
    g.pump();
    EXPECT_EQ(g.drawnSig, last);
    host = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0); // for TearDown
}

TEST_F(EditorX, ErrorsOnTheEditorsDisplayAreSwallowed) {
    bwx::Handler saved = XSetErrorHandler(countErrors);
    errorsSeen = 0;

    // Unguarded, the bad window id does raise an error.
    XMapWindow(d, BOGUS);
    XSync(d, False);
    EXPECT_EQ(errorsSeen, 1);

    errorsSeen = 0;
    {
        bwx::Guard guard;
        EXPECT_EQ(currentHandler(), &bwx::onError);
        XMapWindow(d, BOGUS);
        XDestroyWindow(d, BOGUS); // errors arrive when the guard syncs
    }
    EXPECT_EQ(errorsSeen, 0);
    EXPECT_EQ(currentHandler(), &countErrors);

    // The editor's own calls with a host window that does not exist: attach
    // refuses it (its query's error swallowed), and the rest find no window.
    {
        bwx::Guard guard;
        EXPECT_FALSE(kgui::attach(g, d, BOGUS, 800, 416));
        EXPECT_EQ(g.window, 0u);
        kgui::show(g);
        kgui::resize(g, 900, 468);
        kgui::hide(g);
        kgui::detach(g);
    }
    EXPECT_EQ(errorsSeen, 0);
    XSetErrorHandler(saved);
}

TEST_F(EditorX, ErrorsOfOtherDisplaysReachThePreviousHandler) {
    Display* foreign = XOpenDisplay(server.name.c_str()); // not the editor's
    ASSERT_NE(foreign, nullptr);
    bwx::Handler saved = XSetErrorHandler(countErrors);
    errorsSeen = 0;
    {
        bwx::Guard guard;
        XMapWindow(foreign, BOGUS);
        XSync(foreign, False);
        XMapWindow(d, BOGUS);
    }
    EXPECT_EQ(errorsSeen, 1);
    XSetErrorHandler(saved);
    XCloseDisplay(foreign);
}

TEST_F(EditorX, NestedGuardsInstallOnceAndKeepALaterHandler) {
    bwx::Handler saved = XSetErrorHandler(countErrors);
    {
        bwx::Guard outer;
        EXPECT_EQ(bwx::depth(), 1);
        {
            bwx::Guard inner;
            EXPECT_EQ(bwx::depth(), 2);
            EXPECT_EQ(bwx::prevH(), &countErrors);
        }
        EXPECT_EQ(currentHandler(), &bwx::onError); // still guarded
        EXPECT_EQ(bwx::prevH(), &countErrors);
    }
    EXPECT_EQ(bwx::depth(), 0);
    EXPECT_EQ(bwx::prevH(), nullptr);
    EXPECT_EQ(currentHandler(), &countErrors);

    // Somebody installs a handler of their own inside a guard: it stays.
    {
        bwx::Guard guard;
        XSetErrorHandler(otherHandler);
    }
    EXPECT_EQ(currentHandler(), &otherHandler);
    XSetErrorHandler(saved);
}

TEST_F(EditorX, DisplaysAreRegisteredWhileOpen) {
    Display* second = bwx::openDisplay(server.name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(registered(second));
    EXPECT_NE(second, d);
    bwx::closeDisplay(second);
    EXPECT_FALSE(registered(second));
    EXPECT_TRUE(registered(d));

    const size_t before = bwx::reg().displays.size();
    EXPECT_EQ(bwx::openDisplay(":4095"), nullptr); // no such server
    EXPECT_EQ(bwx::reg().displays.size(), before);
}
