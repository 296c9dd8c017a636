#include "tools/live/session.h"

#include <jack/jack.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/cli/presets.h"
#include "tools/cli/resolve.h"
#include "tools/host/host.h"
#include "tools/live/audio.h"
#include "tools/live/state_file.h"
#include "tools/live/window.h"

namespace klive {

namespace {

using Clock = std::chrono::steady_clock;

// The main loop wakes at least this often to serve what the plug-in asked
// for from the audio thread (callbacks, which the audio thread only counts).
constexpr int kPollMs = 10;
// Callbacks served in a row; a callback may ask for the next one.
constexpr int kMaxCallbacks = 8;

struct TimerDue {
    clap_id id;
    Clock::time_point next;
};

// Everything a session holds, released in reverse order on every path.
struct Live {
    kcli::LiveOptions opts;
    std::string statePath;
    int sigFd = -1;
    int wakeFd = -1;
    khost::Module module;
    std::unique_ptr<khost::Instance> inst;
    const void* (*baseExtension)(const clap_host_t*, const char*) = nullptr;
    Audio audio;
    bool active = false;
    bool jackActive = false;
    EditorWindow win;
    std::vector<TimerDue> timers;
    uint32_t resizeW = 0, resizeH = 0;  // the editor's last size request

    Live() = default;
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    ~Live();
};

// The session of this process, for the host extensions the plug-in calls
// without a pointer of ours (there is one session per process).
Live* gLive = nullptr;

void stopPlugin(Live& s) {
    if (!s.active)
        return;
    stopAudio(s.audio);
    s.inst->plugin->deactivate(s.inst->plugin);
    s.active = false;
}

Live::~Live() {
    stopPlugin(*this);
    // Once the server has shut down the client is left alone: libjack's
    // close then sometimes deadlocks against libjack's own client thread
    // (the main thread waiting on a lock of it for ever, as seen in about one
    // session in ten). The process ends right after; the client ends with it.
    const bool serverGone = audio.shutdown.load();
    if (jackActive && !serverGone)
        jack_deactivate(audio.client);
    if (inst)
        closeEditorWindow(win, *inst);
    inst.reset();
    if (audio.client && !serverGone)
        jack_client_close(audio.client);
    khost::close(module);
    if (sigFd >= 0)
        ::close(sigFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
    gLive = nullptr;
}

// ---- host extensions beyond the host library's ----

bool hostIsAudio(const clap_host_t*) { return onAudioThread(); }

void guiHintsChanged(const clap_host_t*) {}
bool guiRequestResize(const clap_host_t*, uint32_t w, uint32_t h) {
    if (!gLive || !gLive->win.editor)
        return false;
    gLive->resizeW = w;
    gLive->resizeH = h;
    return true;
}
bool guiRequestShow(const clap_host_t*) { return false; }
bool guiRequestHide(const clap_host_t*) { return false; }
void guiClosed(const clap_host_t*, bool) {
    if (gLive)
        gLive->win.closed = true;
}
const clap_host_gui_t kHostGui = {guiHintsChanged, guiRequestResize, guiRequestShow, guiRequestHide, guiClosed};

const void* hostExtension(const clap_host_t* h, const char* id) {
    if (id && !std::strcmp(id, CLAP_EXT_GUI))
        return &kHostGui;
    return gLive && gLive->baseExtension ? gLive->baseExtension(h, id) : nullptr;
}

// ---- start-up ----

int fail(const std::string& message) {
    std::fprintf(stderr, "keelhorn: %s\n", message.c_str());
    return 1;
}

void warn(const std::string& message) { std::fprintf(stderr, "keelhorn: warning: %s\n", message.c_str()); }

// libjack's own messages are many lines for one problem (a missing server
// gives four); the session says what went wrong itself.
void quiet(const char*) {}

// The name of a signal that arrived, or null. Signals are blocked in every
// thread and collected here, so none interrupts a step half-way.
const char* takeSignal(const Live& s) {
    signalfd_siginfo si{};
    if (::read(s.sigFd, &si, sizeof(si)) != ssize_t(sizeof(si)))
        return nullptr;
    switch (si.ssi_signo) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "SIGHUP";
    }
}

std::string serverName() {
    const char* n = std::getenv("JACK_DEFAULT_SERVER");
    return n && n[0] ? n : "default";
}

std::string openError(jack_status_t st, const std::string& name) {
    if (st & JackServerFailed)
        return "no JACK server '" + serverName() +
               "' is running; start one first (jackd -d alsa, qjackctl, or PipeWire's JACK service)";
    if (st & (JackInvalidOption | JackNameNotUnique))
        return "JACK refused the client name '" + name + "'";
    char buf[96];
    std::snprintf(buf, sizeof(buf), "cannot open a JACK client (status 0x%x)", unsigned(st));
    return buf;
}

void serveCallbacks(khost::Instance& inst) {
    for (int k = 0; k < kMaxCallbacks && khost::serveCallback(inst); ++k) {
    }
}

// Asks for mono in and stereo out, else mono out (played on both outputs).
// The channel counts the plug-in then reports; false with `error` set when
// it offers nothing this host can feed.
bool configurePorts(khost::Instance& inst, uint32_t& outChannels, std::string& error) {
    if (inst.cap) {
        for (uint32_t out : {2u, 1u}) {
            clap_audio_port_configuration_request_t req[2] = {
                {true, 0, 1, CLAP_PORT_MONO, nullptr},
                {false, 0, out, out == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO, nullptr}};
            if (inst.cap->can_apply_configuration(inst.plugin, req, 2) &&
                inst.cap->apply_configuration(inst.plugin, req, 2))
                break;
        }
    }
    uint32_t in = 1;
    outChannels = 2;
    if (inst.ports) {
        clap_audio_port_info_t info{};
        in = inst.ports->count(inst.plugin, true) > 0 && inst.ports->get(inst.plugin, 0, true, &info)
                 ? info.channel_count
                 : 0;
        outChannels = inst.ports->count(inst.plugin, false) > 0 && inst.ports->get(inst.plugin, 0, false, &info)
                          ? info.channel_count
                          : 0;
    }
    if (in != 1 || outChannels < 1 || outChannels > 2) {
        error = "the plug-in takes " + std::to_string(in) + " input and " + std::to_string(outChannels) +
                " output channels; live plays mono in, mono or stereo out";
        return false;
    }
    return true;
}

// Activates the plug-in for the server's rate and block size; the process
// callback plays it once `running` is set.
bool activate(Live& s, uint32_t rate, uint32_t frames) {
    const clap_plugin_t* p = s.inst->plugin;
    if (!p->activate(p, double(rate), 1, frames))
        return false;
    s.active = true;
    s.audio.rate = rate;
    s.audio.maxFrames = frames;
    s.audio.pluginLatency.store(s.inst->latency ? s.inst->latency->get(p) : 0);
    serveCallbacks(*s.inst);
    return true;
}

// Connects `ours` to the port named `theirs` (an input takes from it, an
// output feeds it). False with `error` set.
bool connectPort(Live& s, jack_port_t* ours, const std::string& theirs, bool input, std::string& error) {
    jack_port_t* other = jack_port_by_name(s.audio.client, theirs.c_str());
    if (!other) {
        error = "there is no JACK port '" + theirs + "' (jack_lsp lists them)";
        return false;
    }
    const std::string mine = jack_port_name(ours);
    const int rc = input ? jack_connect(s.audio.client, theirs.c_str(), mine.c_str())
                         : jack_connect(s.audio.client, mine.c_str(), theirs.c_str());
    if (rc != 0 && rc != EEXIST) {
        error = "cannot connect '" + (input ? theirs : mine) + "' to '" + (input ? mine : theirs) + "'";
        return false;
    }
    return true;
}

// The first physical ports of a direction, as JACK lists them.
std::vector<std::string> physicalPorts(jack_client_t* c, unsigned long flags) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
    for (const char** p = ports; p && *p; ++p)
        names.push_back(*p);
    if (ports)
        jack_free(ports);
    return names;
}

bool connectPorts(Live& s, std::string& error) {
    if (s.opts.noConnect)
        return true;
    std::string in = s.opts.in;
    std::vector<std::string> outs = s.opts.outs;
    if (in.empty()) {
        std::vector<std::string> capture = physicalPorts(s.audio.client, JackPortIsOutput);
        if (!capture.empty())
            in = capture[0];
    }
    if (outs.empty()) {
        outs = physicalPorts(s.audio.client, JackPortIsInput);
        if (outs.size() > 2)
            outs.resize(2);
    }
    if (!in.empty() && !connectPort(s, s.audio.in, in, true, error))
        return false;
    for (size_t k = 0; k < outs.size(); ++k)
        if (!connectPort(s, s.audio.out[k], outs[k], false, error))
            return false;
    return true;
}

// The largest latency of a direction among the ports `ours` is connected
// to, as their owners report it (ours follow from them only once JACK has
// run the latency callbacks, which it does in its own time).
uint32_t connectedLatency(jack_client_t* c, jack_port_t* ours, jack_latency_callback_mode_t mode) {
    uint32_t most = 0;
    const char** names = jack_port_get_all_connections(c, ours);
    for (const char** n = names; n && *n; ++n) {
        jack_latency_range_t r{};
        if (jack_port_t* p = jack_port_by_name(c, *n)) {
            jack_port_get_latency_range(p, mode, &r);
            most = std::max(most, r.max);
        }
    }
    if (names)
        jack_free(names);
    return most;
}

void printStartLine(Live& s) {
    jack_recompute_total_latencies(s.audio.client);
    jack_latency_range_t cap{}, play{};
    cap.max = connectedLatency(s.audio.client, s.audio.in, JackCaptureLatency);
    for (jack_port_t* out : s.audio.out)
        play.max = std::max(play.max, connectedLatency(s.audio.client, out, JackPlaybackLatency));
    const uint32_t own = s.audio.pluginLatency.load();
    const double rate = s.audio.rate;
    const double total = double(cap.max + own + play.max);
    std::printf("keelhorn live: client '%s' on JACK server '%s', %u Hz, %u frames a period (%.1f ms); latency "
                "%.1f ms (capture %u + plug-in %u + playback %u frames)\n",
                jack_get_client_name(s.audio.client), serverName().c_str(), s.audio.rate, s.audio.maxFrames,
                1000.0 * s.audio.maxFrames / rate, 1000.0 * total / rate, cap.max, own, play.max);
    std::fflush(stdout);
}

// ---- the main loop ----

// Follows the host timers the plug-in has registered, and runs those due.
// Returns the milliseconds until the next one is due.
int runTimers(Live& s) {
    khost::Host& h = s.inst->host;
    const Clock::time_point now = Clock::now();
    std::erase_if(s.timers, [&](const TimerDue& t) {
        return std::none_of(h.timers.begin(), h.timers.end(), [&](const khost::Timer& x) { return x.id == t.id; });
    });
    for (const khost::Timer& t : h.timers)
        if (std::none_of(s.timers.begin(), s.timers.end(), [&](const TimerDue& d) { return d.id == t.id; }))
            s.timers.push_back({t.id, now + std::chrono::milliseconds(t.periodMs)});
    // on_timer may register or unregister timers: work on a copy.
    const std::vector<khost::Timer> registered = h.timers;
    for (const khost::Timer& t : registered) {
        auto due = std::find_if(s.timers.begin(), s.timers.end(), [&](const TimerDue& d) { return d.id == t.id; });
        if (due == s.timers.end() || due->next > now)
            continue;
        const auto period = std::chrono::milliseconds(std::max<uint32_t>(t.periodMs, 1));
        due->next = std::max(due->next + period, now + period / 2);
        if (s.inst->timer)
            s.inst->timer->on_timer(s.inst->plugin, t.id);
    }
    int wait = kPollMs;
    for (const TimerDue& d : s.timers) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.next - Clock::now()).count();
        wait = std::min<int>(wait, int(std::max<long long>(ms, 0)));
    }
    return wait;
}

