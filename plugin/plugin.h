// The plug-in instance record and the helpers every part of the shell shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/clap/ext.h"
#include "plugin/guiqueue.h"
#include "plugin/heldpeak.h"
#include "plugin/meters.h"
#include "plugin/params.h"
#include "plugin/presets.h"

struct _XDisplay;
namespace kgui {
struct Gui;
}
namespace keel {
struct Amp;
struct Core;
struct Setting;
}

constexpr int kDelayLen = 31;  // samples of the 1x delay line, also the reported latency
constexpr int kMeters = 5;
// The largest block the scratch buffers grow to for a host that passes more
// frames than it announced at activation (about 22 s at 48 kHz). A block
// beyond both this and the announced maximum (a garbage or wrapped
// frames_count) is refused instead of being allocated for.
constexpr uint32_t kMaxBlockFrames = 1u << 20;

// Hand-over record of amplifier instances: from the worker to the audio
// thread, and from there back to the main thread, which frees it.
struct AmpPack {
    keel::Amp* amp = nullptr;      // a new running amplifier, or null
    keel::Amp* settled = nullptr;  // a settled reference amplifier, or null
    keel::Amp* amp2 = nullptr;     // with `amp`: storage for the right channel's amplifier of its configuration
    AmpPack* next = nullptr;       // link in the retired stack
    double values[kParamCount] = {};  // parameter snapshot the pack was built for
    int key = 0;                   // configuration key the pack was built for
};

// Frees a pack and both amplifiers it still holds.
void freePack(AmpPack* pack);

// One heap object per instance. The clap_plugin record the host sees is the
// `plugin` member; its plugin_data points back here.
struct Plugin {
    // Identity, set when the instance is created or initialised (main
    // thread) and read-only afterwards, by any thread.
    clap_plugin_t plugin{};
    const clap_host_t* host = nullptr;
    std::thread::id mainThread;           // the thread that created the instance: the host's main thread
    const clap_host_thread_check_t* threadCheck = nullptr;  // the host's, null when it offers none

    // The activation's settings: written by activate and deactivate on the
    // main thread while no block runs, read by the audio thread in between.
    double sampleRate = 48000;
    uint32_t maxFrames = 0;               // the largest block announced at activation, 0 while inactive

    // Shared between threads, atomics only: the values, the readings the
    // editor shows, and the flags the threads raise for one another.
    std::atomic<double> values[kParamCount];
    std::atomic<bool> dirty{true};        // values changed since they were last applied
    std::atomic<double> peak{0};          // running input peak, the automatic input reference
    std::atomic<bool> peakReset{false};   // request to restart `peak`
    std::atomic<double> peakLoaded{-1};   // a state's peak for the audio thread to take (-1: none)
    std::atomic<double> cpuLoad{0};       // smoothed processing time per real time
    std::atomic<double> meters[kMeters];  // four stage drives and the output power
    LevelMeters levels;                   // input and output level meters (audio thread raises, editor's timer takes)
    std::atomic<bool> idle{false};        // processing suspended on silent input
    std::atomic<int> configKey{1};        // oversampling factor, plus kFullSupplyKey with the full supply
    std::atomic<int> inChannels{2};       // channel count of the input port (1 or 2)
    std::atomic<int> outChannels{2};      // channel count of the output port (1 or 2)
    std::atomic<bool> active{false};
    std::atomic<bool> resetRequested{true};
    std::atomic<bool> callbackRequested{false};
    std::atomic<bool> offline{false};     // the host renders offline (render extension)
    // Steady clock (ns) at the end of the last process call, 0 none; and the
    // gap after it (ns) that counts as the host having stopped: the stall gap
    // of that block. The editor's timer reads both.
    std::atomic<int64_t> lastProcessEnd{0};
    std::atomic<int64_t> stallGapNs{200000000};

