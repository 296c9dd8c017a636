#include "plugin/bridge.h"

#include <cstring>

namespace {

bool validId(int id) { return id >= 0 && id < kParamCount; }

void requestFlush(Plugin& pl) {
    auto* params = hostExt<clap_host_params_t>(pl, CLAP_EXT_PARAMS);
    if (params && params->request_flush)
        params->request_flush(pl.host);
}

// One queued editor event as a host event; the host's answer.
bool pushGuiEvent(const clap_output_events_t* out, const Plugin::GuiEv& e) {
    if (e.kind == Plugin::kGuiValue) {
        clap_event_param_value_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        ev.param_id = clap_id(e.id);
        ev.cookie = nullptr;
        ev.note_id = -1;
        ev.port_index = -1;
        ev.channel = -1;
        ev.key = -1;
        ev.value = e.value;
        return out->try_push(out, &ev.header);
    }
    clap_event_param_gesture_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID,
                 uint16_t(e.kind == Plugin::kGuiBegin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END),
                 0};
    ev.param_id = clap_id(e.id);
    return out->try_push(out, &ev.header);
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
    pl.values[id].exchange(v);
    pl.dirty.exchange(true);
    {
        std::lock_guard<std::mutex> lock(pl.guiEvM);
        if (id == pl.dragging) {
            pl.guiEvents.push_back({id, v, Plugin::kGuiValue});
        } else {
            pl.guiEvents.push_back({id, 0, Plugin::kGuiBegin});
            pl.guiEvents.push_back({id, v, Plugin::kGuiValue});
            pl.guiEvents.push_back({id, 0, Plugin::kGuiEnd});
        }
    }
    requestFlush(pl);
    // The editor runs on the main thread: a new oversampling factor or supply
    // starts its rebuild at once, and any other waiting work gets done.
    serveMain(pl);
}

void gesture(Plugin& pl, int id, bool begin) {
    if (!validId(id))
        return;
    {
        std::lock_guard<std::mutex> lock(pl.guiEvM);
        if (begin) {
            if (pl.dragging >= 0)
                pl.guiEvents.push_back({pl.dragging, 0, Plugin::kGuiEnd});
            pl.dragging = id;
            pl.guiEvents.push_back({id, 0, Plugin::kGuiBegin});
        } else {
            if (id != pl.dragging)
                return;
            pl.dragging = -1;
            pl.guiEvents.push_back({id, 0, Plugin::kGuiEnd});
        }
    }
    requestFlush(pl);
}

void closeGesture(Plugin& pl) {
    int id;
    {
        std::lock_guard<std::mutex> lock(pl.guiEvM);
        id = pl.dragging;
    }
    if (validId(id))
        gesture(pl, id, false);
}

void resetPeak(Plugin& pl) {
    pl.peakLoaded.exchange(-1.0);  // a later reset overrides an earlier state's peak
    pl.peak.exchange(0.0);
    pl.peakReset.exchange(true);
}

void emit_gui(Plugin& pl, const clap_output_events_t* out) {
    std::lock_guard<std::mutex> lock(pl.guiEvM);
    while (!pl.guiEvents.empty()) {
        const Plugin::GuiEv e = pl.guiEvents.front();
        // An event the host's list refuses stays first in the queue for the
        // next list, so that no gesture is left without its end. Without a
        // list the events are dropped.
        if (out && out->try_push && !pushGuiEvent(out, e))
            return;
        pl.guiEvents.pop_front();
    }
}
