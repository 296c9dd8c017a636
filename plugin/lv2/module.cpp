// The LV2 editions: a thin adapter that drives the plug-in shell through the
// same callbacks a CLAP host calls. Control ports become parameter-value
// events of the block, audio ports the block's buffers, the LV2 state the
// shell's state text, and the shell's requests for main-thread work go to the
// host's worker (or, for a host without one, to a service thread of the
// instance). The shell's processing, rebuild and resettle jobs, state text
// and clamps are the CLAP module's own, so the editions sound and restore
// exactly as the .clap does.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "plugin/bridge.h"
#include "plugin/lv2/layout.h"
#include "plugin/plugin.h"
#include "plugin/state.h"

namespace {

// The block length the shell is activated for when the host names none; a
// longer block is cut into pieces of this length, so that nothing grows in run.
constexpr uint32_t kDefaultBlock = 4096;
// The longest piece: a host's announced maximum above it still runs, in pieces.
constexpr uint32_t kLargestBlock = 16384;
// How often the service thread of a host without a worker looks for work.
constexpr auto kServicePeriod = std::chrono::milliseconds(10);

struct Instance {
    // Set at instantiation, read-only afterwards (any thread).
    lv2e::Layout layout;
    Plugin* pl = nullptr;                 // the shell instance
    const clap_plugin_t* plugin = nullptr;
    clap_host_t host{};                   // the host record the shell sees; it offers no extension
    double rate = 48000;
    uint32_t block = kDefaultBlock;       // the longest piece the shell runs at once
    const LV2_Worker_Schedule* schedule = nullptr;  // the host's worker, null when it has none
    LV2_URID atomString = 0, stateKey = 0;  // 0 without the host's urid:map: no state

    // Audio thread (connect_port and run share the audio class).
    const float* in[2] = {};
    float* out[2] = {};
    float* latency = nullptr;
    const float* control[kParamCount] = {};
    float* monitor[lv2e::kMonitorCount] = {};
    const float* peakReset = nullptr;
    const float* freeWheel = nullptr;     // the host's free-wheeling port, unconnected: real time
    float lastPeakReset = 0;              // peakReset's value at the last run
    bool peakResetSeen = false;           // lastPeakReset holds a value
    int blocks = 0;                       // run calls, wrapped at kBlockWrap
    float lastPort[kParamCount] = {};     // port values last handed to the shell
    bool portSeen[kParamCount] = {};      // lastPort holds a value
    // Set by restore (instantiation class, never concurrent with run): the
    // next run takes the ports as they are without applying them, so that a
    // host that restores the state but not the port values keeps the state.
    bool baseline = false;

    // Shared between run and the worker.
    std::atomic<bool> workScheduled{false};

