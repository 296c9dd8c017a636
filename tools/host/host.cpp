/*
 * Loads a CLAP library, creates one of its plug-ins and drives it with audio blocks, events and
 * saved state. open supplies the factory that create needs, and a plug-in has to be destroyed
 * before close unloads the code behind its function pointers. Calls in the other direction arrive
 * through the clap_host_t record, whose host_data leads back to the Host. Requests made there are
 * only counted or noted, and serveCallback later answers the pending main-thread ones. Event lists
 * and state streams work the same way, with a ctx pointer leading back to the object that holds
 * the data.
 */
#include "tools/host/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace khost {

bool open(Module& m, const std::string& path) {
    m = Module{};
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle of a
    // later call.
    m.so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.so) {
        const char* e = dlerror();
        m.error = e ? e : "cannot load " + path;
        return false;
    }
    m.entry = static_cast<const clap_plugin_entry_t*>(dlsym(m.so, "clap_entry"));
    if (!m.entry) {
        m.error = path + ": no clap_entry symbol";
    } else if (!clap_version_is_compatible(m.entry->clap_version)) {
        m.error = path + ": incompatible CLAP version";
    } else if (!m.entry->init || !m.entry->init(path.c_str())) {
        m.error = path + ": entry init failed";
    } else {
        m.factory = static_cast<const clap_plugin_factory_t*>(m.entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (m.factory)
            return true;
        // init has succeeded on this path, so deinit must balance it before the library is
        // unloaded; the branches above have no initialised entry to undo.
        m.entry->deinit();
        m.error = path + ": no plug-in factory";
    }
    dlclose(m.so);
    m.so = nullptr;
    m.entry = nullptr;
    return false;
}

// A non-null entry means that init succeeded, since open clears it on failure. Clearing the
// pointers makes a second close do nothing.
void close(Module& m) {
    if (m.entry)
        m.entry->deinit();
    if (m.so)
        dlclose(m.so);
    m.so = nullptr;
    m.entry = nullptr;
    m.factory = nullptr;
}

namespace {

Host& hostOf(const clap_host_t* h) { return *static_cast<Host*>(h->host_data); }

// The tables handed out are members of the Host, so they stay valid only as long as it does. An
// extension left out of the offers gets the same null as an unknown id.
const void* hostExt(const clap_host_t* h, const char* id) {
    Host& host = hostOf(h);
    if (!id)
        return nullptr;
    if (host.offers.params && !std::strcmp(id, CLAP_EXT_PARAMS))
        return &host.params;
    if (host.offers.timer && !std::strcmp(id, CLAP_EXT_TIMER_SUPPORT))
        return &host.timerSupport;
    if (host.offers.threadCheck && !std::strcmp(id, CLAP_EXT_THREAD_CHECK))
        return &host.threadCheck;
    return nullptr;
}

void hostRestart(const clap_host_t* h) { hostOf(h).restartRequests++; }
void hostProcess(const clap_host_t* h) { hostOf(h).processRequests++; }
void hostCallback(const clap_host_t* h) { hostOf(h).callbackRequests++; }

void paramsRescan(const clap_host_t*, clap_param_rescan_flags) {}
void paramsClear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
void paramsFlush(const clap_host_t* h) { hostOf(h).flushRequests++; }

// Ids come from a rising counter, so unregistering a timer does not free its id for the next one.
bool timerRegister(const clap_host_t* h, uint32_t periodMs, clap_id* id) {
    Host& host = hostOf(h);
    if (!id)
        return false;
    *id = host.nextTimerId++;
    host.timers.push_back({*id, periodMs});
    return true;
}

bool timerUnregister(const clap_host_t* h, clap_id id) {
    Host& host = hostOf(h);
    auto it = std::find_if(host.timers.begin(), host.timers.end(), [&](const Timer& t) { return t.id == id; });
    if (it == host.timers.end())
        return false;
    host.timers.erase(it);
    return true;
}

bool isMain(const clap_host_t* h) { return std::this_thread::get_id() == hostOf(h).mainThread; }
// While a process call runs through the host's helper, its thread is the
// audio thread; otherwise the host runs its audio on its main thread (an
// offline render, a test driving blocks by hand).
bool isAudio(const clap_host_t* h) {
    const Host& host = hostOf(h);
    const std::thread::id me = std::this_thread::get_id();
    // Loaded once, so that the test for "no audio thread" and the comparison see the same value.
    const std::thread::id audio = host.audioThread.load();
    return audio != std::thread::id{} ? me == audio : me == host.mainThread;
}

} // namespace

Host::Host(Offers o) : offers(o) {
    record.clap_version = CLAP_VERSION_INIT;
    // hostOf depends on this address, so the Host must stay where it was constructed while a
    // plug-in holds the record.
    record.host_data = this;
    record.name = "keelhorn host";
    record.vendor = "brasswick";
    record.url = "";
    record.version = "1.0";
    record.get_extension = o.getExtension ? hostExt : nullptr;
    record.request_restart = hostRestart;
    record.request_process = hostProcess;
    record.request_callback = o.requestCallback ? hostCallback : nullptr;
    params = {paramsRescan, paramsClear, paramsFlush};
    timerSupport = {timerRegister, timerUnregister};
    threadCheck = {isMain, isAudio};
}

