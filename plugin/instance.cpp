// The instance record, the plug-in callbacks and the extension lookup.
#include <cmath>
#include <cstring>

#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "plugin/shield.h"

// Runs on the thread that creates the instance and keeps its id as mainThread. The value and meter
// atomics have no initialiser in the class, so the two loops give them their first contents.
Plugin::Plugin() : mainThread(std::this_thread::get_id()) {
    for (int k = 0; k < kParamCount; ++k)
        values[k].store(PD[k].def);
    for (auto& m : meters)
        m.store(0.0);
    plugin.desc = &DESC;
    // self() reaches the instance through this pointer.
    plugin.plugin_data = this;
    plugin.init = shield<pl_init>;
    plugin.destroy = shield<pl_destroy>;
    plugin.activate = shield<pl_activate>;
    plugin.deactivate = shield<pl_deactivate>;
    plugin.start_processing = shield<pl_start>;
    plugin.stop_processing = shield<pl_stop>;
    plugin.reset = shield<pl_reset>;
    plugin.process = shield<pl_process>;
    plugin.get_extension = shield<pl_ext>;
    plugin.on_main_thread = shield<pl_main>;
}

namespace {

template <typename V>
int keyOf(const V* values) {
    // Rounds to the nearest step, so 1.6 counts as 2 and gives factor 4. The factor never exceeds
    // 4, so adding 10 cannot make two configurations share a key: 4x with the full supply is 14,
    // 1x without it is 1.
    long os = std::lround(double(values[P_OVERSAMPLING]));
    int factor = os <= 0 ? 1 : os == 1 ? 2 : 4;
    return factor + (double(values[P_SUPPLY]) > 0.5 ? 10 : 0);
}

} // namespace

int configKeyOf(const double* values) { return keyOf(values); }
int configKeyOf(const std::atomic<double>* values) { return keyOf(values); }

void ask_main(Plugin& pl) {
    // The exchange lets only the caller that finds the flag down reach the host; later callers do
    // nothing until the flag is cleared elsewhere.
    if (!pl.callbackRequested.exchange(true) && pl.host && pl.host->request_callback)
        pl.host->request_callback(pl.host);
}

void askIfReconfigured(Plugin& pl) {
    // An inactive instance asks for nothing. With key 1 running, choosing 2x makes the key 2 and
    // leads to a request.
    if (pl.active.load() && configKeyOf(pl.values) != pl.configKey.load())
        ask_main(pl);
}

bool pl_init(const clap_plugin_t*) { return true; }


const void* pl_ext(const clap_plugin_t*, const char* id) {
    if (!id)
        return nullptr;
    if (!std::strcmp(id, CLAP_EXT_GUI))
        return &EXT_GUI;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT))
        return &EXT_TIMER;
    if (!std::strcmp(id, CLAP_EXT_LATENCY))
        return &EXT_LATENCY;
    if (!std::strcmp(id, CLAP_EXT_PARAMS))
        return &EXT_PARAMS;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS))
        return &EXT_PORTS;
    if (!std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS) ||
        !std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT))
        return &EXT_CAP;
    if (!std::strcmp(id, CLAP_EXT_STATE))
        return &EXT_STATE;
    if (!std::strcmp(id, CLAP_EXT_RENDER))
        return &EXT_RENDER;
    if (!std::strcmp(id, CLAP_EXT_PRESET_LOAD) || !std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT))
        return &EXT_PRESET_LOAD;
    return nullptr;
}
