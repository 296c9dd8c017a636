// The preset-load extension: loads a factory preset (by its load key) or a
// user preset file (by its path) through the state's own text loader, and
// tells the host how it went.
#include <string>

#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "plugin/shield.h"
#include "plugin/state.h"

namespace {

const clap_host_preset_load_t* hostPresetLoad(const Plugin& pl) {
    if (auto* h = hostExt<clap_host_preset_load_t>(pl, CLAP_EXT_PRESET_LOAD))
        return h;
    return hostExt<clap_host_preset_load_t>(pl, CLAP_EXT_PRESET_LOAD_COMPAT);
}

// The state text of a preset; false with `err` set when there is none.
bool presetState(uint32_t kind, const char* location, const char* key, std::string& text, PresetError& err) {
    if (kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) {
        const FactoryPreset* fp = findFactoryPreset(key);
        if (!fp) {
            err = {std::string("no factory preset has the load key '") + (key ? key : "") + "'", 0};
            return false;
        }
        text = stateLines(fp->values);
        return true;
    }
    if (kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE) {
        if (!location || !location[0]) {
            err = {"no preset file given", 0};
            return false;
        }
        PresetFile f;
        if (!readPresetFile(location, f, err))
            return false;
        text = f.body;
        return true;
    }
    err = {"unknown preset location kind " + std::to_string(kind), 0};
    return false;
}

// Loads the preset. The values go in as a state load puts them (atomically,
// one at a time, safe while the audio thread processes); the running input
// peak stays, since it belongs to the player's instrument, not to a sound.
bool pr_load(const clap_plugin_t* p, uint32_t kind, const char* location, const char* key) {
    Plugin& pl = *self(p);
    const clap_host_preset_load_t* host = hostPresetLoad(pl);
    std::string text;
    PresetError err;
    bool ok = presetState(kind, location, key, text, err);
    if (ok && !loadStateText(pl, text, false)) {
        err = {"the preset sets no parameter", 0};
        ok = false;
    }
    if (!ok) {
        if (host && host->on_error)
            host->on_error(pl.host, kind, location, key, err.osError, err.message.c_str());
        return false;
    }
    // The host reads the new values back.
    if (auto* params = hostExt<clap_host_params_t>(pl, CLAP_EXT_PARAMS); params && params->rescan)
        params->rescan(pl.host, CLAP_PARAM_RESCAN_VALUES);
    if (host && host->loaded)
        host->loaded(pl.host, kind, location, key);
    return true;
}

} // namespace

const clap_plugin_preset_load_t EXT_PRESET_LOAD = {shield<pr_load>};
