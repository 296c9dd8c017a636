/*
 * Runs a CLAP plug-in inside JACK's callbacks. setupAudio registers the ports, fills the process
 * record once and installs the callbacks; after that onProcess only refreshes the buffer pointers,
 * time and frame count in each cycle. The callbacks share one Audio record with the main thread
 * through atomics: changes of buffer size, rate or server state are noted there, and wake tells
 * the main thread to act. stopAudio takes the plug-in out of processing before it may be
 * deactivated.
 */
#include "tools/live/audio.h"

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace klive {

namespace {

// Set by onProcess in whichever thread runs it and never reset; onAudioThread reads it without a
// lock.
thread_local bool tlsAudio = false;

uint32_t noEventsSize(const clap_input_events_t*) { return 0; }
const clap_event_header_t* noEventsGet(const clap_input_events_t*, uint32_t) { return nullptr; }
// This host records no automation: what the plug-in sends (the editor's
// edits and gestures) is taken and dropped.
bool dropEventsPush(const clap_output_events_t*, const clap_event_header_t*) { return true; }

void wake(const Audio& a) {
    const uint64_t one = 1;
    if (a.wakeFd >= 0 && ::write(a.wakeFd, &one, sizeof(one)) < 0) {
        // The counter is full only when the main thread has stopped reading.
    }
}

// The monotonic clock is not moved by changes of the wall time, so differences are true durations.
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void silence(float* const* outs, jack_nframes_t n) {
    for (int c = 0; c < 2; ++c)
        std::memset(outs[c], 0, sizeof(float) * n);
}

int onProcess(jack_nframes_t n, void* arg) {
    Audio& a = *static_cast<Audio*>(arg);
    tlsAudio = true;
    // Raised before running is read and lowered on every return. stopAudio waits for it to fall,
    // so a new early return must lower it too.
    a.busy.store(true);
    float* in = static_cast<float*>(jack_port_get_buffer(a.in, n));
    float* outs[2] = {static_cast<float*>(jack_port_get_buffer(a.out[0], n)),
                      static_cast<float*>(jack_port_get_buffer(a.out[1], n))};
    // The plug-in gets the time of the block's first frame, so it is taken before the addition:
    // with blocks of 256 it sees 0, 256, 512.
    const int64_t steady = a.steadyTime;
    a.steadyTime += n;  // time goes on for the plug-in also in the cycles it misses
    a.cycles.fetch_add(1);

    if (!a.running.load()) {
        // The exchange lets just one side, this cycle or stopAudio, see kProcessing and call
        // stop_processing.
        if (a.processing.exchange(kIdle) == kProcessing)
            a.plugin->stop_processing(a.plugin);
        silence(outs, n);
        a.busy.store(false);
        return 0;
    }
    // A block larger than the activation allows, or at another rate, waits
    // for the main thread to activate the plug-in anew.
    if (n > a.maxFrames || a.serverRate.load(std::memory_order_relaxed) != a.rate) {
        silence(outs, n);
        a.busy.store(false);
        return 0;
    }
    // Processing starts here, not at activation, because CLAP wants start_processing on the audio
    // thread. If the plug-in refuses, the cycle is silent and the next one tries again.
    if (a.processing.load() == kIdle) {
        if (!a.plugin->start_processing(a.plugin)) {
            silence(outs, n);
            a.busy.store(false);
            return 0;
        }
        a.processing.store(kProcessing);
    }

    const double t0 = now();
    a.inPtr[0] = in;
    a.outPtr[0] = outs[0];
    a.outPtr[1] = outs[1];
    a.proc.steady_time = steady;
    a.proc.frames_count = n;
    const clap_process_status s = a.plugin->process(a.plugin, &a.proc);
    // After an error the output is not to be used, so it is muted. A mono plug-in fills only the
    // first port; its signal is copied to the second.
    if (s == CLAP_PROCESS_ERROR)
        silence(outs, n);
    else if (a.outChannels == 1)
        std::memcpy(outs[1], outs[0], sizeof(float) * n);
    // The time spent as a share of the block's duration: 2 ms for 480 frames at 48000 Hz, which
    // last 10 ms, is 0.2, stored as 200000 ppm.
    const double load = (now() - t0) * double(a.rate) / double(n);
    // Capped before the conversion, as a very long stall would not fit in 32 bits.
    const uint32_t ppm = load > 1000.0 ? 1000000000u : uint32_t(load * 1e6);
    a.loadSum.fetch_add(ppm, std::memory_order_relaxed);
    a.loadCount.fetch_add(1, std::memory_order_relaxed);
    if (ppm > a.loadPeak.load(std::memory_order_relaxed))
        a.loadPeak.store(ppm, std::memory_order_relaxed);
    a.busy.store(false);
    return 0;
}

int onBufferSize(jack_nframes_t n, void* arg) {
    Audio& a = *static_cast<Audio*>(arg);
    // Only notes the new size; activating the plug-in anew is left to the main thread. Until then
    // onProcess mutes blocks that are too large.
    a.serverFrames.store(n);
    wake(a);
    return 0;
}

int onSampleRate(jack_nframes_t n, void* arg) {
    Audio& a = *static_cast<Audio*>(arg);
    a.serverRate.store(n);
    wake(a);
    return 0;
}

int onXrun(void* arg) {
    static_cast<Audio*>(arg)->xruns.fetch_add(1);
    return 0;
}

// The plug-in's latency on top of what reaches the input (capture) and of
// what the outputs feed (playback), so that other clients can line up.
void onLatency(jack_latency_callback_mode_t mode, void* arg) {
    Audio& a = *static_cast<Audio*>(arg);
    const uint32_t own = a.pluginLatency.load();
    jack_latency_range_t r{};
    // Capture latency flows from the input to the outputs: 256 frames at the input and 64 of our
    // own make 320 at both outputs.
    if (mode == JackCaptureLatency) {
        jack_port_get_latency_range(a.in, JackCaptureLatency, &r);
        r.min += own;
        r.max += own;
        for (jack_port_t* p : a.out)
            jack_port_set_latency_range(p, JackCaptureLatency, &r);
    } else {
        jack_latency_range_t o[2]{};
        jack_port_get_latency_range(a.out[0], JackPlaybackLatency, &o[0]);
        jack_port_get_latency_range(a.out[1], JackPlaybackLatency, &o[1]);
        // Playback latency flows the other way. The range must cover both outputs: 128 to 256 and
        // 192 to 512, with 64 of our own, give 192 to 576.
        r.min = std::min(o[0].min, o[1].min) + own;
        r.max = std::max(o[0].max, o[1].max) + own;
        jack_port_set_latency_range(a.in, JackPlaybackLatency, &r);
    }
}

void onShutdown(jack_status_t, const char* reason, void* arg) {
    Audio& a = *static_cast<Audio*>(arg);
    // Keeps the first reason. The text is written before the flag is set, so whoever sees the flag
    // finds the text complete.
    if (!a.shutdown.load()) {
        std::strncpy(a.shutdownReason, reason ? reason : "", sizeof(a.shutdownReason) - 1);
        a.shutdown.store(true);
    }
    wake(a);
}

} // namespace

bool onAudioThread() { return tlsAudio; }

// Must run before the client is activated, as JACK takes callbacks only then. The record keeps
// pointers into itself and JACK keeps its address, so it must not move afterwards.
bool setupAudio(Audio& a, std::string& error) {
    a.in = jack_port_register(a.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    a.out[0] = jack_port_register(a.client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    a.out[1] = jack_port_register(a.client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!a.in || !a.out[0] || !a.out[1]) {
        error = "JACK refused to register the client's ports";
        return false;
    }
    a.serverFrames.store(jack_get_buffer_size(a.client));
    a.serverRate.store(jack_get_sample_rate(a.client));
    a.noEvents = {&a, noEventsSize, noEventsGet};
    a.dropEvents = {&a, dropEventsPush};
    a.inBuf = {a.inPtr, nullptr, 1, 0, 0};
    // The channel count is copied here, so outChannels must be set beforehand.
    a.outBuf = {a.outPtr, nullptr, a.outChannels, 0, 0};
    a.proc.transport = nullptr;
    a.proc.audio_inputs = &a.inBuf;
    a.proc.audio_outputs = &a.outBuf;
    a.proc.audio_inputs_count = 1;
    a.proc.audio_outputs_count = 1;
    a.proc.in_events = &a.noEvents;
    a.proc.out_events = &a.dropEvents;
    if (jack_set_process_callback(a.client, onProcess, &a) != 0 ||
        jack_set_buffer_size_callback(a.client, onBufferSize, &a) != 0 ||
        jack_set_sample_rate_callback(a.client, onSampleRate, &a) != 0 ||
        jack_set_xrun_callback(a.client, onXrun, &a) != 0 || jack_set_latency_callback(a.client, onLatency, &a) != 0) {
        error = "JACK refused the client's callbacks";
        return false;
    }
    jack_on_info_shutdown(a.client, onShutdown, &a);
    return true;
}

void stopAudio(Audio& a) {
    a.running.store(false);
    // Give the audio thread two cycles to stop processing in its own thread,
    // as long as the server is there to run them.
    const uint64_t c0 = a.cycles.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (a.cycles.load() < c0 + 2 && a.processing.load() == kProcessing && !a.shutdown.load() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    // If the audio thread did not get to it in time, this claims the stop, and the loop below lets
    // a cycle still under way finish before the plug-in is called from here.
    const int was = a.processing.exchange(kIdle);
    while (a.busy.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (was == kProcessing)
        a.plugin->stop_processing(a.plugin);
}

} // namespace klive
