// The preset-load extension, and the one loader behind it that the editor's
// preset bar and a state load share: loads a factory preset (by its load
// key) or a user preset file (by its path) through the state's own text
// loader, tells the host how it went, and keeps the current preset's name.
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

// The state text and name of a preset; false with `err` set when there is none.
bool presetState(uint32_t kind, const char* location, const char* key, std::string& text, std::string& name,
                 PresetError& err) {
    if (kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) {
        const FactoryPreset* fp = findFactoryPreset(key);
        if (!fp) {
            err = {std::string("no factory preset has the load key '") + (key ? key : "") + "'", 0};
            return false;
        }
        text = stateLines(fp->values);
        name = fp->name;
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
        name = f.name;
        return true;
    }
    err = {"unknown preset location kind " + std::to_string(kind), 0};
    return false;
}

bool pr_load(const clap_plugin_t* p, uint32_t kind, const char* location, const char* key) {
    PresetError err;
    return loadPreset(*self(p), kind, location, key, err);
}

} // namespace

// The values go in as a state load puts them (atomically, one at a time,
// safe while the audio thread processes); the running input peak stays,
// since it belongs to the player's instrument, not to a sound.
bool loadPreset(Plugin& pl, uint32_t kind, const char* location, const char* key, PresetError& err) {
    const clap_host_preset_load_t* host = hostPresetLoad(pl);
    std::string text, name;
    bool ok = presetState(kind, location, key, text, name, err);
    if (ok && !loadStateText(pl, text, false)) {
        err = {"the preset sets no parameter", 0};
        ok = false;
    }
    if (!ok) {
        if (host && host->on_error)
            host->on_error(pl.host, kind, location, key, err.osError, err.message.c_str());
        return false;
    }
    const bool user = kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE;
    setCurrentPreset(pl, name, user, user ? location : "");
    // The host reads the new values back.
    if (auto* params = hostExt<clap_host_params_t>(pl, CLAP_EXT_PARAMS); params && params->rescan)
        params->rescan(pl.host, CLAP_PARAM_RESCAN_VALUES);
    if (host && host->loaded)
        host->loaded(pl.host, kind, location, key);
    return true;
}

void setCurrentPreset(Plugin& pl, const std::string& name, bool user, const std::string& location) {
    CurrentPreset& c = pl.preset;
    c.name = name;
    c.user = user;
    c.location = location;
    c.edited = false;
    for (int id = 0; id < kParamCount; ++id)
        c.values[id] = pl.values[id].load();
}

bool presetEdited(const Plugin& pl) {
    const CurrentPreset& c = pl.preset;
    if (c.name.empty())
        return false;
    if (c.edited)
        return true;
    for (int id = 0; id < kParamCount; ++id)
        if (pl.values[id].load() != c.values[id])
            return true;
    return false;
}

std::string presetStateLine(const Plugin& pl) {
    const CurrentPreset& c = pl.preset;
    if (c.name.empty())
        return "";
    const bool edited = presetEdited(pl);
    return std::string("preset=") + (c.user ? "user" : "factory") + (edited ? "+edited:" : ":") + c.name + "\n";
}

void restoreCurrentPreset(Plugin& pl, const std::string& text) {
    std::string name;
    bool user = false, edited = false;
    bool found = false;
    size_t start = 0;
    while (start < text.size() && !found) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        found = parsePresetStateLine(line, name, user, edited);
        start = end + 1;
    }
    if (!found || name.empty()) {
        setCurrentPreset(pl, "", false, "");
        return;
    }
    // A user preset is found again by its name in the folder as it is now.
    std::string location;
    if (user) {
        std::vector<std::string> paths;
        PresetError err;
        if (listPresetFiles(userPresetDir(), paths, err))
            for (const std::string& p : paths) {
                PresetFile f;
                if (readPresetFile(p, f, err) && f.name == name) {
                    location = p;
                    break;
                }
            }
    }
    setCurrentPreset(pl, name, user, location);
    pl.preset.edited = edited;
}

const clap_plugin_preset_load_t EXT_PRESET_LOAD = {shield<pr_load>};
