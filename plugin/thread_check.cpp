/*
 * Keeps the host's thread-check table in the plug-in; while that is null, every check passes.
 */
#include "plugin/thread_check.h"

void takeThreadCheck(Plugin& pl) {
    const auto* tc = hostExt<clap_host_thread_check_t>(pl, CLAP_EXT_THREAD_CHECK);
    // A table lacking either function counts as none, so rightThread tests only the pointer.
    pl.threadCheck = tc && tc->is_main_thread && tc->is_audio_thread ? tc : nullptr;
}

bool rightThread(const Plugin& pl, int thread) {
    const clap_host_thread_check_t* tc = pl.threadCheck;
    if (!tc)
        return true;
    return thread == kOnMainThread ? tc->is_main_thread(pl.host) : tc->is_audio_thread(pl.host);
}
