// The audio thread's block: hand-over of rebuilt and resettled amplifiers,
// parameter events at their sample times with switch fades, input
// reference, the amplifiers themselves, output gain and fades, meters, load
// and idle.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "amp/amp.h"
#include "plugin/bridge.h"
#include "plugin/fpmode.h"
#include "plugin/plugin.h"
#include "plugin/apply.h"
#include "plugin/shield.h"

namespace {

constexpr double kShortFade = 0.003;      // s, before a swap or a switch change, and after a swap
constexpr double kSwitchFadeIn = 0.004;   // s, after a switch change
constexpr int kSwitchMute = 30;           // muted samples after the one at the change
constexpr double kResetFadeIn = 0.15;     // s, after a reset to a settled state that differs
constexpr double kOutSmoothing = 0.02;    // s, time constant of the output gain
constexpr double kResettleDebounce = 0.5; // s of unchanged parameters before a resettle
constexpr double kStallGap = 0.2;         // s between process calls that forces a reset
constexpr double kIdleEntry = 2.0;        // s of silence before idle
// The silence threshold is the single-precision value: a 32-bit sample of
// 0.000001f (just below 1e-6 as a double) counts as signal.
constexpr float kSilentIn = 0.000001f;
constexpr double kSilentOut = 0.0003;
constexpr double kRefFloor = 0.01;
constexpr double kRefCeiling = 1000;
constexpr float kMergeTolerance = 0.0000001f;
constexpr double kMeterRefFloor = 0.1;
constexpr double kReaskPeriod = 0.1;     // s of audio between requests for a callback not yet served

int fadeSamples(double seconds, double rate) { return std::max(1, int(std::lround(seconds * rate))); }

uint32_t g_latency(const clap_plugin_t*) { return kDelayLen; }

// Switches whose change goes through a fade-out, a short mute and a fade-in.
bool switchFadeDiffers(const Plugin& pl) {
    for (int id : {P_JACK, P_STANDBY, P_POWER, P_MAINS, P_TAPER})
        if (pl.values[id].load() != pl.applied[id])
            return true;
    return false;
}

void startFade(Plugin& pl, int len, int dir, int hold) {
    pl.fadeLen = len;
    pl.fadePos = 0;
    pl.fadeDir = dir;
    pl.fadeHold = hold;
}

void copyValues(const Plugin& pl, double* out) {
    for (int k = 0; k < kParamCount; ++k)
        out[k] = pl.values[k].load();
}

// Reads channel c of a port into dst, or zeros when the port has no such
// channel. The scratch buffers hold doubles, as the amplifier computes, so a
// host's 64-bit samples come in whole.
void readChannel(const clap_audio_buffer_t& port, uint32_t c, double* dst, uint32_t n) {
    if (port.data32 && c < port.channel_count && port.data32[c]) {
        const float* src = port.data32[c];
        for (uint32_t i = 0; i < n; ++i)
            dst[i] = double(src[i]);
    } else if (!port.data32 && port.data64 && c < port.channel_count && port.data64[c]) {
        std::memcpy(dst, port.data64[c], sizeof(double) * n);
    } else {
        std::memset(dst, 0, sizeof(double) * n);
    }
}

// Writes a scratch buffer to channel c of a port: rounded to float for a
// 32-bit port, whole for a 64-bit one.
void writeChannel(clap_audio_buffer_t& port, uint32_t c, const double* src, uint32_t n) {
    if (port.data32) {
        if (float* dst = port.data32[c])
            for (uint32_t i = 0; i < n; ++i)
                dst[i] = float(src[i]);
    } else if (port.data64 && port.data64[c]) {
        std::memcpy(port.data64[c], src, sizeof(double) * n);
    }
}

// Runs one amplifier over part of a channel, through the 31-sample delay at 1x.
void runChannel(keel::Amp& a, double* buf, double* delay, int& pos, int start, int count) {
    a.process(buf + start, count);
    if (a.os != 1)
        return;
    for (int i = start; i < start + count; ++i) {
        double out = delay[pos];
        delay[pos] = buf[i];
        buf[i] = out;
        pos = pos + 1 == kDelayLen ? 0 : pos + 1;
    }
}

// Takes a rebuilt pack, and swaps it in once the fade-out has ended.
void takeRebuilt(Plugin& pl) {
    if (!pl.pendingPack && !pl.applyPending) {
        if (AmpPack* pack = pl.rebuilt.exchange(nullptr)) {
            if (pack->key == wantedKey(pl)) {
                pl.pendingPack = pack;
                startFade(pl, fadeSamples(kShortFade, pl.sampleRate), -1, 0);
            } else {
                retire(pl, pack);
                pl.jobInFlight.exchange(false);
                ask_main(pl);
            }
        }
    }
    if (!pl.pendingPack)
        return;
    bool faded = pl.fadeDir < 0 && pl.fadePos >= pl.fadeLen;
    if (!faded && !pl.resetRequested.load())
        return;
    AmpPack* pack = pl.pendingPack;
    std::swap(pack->amp, pl.amp);
    std::swap(pack->settled, pl.settledAmp);
    if (pack->amp2)
        std::swap(pack->amp2, pl.amp2);
    pl.pendingPack = nullptr;
    retire(pl, pack);
    pl.configKey.exchange(ampKey(*pl.amp));
    pl.monoShared = pl.amp2Stale = true;
    pl.dirty.exchange(true);
    clearDelays(pl);
    pl.silentSamples = 0;
    pl.jobInFlight.exchange(false);
    startFade(pl, fadeSamples(kShortFade, pl.sampleRate), +1, 0);
    ask_main(pl);
}

// Takes a resettled pack, or asks for one once the knobs have rested.
void takeResettled(Plugin& pl, uint32_t n) {
    double snap[kParamCount];
    snapshotValues(pl, snap);
    if (AmpPack* pack = pl.resettled.exchange(nullptr)) {
        if (pack->key == pl.configKey.load() && std::equal(snap, snap + kParamCount, pack->values))
            std::swap(pack->settled, pl.settledAmp);
        retire(pl, pack);
        pl.resettleInFlight.exchange(false);
        pl.jobInFlight.exchange(false);
        ask_main(pl);
        return;
    }
    if (!pl.settledAmp || pl.pendingPack || pl.jobInFlight.load() || pl.resettleInFlight.load())
        return;
    if (settledMatches(pl, *pl.settledAmp))
        return;
    if (std::equal(snap, snap + kParamCount, pl.wanted)) {
        pl.wantedSamples += n;
        if (pl.wantedSamples >= int64_t(kResettleDebounce * pl.sampleRate)) {
            pl.wantedSamples = 0;
            pl.resettleInFlight.exchange(true);
            pl.resettleRequested.exchange(true);
            ask_main(pl);
        }
    } else {
        std::copy(snap, snap + kParamCount, pl.wanted);
        pl.wantedSamples = 0;
    }
}

// The pause between process calls that counts as the host having stopped.
double stallGap(const Plugin& pl, uint32_t n) { return std::max(kStallGap, 3.0 * n / pl.sampleRate); }

// The host's sample clock shows that this block follows the last one without
// a gap (steady_time is -1 where the host does not keep one).
bool timelineContinues(const Plugin& pl, int64_t steadyTime) {
    return steadyTime >= 0 && pl.lastSteady >= 0 && steadyTime == pl.lastSteady + int64_t(pl.lastFrames);
}

// A long gap since the last block (the host stalled or paused) asks for a
// reset like the host's own reset call. Checked before the hand-overs, so that
// a rebuilt amplifier waiting for its fade-out is swapped in at once instead
// of waiting for a fade the reset ends. The meters of the time before the gap
// are dropped: they come back with the first reading after it. A wall-clock
// pause is no gap in the audio while the host renders offline, or while its
// sample clock runs on without a gap: the output then never depends on how
// long the host took between blocks.
void detectStall(Plugin& pl, uint32_t n, int64_t steadyTime) {
    const int64_t last = pl.lastProcessEnd.load();
    if (last == 0 || double(steadyNs() - last) * 1e-9 <= stallGap(pl, n) || pl.idle.load())
        return;
    if (pl.offline.load() || timelineContinues(pl, steadyTime))
        return;
    pl.resetRequested.exchange(true);
    pl.meterSamples = 0;
    for (auto& m : pl.meters)
        m.exchange(0.0);
}

// A host may drop a request for a main-thread callback. While one is
// outstanding (the main thread has work waiting), ask again every 0.1 s of audio.
void reaskMain(Plugin& pl, uint32_t n) {
    if (!pl.callbackRequested.load()) {
        pl.reaskSamples = 0;
        return;
    }
    pl.reaskSamples += n;
    if (pl.reaskSamples < int64_t(kReaskPeriod * pl.sampleRate))
        return;
    pl.reaskSamples = 0;
    if (pl.host && pl.host->request_callback)
        pl.host->request_callback(pl.host);
}

// A stall or a host reset brings the settled amplifier back, with the
// present switches: a settled amplifier that stands elsewhere (its resettle
// not yet done) gets the present values at once, its Power, Speaker and tap
// positions jumped, under the reset fade-in, so a reset with the power off is
// silent and one after a tap change replays no old position.
void resetIfAsked(Plugin& pl) {
    if (!pl.resetRequested.exchange(false) || !pl.settledAmp)
        return;
    *pl.amp = *pl.settledAmp;
    const bool differs = !settledMatches(pl, *pl.settledAmp);
    pl.applyTo(pl.amp, differs);
    pl.dirty.exchange(false);
    pl.applyPending = false;
    startFade(pl, 0, 0, 0);
    copyValues(pl, pl.applied);
    if (differs)
        startFade(pl, fadeSamples(kResetFadeIn, pl.sampleRate), +1, 0);
    pl.monoShared = pl.amp2Stale = true;
    clearDelays(pl);
    pl.silentSamples = 0;
    pl.idle.exchange(false);
    pl.outGainTarget = std::pow(10.0, pl.values[P_OUTPUT].load() / 20.0);
    pl.outGain = -1;
    // The reset took the changed values, so applyChanges will not see them:
    // a new oversampling factor or supply among them still needs its rebuild.
    if (wantedKey(pl) != pl.configKey.load())
        ask_main(pl);
}

// Changed values go to the amplifiers, switches through a fade.
void applyChanges(Plugin& pl) {
    if (!pl.dirty.exchange(false))
        return;
    if (pl.applyPending) {
        // applied together with the waiting switch change at its split point
    } else if (pl.fadeDir == 0 && pl.outGain >= 0 && !pl.idle.load() && switchFadeDiffers(pl)) {
        pl.applyPending = true;
        startFade(pl, fadeSamples(kShortFade, pl.sampleRate), -1, 0);
    } else {
        copyValues(pl, pl.applied);
        pl.applyTo(pl.amp, false);
        if (!pl.amp2Stale)
            pl.applyTo(pl.amp2, false);
    }
    pl.outGainTarget = std::pow(10.0, pl.values[P_OUTPUT].load() / 20.0);
    pl.silentSamples = 0;
    if (wantedKey(pl) != pl.configKey.load())
        ask_main(pl);
}

// Scales the input so that the loudest level the playing has held so far is
// full scale. The reference rises only to a level the input has stayed at for
// the held peak's hold (0.1 ms), so one stray sample, or a few, cannot turn
// the amplifier down for the rest of the session. A sample above the
// reference (a note's first 0.1 ms while nothing is learnt, a stray click) is
// brought to full scale rather than scaled by the reference: from nothing
// learnt, that would be the floor's hundredfold.
void inputReference(Plugin& pl, uint32_t start, uint32_t n, bool stereo) {
    if (pl.values[P_INREF].load() >= 0.5)
        return;
    if (pl.peakReset.exchange(false)) {
        pl.peak.exchange(0.0);
        clearHeldPeak(pl.held, pl.held.hold);
    }
    const double loaded = pl.peakLoaded.exchange(-1.0);
    if (loaded >= 0)
        pl.peak.exchange(loaded);
    double peak = pl.peak.load();
    double* l = pl.bufL.data() + start;
    double* r = pl.bufR.data() + start;
    for (uint32_t i = 0; i < n; ++i) {
        const double m = stereo ? std::max(std::fabs(l[i]), std::fabs(r[i])) : std::fabs(l[i]);
        const double held = pushHeldPeak(pl.held, m);
        if (held > peak)
            peak = held > kRefCeiling ? kRefCeiling : held;
        const double ref = peak < kRefFloor ? kRefFloor : peak;
        // A non-finite sample keeps the reference's gain: the amplifier's
        // own guard takes it from there.
        const double gain = m > ref && std::isfinite(m) ? 1.0 / m : 1.0 / ref;
        l[i] *= gain;
        if (stereo)
            r[i] *= gain;
    }
    pl.peak.exchange(peak);
}

// Output gain with its smoothing, and the fades, over n samples from
// `start`; `split` (relative to `start`, -1 none) is where a pending switch
// change took effect.
void outputGain(Plugin& pl, uint32_t start, uint32_t n, bool stereo, int split) {
    double g = pl.outGain >= 0 ? pl.outGain : pl.outGainTarget;
    const double a = 1.0 - std::exp(-1.0 / (kOutSmoothing * pl.sampleRate));
    double* l = pl.bufL.data() + start;
    double* r = pl.bufR.data() + start;
    for (uint32_t i = 0; i < n; ++i) {
        g += (pl.outGainTarget - g) * a;
        double f;
        if (int(i) == split) {
            startFade(pl, fadeSamples(kSwitchFadeIn, pl.sampleRate), +1, kSwitchMute);
            f = 0;
        } else if (pl.fadeDir == 0) {
            f = g;
        } else if (pl.fadeHold > 0) {
            --pl.fadeHold;
            f = 0;
        } else {
            double w = 1;
            if (pl.fadePos < pl.fadeLen) {
                w = 0.5 - 0.5 * std::cos(M_PI * pl.fadePos / pl.fadeLen);
                ++pl.fadePos;
            }
            if (pl.fadeDir < 0) {
                f = (1 - w) * g;
            } else {
                f = w * g;
                if (pl.fadePos >= pl.fadeLen)
                    pl.fadeDir = 0;
            }
        }
        l[i] *= f;
        if (stereo)
            r[i] *= f;
    }
    pl.outGain = g;
}

// Drive meters from the stage peaks, and the output power.
void readMeters(Plugin& pl, bool right) {
    double drive[kMeters] = {};
    double volts = 0;
    for (keel::Amp* a : {pl.amp, right ? pl.amp2 : nullptr}) {
        if (!a)
            continue;
        const auto& ref = a->tapMix >= 1 ? a->refT : a->refW;
        for (int k = 0; k < kMeters; ++k) {
            drive[k] = std::max(drive[k], a->peakStage[k] / std::max(std::fabs(ref[k]), kMeterRefFloor));
            a->peakStage[k] = 0;
        }
        volts = std::max(volts, a->peakOut);
        a->peakOut = 0;
    }
    pl.meters[0].exchange(drive[0]);
    pl.meters[1].exchange(drive[1]);
    pl.meters[2].exchange(drive[2]);
    pl.meters[3].exchange(std::max(drive[3], drive[4]));
    pl.meters[4].exchange(volts * volts * 0.5 * 0.125);
}

double peakOf(const double* x, uint32_t n) {
    double m = 0;
    for (uint32_t i = 0; i < n; ++i)
        m = std::max(m, std::fabs(x[i]));
    return m;
}

void zeroPort(clap_audio_buffer_t& port, uint32_t n) {
    for (uint32_t c = 0; c < port.channel_count; ++c) {
        if (port.data32) {
            if (port.data32[c])
                std::memset(port.data32[c], 0, sizeof(float) * n);
        } else if (port.data64 && port.data64[c]) {
            std::memset(port.data64[c], 0, sizeof(double) * n);
        }
    }
}

// What the channels of one block do, fixed at its start.
struct Channels {
    bool stereo = false;
    bool runRight = false;    // the right amplifier runs
    bool mergeCheck = false;  // its output is compared with the left one's
    bool same = true;         // the outputs compared so far matched
};

// The amplifiers over the samples [start, start + count), with a pending
// switch change applied where its fade-out ends; the split point (relative
// to start) or -1.
int runAmps(Plugin& pl, const Channels& ch, uint32_t start, uint32_t count) {
    double* l = pl.bufL.data();
    double* r = pl.bufR.data();
    auto work = [&](int from, int len) {
        runChannel(*pl.amp, l, pl.delayL, pl.delayLPos, from, len);
        if (ch.runRight)
            runChannel(*pl.amp2, r, pl.delayR, pl.delayRPos, from, len);
    };
    const int s = int(start), n = int(count);
    if (!pl.applyPending) {
        work(s, n);
        return -1;
    }
    const int rest = std::min(pl.fadeLen - pl.fadePos, n);
    if (rest > 0)
        work(s, rest);
    if (rest == n)
        return -1;  // the change waits for the next segment
    const int split = std::max(rest, 0);
    pl.applyPending = false;
    copyValues(pl, pl.applied);
    pl.applyTo(pl.amp, false);
    if (!pl.amp2Stale)
        pl.applyTo(pl.amp2, false);
    work(s + split, n - split);
    return split;
}

// One stretch of a block between parameter events: input reference,
// amplifiers, channel copy or comparison, output gain and fades. Returns the
// peak of the amplifiers' output before the gain.
double runSegment(Plugin& pl, Channels& ch, uint32_t start, uint32_t count) {
    double* l = pl.bufL.data() + start;
    double* r = pl.bufR.data() + start;
    inputReference(pl, start, count, ch.stereo);
    const int split = runAmps(pl, ch, start, count);
    if (!ch.runRight && ch.stereo) {
        std::memcpy(r, l, sizeof(double) * count);
    } else if (ch.runRight && ch.mergeCheck) {
        for (uint32_t i = 0; i < count && ch.same; ++i)
            ch.same = std::fabs(l[i] - r[i]) <= kMergeTolerance;
    }
    const double outPeak = std::max(peakOf(l, count), ch.stereo ? peakOf(r, count) : 0.0);
    outputGain(pl, start, count, ch.stereo, split);
    return outPeak;
}

clap_process_status pl_process_impl(Plugin& pl, const clap_process_t* process) {
    const uint32_t n = process->frames_count;
    EventCursor events = openEvents(process->in_events, n);
    takeEvents(pl, events, 0);
    emit_gui(pl, process->out_events);
    // A count beyond the host's own promise and beyond any real block: its
    // buffers cannot be what it claims, so none of them is touched, and the
    // host discards the block's output.
    if (n > pl.maxFrames && n > kMaxBlockFrames) {
        takeEvents(pl, events, n);
        return CLAP_PROCESS_ERROR;
    }
    if (!pl.amp || process->audio_inputs_count == 0 || process->audio_outputs_count == 0 ||
        !process->audio_inputs || !process->audio_outputs) {
        takeEvents(pl, events, n);
        zeroOut(process);
        return CLAP_PROCESS_CONTINUE;
    }
    if (n == 0)
        return CLAP_PROCESS_CONTINUE;
    const clap_audio_buffer_t& in = process->audio_inputs[0];
    clap_audio_buffer_t& out = process->audio_outputs[0];
    if (pl.bufL.size() < n) {
        // A host that passes more frames than it announced: the one allocation here.
        pl.bufL.assign(size_t(n) + 16, 0.0);
        pl.bufR.assign(size_t(n) + 16, 0.0);
    }
    Channels ch;
    ch.stereo = in.channel_count >= 2 && out.channel_count >= 2;

    detectStall(pl, n, process->steady_time);
    takeRebuilt(pl);
    takeResettled(pl, n);
    resetIfAsked(pl);
    applyChanges(pl);
    reaskMain(pl, n);

    auto t0 = std::chrono::steady_clock::now();
    double* l = pl.bufL.data();
    double* r = pl.bufR.data();
    readChannel(in, 0, l, n);
    readChannel(in, in.channel_count >= 2 ? 1 : 0, r, n);

    if (ch.stereo) {
        if (std::memcmp(l, r, sizeof(double) * n) == 0) {
            ch.runRight = !pl.monoShared;
            ch.mergeCheck = ch.runRight;
        } else {
            pl.monoShared = false;
            ch.runRight = true;
            if (pl.amp2Stale) {
                *pl.amp2 = *pl.amp;
                std::copy(std::begin(pl.delayL), std::end(pl.delayL), pl.delayR);
                pl.delayRPos = pl.delayLPos;
                pl.amp2Stale = false;
            }
        }
    } else {
        pl.monoShared = pl.amp2Stale = true;
    }

    const double inPeak = std::max(peakOf(l, n), ch.stereo ? peakOf(r, n) : 0.0);
    if (pl.idle.load() && inPeak >= kSilentIn) {
        pl.idle.exchange(false);
        pl.silentSamples = 0;
    }
    if (pl.idle.load()) {
        // Nothing sounds: the later events need no time of their own.
        if (takeEvents(pl, events, n))
            applyChanges(pl);
        zeroPort(out, n);
        return CLAP_PROCESS_CONTINUE;
    }

    // The block runs in stretches from one event's time to the next, each
    // event taken where it falls; a block without events is one stretch.
    double outPeak = 0;
    for (uint32_t pos = 0; pos < n;) {
        const uint32_t end = nextEventTime(events, pos);
        outPeak = std::max(outPeak, runSegment(pl, ch, pos, end - pos));
        pos = end;
        if (pos < n && takeEvents(pl, events, pos))
            applyChanges(pl);
    }
    if (ch.mergeCheck && ch.same)
        pl.monoShared = pl.amp2Stale = true;

    auto t1 = std::chrono::steady_clock::now();
    double measured = std::chrono::duration<double>(t1 - t0).count() / (n / pl.sampleRate);
    pl.cpuLoad.exchange(0.9 * pl.cpuLoad.load() + 0.1 * measured);

    for (uint32_t c = 0; c < out.channel_count; ++c)
        writeChannel(out, c, c == 1 && ch.stereo ? r : l, n);
    meterLevels(pl.levels, inPeak, l, ch.stereo ? r : nullptr, n);

    pl.meterSamples += int(n);
    if (pl.meterSamples >= pl.sampleRate / 10) {
        pl.meterSamples = 0;
        readMeters(pl, ch.runRight);
    }

    const bool silent = inPeak < kSilentIn && outPeak < kSilentOut;
    if (silent && !pl.jobInFlight.load())
        pl.silentSamples += n;
    else
        pl.silentSamples = 0;
    if (pl.silentSamples >= int64_t(kIdleEntry * pl.sampleRate) && !pl.idle.load()) {
        pl.idle.exchange(true);
        pl.cpuLoad.exchange(0.0);
        for (auto& m : pl.meters)
            m.exchange(0.0);
    }
    return CLAP_PROCESS_CONTINUE;
}

} // namespace

