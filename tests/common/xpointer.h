// Button-1 pointer events sent to a window the way the X server delivers a
// user's: a press, a release, or a motion with the button held. Include after
// gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#pragma once

#include <X11/Xlib.h>

inline void sendPointer(Display* dpy, Window w, int type, int x, int y) {
    XEvent e{};
    e.type = type;
    e.xbutton.window = w;
    e.xbutton.display = dpy;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    e.xbutton.time = CurrentTime;
    if (type == MotionNotify)
        e.xmotion.state = Button1Mask;
    XSendEvent(dpy, w, False, 0, &e);
}