    // The audio thread's own (also touched by activate and deactivate on the
    // main thread while no block runs).
    keel::Amp* amp = nullptr;             // running amplifier of the left (or only) channel
    keel::Amp* amp2 = nullptr;            // running amplifier of the right channel
    keel::Amp* settledAmp = nullptr;      // settled reference, copied into `amp` on a reset
    HeldPeak held;                        // the level the input holds, which `peak` follows
    AmpPack* pendingPack = nullptr;       // rebuilt pack waiting for its fade-out
    int fadeLen = 0, fadePos = 0;         // running fade: length and position, samples
    int fadeDir = 0;                      // +1 fade-in, -1 fade-out, 0 none
    int fadeHold = 0;                     // muted samples before a fade-in starts
    double applied[kParamCount] = {};     // values last applied to the amplifiers
    bool applyPending = false;            // a switch change waits for its fade-out to end
    double wanted[kParamCount] = {};      // snapshot waiting to be settled by a resettle job
    int64_t wantedSamples = 0;            // samples `wanted` has stayed unchanged
    int meterSamples = 0;
    std::vector<double> bufL, bufR;       // scratch buffers of the two channels
    double outGainTarget = 1.0;
    double outGain = -1.0;                // smoothed output gain; negative: start at the target
    bool monoShared = true;               // `amp` serves both channels
    bool amp2Stale = true;                // `amp2` must be copied from `amp` before use
    double delayL[kDelayLen] = {};
    int delayLPos = 0;
    double delayR[kDelayLen] = {};
    int delayRPos = 0;
    int64_t silentSamples = 0;
    int64_t lastSteady = -1;              // steady_time of the last block, -1 unknown
    uint32_t lastFrames = 0;              // frames of the last block
    int64_t reaskSamples = 0;             // samples since the host was last asked for a callback

    // Hand-overs between the worker, the audio thread and the main thread:
    // packs travel through the atomic pointers, each taken by exactly one
    // thread; the worker thread itself is started, cancelled and joined on
    // the main thread.
    std::atomic<AmpPack*> rebuilt{nullptr};
    std::atomic<AmpPack*> resettled{nullptr};
    std::atomic<AmpPack*> retired{nullptr};  // lock-free stack of packs to free on the main thread
    std::atomic<bool> resettleRequested{false};
    std::atomic<bool> resettleInFlight{false};
    std::atomic<bool> jobInFlight{false};
    std::atomic<bool> cancelJob{false};   // cancel flag of rebuild and resettle jobs
    // While set, a rebuild, resettle or plot job that has built its amplifier
    // waits before handing it over (or until cancelled): tests hold a job to
    // act while it runs.
    std::atomic<bool> holdJobs{false};
    std::thread worker;
    std::mutex workerM;                   // serialises starting, cancelling and joining `worker`

    // The main thread's own.
    CurrentPreset preset;                 // the preset the values came from
    clap_id serviceTimerId = CLAP_INVALID_ID;  // host timer that does main-thread work while active

    // The editor: the main thread (the editor's timer and the host's gui
    // calls), under guiM where the plot thread or a timer may race it.
    kgui::Gui* gui = nullptr;             // the editor, null when none is open
    _XDisplay* display = nullptr;         // the editor's X connection, kept across editor openings
    clap_id timerId = CLAP_INVALID_ID;    // the editor's host timer
    std::recursive_mutex guiM;            // guards the editor and what it draws from
    GuiQueue guiQueue;                    // editor events for the host
    int dragging = -1;                    // parameter id of the open editor gesture, -1 when none (editor's thread)
    double editorW = 1400, editorH = 0;   // editor size in pixels
    std::string statusTail;               // the status line from its first " · " on
    int statusTicks = 0;                  // timer ticks since the status line was rebuilt
    std::string status;                   // the status line the editor shows

    // Response plots: the editor's cores on the main thread, the plot job on
    // its own thread, its delivery under plotM.
    keel::Core* plotFull = nullptr;       // 1x core of the whole amplifier for response plots
    keel::Core* plotPre = nullptr;        // 1x core of the after-preamp circuit
    double plotRate = 0;                  // sample rate of plotFull and plotPre
    int plotSupply = -1;                  // full-supply flag of plotFull/plotPre, -1 none
    std::thread plotThread;
    std::atomic<bool> plotBusy{false};    // a plot job runs
    std::atomic<bool> plotReady{false};   // a plot job ended; the editor asks again
    std::atomic<bool> cancelPlot{false};
    std::mutex plotM;                     // guards the delivery below
    keel::Core* plotNewFull = nullptr;    // cores delivered by the plot job
    keel::Core* plotNewPre = nullptr;
    double plotNewRate = 0;
    int plotNewSupply = -1;               // full-supply flag of the delivery, -1 none

    Plugin();

