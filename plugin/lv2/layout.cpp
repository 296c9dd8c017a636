/*
 * Holds the edition and monitor tables and numbers an edition's ports. makeLayout hands out
 * consecutive indexes from one running counter and asks paramVisible which parameters get one, so
 * the order of its steps is the numbering that connect_port matches against.
 */
#include "plugin/lv2/layout.h"

namespace lv2e {

const Edition EDITIONS[kEditionCount] = {
    {kMonoUri, "Grundel Keelhorn Bass Amp (mono)", 1},
    {kStereoUri, "Grundel Keelhorn Bass Amp (stereo)", 2},
};

// Rows keep the order of the Monitor enum, by which writeMonitors fills the values it sends to
// these ports.
const MonitorDesc MONITORS[kMonitorCount] = {
    {"drive_v1", "Drive V1", 0, 2, kMonitorFloat},
    {"drive_v2", "Drive V2", 0, 2, kMonitorFloat},
    {"drive_v3", "Drive V3", 0, 2, kMonitorFloat},
    {"drive_power", "Drive power tubes", 0, 2, kMonitorFloat},
    {"power_w", "Output power (W)", 0, 1000, kMonitorFloat},
    {"cpu_load", "CPU load (%)", 0, 100, kMonitorFloat},
    {"input_peak", "Input peak", 0, 1, kMonitorFloat},
    {"os_running", "Oversampling running", 1, 16, kMonitorInteger},
    {"full_supply_running", "Full power supply running", 0, 1, kMonitorToggle},
    {"idle", "Idle (silent input)", 0, 1, kMonitorToggle},
    {"blocks", "Blocks processed", 0, kBlockWrap - 1, kMonitorInteger},
    {"sample_rate", "Sample rate (Hz)", 8000, 768000, kMonitorFloat},
};

bool paramVisible(int id) {
    // The instrument level keeps its port in mV, which LV2 hosts move along a
    // logarithmic travel; its dBu view, which CLAP hosts show instead, has none.
    if (id == P_LEVEL)
        return true;
    if (id == P_LEVEL_DBU)
        return false;
    clap_param_info_t info;
    // The range test guards the cast, and info is uninitialised until par_info succeeds, so its
    // flags come last.
    return id >= 0 && id < kParamCount && par_info(nullptr, uint32_t(id), &info) &&
           !(info.flags & CLAP_PARAM_IS_HIDDEN);
}

std::string paramSymbol(int id) { return std::string("p").append(std::to_string(id)); }

Layout makeLayout(int channels) {
    Layout l;
    // Every count but 1 becomes 2, the size of the port arrays.
    l.channels = channels == 1 ? 1 : 2;
    int next = 0;
    for (int c = 0; c < l.channels; ++c)
        l.inPort[c] = next++;
    for (int c = 0; c < l.channels; ++c)
        l.outPort[c] = next++;
    l.latencyPort = next++;
    // A hidden parameter takes no index, so hiding or showing one shifts each later port. The
    // first visible one gets 3 in mono (in 0, out 1, latency 2) and 5 in stereo.
    for (int id = 0; id < kParamCount; ++id)
        l.paramPort[id] = paramVisible(id) ? next++ : -1;
    for (int m = 0; m < kMonitorCount; ++m)
        l.monitorPort[m] = next++;
    l.peakResetPort = next++;
    l.freeWheelPort = next++;
    l.portCount = next;
    return l;
}

} // namespace lv2e
