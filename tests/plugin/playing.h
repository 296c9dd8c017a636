// An instance created in process from the static shell library, playing a
// test tone block by block, with the host's main-thread callbacks served after
// every block. Tests reach into the instance record through it.
#pragma once

#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "amp/amp.h"
#include "plugin/apply.h"
#include "plugin/bridge.h"
#include "tools/host/host.h"

inline constexpr double kRate = 48000;
inline constexpr uint32_t kBlock = 256;

inline float tone(size_t i, double hz = 110, double amp = 0.5) {
    return float(amp * std::sin(2 * M_PI * hz * double(i) / kRate));
}

struct Playing : ::testing::Test {
    khost::Host host;
    Plugin* pl = nullptr;
    const clap_plugin_t* p = nullptr;
    khost::Block b;
    size_t clock = 0;  // samples processed, for the test signal's phase

    void SetUp() override {
        p = FACTORY.create_plugin(&FACTORY, &host.record, DESC.id);
        pl = self(p);
        set(P_INREF, 1);  // fixed reference: input samples reach the amplifier unscaled
        set(P_MISMATCH, 0);  // the prototype's setting, so the first reset needs no fade
        ASSERT_TRUE(p->activate(p, kRate, 1, 4096));
        ASSERT_TRUE(p->start_processing(p));
    }
    void TearDown() override {
        if (p)
            p->destroy(p);
    }

    void set(clap_id id, double v) { pl->values[id].exchange(v), pl->dirty.exchange(true); }

    // One block of the test tone (or silence) on both channels; returns the left output.
    std::vector<float> block(uint32_t n = kBlock, bool silent = false, uint32_t inCh = 2, uint32_t outCh = 2,
                             khost::EventList* ev = nullptr) {
        b.setup(inCh, outCh, n);
        for (auto& c : b.in32)
            for (uint32_t i = 0; i < n; ++i)
                c[i] = silent ? 0.0f : tone(clock + i);
        clock += n;
        khost::process(p, host, b, ev, nullptr);
        while (host.callbackRequests.exchange(0))
            p->on_main_thread(p);
        return b.out32[0];
    }

    // Runs a twin of the running amplifier over the tone that the next block will get.
    std::vector<float> twin(uint32_t n) {
        keel::Amp a = *pl->amp;
        std::vector<float> x(n);
        for (uint32_t i = 0; i < n; ++i)
            x[i] = tone(clock + i);
        a.process(x.data(), int(n));
        return x;
    }
};
