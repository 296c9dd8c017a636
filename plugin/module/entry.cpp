// The module's one exported symbol: the entry record hosts look up by name.
#include <cstring>

#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "plugin/shield.h"

namespace {

// The plug-in factory, and the preset-discovery factory under its id and the
// draft id older hosts ask for.
const void* module_factory(const char* id) {
    if (id && (!std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID) ||
               !std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT)))
        return &PRESET_DISCOVERY_FACTORY;
    return entry_factory(id);
}

} // namespace

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    shield<entry_init>,
    shield<entry_deinit>,
    shield<module_factory>,
};
