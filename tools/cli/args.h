// Command-line arguments of `keelhorn render` and `keelhorn demo`, parsed by
// pure functions: a list of words in, an options record or an error text out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kcli {

// One --set NAME=VALUE as the user typed it; resolved later against the plug-in.
struct ParamSetting {
    std::string name;
    std::string value;
};

struct RenderOptions {
    std::string in;
    std::string out;
    std::vector<ParamSetting> sets;
    std::string preset;    // --preset NAME: loaded after the state, before the --set values
    std::string stateIn;   // --state FILE: loaded before activation
    std::string stateOut;  // --save-state FILE: written after rendering
    std::string plugin;    // --plugin PATH; empty means the default module
    uint32_t block = 512;  // frames per process call
};

// What parsing gave: options, or a one-line error, or a request for help.
struct RenderArgs {
    RenderOptions opts;
    std::string error;
    bool help = false;
};

constexpr uint32_t kMaxBlock = 65536;

// Parses the words after `render`. Options may come before, between or after
// IN and OUT, as `--opt VALUE` or `--opt=VALUE`; `--` ends the options.
RenderArgs parseRenderArgs(const std::vector<std::string>& args);

struct DemoOptions {
    std::string out;
    double seconds = 7.0;
    int rate = 48000;
};

struct DemoArgs {
    DemoOptions opts;
    std::string error;
    bool help = false;
};

constexpr double kMaxDemoSeconds = 600;
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 384000;

// Parses the words after `demo`: OUT [--seconds S] [--rate R].
DemoArgs parseDemoArgs(const std::vector<std::string>& args);

struct ShotOptions {
    std::string out;
    int width = 1400;  // window width in pixels; the height follows the panel's aspect
    std::vector<ParamSetting> sets;
    std::string preset;  // --preset NAME: loaded before the --set values
};

struct ShotArgs {
    ShotOptions opts;
    std::string error;
    bool help = false;
};

constexpr int kMinShotWidth = 1000;  // the editor's narrowest
constexpr int kMaxShotWidth = 2600;

// Parses the words after `shot`: OUT.png [--width W] [--preset NAME] [--set NAME=VALUE]...
ShotArgs parseShotArgs(const std::vector<std::string>& args);

struct PresetsOptions {
    std::string plugin;              // --plugin PATH; empty means the default module
    std::string save;                // --save NAME: save a user preset of that name
    std::string description;         // --description TEXT of the saved preset
    std::string preset;              // --preset NAME: the saved preset starts from this one
    std::vector<ParamSetting> sets;  // --set values of the saved preset
};

struct PresetsArgs {
    PresetsOptions opts;
    std::string error;
    bool help = false;
};

// Parses the words after `presets`: [--plugin PATH], or --save NAME with
// [--description TEXT] [--preset NAME] [--set NAME=VALUE]...; no positional words.
PresetsArgs parsePresetsArgs(const std::vector<std::string>& args);

struct LiveOptions {
    std::string plugin;              // --plugin PATH; empty means the default module
    std::vector<ParamSetting> sets;  // applied on top of the restored state
    std::string state;               // --state FILE; empty means the default place
    std::string preset;              // --preset NAME: loaded after the restored state, before the --set values
    std::string name = "keelhorn";   // the JACK client name
    std::string in;                  // --in PORT; empty means the first physical capture port
    std::vector<std::string> outs;   // --out PORT, at most two; none means the first two playback ports
    bool noConnect = false;          // --no-connect: leave the ports unconnected
    bool noGui = false;              // --no-gui: run without the editor window
};

struct LiveArgs {
    LiveOptions opts;
    std::string error;
    bool help = false;
};

// Parses the words after `live`; it takes no positional words.
LiveArgs parseLiveArgs(const std::vector<std::string>& args);

} // namespace kcli
