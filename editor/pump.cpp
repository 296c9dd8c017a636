// The editor's event loop: drains the window's X events, turns mouse input
// into parameter changes through the callbacks, and puts a new frame on
// screen when an event asked for one or the panel's signature changed.
#include <X11/Xlib.h>
#include <cairo.h>

#include "editor/controls.h"
#include "editor/gui.h"
#include "editor/presetbar.h"
#include "editor/window.h"

#include <X11/Xutil.h>

namespace kgui {
namespace {

// Compared with the X server's event times, converted to seconds.
constexpr double DOUBLE_CLICK_S = 0.35;
constexpr double WHEEL_STEP = 0.2;

} // namespace

void Gui::handle(const XEvent& ev, bool& redraw) {
    // Events still queued after the window was destroyed end here.
    if (!window)
        return;
    // Tested before the general window filter, because in this event xany.window is the window it
    // was reported to, not necessarily the one destroyed.
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == window) {
        // The host destroyed its window and ours with it.
        if (surface) {
            // The window is already gone, so only the surface is released. pump() checks both
            // members before it draws.
            cairo_surface_destroy(surface);
            surface = nullptr;
        }
        window = 0;
        return;
    }
    if (ev.xany.window != window)
        return;

    const Units u(width);
    switch (ev.type) {
    case Expose: redraw = true; break;

    case LeaveNotify: {
        const int was = hover;
        hover = -1;
        // A drag goes on outside the window, and its hint with it.
        if (dragKnob < 0)
            pointerOn = false;
        if (was >= 0)
            redraw = true;
        break;
    }

    case KeyPress: {
        // XLookupString takes a non-const event, so it gets a copy. One byte of the buffer is held
        // back for the terminator.
        XKeyEvent key = ev.xkey;
        char buf[16] = {};
        KeySym sym = 0;
        const int n = XLookupString(&key, buf, sizeof buf - 1, &sym, nullptr);
        buf[n > 0 ? n : 0] = 0;
        if (presetKey(sym, buf))
            redraw = true;
        break;
    }

    case MotionNotify: {
        const double x = ev.xmotion.x, y = ev.xmotion.y;
        // While the menu is open, motion only moves its chosen row. Headings and points beside the
        // menu leave the last choice standing.
        if (menuOpen) {
            const int was = menuHot;
            const double lx = u.lowerX(x), ly = u.lowerY(y);
            if (lx >= MENU_X0 && lx < MENU_X1 && ly >= MENU_TOP) {
                const int item = presetItemAt(lx, ly);
                if (item >= 0)
                    menuHot = item;
            }
            redraw = redraw || menuHot != was;
            break;
        }
        if (dragKnob >= 0) {
            // From the drag start, not the last motion: up turns clockwise.
            setKnob(dragKnob, dragStart + (dragY - y) * dragRate(dragKnob, width));
            redraw = true;
            break;
        }
        const int k = hoverAt(x, y);
        pointerOn = k >= 0;
        if (k != hover)
            redraw = true;
        hover = k;
        break;
    }

    case ButtonPress: {
        const unsigned button = ev.xbutton.button;
        const double x = ev.xbutton.x, y = ev.xbutton.y;
        const double px = u.panelX(x), py = u.panelY(y), lx = u.lowerX(x), ly = u.lowerY(y);
        // Asked first because the open menu lies over other controls, which must not react to the
        // same press.
        if (presetPress(lx, ly, button)) {
            redraw = true;
            break;
        }
        if (button == Button1 && levelAt(lx, ly) >= 0) {
            if (clearOver)
                clearOver(levelAt(lx, ly));
            levels[levelAt(lx, ly)].over = false;
            redraw = true;
            break;
        }
        // Wheel notches arrive as button presses, so they are handled before everything but the
        // left button is dropped. Up raises a knob but moves a switch by -1.
        if (button == Button4 || button == Button5) {
            const int k = hitKnob(x, y);
            const double dir = button == Button4 ? 1 : -1;
            if (k >= 0) {
                setKnob(k, knobVal(k) + dir * WHEEL_STEP);
            } else {
                const int sw = switchAt(lx, ly);
                if (sw >= 0)
                    moveSwitch(sw, button == Button4 ? -1 : +1);
            }
            redraw = true;
            break;
        }
        if (button != Button1)
            break;

        // The server's time of the press in seconds, so a late pump() does not stretch the gap
        // between two clicks.
        const double t = ev.xbutton.time / 1000.0;
        // The line has two uses: with a fixed input reference set, a click returns to the
        // automatic one; otherwise it resets the peak.
        if (onPeakLine(lx, ly)) {
            if (value(P_INREF) > 0.5) {
                if (setValue)
                    setValue(P_INREF, 0); // back to the automatic reference
            } else if (resetPeak) {
                resetPeak();
            }
            redraw = true;
            break;
        }
        const int k = hitKnob(x, y);
        if (k >= 0) {
            // Presses on one knob at 10.00 and 10.30 s count as a double click. No drag starts
            // then, so the release that follows ends no gesture.
            if (lastClick == k && t - lastClickTime < DOUBLE_CLICK_S) {
                setKnob(k, knobDefault(k)); // setValue wraps it in its own gesture
            } else {
                // Position and value at the press are the origin for every later motion. The
                // gesture opened here is closed by the ButtonRelease case, and the two must stay
                // paired.
                dragKnob = k;
                dragY = y;
                dragStart = knobVal(k);
                if (gesture)
                    gesture(knobParam(k), true);
            }
            pointerOn = true;
            lastClick = k;
            lastClickTime = t;
            redraw = true;
            break;
        }
        const int jack = jackAt(px, py);
        if (jack >= 0) {
            if (setValue)
                setValue(P_JACK, jack);
            redraw = true;
            break;
        }
        if (inPower(px, py)) {
            if (setValue)
                setValue(P_POWER, value(P_POWER) <= 0.5 ? 1 : 0);
            redraw = true;
            break;
        }
        int labelParam = -1, labelPos = -1;
        if (switchLabelAt(lx, ly, labelParam, labelPos)) {
            selectSwitch(labelParam, labelPos);
            redraw = true;
            break;
        }
        const int sw = switchAt(lx, ly);
        if (sw >= 0) {
            if (sw == P_SPEAKER || sw == P_TAP)
                moveSwitch(sw, 0);
            else
                moveSwitch(sw, ly >= 88 ? +1 : -1); // by the half clicked
            redraw = true;
        }
        break;
    }

    case ButtonRelease:
        // X keeps sending the pointer's events to this window while the button is held, so the
        // release arrives even from outside it.
        if (ev.xbutton.button == Button1 && dragKnob >= 0) {
            if (gesture)
                gesture(knobParam(dragKnob), false);
            dragKnob = -1;
            redraw = true;
        }
        break;

    default: break;
    }
}

void Gui::pump() {
    if (!display)
        return;
    bool redraw = false;
    // Empties the queue before drawing, so a burst of motion events costs one frame.
    while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        handle(ev, redraw);
    }
    if (!window)
        return;
    // Taken after the events, so it holds their effects; it also catches changes that no X event
    // announced.
    std::string sig = signature();
    if (redraw || sig != drawnSig) {
        drawnSig = std::move(sig);
        if (surface)
            present(*this);
    }
}

} // namespace kgui