    // The amplifier setting of the present values.
    keel::Setting target() const;
    // Writes the present values into an amplifier's targets; `immediate` also
    // jumps its crossfades and gives its active core the whole setting now.
    void applyTo(keel::Amp* a, bool immediate);
    // Cancels and joins the worker and frees every pack in flight.
    void joinWorker();
};

// The instance behind a host's plug-in pointer.
inline Plugin* self(const clap_plugin_t* p) { return static_cast<Plugin*>(p->plugin_data); }

// Writes silence to every channel of every output port of a process call.
void zeroOut(const clap_process_t* process);

// A copy of the prototype amplifier for a sample rate and configuration key,
// building the prototype first if there is none; null when cancelled.
keel::Amp* newAmp(double sampleRate, int key, const std::atomic<bool>* cancel);

// A sample rate an activation takes (8 to 768 kHz); any other, NaN included, is refused.
bool rateSupported(double rate);

// How many amplifiers newAmp has built from scratch in this process (every
// other instance is a copy of a prototype); the tests read it.
int ampBuildCount();

// Pushes a pack onto the retired stack (audio thread; lock-free).
void retire(Plugin& pl, AmpPack* pack);

// Asks the host for one main-thread callback; at most one request is
// outstanding. A host may drop it: the audio thread asks again every 0.1 s of
// audio until the main thread has served it.
void ask_main(Plugin& pl);

// The main thread's pending work: frees retired packs and starts the rebuild
// or resettle job that is due. The host's callback runs it, and so does every
// other main-thread entry (timer, params flush on the main thread, state,
// editor), so that a host that drops a callback request still gets it done.
void serveMain(Plugin& pl);
// Asks for a resettle job at once, without the audio thread's wait for the
// knobs to rest (main thread; nothing while inactive): after a state or
// preset load the settled amplifier moves to the loaded values before the
// host's next reset, which then needs no fade-in. serveMain starts it.
void askResettle(Plugin& pl);
// The caller runs on the thread that created the instance (the host's main thread).
bool onMainThread(const Plugin& pl);
// Registers the 100 ms service timer (when the host offers timers and none is
// registered yet), or unregisters it.
void registerServiceTimer(Plugin& pl);
void unregisterServiceTimer(Plugin& pl);
// The host has called process within the stall gap of its last block.
bool hostProcessing(const Plugin& pl);
// Steady clock in nanoseconds.
int64_t steadyNs();

// A host extension, or null when the host does not offer it.
template <typename T>
const T* hostExt(const Plugin& pl, const char* id) {
    if (!pl.host || !pl.host->get_extension)
        return nullptr;
    return static_cast<const T*>(pl.host->get_extension(pl.host, id));
}

// Asks for a main-thread callback when an active instance's values name a
// configuration other than the one running, so that the main thread starts a rebuild.
void askIfReconfigured(Plugin& pl);

// The configuration key: the oversampling factor, plus kFullSupplyKey when
// the full power supply is on.
constexpr int kFullSupplyKey = 100;
inline int keyFactor(int key) { return key % kFullSupplyKey; }
inline bool keyFullSupply(int key) { return key >= kFullSupplyKey; }

// The highest circuit rate an amplifier is built for: 768 kHz at 4x, the
// highest before the 8x and 16x factors. Settling takes a time in circuit
// samples and activation waits for it, so a factor above this at the host's
// rate gives way to the highest factor that stays within it (16x up to
// 192 kHz, 8x up to 384 kHz).
constexpr double kMaxCircuitRate = 3072000.0;

// Oversampling factor the values ask for at host rate `rate`, while the
// host renders offline or not.
int wantedFactor(const double* values, double rate, bool offline);
int wantedFactor(const std::atomic<double>* values, double rate, bool offline);

// Configuration key of a set of parameter values at a host rate, offline or not.
int configKeyOf(const double* values, double rate, bool offline);
int configKeyOf(const std::atomic<double>* values, double rate, bool offline);
// The key the instance's present values, rate and render mode ask for.
int wantedKey(const Plugin& pl);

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
extern const clap_plugin_render_t EXT_RENDER;
extern const clap_plugin_state_t EXT_STATE;
extern const clap_plugin_gui_t EXT_GUI;
extern const clap_plugin_timer_support_t EXT_TIMER;

// Closes the editor and its host timer and the X connection (instance teardown).
void closeEditor(Plugin& pl);
