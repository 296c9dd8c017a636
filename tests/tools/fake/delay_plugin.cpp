// A tiny CLAP plug-in for testing the renderer: it delays its input by a
// fixed latency and scales it by a gain, mono or stereo as configured, offers
// two parameters and a text state, and asks for a main-thread callback in
// every block (its state records how many it got, the render mode the host
// set and how many blocks broke the host's sample clock). What comes out is exactly
// predictable, so renders through it show latency compensation, channel
// handling, parameter delivery and state round trips sample by sample.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/clap/ext.h"

namespace {

constexpr uint32_t kLatency = 37;
constexpr clap_id kGain = 3;  // dB, -24 .. 24
constexpr clap_id kMode = 7;  // 0 "Normal", 1 "Inverted"
const char* const kModeNames[2] = {"Normal", "Inverted"};

// One plug-in instance. The host sees only `plugin`, whose plugin_data points back to this struct,
// and self() recovers it from there. The counters run for the life of the instance: neither
// activate nor a loaded state clears them.
struct Delay {
    clap_plugin_t plugin{};
    const clap_host_t* host = nullptr;
    uint32_t channels = 2;
    double gainDb = 0;
    double mode = 0;
    long callbacks = 0;
    int renderMode = CLAP_RENDER_REALTIME;
    long clockGaps = 0;       // blocks without a steady_time, or not continuing the last one
    int64_t nextSteady = -1;  // the steady_time that continues the last block
    // Sized by activate from `channels`, so the channel count has to be settled before activation:
    // process indexes one ring per channel.
    std::vector<std::vector<float>> line;  // one ring of kLatency samples per channel
    uint32_t pos = 0;
};

Delay& self(const clap_plugin_t* p) { return *static_cast<Delay*>(p->plugin_data); }

const char* const FEATURES[] = {"audio-effect", nullptr};
const clap_plugin_descriptor_t DESC = {CLAP_VERSION_INIT, "test.delay", "Test Delay", "tests", "", "", "", "1.0",
                                       "delays and scales", FEATURES};

bool init(const clap_plugin_t*) { return true; }
void destroy(const clap_plugin_t* p) { delete &self(p); }
// Starts with silent rings, so the first 37 frames out are zero. Forgetting nextSteady lets a new
// activation begin at whatever steady_time the host chooses without counting a gap.
bool activate(const clap_plugin_t* p, double, uint32_t, uint32_t) {
    Delay& d = self(p);
    d.line.assign(d.channels, std::vector<float>(kLatency, 0.0f));
    d.pos = 0;
    d.nextSteady = -1;
    return true;
}
void deactivate(const clap_plugin_t*) {}
bool start(const clap_plugin_t*) { return true; }
void stop(const clap_plugin_t*) {}
void reset(const clap_plugin_t*) {}

// Shared by process and parFlush, so parameters change the same way whether or not audio is
// running. Event times are ignored: in a block, each change holds from the first frame, and the
// last event for a parameter wins.
void applyEvents(Delay& d, const clap_input_events_t* in) {
    if (!in)
        return;
    for (uint32_t k = 0; k < in->size(in); ++k) {
        const clap_event_header_t* h = in->get(in, k);
        // The header has to be checked before the cast below, since other event types have a
        // different layout.
        if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE)
            continue;
        const auto* ev = reinterpret_cast<const clap_event_param_value_t*>(h);
        if (ev->param_id == kGain)
            d.gainDb = ev->value;
        else if (ev->param_id == kMode)
            d.mode = ev->value;
    }
}

