// The parameter table and the parameter side of the host interface.
#pragma once

#include <cstdint>

#include "plugin/clap/ext.h"
#include "plugin/param_ids.h"

struct Plugin;

// The last parameter id, as the CLAP calls compare their unsigned ids with it.
constexpr uint32_t kLastParamId = kParamCount - 1;

// One parameter. A parameter with value names is a switch whose value indexes them.
struct ParamDesc {
    const char* name;
    double min;
    double max;
    double def;
    const char* const* names;  // value names of a switch, null for a continuous parameter
    int count;                 // number of value names
};

// The instrument level has two parameters that always hold the same level:
// the one the host shows, in dBu (a sine of the level's peak), which runs
// evenly over its travel, and the original one in mV peak, hidden but still
// automatable, so that saved automation and states keep their meaning. The
// amplifier, the editor and the state text use the mV one; the dBu one is
// its view and is never saved.
double levelDbuOf(double mv);
double levelMvOf(double dbu);
// Stores a parameter value (already in range), and with one of the two
// level parameters the other one's matching value too.
void storeValue(Plugin& pl, int id, double v);

// Oversampling factors by switch position. Positions are only ever added at
// the end, so that a saved position keeps its factor.
constexpr int kOsPositions = 5;
extern const int OS_FACTOR[kOsPositions];

extern const char* const N_JACK[3];
extern const char* const N_STBY[2];
extern const char* const N_ONOFF[2];
extern const char* const N_OS[kOsPositions];
extern const char* const N_OFFLINE_OS[kOsPositions];
extern const char* const N_MAINS[2];
extern const char* const N_PSU[2];
extern const char* const N_TAP[3];
extern const char* const N_PRE[2];
namespace bwin {
extern const char* const N_REF[2];
}

extern const ParamDesc PD[kParamCount];

uint32_t par_count(const clap_plugin_t* p);
bool par_info(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info);
bool par_value(const clap_plugin_t* p, clap_id id, double* out);
bool par_v2t(const clap_plugin_t* p, clap_id id, double value, char* buffer, uint32_t size);
bool par_t2v(const clap_plugin_t* p, clap_id id, const char* text, double* out);
void par_flush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out);

// Takes the parameter-value events of a list into the instance's values.
void apply_events(Plugin& pl, const clap_input_events_t* in);

// The parameter-value events of one process call, taken in list order, each
// at its sample time. Hosts send them sorted by time; an event whose time is
// earlier than the one before it takes effect with that one, and a time
// beyond the block counts as its last sample. Owned by the audio thread for
// the length of one process call.
struct EventCursor {
    const clap_input_events_t* in = nullptr;
    uint32_t count = 0;   // events in the list
    uint32_t next = 0;    // the first event not yet taken
    uint32_t frames = 0;  // samples of the block
};

// A cursor at the first event of a list (which may be null) for a block of `frames` samples.
EventCursor openEvents(const clap_input_events_t* in, uint32_t frames);
// The sample at which the next of our value events takes effect, after `pos`;
// the block's length when none is left. Events that set nothing are passed over.
uint32_t nextEventTime(EventCursor& c, uint32_t pos);
// Takes the events due by sample `pos` into the values; true when one was
// ours. A `pos` of the block's length takes all that are left.
bool takeEvents(Plugin& pl, EventCursor& c, uint32_t pos);
