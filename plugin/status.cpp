#include "plugin/status.h"

#include <cstdio>

namespace {

constexpr const char* kSep = " \u00b7 ";  // a middle dot between blanks
constexpr int kRefreshTicks = 14;        // CPU figure refreshed after 15 ticks

} // namespace

void updateStatus(Plugin& pl) {
    const int key = pl.configKey.load();
    char line[160];
    std::snprintf(line, sizeof line, "CPU %.0f %% of one core \u00b7 %dx oversampling%s \u00b7 %.0f Hz%s",
                  pl.cpuLoad.load() * 100.0, key % 10, key >= 10 ? " \u00b7 full power supply" : "", pl.sampleRate,
                  pl.idle.load() ? " \u00b7 idle (silent input)" : "");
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
