// The X error discipline of the editor. Every callback that touches X runs
// inside a bwx::Guard; while the outermost guard of a thread is open,
// bwx::onError is the X error handler. Errors on the displays the editor
// opened (the registry) are swallowed; errors on other displays go to the
// handler that was installed before. Leaving the outermost guard syncs every
// registered display, so that errors of the guarded calls arrive while the
// handler is still in place, and then puts the previous handler back.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace bwx {

using Handler = int (*)(Display*, XErrorEvent*);

// The displays some plug-in instance opened for its editor and has not yet
// closed. One per process.
struct Reg {
    std::mutex m;
    std::set<Display*> displays;
};
Reg& reg();

// Per-thread nesting count of open guards, and the handler that was
// installed when the outermost one began (null when none, or when it was
// onError itself).
int& depth();
Handler& prevH();

int onError(Display* display, XErrorEvent* event);

struct Guard {
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Opens a display connection for an editor (name null: the default
// display) inside a guard and adds it to the registry; null on failure.
Display* openDisplay(const char* name = nullptr);
// Syncs the display, removes it from the registry and closes it, inside a
// guard. For the plug-in's destroy, after its editor is gone.
void closeDisplay(Display* display);

} // namespace bwx
