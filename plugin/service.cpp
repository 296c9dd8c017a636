// What keeps main-thread work going when a host drops a callback request: the
// service timer while active, the main-thread test for entries that a host
// may call on either thread, and whether the host is still calling process.
#include <chrono>

#include "plugin/plugin.h"

namespace {

constexpr uint32_t kServiceTimerMs = 100;

} // namespace

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool onMainThread(const Plugin& pl) { return std::this_thread::get_id() == pl.mainThread; }

void registerServiceTimer(Plugin& pl) {
    auto* timers = hostExt<clap_host_timer_support_t>(pl, CLAP_EXT_TIMER_SUPPORT);
    if (!timers || !timers->register_timer || pl.serviceTimerId != CLAP_INVALID_ID)
        return;
    clap_id id = CLAP_INVALID_ID;
    if (timers->register_timer(pl.host, kServiceTimerMs, &id))
        pl.serviceTimerId = id;
}

void unregisterServiceTimer(Plugin& pl) {
    auto* timers = hostExt<clap_host_timer_support_t>(pl, CLAP_EXT_TIMER_SUPPORT);
    if (timers && timers->unregister_timer && pl.serviceTimerId != CLAP_INVALID_ID)
        timers->unregister_timer(pl.host, pl.serviceTimerId);
    pl.serviceTimerId = CLAP_INVALID_ID;
}

bool hostProcessing(const Plugin& pl) {
    const int64_t last = pl.lastProcessEnd.load();
    return pl.active.load() && last != 0 && steadyNs() - last <= pl.stallGapNs.load();
}
