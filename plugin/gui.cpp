// The gui extension: the editor's child window in the host's window, its
// size, and its 33 ms host timer. Everything X-side runs inside a bwx::Guard
// and, apart from the size queries, under guiM.
#include <cstring>

#include "editor/gui.h"
#include "editor/window.h"
#include "editor/xerr.h"
#include "plugin/bridge.h"
#include "plugin/plot.h"
#include "plugin/editor_link.h"
#include "plugin/shield.h"

namespace {

// Takes the editor from the host's create call to the final close. g_create opens the display and
// makes the editor object, g_set_parent attaches it to the host's window, and g_show and
// g_set_size bring it up to date before it is shown or resized. g_destroy drops the editor but
// keeps the display connection for a later g_create; closeEditor closes that too. pl.gui,
// pl.display and pl.timerId record what exists, so the steps can be repeated.
constexpr uint32_t kTimerMs = 33;

// A frame drawn outside the timer's tick (on show and resize; a host without
// timers never ticks) shows the instance as it is now, not as the last tick
// left it. The pending main-thread work is done on the way.
void refresh(Plugin& pl) {
    serveMain(pl);
    if (pl.gui)
        feedEditor(pl, *pl.gui);
}

bool isX11(const char* api, bool floating) { return api && !std::strcmp(api, CLAP_WINDOW_API_X11) && !floating; }

bool g_supported(const clap_plugin_t*, const char* api, bool floating) { return isX11(api, floating); }

bool g_preferred(const clap_plugin_t*, const char** api, bool* floating) {
    if (api)
        *api = CLAP_WINDOW_API_X11;
    if (floating)
        *floating = false;
    return true;
}

} // namespace

void bindCallbacks(Plugin& pl, kgui::Gui& g) {
    Plugin* p = &pl;
    g.getValue = [p](int id) { return getValue(*p, id); };
    g.setValue = [p](int id, double v) { setValue(*p, id, v); };
    g.statusText = [p] { return p->status; };
    g.gesture = [p](int id, bool begin) { gesture(*p, id, begin); };
    g.resetPeak = [p] { resetPeak(*p); };
    g.plotData = [p](std::vector<double>& cur, std::vector<double>& ref) { plotData(*p, cur, ref); };
    g.presetList = [p](std::vector<kgui::PresetItem>& items, std::string& problem) {
        listEditorPresets(*p, items, problem);
    };
    g.presetLoad = [p](const kgui::PresetItem& it, std::string& why) { return loadEditorPreset(*p, it, why); };
    g.presetSave = [p](const std::string& name, std::string& why) { return saveEditorPreset(*p, name, why); };
    g.presetRename = [p](const kgui::PresetItem& it, const std::string& name, std::string& why) {
        return renameEditorPreset(*p, it, name, why);
    };
    g.presetDelete = [p](const kgui::PresetItem& it, std::string& why) { return deleteEditorPreset(*p, it, why); };
    g.presetNow = [p] { return currentEditorPreset(*p); };
    g.clearOver = [p](int side) { clearOver(*p, side); };
}

void feedLevels(Plugin& pl, kgui::Gui& g) {
    LevelMeters& m = pl.levels;
    const int64_t now = steadyNs();
    const double dt = m.shownAt > 0 ? double(now - m.shownAt) * 1e-9 : 0.0;
    m.shownAt = now;
    LevelSide* sides[2] = {&m.in, &m.out};
    for (int k = 0; k < 2; ++k) {
        showLevel(m.shown[k], takeLevelPeak(*sides[k]), dt);
        g.levels[k] = {m.shown[k].db, m.shown[k].holdDb, sides[k]->over.load()};
    }
}