// The body runs before the members are torn down, so the plug-in can still call into its host
// while it is being destroyed.
Instance::~Instance() { destroy(*this); }

// Any plug-in already in `inst` is destroyed first. An empty id picks the factory's first plug-in.
bool create(const Module& m, Instance& inst, const std::string& id) {
    destroy(inst);
    if (!m.factory)
        return false;
    std::string pid = id;
    if (pid.empty()) {
        if (m.factory->get_plugin_count(m.factory) == 0)
            return false;
        const clap_plugin_descriptor_t* d = m.factory->get_plugin_descriptor(m.factory, 0);
        if (!d || !d->id)
            return false;
        pid = d->id;
    }
    inst.plugin = m.factory->create_plugin(m.factory, &inst.host.record, pid.c_str());
    if (!inst.plugin)
        return false;
    // CLAP requires destroy even after a failed init, and forbids get_extension before init, hence
    // the lookups further down.
    if (!inst.plugin->init(inst.plugin)) {
        destroy(inst);
        return false;
    }
    auto ext = [&](const char* name) { return inst.plugin->get_extension(inst.plugin, name); };
    inst.params = static_cast<const clap_plugin_params_t*>(ext(CLAP_EXT_PARAMS));
    inst.state = static_cast<const clap_plugin_state_t*>(ext(CLAP_EXT_STATE));
    inst.ports = static_cast<const clap_plugin_audio_ports_t*>(ext(CLAP_EXT_AUDIO_PORTS));
    inst.cap = static_cast<const clap_plugin_configurable_audio_ports_t*>(ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
    if (!inst.cap)
        inst.cap = static_cast<const clap_plugin_configurable_audio_ports_t*>(
            ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT));
    inst.latency = static_cast<const clap_plugin_latency_t*>(ext(CLAP_EXT_LATENCY));
    inst.render = static_cast<const clap_plugin_render_t*>(ext(CLAP_EXT_RENDER));
    inst.gui = static_cast<const clap_plugin_gui_t*>(ext(CLAP_EXT_GUI));
    inst.timer = static_cast<const clap_plugin_timer_support_t*>(ext(CLAP_EXT_TIMER_SUPPORT));
    return true;
}

// The extension tables belong to the plug-in, so their pointers go with it; saveState, loadState
// and valueText then fail on the null instead of calling into it.
void destroy(Instance& inst) {
    if (inst.plugin)
        inst.plugin->destroy(inst.plugin);
    inst.plugin = nullptr;
    inst.params = nullptr;
    inst.state = nullptr;
    inst.ports = nullptr;
    inst.cap = nullptr;
    inst.latency = nullptr;
    inst.render = nullptr;
    inst.gui = nullptr;
    inst.timer = nullptr;
}

// The exchange takes all pending requests at once: three requests give one on_main_thread call.
// Because the count is zeroed beforehand, a request made during that call is kept for the next
// one.
bool serveCallback(Instance& inst) {
    if (!inst.plugin || inst.host.callbackRequests.exchange(0) == 0)
        return false;
    inst.plugin->on_main_thread(inst.plugin);
    return true;
}

// ---- event lists ----

namespace {

uint32_t inSize(const clap_input_events_t* l) { return uint32_t(static_cast<EventList*>(l->ctx)->size()); }

const clap_event_header_t* inGet(const clap_input_events_t* l, uint32_t k) {
    return static_cast<EventList*>(l->ctx)->at(k);
}

bool outPush(const clap_output_events_t* l, const clap_event_header_t* e) {
    if (!e || e->size < sizeof(clap_event_header_t))
        return false;
    static_cast<EventList*>(l->ctx)->push(e);
    return true;
}

} // namespace

// Both interfaces carry this object's address as ctx, so they serve the list only where it was
// constructed.
EventList::EventList() {
    in = {this, inSize, inGet};
    out = {this, outPush};
}

void EventList::push(const clap_event_header_t* e) {
    // Events are stored 8-byte aligned so that their double fields can be read in place.
    size_t at = (bytes.size() + 7) & ~size_t(7);
    // Growing may move the storage, which is why offsets are kept and not pointers; a pointer from
    // at() holds only until the next push. After 20 stored bytes the next event starts at 24.
    bytes.resize(at + std::max<size_t>(e->size, sizeof(clap_event_header_t)));
    std::memcpy(bytes.data() + at, e, e->size);
    offsets.push_back(at);
}

