// Presets: the factory set built into the module, and user presets as small
// text files in the user's data folder. A preset file is a state text (one
// "id=value" line per parameter) after a few header lines that name it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/clap/ext.h"
#include "plugin/params.h"

struct Plugin;

// The preset-discovery factory the entry hands out, and the plug-in's
// preset-load extension.
extern const clap_preset_discovery_factory_t PRESET_DISCOVERY_FACTORY;
extern const clap_plugin_preset_load_t EXT_PRESET_LOAD;

// One factory preset: a complete parameter set with its name, a one-line
// description and tags. `key` is the stable load key hosts keep.
struct FactoryPreset {
    const char* key;
    const char* name;
    const char* description;
    const char* tags[5];  // null-terminated unless all five are used
    double values[kParamCount];
};

extern const FactoryPreset FACTORY_PRESETS[];
extern const int kFactoryPresetCount;

// The factory preset with a load key, or null.
const FactoryPreset* findFactoryPreset(const char* key);

// The parameter lines of a state text for a set of values ("%d=%.17g\n").
std::string stateLines(const double* values);

// File name extension of user presets (without the dot).
constexpr const char* kPresetExtension = "kpreset";
// Longest name (bytes): a longer one is refused, in saving and in a file.
// Longest description kept from a file (bytes); a longer one is cut.
constexpr size_t kMaxPresetName = 200;
constexpr size_t kMaxPresetDescription = 1000;

// A user preset file as read: its header and the state lines that follow.
struct PresetFile {
    std::string name;         // from the name line, else the file name without its extension
    std::string description;  // may be empty
    std::vector<std::string> tags;
    std::string body;         // the state lines, one for every parameter
    int64_t modified = 0;     // modification time, seconds since the epoch; 0 unknown
};

// Why a preset file could not be read: a message and the system error (0 when none).
struct PresetError {
    std::string message;
    int osError = 0;
};

// The whole text of a user preset file.
std::string presetFileText(const std::string& name, const std::string& description,
                           const std::vector<std::string>& tags, const double* values);

// Splits a preset file's text into header and state lines; the body names
// every parameter, those the file leaves out at their defaults. False with
// `err` set for a text that is no preset: empty, too long, with a NUL byte,
// with a line that is neither a header line nor "id=value" of a parameter,
// with a name over kMaxPresetName bytes, or without any parameter line; and
// for a preset of a newer version (a "format=" line above this version's, or
// an id this version does not have), which the message says.
bool parsePresetText(const std::string& text, PresetFile& out, PresetError& err);

// Reads and parses a user preset file (a regular file of at most the state's
// size limit). False with `err` set, naming the file, when it cannot.
bool readPresetFile(const std::string& path, PresetFile& out, PresetError& err);

// The user preset folder: $XDG_DATA_HOME/keelhorn/presets, or
// $HOME/.local/share/keelhorn/presets when XDG_DATA_HOME is unset or not an
// absolute path; empty when neither gives an absolute path.
std::string userPresetDir();

// The preset files in a folder (every entry with the preset extension that
// is not hidden and not a folder), sorted by path. False with `err` set when the folder cannot
// be read; a folder that does not exist has no files and is no error.
bool listPresetFiles(const std::string& dir, std::vector<std::string>& paths, PresetError& err);

// The file name a preset of that name is saved under: the name as it is,
// UTF-8 included, with control bytes, bytes of no valid UTF-8 sequence and
// / \ : * ? " < > | replaced by "_", no leading dot, at most kMaxPresetName
// bytes (whole characters), plus the extension. Never a path.
std::string presetFileName(const std::string& name);

// Writes a user preset into `dir` (created when missing) atomically: a
// temporary file in the same folder, synced, then renamed over the target.
// A preset of the same name is replaced, whatever file holds it; another
// preset whose name makes the same file name is kept, and the new one gets
// " 2", " 3" ... after its file name. A name that is empty, longer than
// kMaxPresetName bytes or a factory preset's (in any case) is refused.
// Returns the path written, or "" with `err` set.
std::string savePresetFile(const std::string& dir, const std::string& name, const std::string& description,
                           const double* values, PresetError& err);

// Why a name cannot be a user preset's, in one line, or "" when it can: an
// empty name, one over kMaxPresetName bytes, one with a control byte or one
// of / \\ : * ? " < > | (which make no portable file name), one that starts
// with a dot (a hidden file) or is a factory preset's name (in any case).
std::string presetNameProblem(const std::string& name);

// One clear line for a failed write into the preset folder: a full disk, a
// read-only or forbidden folder named as such, anything else as the system says.
std::string presetWriteMessage(const std::string& dir, const PresetError& err);

// The parameter values of a parsed preset's body.
void presetValues(const PresetFile& f, double* values);

// Gives the user preset in `path` a new name: the preset is saved under the
// new name first, then the old file goes, so a failure leaves the old one.
// The new path, or "" with `err` set.
std::string renamePresetFile(const std::string& dir, const std::string& path, const std::string& newName,
                             PresetError& err);

// Deletes the user preset file at `path`. False with `err` set.
bool deletePresetFile(const std::string& path, PresetError& err);

// The preset the instance's values came from, as the editor's preset bar and
// a saved state name it. Main thread only.
struct CurrentPreset {
    std::string name;             // "" when the values come from no preset
    bool user = false;            // a user preset file, else a factory preset
    std::string location;         // the file of a user preset
    double values[kParamCount] = {};  // the values as the preset left them
    bool edited = false;          // a restored state said they had moved since
};

// Loads a preset (a factory preset by load key, or a user preset file) the
// way a host's preset load does: through the state's text loader, the host
// told through its preset-load extension. On success the preset becomes the
// current one; on failure nothing changes and `err` says why.
bool loadPreset(Plugin& pl, uint32_t kind, const char* location, const char* key, PresetError& err);

// Records the preset the present values came from (after a load or a save).
void setCurrentPreset(Plugin& pl, const std::string& name, bool user, const std::string& location);

// The current preset's values differ from the instance's, or a restored
// state said so.
bool presetEdited(const Plugin& pl);

// The state line that names the current preset ("preset=KIND:NAME" with KIND
// factory, user, factory+edited or user+edited, and a line end), "" when
// there is none. It sorts before the parameter lines, so that a loader that
// takes it for a value of parameter 0 has that value replaced at once.
std::string presetStateLine(const Plugin& pl);
// A state line of that form: its parts. False for any other line.
bool parsePresetStateLine(const std::string& line, std::string& name, bool& user, bool& edited);
// After a state load: the preset its text names becomes the current one,
// with the loaded values as the preset's (none when the text names none).
void restoreCurrentPreset(Plugin& pl, const std::string& stateText);
