// The plug-in instance record and the helpers every part of the shell shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "plugin/clap/ext.h"
#include "plugin/params.h"

namespace keel {
struct Amp;
}

// One heap object per instance. The clap_plugin record the host sees is the
// `plugin` member; its plugin_data points back here. Members are added in this
// order as the shell grows (processing, workers, state, editor bridge).
struct Plugin {
    std::atomic<double> peak{0};          // running input peak, the automatic input reference
    std::atomic<bool> peakReset{false};   // request to restart `peak`
    std::atomic<int> inChannels{2};   // channel count of the input port (1 or 2)
    std::atomic<int> outChannels{2};  // channel count of the output port (1 or 2)
    clap_plugin_t plugin{};
    const clap_host_t* host = nullptr;
    double sampleRate = 48000;
    keel::Amp* amp = nullptr;         // running amplifier; none yet means silence
    std::atomic<double> values[kParamCount];
    std::atomic<bool> dirty{true};    // values changed since they were last applied
    std::atomic<int> configKey{1};    // oversampling factor, plus 10 with the full supply
    std::atomic<bool> callbackRequested{false};
    std::atomic<bool> active{false};
    std::atomic<bool> resetRequested{true};
    int64_t lastProcessEnd = 0;       // steady clock (ns) at the end of the last process call

    // One editor event on its way to the host.
    struct GuiEv {
        int id;
        double value;  // the new value for a value change, else 0
        int kind;      // kGuiValue, kGuiBegin or kGuiEnd
    };
    static constexpr int kGuiValue = 0, kGuiBegin = 1, kGuiEnd = 2;

    std::mutex guiEvM;                // guards guiEvents and dragging
    std::deque<GuiEv> guiEvents;      // editor events for the host, oldest first
    int dragging = -1;                // parameter id of the open editor gesture, -1 when none

    Plugin();
};

// The instance behind a host's plug-in pointer.
inline Plugin* self(const clap_plugin_t* p) { return static_cast<Plugin*>(p->plugin_data); }

// Writes silence to every channel of every output port of a process call.
void zeroOut(const clap_process_t* process);

// Asks the host for one main-thread callback; at most one request is outstanding.
void ask_main(Plugin& pl);

// Asks for a main-thread callback when an active instance's values name a
// configuration other than the one running, so that the main thread starts a rebuild.
void askIfReconfigured(Plugin& pl);

// Configuration key of a set of parameter values: the oversampling factor
// (1, 2 or 4) plus 10 when the full power supply is on.
int configKeyOf(const double* values);
int configKeyOf(const std::atomic<double>* values);

extern const clap_plugin_descriptor_t DESC;
extern const clap_plugin_factory_t FACTORY;
extern const char* const FEATURES[];

// Host callbacks of the plug-in record and its extension tables.
bool pl_init(const clap_plugin_t* p);
void pl_destroy(const clap_plugin_t* p);
bool pl_activate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames);
void pl_deactivate(const clap_plugin_t* p);
bool pl_start(const clap_plugin_t* p);
void pl_stop(const clap_plugin_t* p);
void pl_reset(const clap_plugin_t* p);
clap_process_status pl_process(const clap_plugin_t* p, const clap_process_t* process);
const void* pl_ext(const clap_plugin_t* p, const char* id);
void pl_main(const clap_plugin_t* p);

const void* entry_factory(const char* id);
bool entry_init(const char* path);
void entry_deinit();

extern const clap_plugin_params_t EXT_PARAMS;
extern const clap_plugin_audio_ports_t EXT_PORTS;
extern const clap_plugin_configurable_audio_ports_t EXT_CAP;
extern const clap_plugin_latency_t EXT_LATENCY;
extern const clap_plugin_state_t EXT_STATE;
