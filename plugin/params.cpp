#include "plugin/params.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/bridge.h"
#include "plugin/shield.h"

const char* const N_JACK[3] = {"Bass (channel 1)", "Guitar (channel 1)", "Inst. (channel 2)"};
const char* const N_STBY[2] = {"Off (playing)", "On (no effect since 1.15)"};
const char* const N_ONOFF[2] = {"Off", "On"};
const int OS_FACTOR[kOsPositions] = {1, 2, 4, 8, 16};
const char* const N_OS[kOsPositions] = {"1x", "2x", "4x", "8x", "16x"};
// The factor while the host renders offline: the playback factor, or at least
// the one named (a higher playback factor stays).
const char* const N_OFFLINE_OS[kOsPositions] = {"As in playback", "At least 2x", "At least 4x", "At least 8x",
                                                "At least 16x"};
const char* const N_MAINS[2] = {"60 Hz (US original)", "50 Hz (export)"};
const char* const N_PSU[2] = {"Simple (DC, no hum, about 20 % less CPU)", "Full (mains transformer, 5AR4, hum, sag)"};
const char* const N_TAP[3] = {"Log 15 % (original)", "Log 10 %", "Linear"};
const char* const N_PRE[2] = {"Speaker output (whole amp)", "After preamp (V3A grid, power amp not computed)"};
namespace bwin {
const char* const N_REF[2] = {"Peak of your playing (auto)", "0 dBFS (fixed, before this version)"};
}

const ParamDesc PD[kParamCount] = {
    {"Input jack", 0, 2, 0, N_JACK, 3},
    {"Volume 1", 0, 10, 5, nullptr, 0},
    {"Treble 1", 0, 10, 5, nullptr, 0},
    {"Bass 1", 0, 10, 5, nullptr, 0},
    {"Volume 2", 0, 10, 5, nullptr, 0},
    {"Treble 2", 0, 10, 5, nullptr, 0},
    {"Bass 2", 0, 10, 5, nullptr, 0},
    {"Standby (removed)", 0, 1, 0, N_STBY, 2},
    {"Power", 0, 1, 1, N_ONOFF, 2},
    {"Speaker (CTS 15\", sealed box, estimated)", 0, 1, 0, N_ONOFF, 2},
    {"Instrument level (mV peak)", 1, 5000, 100, nullptr, 0},
    {"Oversampling (distortion)", 0, kOsPositions - 1, 0, N_OS, kOsPositions},
    {"Output level (dB)", -36, 24, 0, nullptr, 0},
    {"Power tube mismatch (%)", 0, 10, 8, nullptr, 0},
    {"Mains frequency (full power supply)", 0, 1, 0, N_MAINS, 2},
    {"Power supply", 0, 1, 0, N_PSU, 2},
    {"Volume pot taper", 0, 2, 0, N_TAP, 3},
    {"Input reference", 0, 1, 0, bwin::N_REF, 2},
    {"Signal tap", 0, 1, 0, N_PRE, 2},
    {"Offline render oversampling", 0, kOsPositions - 1, 0, N_OFFLINE_OS, kOsPositions},
    // levelDbuOf(1), levelDbuOf(5000) and levelDbuOf(100): the mV range exactly.
    {"Input level (dBu)", -60.79181246001107, 13.1875876267093, -20.791812460011077, nullptr, 0},
};

namespace {

constexpr const char* kModule = "Grundel Keelhorn";

// Volts RMS of 0 dBu, and the RMS of a sine per volt of peak.
constexpr double kDbuVolts = 0.7745966692;
constexpr double kSineRms = 0.70710678118654752;

// The instrument level (mV peak) as dBu of a sine of that peak; values at or
// below 1 nV read as the level of 1 nV so the text never shows -inf.
double levelDbu(double mv) { return levelDbuOf(mv > 0.000001 ? mv : 0.000001); }

} // namespace

double levelDbuOf(double mv) { return 20.0 * std::log10(mv / 1000.0 * kSineRms / kDbuVolts); }
double levelMvOf(double dbu) { return 1000.0 * kDbuVolts / kSineRms * std::pow(10.0, dbu / 20.0); }

void storeValue(Plugin& pl, int id, double v) {
    pl.values[id].exchange(v);
    // The partner, clamped into its own range: rounding at the ends of the
    // two ranges never leaves it outside.
    auto partner = [&](int other, double w) {
        const ParamDesc& d = PD[other];
        pl.values[other].exchange(w < d.min ? d.min : w > d.max ? d.max : w);
    };
    if (id == P_LEVEL)
        partner(P_LEVEL_DBU, levelDbuOf(v));
    else if (id == P_LEVEL_DBU)
        partner(P_LEVEL, levelMvOf(v));
}

uint32_t par_count(const clap_plugin_t*) { return kParamCount; }

bool par_info(const clap_plugin_t*, uint32_t index, clap_param_info_t* info) {
    if (index > kLastParamId || !info)
        return false;
    const ParamDesc& d = PD[index];
    std::memset(info, 0, sizeof(*info));
    info->id = index;
    info->cookie = nullptr;
    std::snprintf(info->name, sizeof(info->name), "%s", d.name);
    std::snprintf(info->module, sizeof(info->module), "%s", kModule);
    info->min_value = d.min;
    info->max_value = d.max;
    info->default_value = d.def;
    if (index == P_STANDBY)
        info->flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_ENUM;
    else if (index == P_LEVEL)
        info->flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_HIDDEN;  // its automation still plays
    else if (d.names)
        info->flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_ENUM;
    else
        info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    return true;
}

