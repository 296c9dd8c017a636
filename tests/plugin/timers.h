// The host's side of the plug-in's timers: the editor's 33 ms timer, told
// apart from the 100 ms service timer an active instance keeps.
#pragma once

#include <cstdint>

#include "tools/host/host.h"

inline constexpr uint32_t kEditorTimerMs = 33, kServiceTimerMs = 100;

// Id of the one registered timer of this period; CLAP_INVALID_ID when there
// is none, or more than one.
inline clap_id timerOf(const khost::Host& host, uint32_t periodMs) {
    clap_id id = CLAP_INVALID_ID;
    int n = 0;
    for (const khost::Timer& t : host.timers)
        if (t.periodMs == periodMs) {
            id = t.id;
            ++n;
        }
    return n == 1 ? id : CLAP_INVALID_ID;
}