// Activates the plug-in anew where the server's rate or block size changed
// or the plug-in asked for a restart. False when it refuses to run.
bool followServer(Live& s, std::string& error) {
    const uint32_t frames = s.audio.serverFrames.load(), rate = s.audio.serverRate.load();
    const bool restart = s.inst->host.restartRequests.exchange(0) > 0;
    if (!restart && frames == s.audio.maxFrames && rate == s.audio.rate)
        return true;
    stopPlugin(s);
    if (!activate(s, rate, frames)) {
        error = "the plug-in refused to run at " + std::to_string(rate) + " Hz with blocks of " +
                std::to_string(frames) + " frames";
        return false;
    }
    s.audio.running.store(true);
    jack_recompute_total_latencies(s.audio.client);
    std::printf("keelhorn live: now %u Hz, %u frames a period\n", rate, frames);
    std::fflush(stdout);
    return true;
}

// A flush the plug-in asks for while no block carries it.
void serveFlush(Live& s) {
    if (s.inst->host.flushRequests.exchange(0) == 0 || s.audio.running.load() || !s.inst->params)
        return;
    khost::EventList in, out;
    s.inst->params->flush(s.inst->plugin, &in.in, &out.out);
}

void drain(int fd) {
    uint64_t v = 0;
    while (::read(fd, &v, sizeof(v)) == ssize_t(sizeof(v))) {
    }
}

