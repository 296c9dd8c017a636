/* Our own declaration of the CLAP 1.2.2 event, audio-buffer, process and
 * stream records. Layouts follow the ABI exactly (see the static asserts). */
#pragma once

#include "plugin/clap/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The event type numbers below have this meaning only when space_id is 0, so a reader checks the
   space before the type. */
#define CLAP_CORE_EVENT_SPACE_ID 0

/* Comes first in every event, so a header pointer can be cast to the full record once space and
   type are known. */
typedef struct clap_event_header {
    uint32_t size;     /* size of the whole event, header included */
    uint32_t time;     /* sample offset within the block */
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
} clap_event_header_t;

/* Single bits, combined with "or" in the header's flags. */
enum {
    CLAP_EVENT_IS_LIVE = 1 << 0,
    CLAP_EVENT_DONT_RECORD = 1 << 1,
};

/* The numbers are part of the ABI and are written out so that an insertion cannot shift them. */
enum {
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12,
};

/* Padding follows param_id, to align the cookie at 24, and key, which ends at 42, to align value
   at 48. */
typedef struct clap_event_param_value {
    clap_event_header_t header;
    clap_id param_id;
    void* cookie;
    /* In this field and the port, channel and key below, -1 leaves that part open, so the event
       addresses every match. */
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} clap_event_param_value_t;

/* Laid out like the value event, but amount is an offset on top of the parameter's value and does
   not replace it. */
typedef struct clap_event_param_mod {
    clap_event_header_t header;
    clap_id param_id;
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double amount;
} clap_event_param_mod_t;

/* Begin and end share this record; only header.type tells them apart. Nothing here needs 8-byte
   alignment, so it is 16 + 4 = 20 bytes. */
typedef struct clap_event_param_gesture {
    clap_event_header_t header;
    clap_id param_id;
} clap_event_param_gesture_t;

typedef struct clap_input_events {
    void* ctx;
    uint32_t (*size)(const struct clap_input_events* list);
    const clap_event_header_t* (*get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

/* A false result means the event was not taken, so the sender must keep it to try again. */
typedef struct clap_output_events {
    void* ctx;
    bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

/* Samples are indexed by channel, then frame, through whichever of the two pointers is in use. Bit
   n of constant_mask marks channel n as constant over the block. */
typedef struct clap_audio_buffer {
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    uint64_t constant_mask;
} clap_audio_buffer_t;

/* Only referred to by pointer: this plug-in does not read the transport. */
struct clap_event_transport;

/* One block of work. Event times are offsets below frames_count, and only the output buffers are
   writable. */
typedef struct clap_process {
    int64_t steady_time;
    uint32_t frames_count;
    const struct clap_event_transport* transport;
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

/* A read may return fewer bytes than asked for, so a reader loops until 0 or an error. */
typedef struct clap_istream {
    void* ctx;
    /* returns bytes read, 0 at the end, negative on error */
    int64_t (*read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

/* A write may also be partial; the writer continues from the first byte not yet taken. */
typedef struct clap_ostream {
    void* ctx;
    /* returns bytes written, negative on error */
    int64_t (*write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

#ifdef __cplusplus
}

static_assert(sizeof(clap_event_header_t) == 16);
static_assert(sizeof(clap_event_param_value_t) == 56 && offsetof(clap_event_param_value_t, value) == 48);
static_assert(sizeof(clap_event_param_mod_t) == 56);
static_assert(sizeof(clap_event_param_gesture_t) == 20);
static_assert(sizeof(clap_audio_buffer_t) == 32);
/* Four bytes of padding after frames_count align the transport pointer at 16; the two counts fill
   40 to 48. */
static_assert(sizeof(clap_process_t) == 64 && offsetof(clap_process_t, in_events) == 48);
#endif
