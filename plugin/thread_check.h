// The thread checks at the plug-in record's entry points, through the host's
// thread-check extension where the host offers it. A call the host itself
// says is on the wrong thread is refused with the callback's failure answer
// (false, CLAP_PROCESS_ERROR, or nothing), as any other host error is, and
// changes nothing. Without the extension every call is taken.
#pragma once

#include "plugin/plugin.h"

enum : int { kOnMainThread, kOnAudioThread };

// Asks the host for its thread-check extension (init, main thread).
void takeThreadCheck(Plugin& pl);

// False only when the host's extension says the caller is not on `thread`.
bool rightThread(const Plugin& pl, int thread);

// An entry point of the plug-in record behind its thread check.
template <auto F, int Thread>
struct ThreadChecked;

template <typename R, typename... A, R (*F)(const clap_plugin_t*, A...), int Thread>
struct ThreadChecked<F, Thread> {
    static R call(const clap_plugin_t* p, A... a) {
        if (!rightThread(*self(p), Thread))
            return R();
        return F(p, a...);
    }
};

template <auto F, int Thread>
inline constexpr auto threadChecked = &ThreadChecked<F, Thread>::call;
