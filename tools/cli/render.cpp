#include "tools/cli/render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/cli/presets.h"
#include "tools/cli/resolve.h"
#include "tools/cli/soundfile.h"
#include "tools/host/host.h"

namespace kcli {

namespace {

// States are short texts; anything far larger is not one.
constexpr size_t kMaxStateBytes = 1 << 20;
// More channels than this on a port is not a port this host can feed.
constexpr uint32_t kMaxPortChannels = 64;

// Everything a render holds open, released in reverse order on every path.
struct Session {
    AudioIn in;
    AudioOut out;
    TempFile state;
    khost::Module module;
    std::unique_ptr<khost::Instance> inst;
    bool active = false;
    bool processing = false;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (inst && inst->plugin) {
            if (processing)
                inst->plugin->stop_processing(inst->plugin);
            if (active)
                inst->plugin->deactivate(inst->plugin);
        }
        inst.reset();
        khost::close(module);
        discardTemp(state);
        discardAudioOut(out);
        closeAudioIn(in);
    }
};

// Runs the main-thread callbacks the plug-in asked for (a callback may ask
// for the next one; a bounded number are served per call).
void serveCallbacks(khost::Instance& inst) {
    for (int k = 0; k < 8 && khost::serveCallback(inst); ++k) {
    }
}

// Channel counts of the plug-in's first input and output port after asking
// it to match the file; the file's count where the plug-in does not say.
void configurePorts(khost::Instance& inst, int channels, uint32_t& pin, uint32_t& pout) {
    const char* type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    if (inst.cap) {
        clap_audio_port_configuration_request_t req[2] = {{true, 0, uint32_t(channels), type, nullptr},
                                                          {false, 0, uint32_t(channels), type, nullptr}};
        if (inst.cap->can_apply_configuration(inst.plugin, req, 2))
            inst.cap->apply_configuration(inst.plugin, req, 2);
    }
    pin = pout = uint32_t(channels);
    if (!inst.ports)
        return;
    for (int dir = 0; dir < 2; ++dir) {
        bool input = dir == 0;
        uint32_t& count = input ? pin : pout;
        clap_audio_port_info_t info{};
        if (inst.ports->count(inst.plugin, input) == 0)
            count = 0;
        else if (inst.ports->get(inst.plugin, 0, input, &info))
            count = std::min(info.channel_count, kMaxPortChannels);
    }
}

} // namespace

std::string dbfsText(double level) {
    if (!(level > 0))
        return "-inf";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f", 20.0 * std::log10(level));
    return buf;
}

std::string summaryLine(const RenderResult& r, const std::string& out) {
    const double audio = r.rate > 0 ? double(r.frames) / r.rate : 0;
    const double speed = audio / std::max(r.seconds, 1e-9);
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "rendered %.2f s of %d Hz %s in %.2f s (%.1fx real time), peak %s dBFS, RMS %s dBFS -> ", audio,
                  r.rate, r.channels == 1 ? "mono" : "stereo", r.seconds, speed, dbfsText(r.peak).c_str(),
                  dbfsText(r.rms).c_str());
    return buf + out;
}

namespace {

// An output that is one of the files read would replace it; refused with the
// reason, or "" when none is.
std::string overwritesAnInput(const RenderOptions& o) {
    struct Pair {
        const std::string& written;
        const std::string& read;
        const char* what;
    };
    const Pair pairs[] = {{o.out, o.in, "the input file"},
                          {o.out, o.stateIn, "the --state file"},
                          {o.out, o.stateOut, "the --save-state file"},
                          {o.stateOut, o.in, "the input file"},
                          {o.stateOut, o.stateIn, "the --state file"}};
    for (const Pair& p : pairs)
        if (!p.written.empty() && !p.read.empty() && (p.written == p.read || sameFile(p.written, p.read)))
            return "'" + p.written + "' is " + p.what + "; write to another file";
    return "";
}

} // namespace

