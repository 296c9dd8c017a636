// The LV2 editor: the Cairo editor as an X11 UI in a child window of the
// host's window (ui:parent), driven by the host's idle calls. It talks to the
// plug-in through ports only (uiports.h); it reports its size to the host
// (ui:resize) and follows the size the host gives its window, whether the
// host resizes it directly or asks through the UI's resize interface.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>
#include <new>

#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include "editor/gui.h"
#include "editor/window.h"
#include "editor/xerr.h"
#include "plugin/editor_link.h"
#include "plugin/lv2/layout.h"
#include "plugin/lv2/uiports.h"

namespace {

// One per UI instance, used on the host's UI thread only.
struct Ui {
    lv2e::UiPorts ports;
    kgui::Gui* gui = nullptr;  // owned by the view instance (its editor)
};

const void* findFeature(const LV2_Feature* const* features, const char* uri) {
    for (int k = 0; features && features[k]; ++k)
        if (features[k]->URI && std::strcmp(features[k]->URI, uri) == 0)
            return features[k]->data;
    return nullptr;
}

// The window manager's hints for the editor's window: the size range the
// editor draws well at and its fixed aspect. Embedding hosts read them for
// the size of the socket they keep the window in.
void setSizeHints(Display* dpy, unsigned long window) {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints)
        return;
    uint32_t minW = 0, minH = 0, maxW = 100000, maxH = 0;
    kgui::adjustSize(minW, minH);
    kgui::adjustSize(maxW, maxH);
    hints->flags = PMinSize | PMaxSize | PBaseSize | PAspect;
    hints->min_width = int(minW);
    hints->min_height = int(minH);
    hints->max_width = int(maxW);
    hints->max_height = int(maxH);
    hints->base_width = kgui::DEFAULT_W;
    hints->base_height = int(kgui::roundSize(kgui::heightFor(kgui::DEFAULT_W)));
    hints->min_aspect.x = hints->max_aspect.x = int(kgui::PANEL_W);
    hints->min_aspect.y = hints->max_aspect.y = int(kgui::PANEL_H);
    XSetWMNormalHints(dpy, window, hints);
    XFree(hints);
}

void destroyUi(Ui* ui) {
    {
        bwx::Guard guard;
        lv2e::closeView(ui->ports);  // the editor, its window and X connection go with the view
    }
    delete ui;
}

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* pluginUri, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
    int channels = 0;
    for (const lv2e::Edition& e : lv2e::EDITIONS)
        if (pluginUri && std::strcmp(pluginUri, e.uri) == 0)
            channels = e.channels;
    if (!channels || !write)
        return nullptr;
    Ui* ui = new (std::nothrow) Ui();
    if (!ui)
        return nullptr;
    try {
        lv2e::UiPorts& u = ui->ports;
        u.write = write;
        u.controller = controller;
        u.touch = static_cast<const LV2UI_Touch*>(findFeature(features, LV2_UI__touch));
        if (!lv2e::openView(u, channels)) {
            delete ui;
            return nullptr;
        }
        bwx::Guard guard;
        Plugin& view = *u.view;
        view.display = bwx::openDisplay();
        if (!view.display) {
            destroyUi(ui);
            return nullptr;
        }
        view.gui = ui->gui = new kgui::Gui();
        lv2e::bindPorts(u, *ui->gui);
        const int w = kgui::DEFAULT_W, h = int(kgui::roundSize(kgui::heightFor(w)));
        const auto parent = reinterpret_cast<uintptr_t>(findFeature(features, LV2_UI__parent));
        if (!kgui::attach(*ui->gui, view.display, static_cast<unsigned long>(parent), w, h)) {
            destroyUi(ui);
            return nullptr;
        }
        setSizeHints(view.display, ui->gui->window);
        feedEditor(view, *ui->gui);
        kgui::show(*ui->gui);
        if (widget)
            *widget = reinterpret_cast<LV2UI_Widget>(uintptr_t(ui->gui->window));
        if (const auto* resize = static_cast<const LV2UI_Resize*>(findFeature(features, LV2_UI__resize)))
            if (resize->ui_resize)
                resize->ui_resize(resize->handle, w, h);
    } catch (...) {
        destroyUi(ui);
        return nullptr;
    }
    return ui;
}

void cleanup(LV2UI_Handle h) { destroyUi(static_cast<Ui*>(h)); }

void portEvent(LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
    lv2e::portEvent(static_cast<Ui*>(h)->ports, port, format, size, buffer);
}

// The size the host gave the window, when it changed it without asking.
void followHostSize(Ui& ui) {
    kgui::Gui& g = *ui.gui;
    XWindowAttributes a{};
    if (g.window && XGetWindowAttributes(g.display, g.window, &a) && (a.width != g.width || a.height != g.height))
        kgui::resize(g, a.width, a.height);
}

// One tick: the host's size, the view's state into the editor, then the
// editor's events and frame. Non-zero once the host destroyed the window.
int idle(LV2UI_Handle h) {
    Ui& ui = *static_cast<Ui*>(h);
    try {
        bwx::Guard guard;
        if (!ui.gui->window)
            return 1;
        followHostSize(ui);
        feedEditor(*ui.ports.view, *ui.gui);
        ui.gui->pump();
        return ui.gui->window ? 0 : 1;
    } catch (...) {
        return 0;  // the next tick tries again
    }
}

// The host asks for a size (the resize interface's handle is the UI's).
int uiResize(LV2UI_Feature_Handle h, int width, int height) {
    if (width <= 0 || height <= 0)
        return 1;
    Ui& ui = *static_cast<Ui*>(h);
    uint32_t w = uint32_t(width), hh = uint32_t(height);
    if (!kgui::sizeAllowed(w, hh))
        kgui::adjustSize(w, hh);
    bwx::Guard guard;
    kgui::resize(*ui.gui, int(w), int(hh));
    return 0;
}

const LV2UI_Idle_Interface IDLE = {idle};
const LV2UI_Resize RESIZE = {nullptr, uiResize};

const void* extensionData(const char* uri) {
    if (!uri)
        return nullptr;
    if (std::strcmp(uri, LV2_UI__idleInterface) == 0)
        return &IDLE;
    if (std::strcmp(uri, LV2_UI__resize) == 0)
        return &RESIZE;
    return nullptr;
}

const LV2UI_Descriptor DESCRIPTOR = {lv2e::kUiUri, instantiate, cleanup, portEvent, extensionData};

} // namespace

extern "C" __attribute__((visibility("default"))) const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index == 0 ? &DESCRIPTOR : nullptr;
}
