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
// The editor, one X11 UI for both editions.
constexpr const char* kUiUri = "http://brasswick.com/lv2/grundel-keelhorn#ui";

// One edition: its URI, name and audio channel count (in and out alike).
struct Edition {
    const char* uri;
    const char* name;
    int channels;
};

constexpr int kEditionCount = 2;
extern const Edition EDITIONS[kEditionCount];

// The output control ports the editor reads: what the CLAP editor takes from
// the instance itself (meters, load, input peak, the running configuration,
// idle, a block counter that tells a host still processing, the sample rate).
enum Monitor : int {
    M_DRIVE1, M_DRIVE2, M_DRIVE3, M_DRIVE4, M_POWER, M_LOAD, M_PEAK, M_FACTOR, M_FULL_SUPPLY, M_IDLE,
    M_BLOCKS, M_RATE, kMonitorCount
};
// Port kinds of a monitor: a plain number, an integer, a toggle.
enum : int { kMonitorFloat, kMonitorInteger, kMonitorToggle };
struct MonitorDesc {
    const char* symbol;
    const char* name;
    double min, max;
    int kind;
};
extern const MonitorDesc MONITORS[kMonitorCount];
// The block counter wraps to 0 here (exact as a float).
constexpr int kBlockWrap = 1 << 20;

// The port layout of an edition. `paramPort[id]` is the control port of a
// parameter, -1 for a hidden one; `portParam[k]` maps back (-1 for ports that
// are no parameter). The monitors, the input peak's reset counter and the
// free-wheeling port follow the parameters, so that the parameter ports keep
// their indexes. Filled once
// by makeLayout; read-only afterwards.
struct Layout {
    int channels = 2;
    int inPort[2] = {-1, -1};
    int outPort[2] = {-1, -1};
    int latencyPort = -1;
    int paramPort[kParamCount] = {};
    int monitorPort[kMonitorCount] = {};
    int peakResetPort = -1;               // a change of its value restarts the input peak
    int freeWheelPort = -1;               // lv2:freeWheeling: 1 while the host renders faster than real time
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
