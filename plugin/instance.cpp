// The instance record, the plug-in callbacks and the extension lookup.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "plugin/shield.h"
#include "plugin/thread_check.h"

Plugin::Plugin() : mainThread(std::this_thread::get_id()) {
    for (int k = 0; k < kParamCount; ++k)
        values[k].store(PD[k].def);
    for (auto& m : meters)
        m.store(0.0);
    plugin.desc = &DESC;
    plugin.plugin_data = this;
    // Every entry but destroy and get_extension is checked against the
    // thread the host says it runs on: activation and deactivation join the
    // worker and free amplifiers, which must never happen on the audio
    // thread, and a block from a thread the host does not call its audio
    // thread would race the one that is. Refusing a destroy would only leak
    // the instance; get_extension is for any thread.
    plugin.init = shield<pl_init>;  // checks the thread itself, once it has the extension
    plugin.destroy = shield<pl_destroy>;
    plugin.activate = shield<threadChecked<pl_activate, kOnMainThread>>;
    plugin.deactivate = shield<threadChecked<pl_deactivate, kOnMainThread>>;
    plugin.start_processing = shield<threadChecked<pl_start, kOnAudioThread>>;
    plugin.stop_processing = shield<threadChecked<pl_stop, kOnAudioThread>>;
    plugin.reset = shield<threadChecked<pl_reset, kOnAudioThread>>;
    plugin.process = shield<threadChecked<pl_process, kOnAudioThread>>;
    plugin.get_extension = shield<pl_ext>;
    plugin.on_main_thread = shield<threadChecked<pl_main, kOnMainThread>>;
}

namespace {

int factorAt(double position) {
    const double p = position < kOsPositions - 1 ? position : kOsPositions - 1;  // NaN to the last
    return OS_FACTOR[std::lround(p > 0 ? p : 0)];
}

template <typename V>
int factorOf(const V* values, double rate, bool offline) {
    int f = factorAt(double(values[P_OVERSAMPLING]));
    if (offline && double(values[P_OFFLINE_OS]) >= 0.5)
        f = std::max(f, factorAt(double(values[P_OFFLINE_OS])));
    while (f > 1 && f * rate > kMaxCircuitRate)
        f /= 2;
    return f;
}

template <typename V>
int keyOf(const V* values, double rate, bool offline) {
    return factorOf(values, rate, offline) + (double(values[P_SUPPLY]) > 0.5 ? kFullSupplyKey : 0);
}

} // namespace

int wantedFactor(const double* values, double rate, bool offline) { return factorOf(values, rate, offline); }
int wantedFactor(const std::atomic<double>* values, double rate, bool offline) {
    return factorOf(values, rate, offline);
}
int configKeyOf(const double* values, double rate, bool offline) { return keyOf(values, rate, offline); }
int configKeyOf(const std::atomic<double>* values, double rate, bool offline) {
    return keyOf(values, rate, offline);
}
int wantedKey(const Plugin& pl) { return keyOf(pl.values, pl.sampleRate, pl.offline.load()); }

void ask_main(Plugin& pl) {
    // The exchange lets only the caller that finds the flag down reach the host; later callers do
    // nothing until the flag is cleared elsewhere.
    if (!pl.callbackRequested.exchange(true) && pl.host && pl.host->request_callback)
        pl.host->request_callback(pl.host);
}

void askIfReconfigured(Plugin& pl) {
    if (pl.active.load() && wantedKey(pl) != pl.configKey.load())
        ask_main(pl);
}

bool pl_init(const clap_plugin_t* p) {
    takeThreadCheck(*self(p));
    return rightThread(*self(p), kOnMainThread);
}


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
