// Audio ports: one main input and one main output, each mono or stereo.
#include <cstdio>
#include <cstring>

#include "plugin/plugin.h"
#include "plugin/shield.h"

namespace {

uint32_t ap_count(const clap_plugin_t*, bool) { return 1; }

// Reports the counts last stored by cap_apply, so the answer for the same port can change between
// calls.
bool ap_get(const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info) {
    if (index != 0 || !info)
        return false;
    Plugin& pl = *self(p);
    std::memset(info, 0, sizeof(*info));
    int channels = isInput ? pl.inChannels.load() : pl.outChannels.load();
    info->id = 0;
    std::snprintf(info->name, sizeof(info->name), "%s", isInput ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = uint32_t(channels);
    info->port_type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    // Offers the host no shared input and output buffer; processing works in the plug-in's own
    // bufL and bufR.
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

bool validRequest(const clap_audio_port_configuration_request_t& r) {
    if (r.port_index != 0 || (r.channel_count != 1 && r.channel_count != 2))
        return false;
    // Without a type the channel count alone decides; with one, both must agree, so 1 channel
    // typed as stereo is refused.
    if (!r.port_type)
        return true;
    return std::strcmp(r.port_type, r.channel_count == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO) == 0;
}

// An empty list is accepted, even with a null pointer.
bool cap_can(const clap_plugin_t*, const clap_audio_port_configuration_request_t* requests, uint32_t count) {
    if (count > 0 && !requests)
        return false;
    for (uint32_t k = 0; k < count; ++k)
        if (!validRequest(requests[k]))
            return false;
    return true;
}

bool cap_apply(const clap_plugin_t* p, const clap_audio_port_configuration_request_t* requests, uint32_t count) {
    // The whole list is checked before anything is stored, so one bad request leaves both counts
    // unchanged.
    if (!cap_can(p, requests, count))
        return false;
    Plugin& pl = *self(p);
    // Requests apply in order: if two name the same direction, the later one wins.
    for (uint32_t k = 0; k < count; ++k)
        (requests[k].is_input ? pl.inChannels : pl.outChannels).exchange(int(requests[k].channel_count));
    return true;
}

} // namespace

const clap_plugin_audio_ports_t EXT_PORTS = {shield<ap_count>, shield<ap_get>};
const clap_plugin_configurable_audio_ports_t EXT_CAP = {shield<cap_can>, shield<cap_apply>};
