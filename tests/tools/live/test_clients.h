// Two JACK clients of the test: one feeds a signal into the live host's
// input, the other records its two outputs. Each notes, per cycle, the
// cycle's frame time (the same for every client in one cycle), so that what
// went in and what came out can be lined up cycle by cycle. Their process
// callbacks only copy into buffers allocated beforehand.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstring>
#include <vector>

struct Cycle {
    jack_nframes_t time = 0;  // frame time at the cycle's start
    uint32_t at = 0;          // where the cycle's frames begin in the signal or the recording
    uint32_t frames = 0;
    bool fed = false;         // the feeder played from the signal in it
};

constexpr size_t kMaxCycles = 1 << 14;

// Breaks in a client's frame times among its first `count` cycles: cycles
// the server ran without it.
inline int timeGaps(const std::vector<Cycle>& cycles, size_t count) {
    int gaps = 0;
    for (size_t c = 1; c < count && c < cycles.size(); ++c)
        gaps += cycles[c].time != cycles[c - 1].time + cycles[c - 1].frames;
    return gaps;
}

struct Feeder {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::vector<float> signal;
    std::atomic<bool> armed{false};
    uint32_t pos = 0;
    std::vector<Cycle> cycles = std::vector<Cycle>(kMaxCycles);
    std::atomic<size_t> count{0};

    static int process(jack_nframes_t n, void* arg) {
        Feeder& f = *static_cast<Feeder*>(arg);
        float* out = static_cast<float*>(jack_port_get_buffer(f.port, n));
        const bool on = f.armed.load();
        uint32_t k = 0;
        if (on)
            for (; k < n && f.pos < f.signal.size(); ++k)
                out[k] = f.signal[f.pos++];
        std::memset(out + k, 0, sizeof(float) * (n - k));
        const size_t c = f.count.load();
        if (c < f.cycles.size()) {
            f.cycles[c] = {jack_last_frame_time(f.client), f.pos - k, n, on && k > 0};
            f.count.store(c + 1);
        }
        return 0;
    }
};

struct Recorder {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {};
    std::vector<float> data[2];
    uint32_t used = 0;
    std::vector<Cycle> cycles = std::vector<Cycle>(kMaxCycles);
    std::atomic<size_t> count{0};
    std::atomic<int> xruns{0};  // cycles the server reported as missed

    static int xrun(void* arg) {
        static_cast<Recorder*>(arg)->xruns.fetch_add(1);
        return 0;
    }

    explicit Recorder(size_t capacity) {
        data[0].resize(capacity);
        data[1].resize(capacity);
    }

    static int process(jack_nframes_t n, void* arg) {
        Recorder& r = *static_cast<Recorder*>(arg);
        const size_t c = r.count.load();
        if (c >= r.cycles.size() || r.used + n > r.data[0].size())
            return 0;
        for (int ch = 0; ch < 2; ++ch)
            std::memcpy(r.data[ch].data() + r.used, jack_port_get_buffer(r.ports[ch], n), sizeof(float) * n);
        r.cycles[c] = {jack_last_frame_time(r.client), r.used, n, false};
        r.used += n;
        r.count.store(c + 1);
        return 0;
    }
};

// Opens, registers and activates both clients on the server `open` reaches.
template <class Open>
bool startClients(Open open, Feeder& f, Recorder& r) {
    f.client = open("feed");
    r.client = open("rec");
    if (!f.client || !r.client)
        return false;
    f.port = jack_port_register(f.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    r.ports[0] = jack_port_register(r.client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    r.ports[1] = jack_port_register(r.client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    return f.port && r.ports[0] && r.ports[1] && jack_set_process_callback(f.client, Feeder::process, &f) == 0 &&
           jack_set_process_callback(r.client, Recorder::process, &r) == 0 &&
           jack_set_xrun_callback(r.client, Recorder::xrun, &r) == 0 && jack_activate(f.client) == 0 &&
           jack_activate(r.client) == 0;
}

inline void stopClients(Feeder& f, Recorder& r) {
    for (jack_client_t* c : {f.client, r.client})
        if (c) {
            jack_deactivate(c);
            jack_client_close(c);
        }
    f.client = r.client = nullptr;
}
