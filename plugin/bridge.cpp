/*
 * Carries the editor's actions into the instance. An edit is clamped, stored and queued in
 * guiQueue, then the host is asked to flush; emit_gui later hands the queue over. pl.dragging, -1
 * when nothing is held, decides whether an edit needs its own begin and end events. The preset
 * functions work on the user's files, keep pl.preset in step with them and explain a failure in a
 * string.
 */
#include "plugin/bridge.h"

#include <algorithm>

#include "plugin/presets.h"

namespace {

bool validId(int id) { return id >= 0 && id < kParamCount; }

void requestFlush(Plugin& pl) {
    auto* params = hostExt<clap_host_params_t>(pl, CLAP_EXT_PARAMS);
    // A host without this extension is not asked; the queued events then wait for the next block's
    // emit_gui.
    if (params && params->request_flush)
        params->request_flush(pl.host);
}

} // namespace

double getValue(Plugin& pl, int id) { return validId(id) ? pl.values[id].load() : 0.0; }

void setValue(Plugin& pl, int id, double value) {
    if (!validId(id))
        return;
    const ParamDesc& d = PD[id];
    // With this order of comparison a NaN fails the first test and ends at d.max, so it never
    // reaches the store.
    double v = value < d.max ? value : d.max;
    v = v > d.min ? v : d.min;
    if (v == pl.values[id].load())
        return;
    storeValue(pl, id, v);
    pl.dirty.exchange(true);
    // For a held parameter gesture() has already queued the begin, and it queues the end on
    // release.
    if (id == pl.dragging) {
        queueGuiEvent(pl.guiQueue, {id, v, kGuiValue});
    } else {
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiBegin});
        queueGuiEvent(pl.guiQueue, {id, v, kGuiValue});
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiEnd});
    }
    requestFlush(pl);
    // The editor runs on the main thread: a new oversampling factor or supply
    // starts its rebuild at once, and any other waiting work gets done.
    serveMain(pl);
}

void gesture(Plugin& pl, int id, bool begin) {
    if (!validId(id))
        return;
    if (begin) {
        // A begin while another gesture is open ends that one first, so begins and ends stay
        // paired: begin 3 then begin 5 queues begin 3, end 3, begin 5.
        if (pl.dragging >= 0)
            queueGuiEvent(pl.guiQueue, {pl.dragging, 0, kGuiEnd});
        pl.dragging = id;
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiBegin});
    } else {
        // A late end for a gesture that was already replaced is dropped; its end event was queued
        // when the next one began.
        if (id != pl.dragging)
            return;
        pl.dragging = -1;
        queueGuiEvent(pl.guiQueue, {id, 0, kGuiEnd});
    }
    requestFlush(pl);
}

void closeGesture(Plugin& pl) {
    if (validId(pl.dragging))
        gesture(pl, pl.dragging, false);
}

void resetPeak(Plugin& pl) {
    pl.peakLoaded.exchange(-1.0);  // a later reset overrides an earlier state's peak
    pl.peak.exchange(0.0);
    // Raised last, so whoever sees the flag finds the two values above already reset.
    pl.peakReset.exchange(true);
}

void emit_gui(Plugin& pl, const clap_output_events_t* out) { emitGuiEvents(pl.guiQueue, out); }

void clearOver(Plugin& pl, int side) {
    if (side == 0 || side == 1)
        (side == 0 ? pl.levels.in : pl.levels.out).over.store(false);
}

namespace {

std::string lowerAscii(std::string s) {
    // Only A to Z change; the bytes of UTF-8 letters outside ASCII stay as they are, whatever the
    // locale.
    for (char& c : s)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return s;
}

// A message about a file in the preset folder names the file alone.
std::string shortPaths(std::string message, const std::string& dir) {
    // With an empty dir this would be a bare slash and strip every separator, hence the dir test
    // in the loop. For dir "/p", "/p/a: bad" becomes "a: bad".
    const std::string prefix = dir + "/";
    for (size_t at = message.find(prefix); !dir.empty() && at != std::string::npos; at = message.find(prefix))
        message.erase(at, prefix.size());
    return message;
}

// The user presets of the folder with their names; the count of files that cannot be read.
int userPresets(std::vector<kgui::PresetItem>& out) {
    std::vector<std::string> paths;
    PresetError err;
    if (!listPresetFiles(userPresetDir(), paths, err))
        return 1;
    int bad = 0;
    for (const std::string& path : paths) {
        PresetFile f;
        if (readPresetFile(path, f, err))
            out.push_back({f.name, true, path});
        else
            ++bad;
    }
    return bad;
}

} // namespace

