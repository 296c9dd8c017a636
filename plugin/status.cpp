#include "plugin/status.h"

#include <cstdio>

namespace {

constexpr const char* kSep = " \u00b7 ";  // a middle dot between blanks
constexpr int kRefreshTicks = 14;        // CPU figure refreshed after 15 ticks

} // namespace

void updateStatus(Plugin& pl) {
    const int key = pl.configKey.load();
    // An active instance the host no longer calls: the load figure is that
    // of the last block, so it reads 0, and the line says why.
    const bool stopped = pl.active.load() && !hostProcessing(pl);
    const char* why = stopped ? " \u00b7 host not processing" : pl.idle.load() ? " \u00b7 idle (silent input)" : "";
    char line[160];
    std::snprintf(line, sizeof line, "CPU %.0f %% of one core \u00b7 %dx oversampling%s \u00b7 %.0f Hz%s",
                  stopped ? 0.0 : pl.cpuLoad.load() * 100.0, keyFactor(key),
                  keyFullSupply(key) ? " \u00b7 full power supply" : "", pl.sampleRate, why);
    std::string whole = line;
    size_t at = whole.find(kSep);
    std::string tail = at == std::string::npos ? std::string() : whole.substr(at);
    ++pl.statusTicks;
    if (pl.statusTicks > kRefreshTicks || tail != pl.statusTail || pl.status.empty()) {
        pl.statusTicks = 0;
        pl.statusTail = tail;
        pl.status = whole;
    }
}
