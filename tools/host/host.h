// A small CLAP host of our own: loads a module with dlopen, walks entry,
// factory and plug-in, offers the host services the plug-in uses, and runs
// process calls with real buffers and event lists. Used by the tests and by
// the command-line host.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "plugin/clap/ext.h"

namespace khost {

// A loaded module: the shared object, its entry record (initialised) and factory.
struct Module {
    void* so = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    std::string error;  // why open failed
};

// Loads a module and initialises its entry; false with `error` set on failure.
bool open(Module& m, const std::string& path);
// Deinitialises the entry and unloads the module.
void close(Module& m);

// Which host extensions this host answers; a plug-in must cope with none.
// The last two go further than any extension: a host record whose
// get_extension or request_callback pointer is null.
struct Offers {
    bool params = true;
    bool timer = true;
    bool threadCheck = true;
    bool getExtension = true;
    bool requestCallback = true;
};

struct Timer {
    clap_id id;
    uint32_t periodMs;
};

// The host record and the state of its services. `record.host_data` points here.
struct Host {
    clap_host_t record{};
    Offers offers;
    std::atomic<int> callbackRequests{0};  // request_callback calls not yet served
    std::atomic<int> flushRequests{0};     // params request_flush calls
    std::atomic<int> restartRequests{0};
    std::atomic<int> processRequests{0};
    std::vector<Timer> timers;
    clap_id nextTimerId = 1;
    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<std::thread::id> audioThread{};  // set while a process call runs through `process`
    clap_host_params_t params{};
    clap_host_timer_support_t timerSupport{};
    clap_host_thread_check_t threadCheck{};

    explicit Host(Offers o = {});
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
};

// One plug-in instance with its extension tables (null where not offered).
struct Instance {
    Host host;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    const clap_plugin_audio_ports_t* ports = nullptr;
    const clap_plugin_configurable_audio_ports_t* cap = nullptr;
    const clap_plugin_latency_t* latency = nullptr;
    const clap_plugin_render_t* render = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_timer_support_t* timer = nullptr;

    explicit Instance(Offers o = {}) : host(o) {}
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();
};

// Creates and initialises the plug-in `id` (the factory's first when empty)
// and looks up its extensions. False when the factory refuses.
bool create(const Module& m, Instance& inst, const std::string& id = "");
// Destroys the plug-in (if any); the instance can be created again.
void destroy(Instance& inst);
// Runs on_main_thread if the plug-in asked for it; true when it ran.
bool serveCallback(Instance& inst);

// A list of events of any type and size, as the host hands them over.
struct EventList {
    std::vector<uint8_t> bytes;
    std::vector<size_t> offsets;
    clap_input_events_t in{};
    clap_output_events_t out{};

    EventList();
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

    // Appends a copy of an event (header->size bytes).
    void push(const clap_event_header_t* e);
    void pushValue(clap_id id, double value, uint32_t time = 0);
    void clear();
    size_t size() const { return offsets.size(); }
    const clap_event_header_t* at(size_t k) const;
};

// Audio buffers for one process call: one input and one output port of the
// given channel counts, 32-bit or 64-bit.
struct Block {
    uint32_t frames = 0;
    bool use64 = false;
    std::vector<std::vector<float>> in32, out32;
    std::vector<std::vector<double>> in64, out64;
    std::vector<float*> inPtr32, outPtr32;
    std::vector<double*> inPtr64, outPtr64;
    clap_audio_buffer_t inPort{}, outPort{};

    void setup(uint32_t inChannels, uint32_t outChannels, uint32_t frames, bool use64 = false);
};

// Runs one process call on the block with the given event lists (may be null).
clap_process_status process(Instance& inst, Block& b, EventList* in, EventList* out, int64_t steadyTime = -1);
// The same for a plug-in record created by hand on `host`.
clap_process_status process(const clap_plugin_t* plugin, Host& host, Block& b, EventList* in, EventList* out,
                            int64_t steadyTime = -1);

// Saves the plug-in's state into bytes; false when the plug-in refuses.
bool saveState(Instance& inst, std::string& bytes);
// Loads a state; `chunk` limits each read to test plug-ins against short reads.
bool loadState(Instance& inst, const std::string& bytes, size_t chunk = SIZE_MAX);

// Value text of a parameter value through the plug-in.
std::string valueText(Instance& inst, clap_id id, double value);

} // namespace khost
