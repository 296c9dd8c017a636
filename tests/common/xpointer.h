// Pointer events sent to a window the way the X server delivers a user's: a
// press, a release, or a motion with the button held (button 1 unless named). Include after
// gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#pragma once

#include <X11/Xlib.h>

inline void sendPointer(Display* dpy, Window w, int type, int x, int y, unsigned button = Button1,
                        Time time = CurrentTime) {
    XEvent e{};
    e.type = type;
    e.xbutton.window = w;
    e.xbutton.display = dpy;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = button;
    e.xbutton.same_screen = True;
    e.xbutton.time = time;
    if (type == MotionNotify)
        e.xmotion.state = Button1Mask << (button - Button1);
    XSendEvent(dpy, w, False, 0, &e);
}