// Runs until a signal, the window's close or the server's end. Returns the
// exit code.
int loop(Live& s) {
    int rc = 0;
    std::string error;
    for (;;) {
        const int wait = runTimers(s);
        pollfd fds[3] = {{s.sigFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}, {windowFd(s.win), POLLIN, 0}};
        poll(fds, fds[2].fd >= 0 ? 3 : 2, wait);
        if (takeSignal(s))
            break;
        drain(s.wakeFd);
        if (s.audio.shutdown.load()) {
            const std::string why = s.audio.shutdownReason;
            std::fprintf(stderr, "keelhorn: the JACK server shut down%s%s%s\n", why.empty() ? "" : " (",
                         why.c_str(), why.empty() ? "" : ")");
            rc = 1;
            break;
        }
        if (!followServer(s, error)) {
            std::fprintf(stderr, "keelhorn: %s\n", error.c_str());
            rc = 1;
            break;
        }
        serveCallbacks(*s.inst);
        serveFlush(s);
        pumpWindow(s.win, *s.inst);
        if (s.resizeW > 0) {
            resizeWindow(s.win, *s.inst, s.resizeW, s.resizeH);
            s.resizeW = s.resizeH = 0;
        }
        if (s.win.closed)
            break;
    }
    return rc;
}

// A state file that could not be read or that the plug-in refused (damaged,
// or from a newer version) is left as it is; the session starts from the
// defaults and saves its own state beside it. One warning line says so.
void keepRefusedState(Live& s, const std::string& why) {
    const std::string kept = s.statePath;
    s.statePath = kept + ".new";
    warn(why + "; starting from the defaults. '" + kept + "' is kept as it is; this session's state goes to '" +
         s.statePath + "'");
}

