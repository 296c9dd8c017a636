/*
 * Crawls a plug-in's preset providers into one flat list, picks an entry by name and loads it into
 * an instance. applyPreset runs the whole path and stops at the first step that fails. For each
 * provider, an Indexer gathers the file types and locations declared to it; crawl then queries
 * those locations one by one, with a fresh Receiver for each query, and every Receiver appends to
 * the same PresetList. Failures to read a location become lines in that list and do not end the
 * crawl.
 */
#include "tools/cli/presets.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tools/cli/resolve.h"

namespace kcli {

namespace {

namespace fs = std::filesystem;

// Our indexer: takes the file types and locations a provider declares.
struct Indexer {
    struct Location {
        uint32_t flags;
        uint32_t kind;
        std::string name;
        bool hasPath;
        std::string path;
    };
    clap_preset_discovery_indexer_t record{};
    std::vector<std::string> extensions;  // "" matches every file
    std::vector<Location> locations;

    // The record keeps this object's address, so a copied or moved Indexer would leave the
    // callbacks writing into the original.
    Indexer() {
        using I = const clap_preset_discovery_indexer_t*;
        record.clap_version = CLAP_VERSION_INIT;
        record.name = "keelhorn";
        record.vendor = "brasswick";
        record.url = "";
        record.version = "1";
        record.indexer_data = this;
        record.declare_filetype = [](I ix, const clap_preset_discovery_filetype_t* t) {
            if (!t)
                return false;
            // A missing extension is stored as "", which declared() takes as matching every file.
            self(ix).extensions.push_back(t->file_extension ? t->file_extension : "");
            return true;
        };
        record.declare_location = [](I ix, const clap_preset_discovery_location_t* l) {
            if (!l)
                return false;
            // The texts are copied into strings, with null read as empty, so they stay valid after
            // the provider's call returns.
            self(ix).locations.push_back(
                {l->flags, l->kind, l->name ? l->name : "", l->location != nullptr, l->location ? l->location : ""});
            return true;
        };
        // Soundpacks are accepted but not kept; returning false would tell the provider that its
        // declaration failed.
        record.declare_soundpack = [](I, const clap_preset_discovery_soundpack_t*) { return true; };
        record.get_extension = [](I, const char*) -> const void* { return nullptr; };
    }
    static Indexer& self(const clap_preset_discovery_indexer_t* ix) { return *static_cast<Indexer*>(ix->indexer_data); }

    // Extensions are compared with a dot put in front and with case significant: "abc" matches
    // "lead.abc" but not "lead.ABC". When nothing was declared, no file of a folder matches.
    bool declared(const fs::path& file) const {
        for (const std::string& e : extensions)
            if (e.empty() || file.extension() == "." + e)
                return true;
        return false;
    }
};

// Our metadata receiver: collects the presets of one location.
struct Receiver {
    clap_preset_discovery_metadata_receiver_t record{};
    PresetList& list;
    PresetInfo base;   // kind, location and place of what comes next
    // Guards presets.back(): the list is shared by all queries, so before this receiver's first
    // begin_preset the last entry may be missing or belong to another location.
    bool open = false;  // a preset has begun