clap_process_status process(const clap_plugin_t* p, const clap_process_t* pr) {
    Delay& d = self(p);
    // A negative steady_time means the host gives no clock, and each such block counts. Otherwise
    // the block must begin where the last one ended: after 512 frames at 0, a block at 512 is fine
    // and one at 1024 counts as a gap.
    if (pr->steady_time < 0 || (d.nextSteady >= 0 && pr->steady_time != d.nextSteady))
        ++d.clockGaps;
    // Follows the block just received even after a gap, so one jump is counted once and not again
    // in every later block.
    d.nextSteady = pr->steady_time + int64_t(pr->frames_count);
    applyEvents(d, pr->in_events);
    // Fixed for the whole block. 6 dB gives about 1.995, and a mode above 0.5 flips the sign. The
    // factor is applied on the way out, so a change also reaches samples already waiting in the
    // ring.
    const float g = float(std::pow(10.0, d.gainDb / 20) * (d.mode > 0.5 ? -1 : 1));
    const clap_audio_buffer_t& in = pr->audio_inputs[0];
    const clap_audio_buffer_t& out = pr->audio_outputs[0];
    for (uint32_t i = 0; i < pr->frames_count; ++i) {
        for (uint32_t c = 0; c < d.channels; ++c) {
            // An input with fewer channels than configured feeds its first channel to the rest.
            float x = in.data32[c < in.channel_count ? c : 0][i];
            // Reading the slot before overwriting it is what makes the delay: a sample stored at
            // frame 0 is read when the position comes round again, at frame 37.
            float y = d.line[c][d.pos];
            d.line[c][d.pos] = x;
            if (c < out.channel_count)
                out.data32[c][i] = y * g;
        }
        // Moves on only after all channels are done, because they share one position.
        d.pos = (d.pos + 1) % kLatency;
    }
    d.host->request_callback(d.host);
    return CLAP_PROCESS_CONTINUE;
}

// Counts the calls that arrive, not the requests process makes.
void onMain(const clap_plugin_t* p) { self(p).callbacks++; }

// ---- extensions ----

uint32_t latencyGet(const clap_plugin_t*) { return kLatency; }
const clap_plugin_latency_t LATENCY = {latencyGet};

uint32_t parCount(const clap_plugin_t*) { return 2; }
// The index is only a position in the list; parameters are addressed by id everywhere else, so
// index 0 describes id 3 and index 1 describes id 7.
bool parInfo(const clap_plugin_t*, uint32_t index, clap_param_info_t* info) {
    if (index > 1)
        return false;
    std::memset(info, 0, sizeof(*info));
    if (index == 0) {
        *info = {kGain, CLAP_PARAM_IS_AUTOMATABLE, nullptr, "Gain", "", -24, 24, 0};
    } else {
        *info = {kMode, CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM, nullptr, "Mode", "", 0, 1, 0};
    }
    return true;
}
bool parValue(const clap_plugin_t* p, clap_id id, double* out) {
    if (id != kGain && id != kMode)
        return false;
    *out = id == kGain ? self(p).gainDb : self(p).mode;
    return true;
}
bool parV2t(const clap_plugin_t*, clap_id id, double v, char* buf, uint32_t size) {
    if (id == kGain)
        std::snprintf(buf, size, "%+.1f dB", v);
    else if (id == kMode)
        std::snprintf(buf, size, "%s", kModeNames[v > 0.5 ? 1 : 0]);
    else
        return false;
    return true;
}
// Accepts what parV2t writes: strtod stops at the unit, so "+6.0 dB" gives 6. Mode names match by
// prefix, and a mode may also be given as a number.
bool parT2v(const clap_plugin_t*, clap_id id, const char* text, double* out) {
    if (id == kMode)
        for (int k = 0; k < 2; ++k)
            if (!std::strncmp(text, kModeNames[k], std::strlen(kModeNames[k]))) {
                *out = k;
                return true;
            }
    *out = std::strtod(text, nullptr);
    return id == kGain || id == kMode;
}
void parFlush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t*) {
    applyEvents(self(p), in);
}
const clap_plugin_params_t PARAMS = {parCount, parInfo, parValue, parV2t, parT2v, parFlush};