    // Service thread of a host without a worker (instantiation class starts and joins it).
    std::thread service;
    std::atomic<bool> serviceStop{false};
};

// The shell asks for a main-thread callback; run reads the request from the
// shell's own flag and hands it to the worker, so this records nothing.
void host_request_callback(const clap_host_t*) {}
const void* host_get_extension(const clap_host_t*, const char*) { return nullptr; }
void host_request(const clap_host_t*) {}

const LV2_Feature* findFeature(const LV2_Feature* const* features, const char* uri) {
    for (int k = 0; features && features[k]; ++k)
        if (features[k]->URI && std::strcmp(features[k]->URI, uri) == 0)
            return features[k];
    return nullptr;
}

// The block length from the host's options: the bounded maximum, else the
// nominal length, within 1 .. kLargestBlock; kDefaultBlock when neither is given.
uint32_t blockFromOptions(const LV2_Options_Option* options, const LV2_URID_Map* map) {
    if (!options)
        return kDefaultBlock;
    const LV2_URID maxKey = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID nominalKey = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
    const LV2_URID intType = map->map(map->handle, LV2_ATOM__Int);
    int64_t maxLen = -1, nominal = -1;
    for (const LV2_Options_Option* o = options; o->key || o->value; ++o) {
        if (o->context != LV2_OPTIONS_INSTANCE || o->type != intType || o->size != sizeof(int32_t) || !o->value)
            continue;
        const int32_t v = *static_cast<const int32_t*>(o->value);
        if (o->key == maxKey)
            maxLen = v;
        else if (o->key == nominalKey)
            nominal = v;
    }
    const int64_t len = maxLen > 0 ? maxLen : nominal > 0 ? nominal : int64_t(kDefaultBlock);
    return uint32_t(len < int64_t(kLargestBlock) ? len : int64_t(kLargestBlock));
}

void serviceLoop(Instance* in) {
    while (!in->serviceStop.load()) {
        if (in->pl->callbackRequested.load())
            serveMain(*in->pl);
        std::this_thread::sleep_for(kServicePeriod);
    }
}

void stopService(Instance& in) {
    in.serviceStop.exchange(true);
    if (in.service.joinable())
        in.service.join();
}

LV2_Handle instantiate(const LV2_Descriptor* desc, double rate, const char*, const LV2_Feature* const* features) {
    // Without urid:map the instance plays with its default block length and
    // has no state (a bare host such as a command-line file processor).
    const auto* mapF = findFeature(features, LV2_URID__map);
    const auto* map = mapF ? static_cast<const LV2_URID_Map*>(mapF->data) : nullptr;
    if (map && !map->map)
        map = nullptr;
    if (!rateSupported(rate))
        return nullptr;
    int channels = 0;
    for (const lv2e::Edition& e : lv2e::EDITIONS)
        if (std::strcmp(desc->URI, e.uri) == 0)
            channels = e.channels;
    if (!channels)
        return nullptr;
    Instance* in = new (std::nothrow) Instance();
    if (!in)
        return nullptr;
    try {
        in->layout = lv2e::makeLayout(channels);
        in->rate = rate;
        const auto* opts = findFeature(features, LV2_OPTIONS__options);
        in->block = map && opts ? blockFromOptions(static_cast<const LV2_Options_Option*>(opts->data), map)
                                : kDefaultBlock;
        if (const auto* w = findFeature(features, LV2_WORKER__schedule))
            in->schedule = static_cast<const LV2_Worker_Schedule*>(w->data);
        if (in->schedule && !in->schedule->schedule_work)
            in->schedule = nullptr;
        if (map) {
            in->atomString = map->map(map->handle, LV2_ATOM__String);
            in->stateKey = map->map(map->handle, lv2e::kStateKey);
        }

        in->host.clap_version = CLAP_VERSION_INIT;
        in->host.host_data = in;
        in->host.name = "LV2 host";
        in->host.vendor = "";
        in->host.url = "";
        in->host.version = "1";
        in->host.get_extension = host_get_extension;
        in->host.request_restart = host_request;
        in->host.request_process = host_request;
        in->host.request_callback = host_request_callback;
        in->plugin = FACTORY.create_plugin(&FACTORY, &in->host, DESC.id);
        if (!in->plugin || !in->plugin->init(in->plugin)) {
            if (in->plugin)
                in->plugin->destroy(in->plugin);
            delete in;
            return nullptr;
        }
        in->pl = self(in->plugin);
        in->pl->inChannels.exchange(channels);
        in->pl->outChannels.exchange(channels);
        if (!in->schedule)
            in->service = std::thread(serviceLoop, in);
    } catch (...) {
        if (in->plugin)
            in->plugin->destroy(in->plugin);
        delete in;
        return nullptr;
    }
    return in;
}

void connect_port(LV2_Handle h, uint32_t port, void* data) {
    Instance& in = *static_cast<Instance*>(h);
    const lv2e::Layout& l = in.layout;
    for (int c = 0; c < l.channels; ++c) {
        if (int(port) == l.inPort[c])
            in.in[c] = static_cast<const float*>(data);
        if (int(port) == l.outPort[c])
            in.out[c] = static_cast<float*>(data);
    }
    if (int(port) == l.latencyPort)
        in.latency = static_cast<float*>(data);
    for (int id = 0; id < kParamCount; ++id)
        if (int(port) == l.paramPort[id])
            in.control[id] = static_cast<const float*>(data);
    for (int m = 0; m < lv2e::kMonitorCount; ++m)
        if (int(port) == l.monitorPort[m])
            in.monitor[m] = static_cast<float*>(data);
    if (int(port) == l.peakResetPort)
        in.peakReset = static_cast<const float*>(data);
    if (int(port) == l.freeWheelPort)
        in.freeWheel = static_cast<const float*>(data);
}

void activate(LV2_Handle h) {
    Instance& in = *static_cast<Instance*>(h);
    if (in.plugin->activate(in.plugin, in.rate, 1, in.block))
        in.plugin->start_processing(in.plugin);
}

void deactivate(LV2_Handle h) {
    Instance& in = *static_cast<Instance*>(h);
    if (in.pl->active.load())
        in.plugin->stop_processing(in.plugin);
    in.plugin->deactivate(in.plugin);
}

// The parameter-value events of one block: the control ports that changed.
struct PortEvents {
    clap_event_param_value_t ev[kParamCount];
    uint32_t count = 0;
    clap_input_events_t list{};
};

uint32_t ev_size(const clap_input_events_t* l) { return static_cast<const PortEvents*>(l->ctx)->count; }
const clap_event_header_t* ev_get(const clap_input_events_t* l, uint32_t k) {
    const auto* e = static_cast<const PortEvents*>(l->ctx);
    return k < e->count ? &e->ev[k].header : nullptr;
}
bool out_push(const clap_output_events_t*, const clap_event_header_t*) { return false; }

void collectPorts(Instance& in, PortEvents& events) {
    for (int id = 0; id < kParamCount; ++id) {
        const float* port = in.control[id];
        if (!port)
            continue;
        const float v = *port;
        // Compared as bits: a NaN left in a port is handed over once, not every block.
        if (in.portSeen[id] && std::memcmp(&v, &in.lastPort[id], sizeof v) == 0)
            continue;
        in.lastPort[id] = v;
        in.portSeen[id] = true;
        if (in.baseline)
            continue;
        clap_event_param_value_t& e = events.ev[events.count++];
        e = {};
        e.header.size = sizeof e;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = CLAP_EVENT_PARAM_VALUE;
        e.param_id = clap_id(id);
        e.note_id = e.port_index = e.channel = e.key = -1;
        e.value = double(v);
    }
    in.baseline = false;
}

// The host renders offline while its free-wheeling port is on, as a CLAP
// host says through the render extension: the shell then takes no pause
// between blocks for a stall, and an offline oversampling factor rebuilds.
void takeFreeWheel(Instance& in) {
    const bool on = in.freeWheel && *in.freeWheel > 0.5f;
    if (on != in.pl->offline.load()) {
        in.pl->offline.exchange(on);
        askIfReconfigured(*in.pl);
    }
}

// A new value in the reset port (the editor steps it) restarts the input
// peak; the first value seen is only recorded, so that a session's saved
// port value restarts nothing.
void takePeakReset(Instance& in) {
    if (!in.peakReset)
        return;
    const float v = *in.peakReset;
    if (in.peakResetSeen && std::memcmp(&v, &in.lastPeakReset, sizeof v) != 0)
        resetPeak(*in.pl);
    in.lastPeakReset = v;
    in.peakResetSeen = true;
}

// What the editor shows, after the block.
void writeMonitors(Instance& in) {
    const Plugin& pl = *in.pl;
    const int key = pl.configKey.load();
    float v[lv2e::kMonitorCount];
    for (int k = 0; k < kMeters; ++k)
        v[lv2e::M_DRIVE1 + k] = float(pl.meters[k].load());
    v[lv2e::M_LOAD] = float(pl.cpuLoad.load() * 100.0);
    v[lv2e::M_PEAK] = float(pl.peak.load());
    v[lv2e::M_FACTOR] = float(keyFactor(key));
    v[lv2e::M_FULL_SUPPLY] = keyFullSupply(key) ? 1.0f : 0.0f;
    v[lv2e::M_IDLE] = pl.idle.load() ? 1.0f : 0.0f;
    in.blocks = (in.blocks + 1) % lv2e::kBlockWrap;
    v[lv2e::M_BLOCKS] = float(in.blocks);
    v[lv2e::M_RATE] = float(in.rate);
    for (int m = 0; m < lv2e::kMonitorCount; ++m)
        if (in.monitor[m])
            *in.monitor[m] = v[m];
}

void run(LV2_Handle h, uint32_t frames) {
    Instance& in = *static_cast<Instance*>(h);
    if (in.latency)
        *in.latency = float(kDelayLen);
    PortEvents events;
    events.list.ctx = &events;
    events.list.size = ev_size;
    events.list.get = ev_get;
    collectPorts(in, events);
    takePeakReset(in);
    takeFreeWheel(in);
    clap_output_events_t outEvents{nullptr, out_push};

    const int ch = in.layout.channels;
    uint32_t done = 0;
    do {
        const uint32_t n = frames - done < in.block ? frames - done : in.block;
        float* inPtr[2] = {};
        float* outPtr[2] = {};
        for (int c = 0; c < ch; ++c) {
            inPtr[c] = in.in[c] ? const_cast<float*>(in.in[c]) + done : nullptr;
            outPtr[c] = in.out[c] ? in.out[c] + done : nullptr;
        }
        clap_audio_buffer_t inPort{inPtr, nullptr, uint32_t(ch), 0, 0};
        clap_audio_buffer_t outPort{outPtr, nullptr, uint32_t(ch), 0, 0};
        clap_process_t p{};
        p.steady_time = -1;
        p.frames_count = n;
        p.audio_inputs = &inPort;
        p.audio_outputs = &outPort;
        p.audio_inputs_count = p.audio_outputs_count = 1;
        p.in_events = &events.list;
        p.out_events = &outEvents;
        in.plugin->process(in.plugin, &p);
        events.count = 0;  // the changes belong to the first piece
        done += n;
    } while (done < frames);
    writeMonitors(in);

    // Main-thread work the shell asked for goes to the host's worker.
    if (in.schedule && in.pl->callbackRequested.load() && !in.workScheduled.exchange(true)) {
        const char token = 0;
        if (in.schedule->schedule_work(in.schedule->handle, sizeof token, &token) != LV2_WORKER_SUCCESS)
            in.workScheduled.exchange(false);
    }
}

void cleanup(LV2_Handle h) {
    Instance* in = static_cast<Instance*>(h);
    stopService(*in);
    in->plugin->destroy(in->plugin);
    delete in;
}

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle, uint32_t,
                       const void*) {
    Instance& in = *static_cast<Instance*>(h);
    try {
        serveMain(*in.pl);
    } catch (...) {
    }
    in.workScheduled.exchange(false);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status work_response(LV2_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }

// A clap stream over a string, for the shell's state save and load.
struct TextStream {
    std::string text;
    size_t pos = 0;
};

int64_t text_write(const clap_ostream_t* s, const void* data, uint64_t size) {
    static_cast<TextStream*>(s->ctx)->text.append(static_cast<const char*>(data), size_t(size));
    return int64_t(size);
}

int64_t text_read(const clap_istream_t* s, void* data, uint64_t size) {
    auto* t = static_cast<TextStream*>(s->ctx);
    const size_t n = std::min(size_t(size), t->text.size() - t->pos);
    std::memcpy(data, t->text.data() + t->pos, n);
    t->pos += n;
    return int64_t(n);
}

// The state is the CLAP state's text, stored as one string property.
LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const*) {
    Instance& in = *static_cast<Instance*>(h);
    if (!in.stateKey)
        return LV2_STATE_ERR_NO_FEATURE;
    try {
        TextStream t;
        clap_ostream_t os{&t, text_write};
        if (!EXT_STATE.save(in.plugin, &os))
            return LV2_STATE_ERR_UNKNOWN;
        return store(handle, in.stateKey, t.text.c_str(), t.text.size() + 1, in.atomString,
                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

// A state of another type, of another plug-in (no line of ours) or cut off is
// refused, and the instance keeps its values.
LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature* const*) {
    Instance& in = *static_cast<Instance*>(h);
    if (!in.stateKey)
        return LV2_STATE_ERR_NO_FEATURE;
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* value = retrieve(handle, in.stateKey, &size, &type, &flags);
    if (!value)
        return LV2_STATE_ERR_NO_PROPERTY;
    if (type != in.atomString)
        return LV2_STATE_ERR_BAD_TYPE;
    if (size > kMaxState + 1)
        return LV2_STATE_ERR_UNKNOWN;
    try {
        TextStream t;
        t.text.assign(static_cast<const char*>(value), size);
        while (!t.text.empty() && t.text.back() == '\0')
            t.text.pop_back();
        clap_istream_t is{&t, text_read};
        if (!EXT_STATE.load(in.plugin, &is))
            return LV2_STATE_ERR_UNKNOWN;
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
    in.baseline = true;
    return LV2_STATE_SUCCESS;
}

const LV2_Worker_Interface WORKER = {work, work_response, nullptr};
const LV2_State_Interface STATE = {save, restore};

const void* extension_data(const char* uri) {
    if (!uri)
        return nullptr;
    if (std::strcmp(uri, LV2_WORKER__interface) == 0)
        return &WORKER;
    if (std::strcmp(uri, LV2_STATE__interface) == 0)
        return &STATE;
    return nullptr;
}

const LV2_Descriptor DESCRIPTORS[lv2e::kEditionCount] = {
    {lv2e::kMonoUri, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data},
    {lv2e::kStereoUri, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data},
};

} // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < uint32_t(lv2e::kEditionCount) ? &DESCRIPTORS[index] : nullptr;
}