bool render(const RenderOptions& o, RenderResult& r, std::string& error, const Progress& progress) {
    r = RenderResult{};
    error = overwritesAnInput(o);
    if (!error.empty())
        return false;
    Session s;
    if (!openAudioIn(o.in, s.in, error))
        return false;
    const int fc = s.in.channels;
    int outFormat = 0;
    if (!formatForPath(o.out, outFormat)) {
        error = "cannot tell the format of '" + o.out + "' from its name (use .wav, .flac, .aiff or .ogg)";
        return false;
    }
    std::string stateBytes;
    if (!o.stateIn.empty() && !readSmallFile(o.stateIn, kMaxStateBytes, stateBytes, error))
        return false;

    // The plug-in.
    if (!khost::open(s.module, o.plugin)) {
        error = s.module.error;
        return false;
    }
    s.inst = std::make_unique<khost::Instance>();
    khost::Instance& inst = *s.inst;
    if (!khost::create(s.module, inst)) {
        error = o.plugin + ": the module created no plug-in";
        return false;
    }
    if ((!o.stateIn.empty() || !o.stateOut.empty()) && !inst.state) {
        error = std::string("the plug-in does not offer saving and loading its state, so --") +
                (o.stateIn.empty() ? "save-state" : "state") + " cannot be used";
        return false;
    }

    // Parameters, resolved against what the plug-in reports.
    std::vector<ParamValue> sets;
    if (!resolveSets(inst, o.sets, sets, error))
        return false;

    uint32_t pin = 0, pout = 0;
    configurePorts(inst, fc, pin, pout);
    if (pout == 0) {
        error = "the plug-in has no audio output";
        return false;
    }
    if (!o.stateIn.empty() && !khost::loadState(inst, stateBytes)) {
        error = "the plug-in refused the state in '" + o.stateIn + "'";
        return false;
    }
    if (!o.preset.empty() && !applyPreset(discoveryFactory(s.module), inst, o.preset, error))
        return false;
    // The values go in before activation too, so that the plug-in builds its
    // amplifier for them at once instead of rebuilding it while playing.
    khost::EventList events, outEvents;
    for (const ParamValue& pv : sets)
        events.pushValue(pv.id, pv.value);
    if (!sets.empty())
        inst.params->flush(inst.plugin, &events.in, &outEvents.out);
    outEvents.clear();
    serveCallbacks(inst);

    // A file render runs as fast as it can, with pauses wherever the disk or
    // the machine makes them: the plug-in hears that it renders offline, and
    // every block carries the sample clock (steady_time) it continues.
    if (inst.render)
        inst.render->set(inst.plugin, CLAP_RENDER_OFFLINE);
    const uint32_t B = o.block;
    if (!inst.plugin->activate(inst.plugin, double(s.in.rate), 1, B)) {
        error = "the plug-in refused to run at " + std::to_string(s.in.rate) + " Hz";
        return false;
    }
    s.active = true;
    serveCallbacks(inst);
    const uint32_t latency = inst.latency ? inst.latency->get(inst.plugin) : 0;
    if (latency > uint32_t(s.in.rate) * 10u) {
        error = "the plug-in reports an implausible latency of " + std::to_string(latency) + " frames";
        return false;
    }
    r.rate = s.in.rate;
    r.channels = fc;
    r.latency = latency;

    if (!openAudioOut(o.out, fc, s.in.rate, s.out, error))
        return false;
    const bool clips = clipsAtFullScale(s.out.format);

    if (!inst.plugin->start_processing(inst.plugin)) {
        error = "the plug-in refused to start processing";
        return false;
    }
    s.processing = true;
    const auto t0 = std::chrono::steady_clock::now();

    khost::Block blk;
    blk.setup(pin, pout, B);
    std::vector<float> inBuf(size_t(B) * size_t(fc)), outBuf(size_t(B) * size_t(fc));
    int64_t toSkip = latency, tailLeft = latency, processed = 0;
    const int64_t expected = s.in.frames + int64_t(latency);
    bool inputDone = false, first = true;
    double sumSquares = 0;
    int64_t samples = 0;
    for (;;) {
        uint32_t n = 0;
        if (!inputDone) {
            sf_count_t got = sf_readf_float(s.in.sf, inBuf.data(), B);
            if (got < 0)
                got = 0;
            if (got < sf_count_t(B)) {
                if (sf_error(s.in.sf) != SF_ERR_NO_ERROR) {
                    error = "cannot read '" + o.in + "': " + sfMessage(s.in.sf);
                    return false;
                }
                inputDone = true;
            }
            if (inputDone)
                r.inputCut = s.in.cut || r.frames + got < s.in.frames;
            n = uint32_t(got);
            r.frames += got;
        }
        if (inputDone) {
            // The latency tail: silence that pushes the last input frames out.
            uint32_t pad = uint32_t(std::min<int64_t>(B - n, tailLeft));
            std::fill(inBuf.begin() + size_t(n) * fc, inBuf.begin() + size_t(n + pad) * fc, 0.0f);
            tailLeft -= pad;
            n += pad;
        }
        if (n == 0)
            break;

        for (uint32_t c = 0; c < pin; ++c) {
            const int src = std::min(int(c), fc - 1);
            float* dst = blk.in32[c].data();
            for (uint32_t i = 0; i < n; ++i)
                dst[i] = inBuf[size_t(i) * fc + size_t(src)];
        }
        blk.frames = n;
        khost::process(inst, blk, first ? &events : nullptr, &outEvents, processed);
        first = false;
        outEvents.clear();
        processed += n;
        serveCallbacks(inst);

        const uint32_t from = uint32_t(std::min<int64_t>(toSkip, n));
        toSkip -= from;
        const uint32_t count = n - from;
        for (uint32_t i = 0; i < count; ++i)
            for (int c = 0; c < fc; ++c) {
                const float x = blk.out32[std::min(uint32_t(c), pout - 1)][from + i];
                outBuf[size_t(i) * fc + size_t(c)] = x;
                if (std::isfinite(x)) {
                    const double a = std::fabs(double(x));
                    r.peak = std::max(r.peak, a);
                    sumSquares += a * a;
                    if (clips && a > 1.0)
                        ++r.clipped;
                    ++samples;
                }
            }
        // An integer format clips as libsndfile writes it; the others that end
        // at full scale (Vorbis) clip here, so that every decoder plays the same.
        if (clips && !isIntegerFormat(s.out.format))
            for (size_t k = 0; k < size_t(count) * size_t(fc); ++k)
                outBuf[k] = std::clamp(outBuf[k], -1.0f, 1.0f);
        if (!writeFrames(s.out, outBuf.data(), count, error))
            return false;
        if (progress && expected > 0)
            progress(std::min(1.0, double(processed) / double(expected)));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.rms = samples > 0 ? std::sqrt(sumSquares / double(samples)) : 0;

    inst.plugin->stop_processing(inst.plugin);
    s.processing = false;
    serveCallbacks(inst);
    std::string saved;
    if (!o.stateOut.empty() && !khost::saveState(inst, saved)) {
        error = "the plug-in could not save its state";
        return false;
    }
    inst.plugin->deactivate(inst.plugin);
    s.active = false;

    // Write the state next to its target first, so that nothing is replaced
    // unless both files are complete.
    if (!o.stateOut.empty()) {
        if (!makeTemp(o.stateOut, s.state, error))
            return false;
        FILE* f = fdopen(s.state.fd, "wb");
        if (!f) {
            error = "cannot write '" + o.stateOut + "'";
            return false;
        }
        s.state.fd = -1;  // the stream owns the descriptor now
        bool ok = std::fwrite(saved.data(), 1, saved.size(), f) == saved.size();
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) {
            error = "cannot write '" + o.stateOut + "'";
            return false;
        }
    }
    if (!commitAudioOut(s.out, error))
        return false;
    if (!o.stateOut.empty() && !commitTemp(s.state, error))
        return false;
    return true;
}

} // namespace kcli