bool stSave(const clap_plugin_t* p, const clap_ostream_t* s) {
    char buf[128];
    // 17 significant digits bring a double back exactly, so a saved gain reloads without rounding.
    // stLoad relies on gain and mode being the first two lines, in this order.
    int n = std::snprintf(buf, sizeof(buf), "gain=%.17g\nmode=%.17g\ncallbacks=%ld\nrender=%d\nclockGaps=%ld\n",
                          self(p).gainDb, self(p).mode, self(p).callbacks, self(p).renderMode, self(p).clockGaps);
    // The stream has to take the whole text in one call; a partial write is reported as a failure.
    return s->write(s, buf, uint64_t(n)) == n;
}
bool stLoad(const clap_plugin_t* p, const clap_istream_t* s) {
    std::string text;
    char buf[64];
    int64_t n;
    // The stream may hand over the text in pieces of any size, so it is gathered until read
    // returns 0 or an error.
    while ((n = s->read(s, buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    double g = 0, m = 0;
    // Parsed into locals first, so text that does not match leaves both parameters as they were.
    // The lines after the mode are records of the saving instance and are not read back.
    if (std::sscanf(text.c_str(), "gain=%lf\nmode=%lf", &g, &m) != 2)
        return false;
    self(p).gainDb = g;
    self(p).mode = m;
    return true;
}
const clap_plugin_state_t STATE = {stSave, stLoad};

// False tells the host there is no hard real-time requirement, so it may render offline.
bool renderHard(const clap_plugin_t*) { return false; }
bool renderSet(const clap_plugin_t* p, clap_plugin_render_mode mode) {
    self(p).renderMode = mode;
    return true;
}
const clap_plugin_render_t RENDER = {renderHard, renderSet};

uint32_t apCount(const clap_plugin_t*, bool) { return 1; }
// Input and output are described alike, both from the one `channels` field.
bool apGet(const clap_plugin_t* p, uint32_t index, bool, clap_audio_port_info_t* info) {
    if (index != 0)
        return false;
    std::memset(info, 0, sizeof(*info));
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = self(p).channels;
    info->port_type = self(p).channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    // No in-place pair: the host is told not to share one buffer between input and output.
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}
const clap_plugin_audio_ports_t PORTS = {apCount, apGet};

// Every request must name port 0 and the same count of 1 or 2, because one field drives both
// directions: mono in with stereo out is refused. An empty list passes and changes nothing.
bool capCan(const clap_plugin_t*, const clap_audio_port_configuration_request_t* r, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k)
        if (r[k].port_index != 0 || r[k].channel_count < 1 || r[k].channel_count > 2 ||
            r[k].channel_count != r[0].channel_count)
            return false;
    return true;
}
bool capApply(const clap_plugin_t* p, const clap_audio_port_configuration_request_t* r, uint32_t n) {
    if (!capCan(p, r, n))
        return false;
    if (n > 0)
        self(p).channels = r[0].channel_count;
    return true;
}
const clap_plugin_configurable_audio_ports_t CAP = {capCan, capApply};

const void* getExt(const clap_plugin_t*, const char* id) {
    if (!std::strcmp(id, CLAP_EXT_LATENCY))
        return &LATENCY;
    if (!std::strcmp(id, CLAP_EXT_PARAMS))
        return &PARAMS;
    if (!std::strcmp(id, CLAP_EXT_STATE))
        return &STATE;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS))
        return &PORTS;
    if (!std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS))
        return &CAP;
    if (!std::strcmp(id, CLAP_EXT_RENDER))
        return &RENDER;
    return nullptr;
}

uint32_t facCount(const clap_plugin_factory_t*) { return 1; }
const clap_plugin_descriptor_t* facDesc(const clap_plugin_factory_t*, uint32_t k) { return k == 0 ? &DESC : nullptr; }
const clap_plugin_t* facCreate(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    if (std::strcmp(id, DESC.id))
        return nullptr;
    // Owned by the host from here on, until it calls the plug-in's destroy, which deletes the
    // whole struct.
    Delay* d = new Delay;
    d->host = host;
    d->plugin = {&DESC, d, init, destroy, activate, deactivate, start, stop, reset, process, getExt, onMain};
    return &d->plugin;
}
const clap_plugin_factory_t FACTORY = {facCount, facDesc, facCreate};

bool entryInit(const char*) { return true; }
void entryDeinit() {}
const void* entryFactory(const char* id) { return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? nullptr : &FACTORY; }

} // namespace

// Hosts look this symbol up by name in the loaded module, so it needs C linkage and default
// visibility.
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT, entryInit, entryDeinit, entryFactory};
