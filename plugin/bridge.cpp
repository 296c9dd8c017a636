#include "plugin/bridge.h"

namespace {

bool validId(int id) { return id >= 0 && id < kParamCount; }

void requestFlush(Plugin& pl) {
    auto* params = hostExt<clap_host_params_t>(pl, CLAP_EXT_PARAMS);
    if (params && params->request_flush)
        params->request_flush(pl.host);
}

} // namespace

double getValue(Plugin& pl, int id) { return validId(id) ? pl.values[id].load() : 0.0; }

void setValue(Plugin& pl, int id, double value) {
    if (!validId(id))
        return;
    const ParamDesc& d = PD[id];
    double v = value < d.max ? value : d.max;
    v = v > d.min ? v : d.min;
    if (v == pl.values[id].load())
        return;
    storeValue(pl, id, v);
    pl.dirty.exchange(true);
    if (id == pl.dragging) {
        queueGuiEvent(pl.guiQueue, {id, v, kGuiValue});
    } else {
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiBegin});
        queueGuiEvent(pl.guiQueue, {id, v, kGuiValue});
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiEnd});
    }
    requestFlush(pl);
    // The editor runs on the main thread: a new oversampling factor or supply
    // starts its rebuild at once, and any other waiting work gets done.
    serveMain(pl);
}

void gesture(Plugin& pl, int id, bool begin) {
    if (!validId(id))
        return;
    if (begin) {
        if (pl.dragging >= 0)
            queueGuiEvent(pl.guiQueue, {pl.dragging, 0, kGuiEnd});
        pl.dragging = id;
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiBegin});
    } else {
        if (id != pl.dragging)
            return;
        pl.dragging = -1;
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiEnd});
    }
    requestFlush(pl);
}

void closeGesture(Plugin& pl) {
    if (validId(pl.dragging))
        gesture(pl, pl.dragging, false);
}

void resetPeak(Plugin& pl) {
    pl.peakLoaded.exchange(-1.0);  // a later reset overrides an earlier state's peak
    pl.peak.exchange(0.0);
    pl.peakReset.exchange(true);
}

void emit_gui(Plugin& pl, const clap_output_events_t* out) { emitGuiEvents(pl.guiQueue, out); }
