// The host timers: every tick does the main thread's pending work; the
// editor's 33 ms tick then feeds the editor the peak, status, indicators and
// decaying meters and runs its event pump. It never waits for the editor lock.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "editor/gui.h"
#include "editor/xerr.h"
#include "plugin/editor_link.h"
#include "plugin/shield.h"
#include "plugin/status.h"

namespace {

constexpr double kMeterDecay = 0.85;  // per tick: instant rise, decay over about half a second

void on_timer(const clap_plugin_t* p, clap_id id) {
    Plugin& pl = *self(p);
    serveMain(pl);
    if (id != CLAP_INVALID_ID && id == pl.serviceTimerId)
        return;  // the service timer: the editor has its own
    bwx::Guard guard;
    std::unique_lock<std::recursive_mutex> lock(pl.guiM, std::try_to_lock);
    if (!lock.owns_lock() || !pl.gui)
        return;
    feedEditor(pl, *pl.gui);
    pl.gui->pump();
}

} // namespace

void feedEditor(Plugin& pl, kgui::Gui& g) {
    const double peak = pl.peak.load();
    g.peakDb = peak > 0 ? 20.0 * std::log10(peak) : -999;
    // New curves: the next frame asks for them and is drawn even when nothing
    // else its signature covers changed (a host that stopped, say).
    if (pl.plotReady.exchange(false)) {
        g.plotKey.clear();
        g.drawnSig.clear();
    }
    updateStatus(pl);
    const int key = pl.configKey.load();
    // A host that stopped calling process leaves the last readings behind:
    // the meters rest at zero until blocks come again.
    const bool processing = hostProcessing(pl);
    g.live = processing && !pl.idle.load() && pl.values[P_POWER].load() > 0.5;
    g.fullSupplyRunning = keyFullSupply(key) ? 1 : 0;
    // The switch's position counts as running once the running factor is the
    // one the values ask for at this rate and render mode, even where the
    // rate holds the factor below the position's.
    const int running = keyFactor(key);
    int pos = 0;
    while (pos + 1 < kOsPositions && OS_FACTOR[pos] < running)
        ++pos;
    if (keyFactor(wantedKey(pl)) == running)
        pos = std::clamp(int(std::lround(pl.values[P_OVERSAMPLING].load())), 0, kOsPositions - 1);
    g.osRunning = pos;
    for (int k = 0; k < kMeters; ++k)
        g.meters[k] = processing ? std::max(g.meters[k] * kMeterDecay, pl.meters[k].load()) : 0.0;
    feedLevels(pl, g);
}

const clap_plugin_timer_support_t EXT_TIMER = {shield<on_timer>};
