// Where amplifier instances come from: the process-wide prototype cache,
// activation, the worker's rebuild and resettle jobs, and teardown.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "plugin/apply.h"
#include "plugin/fpmode.h"
#include "plugin/plot.h"
#include "plugin/plugin.h"

namespace {

// Prototypes by (sample rate, configuration key). They are never handed out,
// only copied, and live until the process ends (or the module is unloaded).
std::map<std::pair<double, int>, std::unique_ptr<keel::Amp>>& cache() {
    static std::map<std::pair<double, int>, std::unique_ptr<keel::Amp>> c;
    return c;
}

std::mutex g_protoM;

std::atomic<int> g_ampBuilds{0};

enum JobKind { kRebuild, kResettle };

// Seconds of silence an amplifier runs after its circuit has been brought to
// rest: a few hundred time constants of the loudspeaker model's 3 kHz filter.
constexpr double kFilterSettle = 0.02;

// The sample rates an activation takes, those of real audio interfaces. The
// amplifier settles its circuit for a time in samples, so a rate far above
// these would keep the host waiting for hours, and a rate of zero, a negative
// or a non-finite one gives a circuit without meaning.
constexpr double kMinRate = 8000.0;
constexpr double kMaxRate = 768000.0;

} // namespace

bool rateSupported(double rate) { return rate >= kMinRate && rate <= kMaxRate; }

keel::Amp* newAmp(double sampleRate, int key, const std::atomic<bool>* cancel) {
    {
        std::lock_guard<std::mutex> lock(g_protoM);
        auto it = cache().find({sampleRate, key});
        if (it != cache().end() && it->second)
            return new keel::Amp(*it->second);
    }
    // Built outside the lock: building takes long, and other instances may copy meanwhile.
    keel::Parts parts;
    parts.fullSupply = keyFullSupply(key);
    keel::Setting setting;
    auto built = std::make_unique<keel::Amp>();
    built->init(sampleRate, keyFactor(key), parts, setting, cancel);
    g_ampBuilds.fetch_add(1);
    if (cancel && cancel->load())
        return nullptr;
    std::lock_guard<std::mutex> lock(g_protoM);
    auto& proto = cache()[{sampleRate, key}];
    if (!proto)
        proto = std::move(built);  // the first build for this rate and key becomes the prototype
    return new keel::Amp(*proto);
}

int ampBuildCount() { return g_ampBuilds.load(); }

void freePack(AmpPack* pack) {
    if (!pack)
        return;
    delete pack->amp;
    delete pack->settled;
    delete pack->amp2;
    delete pack;
}

void retire(Plugin& pl, AmpPack* pack) {
    AmpPack* head = pl.retired.load();
    do
        pack->next = head;
    while (!pl.retired.compare_exchange_weak(head, pack));
}

