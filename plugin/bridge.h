// The editor's way into the instance: reading and setting values, gestures,
// the input peak, and the queue that turns editor edits into host events.
#pragma once

#include <string>
#include <vector>

#include "editor/gui.h"
#include "plugin/plugin.h"

// Entry id of the instance's values.
double getValue(Plugin& pl, int id);
// Sets a value from the editor: clamps it, stores it, queues the host events
// (a whole gesture around it unless the id is being dragged) and asks the host
// to flush. A value equal to the current one does nothing.
void setValue(Plugin& pl, int id, double value);
// Opens (begin) or closes a gesture of the editor on a parameter.
void gesture(Plugin& pl, int id, bool begin);
// Closes the open editor gesture, if any (the editor is going away).
void closeGesture(Plugin& pl);
// Restarts the automatic input reference.
void resetPeak(Plugin& pl);

// Clears the over light of the input (side 0) or the output (side 1).
void clearOver(Plugin& pl, int side);

// The preset bar. The presets to choose from: the factory set, then the
// user presets by name; `problem` counts the user files that cannot be read.
void listEditorPresets(Plugin& pl, std::vector<kgui::PresetItem>& items, std::string& problem);
// Loads one through the host's preset loader (the host is told).
bool loadEditorPreset(Plugin& pl, const kgui::PresetItem& p, std::string& why);
// Saves the values as a user preset and makes it the current one. A name
// that cannot be a file's, or another user preset's, is refused.
bool saveEditorPreset(Plugin& pl, const std::string& name, std::string& why);
bool renameEditorPreset(Plugin& pl, const kgui::PresetItem& p, const std::string& name, std::string& why);
bool deleteEditorPreset(Plugin& pl, const kgui::PresetItem& p, std::string& why);
kgui::PresetNow currentEditorPreset(const Plugin& pl);

// Moves the queued editor events to the host's output list until it refuses
// one (the rest waits for the next list). Called at the start of every block
// and by params flush.
void emit_gui(Plugin& pl, const clap_output_events_t* out);