void zeroOut(const clap_process_t* process) {
    if (!process || !process->audio_outputs)
        return;
    for (uint32_t k = 0; k < process->audio_outputs_count; ++k)
        zeroPort(process->audio_outputs[k], process->frames_count);
}

clap_process_status pl_process(const clap_plugin_t* p, const clap_process_t* process) {
    if (!process)
        return CLAP_PROCESS_CONTINUE;
    Plugin& pl = *self(p);
    clap_process_status status = CLAP_PROCESS_CONTINUE;
    {
        DenormalsOff fp;
        try {
            status = pl_process_impl(pl, process);
        } catch (...) {
            zeroOut(process);
        }
    }
    if (status != CLAP_PROCESS_CONTINUE)
        return status;  // a refused block is no block of the host's timeline
    if (process->frames_count > 0)
        pl.stallGapNs.exchange(int64_t(stallGap(pl, process->frames_count) * 1e9));
    pl.lastProcessEnd.exchange(steadyNs());
    pl.lastSteady = process->steady_time;
    pl.lastFrames = process->frames_count;
    return CLAP_PROCESS_CONTINUE;
}

bool pl_start(const clap_plugin_t* p) {
    self(p)->resetRequested.exchange(true);
    return true;
}

void pl_stop(const clap_plugin_t*) {}

void pl_reset(const clap_plugin_t* p) { self(p)->resetRequested.exchange(true); }

const clap_plugin_latency_t EXT_LATENCY = {shield<g_latency>};