bool par_value(const clap_plugin_t* p, clap_id id, double* out) {
    if (id > kLastParamId || !out)
        return false;
    *out = self(p)->values[id].load();
    return true;
}

bool par_v2t(const clap_plugin_t*, clap_id id, double value, char* buffer, uint32_t size) {
    if (id > kLastParamId || !buffer)
        return false;
    const ParamDesc& d = PD[id];
    if (d.names) {
        // Clamp before rounding (lround of an out-of-range value is undefined);
        // ordered like the event clamp, so NaN names the last value.
        const double last = d.count - 1;
        double c = value < last ? value : last;
        c = c > 0 ? c : 0;
        std::snprintf(buffer, size, "%s", d.names[std::lround(c)]);
    } else if (id == P_LEVEL) {
        std::snprintf(buffer, size, "%.0f mV (%+.1f dBu)", value, levelDbu(value));
    } else if (id == P_LEVEL_DBU) {
        std::snprintf(buffer, size, "%+.1f dBu (%.0f mV)", value, levelMvOf(value));
    } else if (id == P_OUTPUT) {
        std::snprintf(buffer, size, "%+.1f dB", value);
    } else {
        std::snprintf(buffer, size, "%.1f", value);
    }
    return true;
}

bool par_t2v(const clap_plugin_t*, clap_id id, const char* text, double* out) {
    if (id > kLastParamId || !text || !out)
        return false;
    const ParamDesc& d = PD[id];
    // A switch takes the first of its value names that the text begins with,
    // and nothing else: a bare number would be ambiguous ("2" is the index of
    // "4x" but reads like "2x"), and any other word is no position of it.
    if (d.names) {
        for (int k = 0; k < d.count; ++k) {
            size_t len = std::strlen(d.names[k]);
            if (std::strncmp(text, d.names[k], len) == 0) {
                *out = k;
                return true;
            }
        }
        return false;
    }
    // A continuous parameter reads the number the text begins with (0 when
    // none), as hosts' value boxes expect, clamped into its range like an
    // event; "nan" and "inf" are no values of a knob.
    const double v = std::strtod(text, nullptr);
    if (!std::isfinite(v))
        return false;
    *out = v > d.max ? d.max : v < d.min ? d.min : v;
    return true;
}

namespace {

// The value event of ours a header is, or null: of the core space, of the
// value type, whole, and for one of our ids. A header that claims less than
// a whole value event is not read as one.
const clap_event_param_value_t* ourValueEvent(const clap_event_header_t* h) {
    if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE ||
        h->size < sizeof(clap_event_param_value_t))
        return nullptr;
    const auto* ev = reinterpret_cast<const clap_event_param_value_t*>(h);
    return ev->param_id > kLastParamId ? nullptr : ev;
}

const clap_event_header_t* eventAt(const EventCursor& c, uint32_t k) { return c.in->get(c.in, k); }

// The sample an event's time names within the block.
uint32_t clampedTime(const EventCursor& c, uint32_t time) {
    const uint32_t last = c.frames > 0 ? c.frames - 1 : 0;
    return time < last ? time : last;
}

void takeValue(Plugin& pl, const clap_event_param_value_t& ev) {
    const ParamDesc& d = PD[ev.param_id];
    // Clamp into range; the comparisons are ordered so that NaN lands on max.
    double v = ev.value < d.max ? ev.value : d.max;
    v = v > d.min ? v : d.min;
    storeValue(pl, int(ev.param_id), v);
    pl.dirty.exchange(true);
}

} // namespace

EventCursor openEvents(const clap_input_events_t* in, uint32_t frames) {
    EventCursor c;
    if (in && in->size && in->get) {
        c.in = in;
        c.count = in->size(in);
    }
    c.frames = frames;
    return c;
}

uint32_t nextEventTime(EventCursor& c, uint32_t pos) {
    for (; c.next < c.count; ++c.next) {
        const clap_event_header_t* h = eventAt(c, c.next);
        if (ourValueEvent(h)) {
            const uint32_t t = clampedTime(c, h->time);
            return t > pos ? t : pos;
        }
    }
    return c.frames;
}

bool takeEvents(Plugin& pl, EventCursor& c, uint32_t pos) {
    bool took = false;
    for (; c.next < c.count; ++c.next) {
        const clap_event_header_t* h = eventAt(c, c.next);
        const clap_event_param_value_t* ev = ourValueEvent(h);
        if (!ev)
            continue;
        if (pos < c.frames && clampedTime(c, h->time) > pos)
            break;
        takeValue(pl, *ev);
        took = true;
    }
    return took;
}

void apply_events(Plugin& pl, const clap_input_events_t* in) {
    EventCursor c = openEvents(in, 0);
    takeEvents(pl, c, 0);
}

void par_flush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
    Plugin& pl = *self(p);
    apply_events(pl, in);
    emit_gui(pl, out);
    // A host flushes an active instance on its audio thread, where nothing
    // may wait or free: a new configuration asks for the main thread. On the
    // main thread the flush does the pending work itself.
    if (onMainThread(pl))
        serveMain(pl);
    else
        askIfReconfigured(pl);
}

const clap_plugin_params_t EXT_PARAMS = {shield<par_count>, shield<par_info>,    shield<par_value>,
                                         shield<par_v2t>,   shield<par_t2v>,     shield<par_flush>};
