// The audio thread's block: events, then the amplifiers, or silence without them.
#include <chrono>
#include <cstring>

#include "plugin/fpmode.h"
#include "plugin/bridge.h"

namespace {

constexpr uint32_t kLatency = 31;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t g_latency(const clap_plugin_t*) { return kLatency; }

} // namespace

// Fills every channel of every output port with silence, in whichever sample
// format the port offers (32-bit preferred).
void zeroOut(const clap_process_t* process) {
    if (!process || !process->audio_outputs)
        return;
    const uint32_t n = process->frames_count;
    for (uint32_t k = 0; k < process->audio_outputs_count; ++k) {
        const clap_audio_buffer_t& port = process->audio_outputs[k];
        for (uint32_t c = 0; c < port.channel_count; ++c) {
            if (port.data32) {
                if (port.data32[c])
                    std::memset(port.data32[c], 0, sizeof(float) * n);
            } else if (port.data64 && port.data64[c]) {
                std::memset(port.data64[c], 0, sizeof(double) * n);
            }
        }
    }
}

static void pl_process_impl(Plugin& pl, const clap_process_t* process) {
    apply_events(pl, process->in_events);
    emit_gui(pl, process->out_events);
    if (!pl.amp || process->audio_inputs_count == 0 || process->audio_outputs_count == 0 ||
        !process->audio_inputs || !process->audio_outputs) {
        zeroOut(process);
        return;
    }
}

clap_process_status pl_process(const clap_plugin_t* p, const clap_process_t* process) {
    if (!process)
        return CLAP_PROCESS_CONTINUE;
    Plugin& pl = *self(p);
    {
        DenormalsOff fp;
        try {
            pl_process_impl(pl, process);
        } catch (...) {
            zeroOut(process);
        }
    }
    pl.lastProcessEnd = nowNs();
    return CLAP_PROCESS_CONTINUE;
}

bool pl_start(const clap_plugin_t* p) {
    self(p)->resetRequested.exchange(true);
    return true;
}

void pl_stop(const clap_plugin_t*) {}

void pl_reset(const clap_plugin_t* p) { self(p)->resetRequested.exchange(true); }

const clap_plugin_latency_t EXT_LATENCY = {g_latency};
