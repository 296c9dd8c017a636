// A host's audio thread: plays a tone through an instance block after block
// until stopped, and keeps count of what came out.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>

#include "gestures.h"
#include "tools/host/host.h"

struct AudioThread {
    static constexpr double kRate = 48000;
    static constexpr uint32_t kFrames = 256;
    static float tone(size_t i) { return float(0.5 * std::sin(2 * M_PI * 110.0 * double(i) / kRate)); }

    khost::Instance& inst;
    const int flushEvery;                 // every n-th round flushes instead of processing; 0 never
    std::atomic<bool> stop{false};
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> silentRun{0};    // blocks of exact zeros in a row
    std::atomic<int64_t> soundingRun{0};  // blocks with sound in a row
    std::atomic<bool> finite{true};
    GestureTracker gestures;              // what the blocks and flushes emitted; read it after join()
    std::thread thread;

    // A host flushes the parameters of an active instance on its audio
    // thread, between blocks; `flushEvery` mixes such flushes in.
    explicit AudioThread(khost::Instance& i, int flushEvery = 0) : inst(i), flushEvery(flushEvery) {
        thread = std::thread([this] { run(); });
    }
    ~AudioThread() { join(); }
    void join() {
        stop.exchange(true);
        if (thread.joinable())
            thread.join();
    }

    void run() {
        khost::Block b;
        b.setup(2, 2, kFrames);
        khost::EventList out;
        size_t t = 0;
        for (int64_t round = 1; !stop.load(); ++round) {
            out.clear();
            if (flushEvery > 0 && round % flushEvery == 0) {
                inst.params->flush(inst.plugin, nullptr, &out.out);
                gestures.take(out);
                continue;
            }
            for (auto& c : b.in32)
                for (uint32_t i = 0; i < kFrames; ++i)
                    c[i] = tone(t + i);
            t += kFrames;
            khost::process(inst, b, nullptr, &out);
            gestures.take(out);
            bool zero = true;
            for (auto& c : b.out32)
                for (float x : c) {
                    if (!std::isfinite(x))
                        finite.exchange(false);
                    zero = zero && x == 0.0f;
                }
            silentRun.exchange(zero ? silentRun.load() + 1 : 0);
            soundingRun.exchange(zero ? 0 : soundingRun.load() + 1);
            blocks.fetch_add(1);
        }
    }
};

// Serves the host's main-thread callbacks (checking `done` after each round)
// until `done` holds; false when it does not within a generous bound.
inline bool serveUntil(khost::Instance& inst, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < until) {
        khost::serveCallback(inst);
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
