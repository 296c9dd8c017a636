/*
 * Nested guards share one handler swap. A per-thread depth counter lets only the outermost guard
 * install onError and later restore what it replaced, while a mutex-protected set of displays,
 * common to all threads, decides which errors onError swallows. openDisplay and closeDisplay run
 * under guards of their own and keep that set current.
 */
#include "editor/xerr.h"

#include <vector>

namespace bwx {

Reg& reg() {
    static Reg r;
    return r;
}

int& depth() {
    thread_local int d = 0;
    return d;
}

Handler& prevH() {
    thread_local Handler h = nullptr;
    return h;
}

int onError(Display* display, XErrorEvent* event) {
    bool ours;
    {
        std::lock_guard<std::mutex> lock(reg().m);
        ours = reg().displays.count(display) != 0;
    }
    if (ours)
        return 0;
    Handler prev = prevH();
    return prev ? prev(display, event) : 0;
}

Guard::Guard() {
    if (depth()++ == 0) {
        Handler replaced = XSetErrorHandler(onError);
        prevH() = replaced == onError ? nullptr : replaced;
    }
}

Guard::~Guard() {
    if (--depth() != 0)
        return;
    // The set is copied so that no lock is held during XSync, which can call onError on this
    // thread; onError takes the same non-recursive mutex.
    std::vector<Display*> displays;
    {
        std::lock_guard<std::mutex> lock(reg().m);
        displays.assign(reg().displays.begin(), reg().displays.end());
    }
    // Errors these round trips bring in still reach onError.
    for (Display* d : displays)
        XSync(d, False);
    Handler replaced = XSetErrorHandler(prevH());
    if (replaced != onError) // somebody installed a handler meanwhile: keep it
        XSetErrorHandler(replaced);
    prevH() = nullptr;
}

Display* openDisplay(const char* name) {
    Guard guard;
    Display* d = XOpenDisplay(name);
    if (!d)
        return nullptr;
    std::lock_guard<std::mutex> lock(reg().m);
    reg().displays.insert(d);
    return d;
}

void closeDisplay(Display* display) {
    if (!display)
        return;
    Guard guard;
    XSync(display, False);
    {
        std::lock_guard<std::mutex> lock(reg().m);
        reg().displays.erase(display);
    }
    XCloseDisplay(display);
}

} // namespace bwx
