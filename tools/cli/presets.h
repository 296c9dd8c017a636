// Presets the way a host finds and loads them: the module's preset-discovery
// factory crawled with our own indexer and metadata receiver, and a preset
// loaded through the plug-in's preset-load extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/host/host.h"

namespace kcli {

// One preset a provider reported.
struct PresetInfo {
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    uint32_t kind = 0;       // where it is: a CLAP_PRESET_DISCOVERY_LOCATION_* kind
    std::string location;    // the file of a FILE preset
    std::string key;         // the load key of a preset in a container
    bool hasKey = false;
    std::string place;       // the name of the location it was found in
    bool factory = false;    // factory content (by its location's flags or its own)
};

// What a crawl found, and what it could not read (one line each).
struct PresetList {
    std::vector<PresetInfo> presets;
    std::vector<std::string> problems;
};

// The preset-discovery factory of a loaded module (under either id), or null.
const clap_preset_discovery_factory_t* discoveryFactory(const khost::Module& m);

// Crawls every provider of the factory: locations inside the plug-in are
// asked directly; a file location that is a folder is listed and each of its
// files with a declared extension asked in turn. False with `error` set when
// there is no factory or no provider starts.
bool listPresets(const clap_preset_discovery_factory_t* f, PresetList& out, std::string& error);

// Finds a preset by name, matched like parameter names; two presets with
// the same name are ambiguous. "factory:NAME" and "user:NAME" look among the
// factory presets or the others alone, so that a user preset named like a
// factory one leaves both reachable. Returns the index, or -1 with `error` set.
int findPreset(const PresetList& list, const std::string& name, std::string& error);

// Loads a preset into an instance through its preset-load extension.
bool loadPreset(khost::Instance& inst, const PresetInfo& p, std::string& error);

// Finds a preset by name through the factory and loads it.
bool applyPreset(const clap_preset_discovery_factory_t* f, khost::Instance& inst, const std::string& name,
                 std::string& error);

} // namespace kcli
