// The descriptor, the plug-in factory and instance creation.
#include <cstring>
#include <new>

#include "plugin/plugin.h"
#include "plugin/shield.h"

// Leads the host from a factory id to a new instance: entry_factory hands out FACTORY for the one
// id it knows, and that table describes and creates the single plug-in in DESC. An unknown id or
// index gives null. The feature list ends with nullptr because it carries no count.
const char* const FEATURES[] = {"audio-effect", "distortion", "stereo", nullptr};

const clap_plugin_descriptor_t DESC = {
    CLAP_VERSION_INIT,
    "com.brasswick.grundel-keelhorn",
    "Grundel Keelhorn Bass Amp",
    "brasswick",
    "",
    "",
    "",
    "1.31",
    "Tube bass amp after the 1-66 factory schematic: 6SL7 preamps and phase inverter, 6L6GC power amp with "
    "feedback, 5AR4 power supply, optional 15\" speaker",
    FEATURES,
};

namespace {

uint32_t fac_count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* fac_desc(const clap_plugin_factory_t*, uint32_t index) {
    return index == 0 ? &DESC : nullptr;
}

const clap_plugin_t* fac_create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    if (!id || std::strcmp(id, DESC.id) != 0)
        return nullptr;
    Plugin* pl = new (std::nothrow) Plugin();
    if (!pl)
        return nullptr;
    pl->host = host;
    // The host gets a pointer to a member inside the Plugin object, so it must end the instance
    // through that table and never free the pointer.
    return &pl->plugin;
}

} // namespace

const clap_plugin_factory_t FACTORY = {shield<fac_count>, shield<fac_desc>, shield<fac_create>};

bool entry_init(const char*) { return true; }

void entry_deinit() {}

const void* entry_factory(const char* id) {
    if (id && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0)
        return &FACTORY;
    return nullptr;
}