namespace {

bool g_create(const clap_plugin_t* p, const char* api, bool floating) {
    bwx::Guard guard;
    if (!isX11(api, floating))
        return false;
    Plugin& pl = *self(p);
    {
        std::lock_guard<std::recursive_mutex> lock(pl.guiM);
        if (!pl.display) {
            pl.display = bwx::openDisplay();
            if (!pl.display)
                return false;
        }
        if (!pl.gui) {
            pl.gui = new kgui::Gui();
            bindCallbacks(pl, *pl.gui);
        }
        // Worked out from the width at every create, so a height left by an earlier g_set_size is
        // replaced.
        pl.editorH = kgui::heightFor(pl.editorW);
    }
    auto* timers = hostExt<clap_host_timer_support_t>(pl, CLAP_EXT_TIMER_SUPPORT);
    // Done after guiM is released, so the host is not called with the lock held. The id test keeps
    // a second create from starting a second timer. A host without timers, or one that refuses,
    // does not make create fail.
    if (timers && timers->register_timer && pl.timerId == CLAP_INVALID_ID) {
        clap_id id = CLAP_INVALID_ID;
        if (timers->register_timer(pl.host, kTimerMs, &id))
            pl.timerId = id;
    }
    return true;
}

// Clearing the id makes a second call harmless, as when closeEditor follows g_destroy.
void unregisterTimer(Plugin& pl) {
    auto* timers = hostExt<clap_host_timer_support_t>(pl, CLAP_EXT_TIMER_SUPPORT);
    if (timers && timers->unregister_timer && pl.timerId != CLAP_INVALID_ID) {
        timers->unregister_timer(pl.host, pl.timerId);
        pl.timerId = CLAP_INVALID_ID;
    }
}

// Releases the window, its surfaces and the editor object.
void dropEditor(Plugin& pl) {
    std::lock_guard<std::recursive_mutex> lock(pl.guiM);
    if (pl.gui) {
        kgui::detach(*pl.gui);
        delete pl.gui;
        pl.gui = nullptr;
    }
    // Waits until the X server has handled the requests sent so far, so that errors from the
    // teardown arrive while the caller's Guard still exists.
    if (pl.display)
        XSync(pl.display, False);
}

void g_destroy(const clap_plugin_t* p) {
    bwx::Guard guard;
    Plugin& pl = *self(p);
    closeGesture(pl);  // an edit gesture open when the editor closes is always closed
    unregisterTimer(pl);
    // A host that runs all of a plug-in's timers on one stops it when any of
    // them is unregistered: the service timer is registered afresh, so that
    // main-thread work (a rebuild for a new oversampling or supply) still
    // gets done. A host with timers of their own just hands out a new id.
    if (pl.serviceTimerId != CLAP_INVALID_ID) {
        unregisterServiceTimer(pl);
        registerServiceTimer(pl);
    }
    dropEditor(pl);
}

bool g_set_scale(const clap_plugin_t*, double) { return false; }

bool g_get_size(const clap_plugin_t* p, uint32_t* w, uint32_t* h) {
    Plugin& pl = *self(p);
    if (w)
        *w = kgui::roundSize(pl.editorW);
    if (h)
        *h = kgui::roundSize(pl.editorH);
    return true;
}

bool g_can_resize(const clap_plugin_t*) { return true; }

bool g_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t* hints) {
    if (!hints)
        return false;
    hints->can_resize_horizontally = true;
    hints->can_resize_vertically = true;
    hints->preserve_aspect_ratio = true;
    hints->aspect_ratio_width = 1800;
    hints->aspect_ratio_height = 935;
    return true;
}

bool g_adjust_size(const clap_plugin_t*, uint32_t* w, uint32_t* h) {
    if (!w || !h)
        return false;
    kgui::adjustSize(*w, *h);
    return true;
}

// Only sizes within the limits adjust_size keeps to: a window of 32767
// pixels square would keep the main thread drawing for seconds.
bool g_set_size(const clap_plugin_t* p, uint32_t w, uint32_t h) {
    if (!kgui::sizeAllowed(w, h))
        return false;
    bwx::Guard guard;
    Plugin& pl = *self(p);
    std::lock_guard<std::recursive_mutex> lock(pl.guiM);
    pl.editorW = w;
    pl.editorH = h;
    if (pl.gui && pl.gui->window) {
        refresh(pl);
        kgui::resize(*pl.gui, int(w), int(h));
    }
    return true;
}

bool g_set_parent(const clap_plugin_t* p, const clap_window_t* window) {
    bwx::Guard guard;
    Plugin& pl = *self(p);
    std::lock_guard<std::recursive_mutex> lock(pl.guiM);
    if (!pl.gui)
        return false;
    if (!pl.display) {
        kgui::detach(*pl.gui);
        return false;
    }
    // The x11 member is read without a look at window->api, because g_create accepts no other API.
    // A null window is passed on as parent 0.
    return kgui::attach(*pl.gui, pl.display, window ? window->x11 : 0, int(kgui::roundSize(pl.editorW)),
                        int(kgui::roundSize(pl.editorH)));
}

bool g_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }

void g_suggest_title(const clap_plugin_t*, const char*) {}

bool g_show(const clap_plugin_t* p) {
    bwx::Guard guard;
    Plugin& pl = *self(p);
    std::lock_guard<std::recursive_mutex> lock(pl.guiM);
    if (!pl.gui)
        return false;
    refresh(pl);
    kgui::show(*pl.gui);
    return true;
}

bool g_hide(const clap_plugin_t* p) {
    bwx::Guard guard;
    Plugin& pl = *self(p);
    std::lock_guard<std::recursive_mutex> lock(pl.guiM);
    if (!pl.gui)
        return false;
    kgui::hide(*pl.gui);
    return true;
}

} // namespace

// The order matters: the timer ends first, then the editor goes while its display is still open,
// and the connection closes last. With the pointers cleared, a repeated call finds nothing left to
// do.
void closeEditor(Plugin& pl) {
    unregisterTimer(pl);
    {
        bwx::Guard guard;
        dropEditor(pl);
    }
    if (pl.display) {
        bwx::closeDisplay(pl.display);
        pl.display = nullptr;
    }
}

// Filled by position, so the order has to follow clap_plugin_gui_t. Entries of the same type, such
// as show and hide, could be swapped without a compile error.
const clap_plugin_gui_t EXT_GUI = {
    shield<g_supported>,  shield<g_preferred>,  shield<g_create>,        shield<g_destroy>,
    shield<g_set_scale>,  shield<g_get_size>,   shield<g_can_resize>,    shield<g_resize_hints>,
    shield<g_adjust_size>, shield<g_set_size>,  shield<g_set_parent>,    shield<g_set_transient>,
    shield<g_suggest_title>, shield<g_show>,    shield<g_hide>,
};
