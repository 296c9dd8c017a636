#include "plugin/lv2/uiports.h"

#include <cstring>

#include "editor/gui.h"
#include "plugin/bridge.h"
#include "plugin/editor_link.h"

namespace lv2e {
namespace {

const void* noExtension(const clap_host_t*, const char*) { return nullptr; }
void noRequest(const clap_host_t*) {}

bool validId(int id) { return id >= 0 && id < kParamCount; }

// A value in a parameter's range, clamped as the plug-in clamps its events:
// the comparisons are ordered so that NaN lands on the maximum.
double clampTo(int id, double value) {
    const ParamDesc& d = PD[id];
    const double v = value < d.max ? value : d.max;
    return v > d.min ? v : d.min;
}

void writePort(UiPorts& u, int port, float v) {
    if (port >= 0 && u.write)
        u.write(u.controller, uint32_t(port), sizeof v, 0, &v);
}

void touch(UiPorts& u, int id, bool grabbed) {
    const int port = u.layout.paramPort[id];
    if (port >= 0 && u.touch && u.touch->touch)
        u.touch->touch(u.touch->handle, uint32_t(port), grabbed);
}

// The value the editor sets, clamped to the parameter's range as the CLAP
// bridge clamps it, then written to its port; a change outside a drag is a
// gesture of its own.
void setValue(UiPorts& u, int id, double value) {
    if (!validId(id) || u.layout.paramPort[id] < 0)
        return;
    // The port carries a float: the view keeps what the plug-in will see.
    const float f = float(clampTo(id, value));
    if (double(f) == u.view->values[id].load())
        return;
    u.view->values[id].store(double(f));
    const bool own = id != u.dragging;
    if (own)
        touch(u, id, true);
    writePort(u, u.layout.paramPort[id], f);
    if (own)
        touch(u, id, false);
}

void gesture(UiPorts& u, int id, bool begin) {
    if (!validId(id) || u.layout.paramPort[id] < 0)
        return;
    if (begin) {
        if (u.dragging >= 0)
            touch(u, u.dragging, false);
        u.dragging = id;
        touch(u, id, true);
    } else if (id == u.dragging) {
        u.dragging = -1;
        touch(u, id, false);
    }
}

void resetPeak(UiPorts& u) {
    u.peakResets = u.peakResets + 1 >= float(kBlockWrap) ? 0 : u.peakResets + 1;
    writePort(u, u.layout.peakResetPort, u.peakResets);
    u.view->peak.store(0.0);
}

void takeMonitor(UiPorts& u, int m, float v) {
    Plugin& pl = *u.view;
    switch (m) {
    case M_LOAD: pl.cpuLoad.store(double(v) / 100.0); break;
    case M_PEAK: pl.peak.store(double(v)); break;
    case M_FACTOR:
    case M_FULL_SUPPLY: {
        const int key = pl.configKey.load();
        const int factor = m == M_FACTOR ? int(v) : keyFactor(key);
        const bool full = m == M_FULL_SUPPLY ? v > 0.5f : keyFullSupply(key);
        pl.configKey.store(factor + (full ? kFullSupplyKey : 0));
        break;
    }
    case M_IDLE: pl.idle.store(v > 0.5f); break;
    case M_BLOCKS:
        // A counter that moves tells a host that still runs the plug-in.
        if (int(v) != u.lastBlocks) {
            if (u.lastBlocks >= 0) {
                pl.active.store(true);
                pl.lastProcessEnd.store(steadyNs());
            }
            u.lastBlocks = int(v);
        }
        break;
    case M_RATE:
        if (rateSupported(double(v)))
            pl.sampleRate = double(v);
        break;
    default:
        if (m >= M_DRIVE1 && m < M_DRIVE1 + kMeters)
            pl.meters[m - M_DRIVE1].store(double(v));
        break;
    }
}

} // namespace

static_assert(M_POWER == M_DRIVE1 + kMeters - 1, "one monitor port per meter");

bool openView(UiPorts& u, int channels) {
    u.layout = makeLayout(channels);
    u.viewHost.clap_version = CLAP_VERSION_INIT;
    u.viewHost.host_data = &u;
    u.viewHost.name = "LV2 editor";
    u.viewHost.vendor = "";
    u.viewHost.url = "";
    u.viewHost.version = "1";
    u.viewHost.get_extension = noExtension;
    u.viewHost.request_restart = noRequest;
    u.viewHost.request_process = noRequest;
    u.viewHost.request_callback = noRequest;
    u.viewPlugin = FACTORY.create_plugin(&FACTORY, &u.viewHost, DESC.id);
    if (!u.viewPlugin)
        return false;
    if (!u.viewPlugin->init(u.viewPlugin)) {
        u.viewPlugin->destroy(u.viewPlugin);
        u.viewPlugin = nullptr;
        return false;
    }
    u.view = self(u.viewPlugin);
    u.view->stallGapNs.store(kUiStallNs);
    return true;
}

void closeView(UiPorts& u) {
    if (u.dragging >= 0)
        gesture(u, u.dragging, false);
    if (u.viewPlugin) {
        u.view->active.store(false);
        u.viewPlugin->destroy(u.viewPlugin);
    }
    u.viewPlugin = nullptr;
    u.view = nullptr;
}

void bindPorts(UiPorts& u, kgui::Gui& g) {
    bindCallbacks(*u.view, g);  // values, status line and plot from the view
    UiPorts* p = &u;
    g.setValue = [p](int id, double v) { setValue(*p, id, v); };
    g.gesture = [p](int id, bool begin) { gesture(*p, id, begin); };
    g.resetPeak = [p] { resetPeak(*p); };
    // A preset from the editor's bar is read into the view, and every value
    // it moves goes to its control port as an edit does: the plug-in hears
    // it from the host, like any change the UI makes.
    g.presetLoad = [p](const kgui::PresetItem& it, std::string& why) {
        double before[kParamCount];
        for (int id = 0; id < kParamCount; ++id)
            before[id] = p->view->values[id].load();
        if (!loadEditorPreset(*p->view, it, why))
            return false;
        for (int id = 0; id < kParamCount; ++id) {
            const double loaded = p->view->values[id].load();
            p->view->values[id].store(before[id]);
            setValue(*p, id, loaded);
        }
        return true;
    };
}

void portEvent(UiPorts& u, uint32_t port, uint32_t format, uint32_t size, const void* buffer) {
    if (format != 0 || size != sizeof(float) || !buffer || !u.view)
        return;
    float v;
    std::memcpy(&v, buffer, sizeof v);
    for (int id = 0; id < kParamCount; ++id) {
        if (u.layout.paramPort[id] == int(port)) {
            // A NaN or out-of-range value shows where the plug-in puts it.
            u.view->values[id].store(clampTo(id, double(v)));
            return;
        }
    }
    for (int m = 0; m < kMonitorCount; ++m)
        if (u.layout.monitorPort[m] == int(port))
            takeMonitor(u, m, v);
    if (int(port) == u.layout.peakResetPort)
        u.peakResets = v;
}

} // namespace lv2e