    Receiver(PresetList& l, const PresetInfo& b) : list(l), base(b) {
        using R = const clap_preset_discovery_metadata_receiver_t*;
        record.receiver_data = this;
        record.on_error = [](R r, int32_t, const char* msg) {
            // Also raises the problem count, by which ask() knows that a specific message was
            // already given.
            self(r).list.problems.push_back(msg && msg[0] ? msg : "a preset could not be read");
        };
        record.begin_preset = [](R r, const char* name, const char* key) {
            Receiver& me = self(r);
            // Each preset starts as a copy of base, and the later callbacks edit the last list
            // entry until the next begin_preset.
            PresetInfo p = me.base;
            p.name = name ? name : "";
            // Keeps a null key apart from an empty one, because loadPreset passes null only when
            // no key was reported.
            p.hasKey = key != nullptr;
            p.key = key ? key : "";
            me.list.presets.push_back(p);
            me.open = true;
            return true;
        };
        record.add_plugin_id = [](R, const clap_universal_plugin_id_t*) {};
        record.set_soundpack_id = [](R, const char*) {};
        record.set_flags = [](R r, uint32_t f) {
            // The preset's own flags replace what it took from its location: without the factory
            // bit it counts as a user preset even in a factory location.
            if (self(r).open)
                self(r).list.presets.back().factory = (f & CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT) != 0;
        };
        record.add_creator = [](R, const char*) {};
        record.set_description = [](R r, const char* d) {
            if (self(r).open && d)
                self(r).list.presets.back().description = d;
        };
        record.set_timestamps = [](R, clap_timestamp, clap_timestamp) {};
        record.add_feature = [](R r, const char* f) {
            if (self(r).open && f)
                self(r).list.presets.back().tags.push_back(f);
        };
        record.add_extra_info = [](R, const char*, const char*) {};
    }
    static Receiver& self(const clap_preset_discovery_metadata_receiver_t* r) {
        return *static_cast<Receiver*>(r->receiver_data);
    }
};

// Asks a provider for the presets at one location (a file, or none).
void ask(const clap_preset_discovery_provider_t* pv, const Indexer::Location& l, const std::string* path,
         PresetList& out) {
    const uint32_t kind = l.kind;
    const std::string& place = l.name;
    PresetInfo base;
    base.factory = (l.flags & CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT) != 0;
    base.kind = kind;
    base.location = path ? *path : "";
    base.place = place;
    Receiver r(out, base);
    // Compared after the query: if it was 2 before and is 3 now, the receiver has already reported
    // the failure and no general line is added. Presets reported before a failure stay in the
    // list.
    const size_t problems = out.problems.size();
    if (!pv->get_metadata(pv, kind, path ? path->c_str() : nullptr, &r.record) && out.problems.size() == problems)
        out.problems.push_back((path ? *path : place) + ": the plug-in could not read it");
}

void crawl(const clap_preset_discovery_provider_t* pv, const Indexer& ix, PresetList& out) {
    for (const Indexer::Location& l : ix.locations) {
        if (l.kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE) {
            ask(pv, l, nullptr, out);
            continue;
        }
        // With an error code these filesystem calls report failure without throwing. A path that
        // does not exist is not a folder, so it goes to the provider as a single file.
        std::error_code ec;
        if (!fs::is_directory(l.path, ec)) {
            ask(pv, l, &l.path, out);
            continue;
        }
        std::vector<std::string> files;
        // Looks at the folder's direct entries only; subfolders are not entered. If listing stops
        // early, the files gathered so far are still asked.
        for (fs::directory_iterator it(l.path, ec), end; !ec && it != end; it.increment(ec))
            if (!it->is_directory(ec) && ix.declared(it->path()))
                files.push_back(it->path().string());
        if (ec)
            out.problems.push_back(l.path + ": cannot read the folder (" + ec.message() + ")");
        // Directory iteration has no specified order; sorting makes the order depend on the names
        // alone.
        std::sort(files.begin(), files.end());
        for (const std::string& f : files)
            ask(pv, l, &f, out);
    }
}

} // namespace

const clap_preset_discovery_factory_t* discoveryFactory(const khost::Module& m) {
    if (!m.entry)
        return nullptr;
    // The compatibility id is tried only when the first one yields nothing.
    for (const char* id : {CLAP_PRESET_DISCOVERY_FACTORY_ID, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT})
        if (const void* f = m.entry->get_factory(id))
            return static_cast<const clap_preset_discovery_factory_t*>(f);
    return nullptr;
}

// True means that at least one provider started, not that presets were found: the list can still
// be empty.
bool listPresets(const clap_preset_discovery_factory_t* f, PresetList& out, std::string& error) {
    out = PresetList{};
    if (!f) {
        error = "the plug-in offers no presets";
        return false;
    }
    bool any = false;
    const uint32_t n = f->count(f);
    for (uint32_t k = 0; k < n && k < 1000; ++k) {
        const clap_preset_discovery_provider_descriptor_t* d = f->get_descriptor(f, k);
        if (!d || !d->id)
            continue;
        // Made anew for each provider so that declarations do not mix, and before create() because
        // the provider is given a pointer to its record; it outlives the destroy() below.
        Indexer ix;
        const clap_preset_discovery_provider_t* pv = f->create(f, &ix.record, d->id);
        if (!pv)
            continue;
        if (pv->init(pv)) {
            any = true;
            crawl(pv, ix, out);
        }
        // Runs after a failed init too, since create() already succeeded.
        pv->destroy(pv);
    }
    if (!any)
        error = "no preset provider of the plug-in started";
    return any;
}

int findPreset(const PresetList& list, const std::string& name, std::string& error) {
    // The place qualifier, when there is one.
    int want = -1;  // -1 either place, 1 factory, 0 user
    std::string text = name;
    // The prefix matches in either case: "Factory:Warm" searches factory presets for "Warm". A
    // bare "factory:" with nothing after it stays an ordinary name.
    for (const auto& [prefix, factory] : {std::pair<std::string, int>{"factory:", 1}, {"user:", 0}}) {
        std::vector<std::string> unused;
        if (text.size() > prefix.size() && matchName({prefix}, text.substr(0, prefix.size()), unused) >= 0) {
            want = factory;
            text = text.substr(prefix.size());
            break;
        }
    }
    // Maps a position among the filtered names back to the full list: with user presets at 3 and
    // 5, a match at position 1 returns 5.
    std::vector<size_t> at;  // the presets looked among
    std::vector<std::string> names, candidates;
    for (size_t j = 0; j < list.presets.size(); ++j)
        if (want < 0 || int(list.presets[j].factory) == want) {
            at.push_back(j);
            names.push_back(list.presets[j].name);
        }
    const int k = matchName(names, text, candidates);
    // matchName returns the first exact hit without looking further, so duplicates have to be
    // counted here.
    int same = 0;
    for (size_t j = 0; k >= 0 && j < names.size(); ++j)
        same += names[j] == names[size_t(k)] ? 1 : 0;
    if (k >= 0 && same == 1)
        return int(at[size_t(k)]);
    if (k == -1) {
        error = "unknown " + std::string(want == 1 ? "factory " : want == 0 ? "user " : "") + "preset '" + text +
                "' (keelhorn presets lists them)";
        return -1;
    }
    // Equal names, or several the text could mean: say where each one is.
    std::string where;
    bool factory = false, user = false;
    // Each name is tested alone, so exact, case-insensitive and prefix matches are all named in
    // the message.
    for (size_t j : at) {
        const PresetInfo& p = list.presets[j];
        std::vector<std::string> unused;
        if (matchName({p.name}, text, unused) >= 0) {
            where += (where.empty() ? "" : ", ") + p.name + " (" + (p.location.empty() ? p.place : p.location) + ")";
            (p.factory ? factory : user) = true;
        }
    }
    error = "preset name '" + name + "' is ambiguous: " + where;
    // The qualifier helps only if both kinds match; once one was given, only one kind is left and
    // the hint stays away.
    if (factory && user)
        error += "; say factory:NAME or user:NAME";
    return -1;
}

bool loadPreset(khost::Instance& inst, const PresetInfo& p, std::string& error) {
    const clap_plugin_preset_load_t* load = nullptr;
    for (const char* id : {CLAP_EXT_PRESET_LOAD, CLAP_EXT_PRESET_LOAD_COMPAT})
        if (!load)
            load = static_cast<const clap_plugin_preset_load_t*>(inst.plugin->get_extension(inst.plugin, id));
    if (!load || !load->from_location) {
        error = "the plug-in cannot load presets";
        return false;
    }
    // A preset inside the plug-in has no file, so its location must be null and not an empty
    // string.
    const char* location = p.kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN ? nullptr : p.location.c_str();
    if (!load->from_location(inst.plugin, p.kind, location, p.hasKey ? p.key.c_str() : nullptr)) {
        error = "the plug-in could not load the preset '" + p.name + "'";
        return false;
    }
    return true;
}

// Crawls afresh on each call, so the index from findPreset is used only with the list it came
// from.
bool applyPreset(const clap_preset_discovery_factory_t* f, khost::Instance& inst, const std::string& name,
                 std::string& error) {
    PresetList list;
    if (!listPresets(f, list, error))
        return false;
    const int k = findPreset(list, name, error);
    return k >= 0 && loadPreset(inst, list.presets[size_t(k)], error);
}

} // namespace kcli