// Saves the state where the next session finds it. False with one line
// printed when it cannot.
bool saveSession(Live& s) {
    std::string bytes, error;
    if (!khost::saveState(*s.inst, bytes)) {
        std::fprintf(stderr, "keelhorn: the plug-in could not save its state; '%s' is left as it was\n",
                     s.statePath.c_str());
        return false;
    }
    if (!makeStateFolder(s.statePath, error) || !writeStateFile(s.statePath, bytes, error)) {
        std::fprintf(stderr, "keelhorn: the state was not saved: %s\n", error.c_str());
        return false;
    }
    return true;
}

void printClosingLine(Live& s, bool saved) {
    const uint64_t n = s.audio.loadCount.load();
    const double avg = n ? double(s.audio.loadSum.load()) / double(n) / 1e4 : 0.0;
    const double peak = double(s.audio.loadPeak.load()) / 1e4;
    const uint32_t xruns = s.audio.xruns.load();
    std::printf("keelhorn live: %u xrun%s, DSP load %.1f %% on average, %.1f %% at peak%s%s\n", xruns,
                xruns == 1 ? "" : "s", avg, peak, saved ? "; state saved to " : "", saved ? s.statePath.c_str() : "");
    std::fflush(stdout);
}

} // namespace

int runLive(const kcli::LiveOptions& o) {
    Live s;
    s.opts = o;
    gLive = &s;

    // SIGINT, SIGTERM and SIGHUP are blocked before any thread starts (JACK's
    // and the plug-in's inherit the mask) and read from a descriptor by the
    // main loop, so a signal never interrupts a step half-way.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    s.sigFd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
    s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.sigFd < 0 || s.wakeFd < 0)
        return fail("cannot set up the main loop's descriptors");
    auto interrupted = [&s]() {
        const char* sig = takeSignal(s);
        if (sig)
            std::fprintf(stderr, "keelhorn: %s during start-up; nothing was saved\n", sig);
        return sig != nullptr;
    };

    // A place for the state, before anything is started.
    if (o.state.empty() && defaultStatePath(o.name).empty())
        return fail("there is no place for the state (set HOME or XDG_CONFIG_HOME, or use --state FILE)");
    std::string error;

    if (!o.noGui && !openDisplay(s.win, error))
        return fail(error);

    // The server.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    s.audio.client = jack_client_open(o.name.c_str(), JackNoStartServer, &status);
    if (!s.audio.client)
        return fail(openError(status, o.name));
    if (interrupted())
        return 130;

    // The saved state: the client's own (the name the server gave, which
    // differs from the one asked for when that is taken), or --state FILE.
    s.statePath = o.state.empty() ? defaultStatePath(jack_get_client_name(s.audio.client)) : o.state;
    std::string stateBytes;
    const int stateRead = readStateFile(s.statePath, stateBytes, error);
    if (stateRead == kStateUnreadable)
        keepRefusedState(s, error);

    // The plug-in, with the host services a live host adds.
    if (!khost::open(s.module, o.plugin))
        return fail(s.module.error);
    s.inst = std::make_unique<khost::Instance>();
    khost::Host& host = s.inst->host;
    host.threadCheck.is_audio_thread = hostIsAudio;
    s.baseExtension = host.record.get_extension;
    host.record.get_extension = hostExtension;
    if (!khost::create(s.module, *s.inst))
        return fail(o.plugin + ": the module created no plug-in");
    std::vector<kcli::ParamValue> sets;
    if (!kcli::resolveSets(*s.inst, o.sets, sets, error))
        return fail(error);
    if (stateRead == kStateRead && !khost::loadState(*s.inst, stateBytes)) {
        keepRefusedState(s, "the state in '" + s.statePath + "' is damaged");
        // A fresh instance, so that nothing of a half-read state stays.
        if (!khost::create(s.module, *s.inst))
            return fail(o.plugin + ": the module created no plug-in");
    }
    // A preset goes on top of the restored state, through the plug-in's own
    // preset loader (the state then keeps its name), and --set on top of it.
    if (!o.preset.empty() && !kcli::applyPreset(kcli::discoveryFactory(s.module), *s.inst, o.preset, error))
        return fail(error);
    if (!configurePorts(*s.inst, s.audio.outChannels, error))
        return fail(error);
    if (!sets.empty() && s.inst->params) {
        khost::EventList in, out;
        for (const kcli::ParamValue& pv : sets)
            in.pushValue(pv.id, pv.value);
        s.inst->params->flush(s.inst->plugin, &in.in, &out.out);
    }
    serveCallbacks(*s.inst);
    if (interrupted())
        return 130;

    // The ports, the activation at the server's rate and block size, and the wiring.
    s.audio.plugin = s.inst->plugin;
    s.audio.wakeFd = s.wakeFd;
    if (!setupAudio(s.audio, error))
        return fail(error);
    const uint32_t rate = s.audio.serverRate.load(), frames = s.audio.serverFrames.load();
    if (!activate(s, rate, frames))
        return fail("the plug-in refused to run at " + std::to_string(rate) + " Hz with blocks of " +
                    std::to_string(frames) + " frames");
    if (jack_activate(s.audio.client) != 0)
        return fail("JACK refused to activate the client");
    s.jackActive = true;
    if (!connectPorts(s, error))
        return fail(error);
    if (interrupted())
        return 130;
    // The plug-in plays from the first cycle after the wiring.
    s.audio.running.store(true);

    if (!o.noGui) {
        const std::string title = std::string(s.inst->plugin->desc->name) + " - " + jack_get_client_name(s.audio.client);
        if (!openEditorWindow(s.win, *s.inst, title, error))
            return fail(error);
    }
    printStartLine(s);

    int rc = loop(s);
    const bool saved = saveSession(s);
    if (!saved)
        rc = 1;
    printClosingLine(s, saved);
    return rc;
}

} // namespace klive
