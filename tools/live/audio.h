// The JACK side of the live host: one input port, two output ports, and the
// callbacks JACK calls on its own threads. The process callback runs the
// plug-in; the others only note what happened and wake the main thread,
// which does everything that may allocate, lock or call the plug-in's
// main-thread functions.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "plugin/clap/ext.h"

namespace klive {

// Whether start_processing was called (and stop_processing not yet): the
// side that swaps it from 1 to 0 calls stop_processing.
enum ProcessingState { kIdle = 0, kProcessing = 1 };

// Everything the JACK threads share with the main thread. The main thread
// sets the plug-in fields only while `running` is clear and no process call
// is under way (see stopAudio).
struct Audio {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out[2] = {};
    const clap_plugin_t* plugin = nullptr;
    uint32_t outChannels = 2;  // the plug-in's output channels: 2, or 1 copied to both ports
    uint32_t maxFrames = 0;    // the activation's largest block
    uint32_t rate = 0;         // the activation's sample rate
    int wakeFd = -1;           // an eventfd the notification callbacks write to

    // Main thread to audio thread.
    std::atomic<bool> running{false};
    // Audio thread to main thread.
    std::atomic<bool> busy{false};  // a process callback is under way
    std::atomic<int> processing{kIdle};
    std::atomic<uint64_t> cycles{0};

    // Written by the notification callbacks, read by the main thread.
    std::atomic<uint32_t> serverFrames{0};  // the buffer size JACK announced last
    std::atomic<uint32_t> serverRate{0};    // the sample rate JACK announced last
    std::atomic<uint32_t> xruns{0};
    std::atomic<bool> shutdown{false};
    char shutdownReason[256] = {};  // written before `shutdown` is set

    // Written by the main thread, read by the latency callback.
    std::atomic<uint32_t> pluginLatency{0};

    // Only the audio thread touches these while running.
    int64_t steadyTime = 0;
    clap_process_t proc{};
    clap_audio_buffer_t inBuf{}, outBuf{};
    float* inPtr[1] = {};
    float* outPtr[2] = {};
    clap_input_events_t noEvents{};
    clap_output_events_t dropEvents{};

    // DSP load of the plug-in's process calls, in millionths of the period.
    std::atomic<uint64_t> loadSum{0};
    std::atomic<uint64_t> loadCount{0};
    std::atomic<uint32_t> loadPeak{0};
};

// Registers the ports and the callbacks on an open client. False with
// `error` set when JACK refuses a port.
bool setupAudio(Audio& a, std::string& error);

// Whether the current thread is running a process callback.
bool onAudioThread();

// Stops the process callbacks from calling the plug-in and waits until none
// is under way; stop_processing is called on the audio thread when a cycle
// comes in time, else here.
void stopAudio(Audio& a);

} // namespace klive
