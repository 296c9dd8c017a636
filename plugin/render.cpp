// The render extension: the host says whether it processes in real time or
// renders offline. Offline, the time between blocks is no sign of a stalled
// host (a bounce may wait on a slow disk or another plug-in), so the audio
// thread never resets for it; see detectStall.
#include "plugin/plugin.h"
#include "plugin/shield.h"

namespace {

// The plug-in runs at any speed: it is no proxy of hardware.
bool rnd_hard(const clap_plugin_t*) { return false; }

bool rnd_set(const clap_plugin_t* p, clap_plugin_render_mode mode) {
    if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE)
        return false;
    // The factor may differ offline: an active instance rebuilds its
    // amplifier for the new mode as for any switch of the factor.
    Plugin& pl = *self(p);
    pl.offline.exchange(mode == CLAP_RENDER_OFFLINE);
    askIfReconfigured(pl);
    return true;
}

} // namespace

const clap_plugin_render_t EXT_RENDER = {shield<rnd_hard>, shield<rnd_set>};
