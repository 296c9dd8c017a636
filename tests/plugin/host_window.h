// A host's window on the test program's private X server, for the plug-in's
// editor to open in, and the editor's own window inside it. Include after
// gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#pragma once

#include <X11/Xlib.h>

#include <cstdlib>

#include "tests/common/xserver.h"
#include "tools/host/host.h"

// Opens the plug-in's editor in a host window through the gui extension:
// create, set_parent, show. False as soon as one of them refuses.
inline bool openEditor(khost::Instance& inst, Window parent) {
    const clap_plugin_gui_t* g = inst.gui;
    clap_window_t win{"x11", {}};
    win.x11 = parent;
    return g && g->create(inst.plugin, "x11", false) && g->set_parent(inst.plugin, &win) && g->show(inst.plugin);
}

struct HostWindow {
    Display* dpy = nullptr;
    Window parent = 0;

    // Connects and maps a 1400 x 727 window; false when there is no Xvfb.
    bool open() {
        XServer* x = xserver();
        if (!x)
            return false;
        setenv("DISPLAY", x->name.c_str(), 1);  // another suite's server may have been named since
        dpy = XOpenDisplay(x->name.c_str());
        if (!dpy)
            return false;
        parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1400, 727, 0, 0, 0);
        XMapWindow(dpy, parent);
        XSync(dpy, False);
        return true;
    }
    ~HostWindow() {
        if (dpy) {
            XDestroyWindow(dpy, parent);
            XCloseDisplay(dpy);
        }
    }

    // How many windows the host window holds (the editor's, when open).
    unsigned children(Window* first = nullptr) const {
        XSync(dpy, False);
        Window root, par, *kids = nullptr;
        unsigned n = 0;
        XQueryTree(dpy, parent, &root, &par, &kids, &n);
        if (first)
            *first = n > 0 ? kids[0] : 0;
        if (kids)
            XFree(kids);
        return n;
    }
};