void listEditorPresets(Plugin&, std::vector<kgui::PresetItem>& items, std::string& problem) {
    items.clear();
    problem.clear();
    for (int k = 0; k < kFactoryPresetCount; ++k)
        items.push_back({FACTORY_PRESETS[k].name, false, FACTORY_PRESETS[k].key});
    std::vector<kgui::PresetItem> user;
    const int bad = userPresets(user);
    // Sorted apart from the factory entries, which keep their table order at the top. Names
    // differing only in case compare equal and stay in the order the folder listing gave.
    std::stable_sort(user.begin(), user.end(), [](const kgui::PresetItem& a, const kgui::PresetItem& b) {
        return lowerAscii(a.name) < lowerAscii(b.name);
    });
    items.insert(items.end(), user.begin(), user.end());
    if (bad > 0)
        problem = std::to_string(bad) + (bad == 1 ? " file" : " files") + " in " + userPresetDir() +
                  " cannot be read as presets";
}

bool loadEditorPreset(Plugin& pl, const kgui::PresetItem& p, std::string& why) {
    PresetError err;
    // p.id is a file path for a user preset and a factory key otherwise, as listEditorPresets
    // filled it.
    const bool ok = p.user ? loadPreset(pl, CLAP_PRESET_DISCOVERY_LOCATION_FILE, p.id.c_str(), nullptr, err)
                           : loadPreset(pl, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, p.id.c_str(), err);
    if (!ok)
        why = "'" + p.name + "' was not loaded: " + shortPaths(err.message, userPresetDir());
    return ok;
}

namespace {

// Another user preset of that name than the file `except`, if any.
bool userNameTaken(const std::string& name, const std::string& except) {
    std::vector<kgui::PresetItem> user;
    userPresets(user);
    for (const kgui::PresetItem& u : user)
        if (u.name == name && u.id != except)
            return true;
    return false;
}

} // namespace

bool saveEditorPreset(Plugin& pl, const std::string& name, std::string& why) {
    if (const std::string problem = presetNameProblem(name); !problem.empty()) {
        why = problem;
        return false;
    }
    // Saving under the current user preset's own name updates it; another
    // preset's name would replace that one, so it is refused.
    const std::string own = pl.preset.user && pl.preset.name == name ? pl.preset.location : "";
    if (userNameTaken(name, own)) {
        why = "a user preset named '" + name + "' exists already; choose another name";
        return false;
    }
    // One snapshot serves both the file and pl.preset.values, so a parameter moving during the
    // save cannot make the two differ.
    double values[kParamCount];
    for (int id = 0; id < kParamCount; ++id)
        values[id] = pl.values[id].load();
    const std::string dir = userPresetDir();
    PresetError err;
    const std::string path = savePresetFile(dir, name, "", values, err);
    if (path.empty()) {
        why = "not saved: " + presetWriteMessage(dir, err);
        return false;
    }
    setCurrentPreset(pl, name, true, path);
    for (int id = 0; id < kParamCount; ++id)
        pl.preset.values[id] = values[id];
    return true;
}

bool renameEditorPreset(Plugin& pl, const kgui::PresetItem& p, const std::string& name, std::string& why) {
    if (!p.user) {
        why = "factory presets keep their names";
        return false;
    }
    if (const std::string problem = presetNameProblem(name); !problem.empty()) {
        why = problem;
        return false;
    }
    const std::string dir = userPresetDir();
    PresetError err;
    const std::string path = renamePresetFile(dir, p.id, name, err);
    if (path.empty()) {
        why = "not renamed: " + shortPaths(presetWriteMessage(dir, err), dir);
        return false;
    }
    // Both fields must follow the file: saveEditorPreset matches the name and uses the location to
    // recognise the current preset as its own.
    if (pl.preset.user && pl.preset.location == p.id) {
        pl.preset.name = name;
        pl.preset.location = path;
    }
    return true;
}

bool deleteEditorPreset(Plugin& pl, const kgui::PresetItem& p, std::string& why) {
    if (!p.user) {
        why = "factory presets cannot be deleted";
        return false;
    }
    PresetError err;
    if (!deletePresetFile(p.id, err)) {
        why = "not deleted: " + shortPaths(presetWriteMessage(userPresetDir(), err), userPresetDir());
        return false;
    }
    // Reached only once the file is deleted, so a failed delete leaves the current preset as it
    // was.
    if (pl.preset.user && pl.preset.location == p.id)
        setCurrentPreset(pl, "", false, "");
    return true;
}

kgui::PresetNow currentEditorPreset(const Plugin& pl) {
    return {pl.preset.name, pl.preset.user, pl.preset.location, presetEdited(pl)};
}
