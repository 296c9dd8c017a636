// The LV2 editions' port layout, derived from the parameter table so that the
// bundle's description and the module agree: audio ports first, then the
// latency output, then one control input per visible parameter in table
// order. Both the module and the generator of the bundle's Turtle files use it.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/params.h"

namespace lv2e {

// The plug-in URIs of the two editions, and the state property key.
constexpr const char* kMonoUri = "http://brasswick.com/lv2/grundel-keelhorn#mono";
constexpr const char* kStereoUri = "http://brasswick.com/lv2/grundel-keelhorn#stereo";
constexpr const char* kStateKey = "http://brasswick.com/lv2/grundel-keelhorn#state";

// One edition: its URI, name and audio channel count (in and out alike).
struct Edition {
    const char* uri;
    const char* name;
    int channels;
};

constexpr int kEditionCount = 2;
extern const Edition EDITIONS[kEditionCount];

// The port layout of an edition. `paramPort[id]` is the control port of a
// parameter, -1 for a hidden one; `portParam[k]` maps back (-1 for ports that
// are no parameter). Filled once by makeLayout; read-only afterwards.
struct Layout {
    int channels = 2;
    int inPort[2] = {-1, -1};
    int outPort[2] = {-1, -1};
    int latencyPort = -1;
    int paramPort[kParamCount] = {};
    int portCount = 0;
};

Layout makeLayout(int channels);

// A parameter with a control port: every one the CLAP table shows, but the
// instrument level in mV in place of its dBu view.
bool paramVisible(int id);

// The port symbol of a parameter: "p" and its CLAP parameter id, so that a
// renamed parameter keeps its saved automation and port values.
std::string paramSymbol(int id);

} // namespace lv2e