namespace {

void freeRetired(Plugin& pl) {
    AmpPack* p = pl.retired.exchange(nullptr);
    while (p) {
        AmpPack* next = p->next;
        freePack(p);
        p = next;
    }
}

void freeAmps(Plugin& pl) {
    delete pl.amp;
    delete pl.amp2;
    delete pl.settledAmp;
    pl.amp = pl.amp2 = pl.settledAmp = nullptr;
}

// Brings a fresh amplifier to the present values and puts its circuits at
// their operating point there (solved; settled by time only when the solve
// fails, as long as a start from the table always settled).
void settle(Plugin& pl, keel::Amp& a) {
    // The values, with the crossfades jumped and the active core given the whole setting.
    pl.applyTo(&a, true);
    if (a.tapMix < 1) {
        keel::rest(a.coreW, int64_t(std::floor(1.5 * a.coreW.fs)), &pl.cancelJob);
        a.coreWSpare = a.coreW;
        a.refreshRefW();
    }
    if (a.tapMix > 0) {
        keel::rest(a.coreT, int64_t(std::floor(1.5 * a.coreT.fs)), &pl.cancelJob);
        a.coreTSpare = a.coreT;
        a.refreshRefT();
    }
    // The loudspeaker model's filters, outside the circuit, still start from
    // zero; with the full supply the circuit's ripple current runs through
    // them. A short silent run brings them to it, so that a reset starts
    // where a long silence would have left the amplifier.
    double silence[256];
    for (int64_t done = 0; done < int64_t(kFilterSettle * a.fs) && !pl.cancelJob.load(); done += 256) {
        std::fill(std::begin(silence), std::end(silence), 0.0);
        a.process(silence, 256);
    }
    a.peakStage.fill(0.0);
    a.peakOut = 0;
}

// An amplifier whose settled circuit already stands at the present values:
// the setting and switches a reset compares, and with the full supply the
// mains frequency its ripple runs at.
bool settledAtValues(const Plugin& pl, const keel::Amp& a) {
    const double hz = pl.values[P_MAINS].load() > 0.5 ? 50.0 : 60.0;
    return settledMatches(pl, a) && (!a.parts.fullSupply || a.parts.mainsHz == hz);
}

// The body of the worker thread: one rebuild or resettle job.
void runJob(Plugin& pl, JobKind kind, double rate, int key) {
    DenormalsOff fp;
    keel::Amp* a = nullptr;
    auto fail = [&] {
        delete a;
        if (kind == kResettle)
            pl.resettleInFlight.exchange(false);
        pl.jobInFlight.exchange(false);
    };
    try {
        a = newAmp(rate, key, &pl.cancelJob);
        if (!a)
            return fail();
        auto pack = std::make_unique<AmpPack>();
        snapshotValues(pl, pack->values);
        settle(pl, *a);
        while (pl.holdJobs.load() && !pl.cancelJob.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (pl.cancelJob.load())
            return fail();
        pack->key = key;
        if (kind == kRebuild) {
            pack->settled = new keel::Amp(*a);
            // The right channel's amplifier is copied from the left one on the
            // audio thread; its storage must have the new configuration's sizes.
            pack->amp2 = new keel::Amp(*a);
            pack->amp = a;
        } else {
            pack->settled = a;
        }
        a = nullptr;
        std::atomic<AmpPack*>& slot = kind == kRebuild ? pl.rebuilt : pl.resettled;
        freePack(slot.exchange(pack.release()));
        // jobInFlight stays set until the audio thread takes the pack.
    } catch (...) {
        fail();
    }
}

// Starts a job on the worker thread; with workerM held. A resettle job
// counts as asked for while it runs, so that the audio thread asks for no
// second one meanwhile.
void startJob(Plugin& pl, JobKind kind, int key) {
    if (pl.worker.joinable())
        pl.worker.join();
    pl.jobInFlight.exchange(true);
    if (kind == kResettle)
        pl.resettleInFlight.exchange(true);
    try {
        pl.worker = std::thread(runJob, std::ref(pl), kind, pl.sampleRate, key);
    } catch (...) {
        pl.jobInFlight.exchange(false);
        if (kind == kResettle)
            pl.resettleInFlight.exchange(false);
    }
}

} // namespace

void Plugin::joinWorker() {
    std::lock_guard<std::mutex> lock(workerM);
    cancelJob.exchange(true);
    if (worker.joinable())
        worker.join();
    cancelJob.exchange(false);
    jobInFlight.exchange(false);
    freePack(rebuilt.exchange(nullptr));
    freeRetired(*this);
    freePack(pendingPack);
    pendingPack = nullptr;
    applyPending = false;
    fadeLen = fadePos = fadeDir = fadeHold = 0;
    freePack(resettled.exchange(nullptr));
    resettleRequested.exchange(false);
    resettleInFlight.exchange(false);
    wantedSamples = 0;
}

// Builds the amplifiers and the scratch buffers first and takes them only
// when all exist: an activation that cannot (memory runs out, or the sample
// rate is none an audio interface runs at) answers false and leaves an
// inactive instance without amplifiers, which can be deactivated, activated
// again or destroyed.
bool pl_activate(const clap_plugin_t* p, double rate, uint32_t, uint32_t maxFrames) {
    Plugin& pl = *self(p);
    pl.joinWorker();
    freeAmps(pl);
    pl.maxFrames = 0;
    if (!rateSupported(rate))
        return false;
    const int key = configKeyOf(pl.values, rate, pl.offline.load());
    std::unique_ptr<keel::Amp> settled, amp, amp2;
    std::vector<double> bufL, bufR;
    try {
        settled.reset(newAmp(rate, key, nullptr));
        if (!settled)
            return false;
        // The prototype stands at the default setting. Settled at the present
        // values instead, the first reset starts where the knobs are and
        // needs no fade-in, so the first note keeps its attack.
        if (!settledAtValues(pl, *settled)) {
            DenormalsOff fp;  // as the worker's settling runs
            settle(pl, *settled);
        }
        amp = std::make_unique<keel::Amp>(*settled);
        amp2 = std::make_unique<keel::Amp>(*settled);
        bufL.assign(size_t(maxFrames) + 16, 0.0);
        bufR.assign(size_t(maxFrames) + 16, 0.0);
    } catch (...) {
        return false;
    }
    pl.sampleRate = rate;
    pl.maxFrames = maxFrames;
    pl.settledAmp = settled.release();
    pl.amp = amp.release();
    pl.amp2 = amp2.release();
    pl.bufL.swap(bufL);
    pl.bufR.swap(bufR);
    pl.configKey.exchange(key);
    pl.dirty.exchange(true);
    pl.monoShared = pl.amp2Stale = true;
    clearDelays(pl);
    clearHeldPeak(pl.held, heldPeakSamples(rate));
    pl.silentSamples = 0;
    pl.idle.exchange(false);
    pl.resetRequested.exchange(true);
    pl.lastProcessEnd = 0;
    pl.lastSteady = -1;
    pl.active.exchange(true);
    registerServiceTimer(pl);
    return true;
}

void pl_deactivate(const clap_plugin_t* p) {
    Plugin& pl = *self(p);
    pl.active.exchange(false);
    unregisterServiceTimer(pl);
    pl.joinWorker();
    freeAmps(pl);
    pl.maxFrames = 0;
}

void pl_main(const clap_plugin_t* p) { serveMain(*self(p)); }

void askResettle(Plugin& pl) {
    if (!pl.active.load())
        return;
    pl.resettleInFlight.exchange(true);
    pl.resettleRequested.exchange(true);
}

void serveMain(Plugin& pl) {
    pl.callbackRequested.exchange(false);
    freeRetired(pl);
    std::lock_guard<std::mutex> lock(pl.workerM);
    if (!pl.active.load() || pl.jobInFlight.load())
        return;
    const int key = wantedKey(pl);
    if (key != pl.configKey.load()) {
        // The rebuild settles its amplifiers at the present values, which
        // stands in for a resettle asked for before it.
        pl.resettleRequested.exchange(false);
        pl.resettleInFlight.exchange(false);
        startJob(pl, kRebuild, key);
    } else if (pl.resettleRequested.exchange(false))
        startJob(pl, kResettle, pl.configKey.load());
}

void pl_destroy(const clap_plugin_t* p) {
    Plugin* pl = self(p);
    pl->joinWorker();
    unregisterServiceTimer(*pl);
    stopPlots(*pl);
    closeEditor(*pl);
    freeAmps(*pl);
    delete pl;
}
