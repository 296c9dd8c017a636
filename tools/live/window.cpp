/*
 * Opens the plug-in's editor inside an X11 window and keeps the two sizes in step. openDisplay
 * comes first, because openEditorWindow uses the connection without testing it; afterwards the
 * caller waits on windowFd and lets pumpWindow drain the events. EditorWindow carries the state
 * between these calls, and its width and height are the editor's last known size, against which
 * new sizes are compared. closeEditorWindow also cleans up after an opening that failed halfway.
 */
#include "tools/live/window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace klive {

namespace {

// The header keeps the connection as void*, so including it does not pull in Xlib and its macros.
Display* dpyOf(const EditorWindow& w) { return static_cast<Display*>(w.display); }

// Tells the window manager the sizes the editor can take: its smallest, and
// its aspect ratio when it keeps one.
void setSizeHints(EditorWindow& w, khost::Instance& inst) {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints)
        return;
    uint32_t minW = 1, minH = 1;
    // The editor is asked for 1 x 1 and answers with the nearest size it accepts, which serves as
    // its minimum.
    if (inst.gui->adjust_size(inst.plugin, &minW, &minH)) {
        hints->flags |= PMinSize;
        hints->min_width = int(minW);
        hints->min_height = int(minH);
    }
    clap_gui_resize_hints_t rh{};
    // An editor of fixed size gets equal minimum and maximum, replacing the minimum found above.
    if (!inst.gui->can_resize(inst.plugin)) {
        hints->flags |= PMinSize | PMaxSize;
        hints->min_width = hints->max_width = int(w.width);
        hints->min_height = hints->max_height = int(w.height);
    } else if (inst.gui->get_resize_hints(inst.plugin, &rh) && rh.preserve_aspect_ratio && rh.aspect_ratio_width > 0 &&
               rh.aspect_ratio_height > 0) {
        hints->flags |= PAspect;
        hints->min_aspect.x = hints->max_aspect.x = int(rh.aspect_ratio_width);
        hints->min_aspect.y = hints->max_aspect.y = int(rh.aspect_ratio_height);
    }
    XSetWMNormalHints(dpyOf(w), w.window, hints);
    XFree(hints);
}

// Gives the editor the size closest to width x height that it accepts, and
// the window the editor's size when that differs.
void fitEditor(EditorWindow& w, khost::Instance& inst, uint32_t width, uint32_t height) {
    uint32_t aw = width, ah = height;
    if (!inst.gui->can_resize(inst.plugin) || !inst.gui->adjust_size(inst.plugin, &aw, &ah))
        return;
    if ((aw != w.width || ah != w.height) && inst.gui->set_size(inst.plugin, aw, ah)) {
        w.width = aw;
        w.height = ah;
    }
    // A size the editor refused is undone on the window. With the editor at 1400 x 727 and the
    // window dragged to 1500 x 727, an answer of 1400 x 727 skips set_size and sends the window
    // back; the event that follows matches w.width and w.height, so pumpWindow stops there.
    if (aw != width || ah != height)
        XResizeWindow(dpyOf(w), w.window, w.width, w.height);
}

} // namespace

bool openDisplay(EditorWindow& w, std::string& error) {
    const char* name = std::getenv("DISPLAY");
    Display* d = (name && name[0]) ? XOpenDisplay(name) : nullptr;
    if (!d) {
        error = (name && name[0]) ? "cannot open the X display '" + std::string(name) + "'" : "DISPLAY is not set";
        error += " (use --no-gui to play without the editor)";
        return false;
    }
    w.display = d;
    return true;
}

bool openEditorWindow(EditorWindow& w, khost::Instance& inst, const std::string& title, std::string& error) {
    const clap_plugin_gui_t* g = inst.gui;
    if (!g || !g->is_api_supported(inst.plugin, CLAP_WINDOW_API_X11, false)) {
        error = "the plug-in has no editor that opens in an X11 window (use --no-gui)";
        return false;
    }
    if (!g->create(inst.plugin, CLAP_WINDOW_API_X11, false)) {
        error = "the plug-in could not create its editor (use --no-gui)";
        return false;
    }
    // Set before the remaining steps, so that closeEditorWindow destroys the editor when one of
    // them fails.
    w.editor = true;
    uint32_t width = 0, height = 0;
    // X rejects a window with a zero side, so an editor that reports no size gets a fallback.
    if (!g->get_size(inst.plugin, &width, &height) || width == 0 || height == 0) {
        width = 1400;
        height = 727;
    }
    w.width = width;
    w.height = height;
    Display* d = dpyOf(w);
    w.window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, BlackPixel(d, DefaultScreen(d)));
    XStoreName(d, w.window, title.c_str());
    XClassHint cls{const_cast<char*>("keelhorn"), const_cast<char*>("Keelhorn")};
    XSetClassHint(d, w.window, &cls);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    // Without this the window manager would cut the connection on close instead of sending a
    // message that pumpWindow can handle.
    XSetWMProtocols(d, w.window, &del, 1);
    w.wmDelete = del;
    XSelectInput(d, w.window, StructureNotifyMask);
    setSizeHints(w, inst);
    XMapWindow(d, w.window);
    // The server must know the window before its id goes to the plug-in, which may talk to X over
    // another connection.
    XSync(d, False);
    clap_window_t parent{CLAP_WINDOW_API_X11, {}};
    parent.x11 = w.window;
    if (!g->set_parent(inst.plugin, &parent) || !g->show(inst.plugin)) {
        error = "the plug-in could not open its editor in the window (use --no-gui)";
        return false;
    }
    return true;
}

int windowFd(const EditorWindow& w) { return w.display ? ConnectionNumber(dpyOf(w)) : -1; }

void pumpWindow(EditorWindow& w, khost::Instance& inst) {
    Display* d = dpyOf(w);
    if (!d)
        return;
    uint32_t newW = 0, newH = 0;
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ClientMessage && Atom(ev.xclient.data.l[0]) == Atom(w.wmDelete)) {
            w.closed = true;
        } else if (ev.type == ConfigureNotify && ev.xconfigure.window == Window(w.window)) {
            newW = uint32_t(ev.xconfigure.width);
            newH = uint32_t(ev.xconfigure.height);
        } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == Window(w.window)) {
            w.closed = true;
        }
    }
    // Only the last size of a drag matters.
    if (newW > 0 && (newW != w.width || newH != w.height) && w.editor && !w.closed)
        fitEditor(w, inst, newW, newH);
}

void resizeWindow(EditorWindow& w, khost::Instance& inst, uint32_t width, uint32_t height) {
    if (w.display && w.window && w.editor)
        fitEditor(w, inst, width, height);
}

void closeEditorWindow(EditorWindow& w, khost::Instance& inst) {
    // The editor goes first, while its parent window still exists. The fields are cleared below,
    // so a second call does nothing.
    if (w.editor && inst.gui)
        inst.gui->destroy(inst.plugin);
    w.editor = false;
    Display* d = dpyOf(w);
    if (d) {
        if (w.window)
            XDestroyWindow(d, w.window);
        XCloseDisplay(d);
    }
    w.display = nullptr;
    w.window = 0;
}

} // namespace klive
