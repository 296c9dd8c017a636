// The preset-discovery factory and its one provider: it declares the factory
// set inside the module and the user preset folder, and reports the presets
// at either to the host's receiver.
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "plugin/shield.h"

namespace {

const clap_preset_discovery_provider_descriptor_t PROVIDER_DESC = {
    CLAP_VERSION_INIT,
    "com.brasswick.grundel-keelhorn.presets",
    "Grundel Keelhorn presets",
    "brasswick",
};

// One provider: the host's indexer and the user folder as it was when created.
struct Provider {
    clap_preset_discovery_provider_t provider{};
    const clap_preset_discovery_indexer_t* indexer = nullptr;
    std::string userDir;
};

Provider& providerOf(const clap_preset_discovery_provider_t* p) { return *static_cast<Provider*>(p->provider_data); }

bool isDir(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pv_init(const clap_preset_discovery_provider_t* p) {
    Provider& pv = providerOf(p);
    const clap_preset_discovery_indexer_t* ix = pv.indexer;
    if (!ix || !ix->declare_filetype || !ix->declare_location)
        return false;
    const clap_preset_discovery_filetype_t type = {"Grundel Keelhorn preset",
                                                   "parameter values with a name, as text", kPresetExtension};
    ix->declare_filetype(ix, &type);
    const clap_preset_discovery_location_t factory = {CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT,
                                                      "Grundel Keelhorn factory presets",
                                                      CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr};
    ix->declare_location(ix, &factory);
    // The user folder only where it exists: a host has nothing to crawl in a
    // folder nobody has saved a preset into yet.
    if (isDir(pv.userDir)) {
        const clap_preset_discovery_location_t user = {CLAP_PRESET_DISCOVERY_IS_USER_CONTENT,
                                                       "Grundel Keelhorn user presets",
                                                       CLAP_PRESET_DISCOVERY_LOCATION_FILE, pv.userDir.c_str()};
        ix->declare_location(ix, &user);
    }
    return true;
}

void pv_destroy(const clap_preset_discovery_provider_t* p) { delete &providerOf(p); }

// Every preset is this plug-in's.
void addPluginId(const clap_preset_discovery_metadata_receiver_t* r) {
    const clap_universal_plugin_id_t id = {"clap", DESC.id};
    if (r->add_plugin_id)
        r->add_plugin_id(r, &id);
}

// The factory set, until the receiver stops taking presets.
void factoryMetadata(const clap_preset_discovery_metadata_receiver_t* r) {
    for (int k = 0; k < kFactoryPresetCount; ++k) {
        const FactoryPreset& fp = FACTORY_PRESETS[k];
        if (!r->begin_preset(r, fp.name, fp.key))
            return;
        addPluginId(r);
        if (r->add_creator)
            r->add_creator(r, "brasswick");
        if (r->set_description)
            r->set_description(r, fp.description);
        for (const char* tag : fp.tags) {
            if (!tag)
                break;
            if (r->add_feature)
                r->add_feature(r, tag);
        }
    }
}

// What became of one user preset file.
enum { FILE_BAD = 0, FILE_TAKEN = 1, FILE_STOP = 2 };

// Reports one user preset file: FILE_BAD when it cannot be read (the receiver
// hears why through on_error), FILE_STOP when the receiver stopped taking presets.
int fileMetadata(const std::string& path, const clap_preset_discovery_metadata_receiver_t* r) {
    PresetFile f;
    PresetError err;
    if (!readPresetFile(path, f, err)) {
        if (r->on_error)
            r->on_error(r, err.osError, err.message.c_str());
        return FILE_BAD;
    }
    if (!r->begin_preset(r, f.name.c_str(), nullptr))
        return FILE_STOP;
    addPluginId(r);
    if (r->set_flags)
        r->set_flags(r, CLAP_PRESET_DISCOVERY_IS_USER_CONTENT);
    if (!f.description.empty() && r->set_description)
        r->set_description(r, f.description.c_str());
    if (r->set_timestamps)
        r->set_timestamps(r, CLAP_TIMESTAMP_UNKNOWN, clap_timestamp(f.modified > 0 ? f.modified : 0));
    for (const std::string& tag : f.tags)
        if (r->add_feature)
            r->add_feature(r, tag.c_str());
    return FILE_TAKEN;
}

bool pv_metadata(const clap_preset_discovery_provider_t*, uint32_t kind, const char* location,
                 const clap_preset_discovery_metadata_receiver_t* r) {
    if (!r || !r->begin_preset)
        return false;
    if (kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) {
        factoryMetadata(r);
        return true;
    }
    if (kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE || !location || !location[0]) {
        if (r->on_error)
            r->on_error(r, 0, "no such preset location");
        return false;
    }
    // A file that holds no preset this version can read is reported to the
    // receiver, and the call still succeeds: it has declared what the file
    // holds (nothing). A host that ends its whole crawl at the first failed
    // call would otherwise list no preset at all, factory ones included,
    // for one damaged file among the user's.
    if (!isDir(location)) {
        fileMetadata(location, r);
        return true;
    }
    // A host that hands over the folder itself gets every preset file in it;
    // a damaged one is reported and the others still come.
    std::vector<std::string> paths;
    PresetError err;
    if (!listPresetFiles(location, paths, err)) {
        if (r->on_error)
            r->on_error(r, err.osError, err.message.c_str());
        return false;
    }
    for (const std::string& path : paths)
        if (fileMetadata(path, r) == FILE_STOP)
            break;
    return true;
}

const void* pv_ext(const clap_preset_discovery_provider_t*, const char*) { return nullptr; }

uint32_t pdf_count(const clap_preset_discovery_factory_t*) { return 1; }

const clap_preset_discovery_provider_descriptor_t* pdf_desc(const clap_preset_discovery_factory_t*, uint32_t index) {
    return index == 0 ? &PROVIDER_DESC : nullptr;
}

const clap_preset_discovery_provider_t* pdf_create(const clap_preset_discovery_factory_t*,
                                                   const clap_preset_discovery_indexer_t* indexer, const char* id) {
    if (!indexer || !id || std::strcmp(id, PROVIDER_DESC.id) != 0)
        return nullptr;
    Provider* pv = new (std::nothrow) Provider();
    if (!pv)
        return nullptr;
    pv->indexer = indexer;
    pv->userDir = userPresetDir();
    pv->provider.desc = &PROVIDER_DESC;
    pv->provider.provider_data = pv;
    pv->provider.init = shield<pv_init>;
    pv->provider.destroy = shield<pv_destroy>;
    pv->provider.get_metadata = shield<pv_metadata>;
    pv->provider.get_extension = shield<pv_ext>;
    return &pv->provider;
}

} // namespace

const clap_preset_discovery_factory_t PRESET_DISCOVERY_FACTORY = {shield<pdf_count>, shield<pdf_desc>,
                                                                  shield<pdf_create>};
