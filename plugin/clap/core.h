/* Our own declaration of the CLAP 1.2.2 plug-in ABI: versions, ids, the host
 * record, the plug-in record, its descriptor, the plug-in factory and the
 * exported entry record. Field order, types and sizes follow the ABI exactly;
 * the static asserts at the end pin the layout on LP64 Linux. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Three 32-bit fields without padding, 12 bytes in all. It comes first in the host, descriptor and
   entry records, so a reader can check the version before relying on the fields after it. */
typedef struct clap_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} clap_version_t;

#define CLAP_VERSION_MAJOR 1
#define CLAP_VERSION_MINOR 2
#define CLAP_VERSION_REVISION 2
/* A brace initialiser, so it works where a clap_version_t is being initialised, not as a general
   expression. */
#define CLAP_VERSION_INIT {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION}

/* A host may load a plug-in built for any 1.x version. */
static inline bool clap_version_is_compatible(clap_version_t v) { return v.major >= 1; }

typedef uint32_t clap_id;
/* All bits set; it means "no id", so no real parameter or port may use it. */
#define CLAP_INVALID_ID UINT32_MAX

#define CLAP_NAME_SIZE 256
#define CLAP_PATH_SIZE 1024

/* Declared ahead because the records below need only pointers to them. The process record is
   defined in events.h, which includes this header. */
struct clap_process;
struct clap_plugin;

/* Filled in by the host and called by the plug-in. The version takes 12 bytes and 4 of padding,
   then five pointers follow, which puts get_extension at 16 + 40 = 56. */
typedef struct clap_host {
    clap_version_t clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    /* The result is untyped: the caller casts it to the record that the id names, and must expect
       null for an extension the host lacks. */
    const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
    void (*request_restart)(const struct clap_host* host);
    void (*request_process)(const struct clap_host* host);
    /* Asks the host to call the plug-in's on_main_thread later, which is how work leaves the audio
       thread. */
    void (*request_callback)(const struct clap_host* host);
} clap_host_t;

typedef struct clap_plugin_descriptor {
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features; /* null-terminated */
} clap_plugin_descriptor_t;

/* The fixed-width type keeps the return size the same whatever the compiler picks for the enum.
   Zero is the error value, so a plain "return 0" reports failure. */
typedef int32_t clap_process_status;
enum {
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};

/* The host calls init before anything else, then activate, start_processing and process; it
   unwinds with stop_processing, deactivate and destroy. */
typedef struct clap_plugin {
    const clap_plugin_descriptor_t* desc;
    void* plugin_data;
    bool (*init)(const struct clap_plugin* plugin);
    void (*destroy)(const struct clap_plugin* plugin);
    /* The sample rate and the frame limits hold until deactivate, so buffers can be sized here for
       max_frames_count. */
    bool (*activate)(const struct clap_plugin* plugin, double sample_rate, uint32_t min_frames_count,
                     uint32_t max_frames_count);
    void (*deactivate)(const struct clap_plugin* plugin);
    bool (*start_processing)(const struct clap_plugin* plugin);
    void (*stop_processing)(const struct clap_plugin* plugin);
    void (*reset)(const struct clap_plugin* plugin);
    clap_process_status (*process)(const struct clap_plugin* plugin, const struct clap_process* process);
    const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

/* The descriptor index runs from 0 to the count less one. A created plug-in still needs its init
   call. */
typedef struct clap_plugin_factory {
    uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
    const clap_plugin_descriptor_t* (*get_plugin_descriptor)(const struct clap_plugin_factory* factory,
                                                             uint32_t index);
    const clap_plugin_t* (*create_plugin)(const struct clap_plugin_factory* factory, const clap_host_t* host,
                                          const char* plugin_id);
} clap_plugin_factory_t;

/* The host finds this record in the loaded library, calls init before get_factory, and calls
   deinit last. */
typedef struct clap_plugin_entry {
    clap_version_t clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)(void);
    const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

#ifdef __cplusplus
}

static_assert(sizeof(clap_version_t) == 12);
static_assert(sizeof(clap_host_t) == 88 && offsetof(clap_host_t, get_extension) == 56);
static_assert(sizeof(clap_plugin_descriptor_t) == 88 && offsetof(clap_plugin_descriptor_t, features) == 80);
/* Twelve 8-byte pointers make 96. Swapping two function pointers would keep every size, so member
   order needs care beyond these checks. */
static_assert(sizeof(clap_plugin_t) == 96 && offsetof(clap_plugin_t, on_main_thread) == 88);
static_assert(sizeof(clap_plugin_factory_t) == 24);
static_assert(sizeof(clap_plugin_entry_t) == 40 && offsetof(clap_plugin_entry_t, init) == 16);
#endif
