// The LV2 editor's bridge: the editor's callbacks over the plug-in's ports.
// Edits go to the host through its write function (inside a touch gesture
// where the host offers ui:touch); the host's port events update a view
// instance, a shell instance of the UI's own that is never activated. The
// view holds the parameter values the knobs show, the monitors (meters,
// load, input peak, running configuration) the status line is made from,
// and the 1x plot cores the response plot is computed on, so the editor is
// fed exactly as the CLAP shell feeds it.
#pragma once

#include <cstdint>

#include <lv2/ui/ui.h>

#include "plugin/lv2/layout.h"
#include "plugin/plugin.h"

namespace lv2e {

// One per UI instance; every field is used on the host's UI thread only (the
// view's plot job runs on its own thread and hands over under its lock).
struct UiPorts {
    Layout layout;
    LV2UI_Write_Function write = nullptr;  // the host's, with its controller
    LV2UI_Controller controller = nullptr;
    const LV2UI_Touch* touch = nullptr;    // null when the host offers no gestures
    Plugin* view = nullptr;                // the UI's own shell instance
    const clap_plugin_t* viewPlugin = nullptr;
    clap_host_t viewHost{};                // the host record the view sees; it offers nothing
    int dragging = -1;                     // parameter of the open gesture, -1 none
    float peakResets = 0;                  // last value written to the peak reset port
    int lastBlocks = -1;                   // block counter last seen, -1 none yet
};

// Creates the view instance; false when it cannot be had.
bool openView(UiPorts& u, int channels);
// Closes an open gesture, then destroys the view with its plot thread, the
// editor object and the X connection it owns.
void closeView(UiPorts& u);

// Binds the editor's callbacks to the ports.
void bindPorts(UiPorts& u, kgui::Gui& g);

// A port event of the host (float protocol only; others are ignored).
void portEvent(UiPorts& u, uint32_t port, uint32_t format, uint32_t size, const void* buffer);

// What a host without output-port updates for this long counts as having
// stopped processing.
constexpr int64_t kUiStallNs = 1000000000;

} // namespace lv2e