// Events keep the order of the calls and are not sorted, so push them by rising time, as CLAP
// expects of input events.
void EventList::pushValue(clap_id id, double value, uint32_t time) {
    clap_event_param_value_t ev{};
    ev.header = {sizeof(ev), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    ev.param_id = id;
    // In CLAP, -1 is the wildcard: the value applies to the parameter as a whole, not to one note,
    // port, channel or key.
    ev.note_id = -1;
    ev.port_index = -1;
    ev.channel = -1;
    ev.key = -1;
    ev.value = value;
    push(&ev.header);
}

void EventList::clear() {
    bytes.clear();
    offsets.clear();
}

const clap_event_header_t* EventList::at(size_t k) const {
    if (k >= offsets.size())
        return nullptr;
    return reinterpret_cast<const clap_event_header_t*>(bytes.data() + offsets[k]);
}

// ---- audio ----

void Block::setup(uint32_t inChannels, uint32_t outChannels, uint32_t n, bool wide) {
    frames = n;
    use64 = wide;
    in32.assign(wide ? 0 : inChannels, std::vector<float>(n));
    out32.assign(wide ? 0 : outChannels, std::vector<float>(n));
    in64.assign(wide ? inChannels : 0, std::vector<double>(n));
    out64.assign(wide ? outChannels : 0, std::vector<double>(n));
    inPtr32.clear();
    outPtr32.clear();
    inPtr64.clear();
    outPtr64.clear();
    for (auto& c : in32)
        inPtr32.push_back(c.data());
    for (auto& c : out32)
        outPtr32.push_back(c.data());
    for (auto& c : in64)
        inPtr64.push_back(c.data());
    for (auto& c : out64)
        outPtr64.push_back(c.data());
    // Built last, because the ports point into the pointer vectors, which may move while they
    // grow. Just one of the 32-bit and 64-bit pointers is set; the final zero promises no constant
    // channels.
    inPort = {wide ? nullptr : inPtr32.data(), wide ? inPtr64.data() : nullptr, inChannels, 0, 0};
    outPort = {wide ? nullptr : outPtr32.data(), wide ? outPtr64.data() : nullptr, outChannels, 0, 0};
}

clap_process_status process(Instance& inst, Block& b, EventList* in, EventList* out, int64_t steadyTime) {
    return process(inst.plugin, inst.host, b, in, out, steadyTime);
}

clap_process_status process(const clap_plugin_t* plugin, Host& host, Block& b, EventList* in, EventList* out,
                            int64_t steadyTime) {
    // Stand in for lists the caller leaves null, so the plug-in gets valid ones; events it pushes
    // to emptyOut are dropped on return.
    EventList emptyIn, emptyOut;
    clap_process_t p{};
    p.steady_time = steadyTime;
    p.frames_count = b.frames;
    p.transport = nullptr;
    p.audio_inputs = &b.inPort;
    p.audio_outputs = &b.outPort;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;
    p.in_events = in ? &in->in : &emptyIn.in;
    p.out_events = out ? &out->out : &emptyOut.out;
    // Makes isAudio answer for this thread during the call; the empty id stored afterwards hands
    // that role back to the main thread.
    host.audioThread.store(std::this_thread::get_id());
    clap_process_status s = plugin->process(plugin, &p);
    host.audioThread.store(std::thread::id{});
    return s;
}

// ---- state ----

namespace {

struct ReadCtx {
    const std::string* bytes;
    size_t pos;
    size_t chunk;
};

int64_t memWrite(const clap_ostream_t* s, const void* buf, uint64_t size) {
    static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buf), size_t(size));
    return int64_t(size);
}

// Returns at most `chunk` bytes, so load has to cope with short reads: 10 bytes with a chunk of 4
// arrive as 4, 4 and 2, then 0 for the end.
int64_t memRead(const clap_istream_t* s, void* buf, uint64_t size) {
    auto* r = static_cast<ReadCtx*>(s->ctx);
    size_t n = std::min<size_t>({size_t(size), r->chunk, r->bytes->size() - r->pos});
    std::memcpy(buf, r->bytes->data() + r->pos, n);
    r->pos += n;
    return int64_t(n);
}

} // namespace

bool saveState(Instance& inst, std::string& bytes) {
    bytes.clear();
    if (!inst.state)
        return false;
    clap_ostream_t s{&bytes, memWrite};
    return inst.state->save(inst.plugin, &s);
}

bool loadState(Instance& inst, const std::string& bytes, size_t chunk) {
    if (!inst.state)
        return false;
    // A chunk of 0 is raised to 1, since a read of no bytes would look like the end of the stream.
    ReadCtx ctx{&bytes, 0, std::max<size_t>(chunk, 1)};
    clap_istream_t s{&ctx, memRead};
    return inst.state->load(inst.plugin, &s);
}

// An empty result can mean no params extension, a refused conversion or a text that is itself
// empty.
std::string valueText(Instance& inst, clap_id id, double value) {
    char buf[256] = {};
    if (!inst.params || !inst.params->value_to_text(inst.plugin, id, value, buf, sizeof(buf)))
        return {};
    return buf;
}

} // namespace khost
