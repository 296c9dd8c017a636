#include "plugin/lv2/layout.h"

namespace lv2e {

const Edition EDITIONS[kEditionCount] = {
    {kMonoUri, "Grundel Keelhorn Bass Amp (mono)", 1},
    {kStereoUri, "Grundel Keelhorn Bass Amp (stereo)", 2},
};

bool paramVisible(int id) {
    // The instrument level keeps its port in mV, which LV2 hosts move along a
    // logarithmic travel; its dBu view, which CLAP hosts show instead, has none.
    if (id == P_LEVEL)
        return true;
    if (id == P_LEVEL_DBU)
        return false;
    clap_param_info_t info;
    return id >= 0 && id < kParamCount && par_info(nullptr, uint32_t(id), &info) &&
           !(info.flags & CLAP_PARAM_IS_HIDDEN);
}

std::string paramSymbol(int id) { return "p" + std::to_string(id); }

Layout makeLayout(int channels) {
    Layout l;
    l.channels = channels == 1 ? 1 : 2;
    int next = 0;
    for (int c = 0; c < l.channels; ++c)
        l.inPort[c] = next++;
    for (int c = 0; c < l.channels; ++c)
        l.outPort[c] = next++;
    l.latencyPort = next++;
    for (int id = 0; id < kParamCount; ++id)
        l.paramPort[id] = paramVisible(id) ? next++ : -1;
    l.portCount = next;
    return l;
}

} // namespace lv2e
