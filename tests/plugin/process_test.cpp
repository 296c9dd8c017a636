// Process calls as a host makes them: silence without an amplifier, sound
// with one, parameter events taken either way, whatever shape of process
// record the host passes.
#include <xmmintrin.h>

#include <cmath>
#include <vector>

#include "fixture.h"

struct Process : PluginTest {
    void activate() {
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 1024));
        ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    }
    // Fills inputs with a signal and outputs with garbage the plug-in must overwrite.
    static void fill(khost::Block& b) {
        for (auto& c : b.in32)
            for (size_t k = 0; k < c.size(); ++k)
                c[k] = float(std::sin(0.01 * double(k)));
        for (auto& c : b.in64)
            for (size_t k = 0; k < c.size(); ++k)
                c[k] = std::sin(0.01 * double(k));
        for (auto& c : b.out32)
            std::fill(c.begin(), c.end(), 0.75f);
        for (auto& c : b.out64)
            std::fill(c.begin(), c.end(), -0.75);
    }
};

TEST_F(Process, SilenceBeforeActivationInEveryPortShape) {
    struct Shape {
        uint32_t in, out, frames;
        bool wide;
    } shapes[] = {{2, 2, 256, false}, {1, 2, 64, false}, {1, 1, 1, false}, {2, 2, 1024, true}, {2, 1, 17, true}};
    for (const Shape& s : shapes) {
        khost::Block b;
        b.setup(s.in, s.out, s.frames, s.wide);
        fill(b);
        EXPECT_EQ(khost::process(inst, b, nullptr, nullptr), CLAP_PROCESS_CONTINUE);
        for (auto& c : b.out32)
            for (float x : c)
                ASSERT_EQ(x, 0.0f);
        for (auto& c : b.out64)
            for (double x : c)
                ASSERT_EQ(x, 0.0);
    }
}

TEST_F(Process, OddProcessRecordsAreAnsweredWithoutTouchingMemory) {
    activate();
    std::vector<float> guard(64, 0.5f);
    float* out32[2] = {guard.data(), guard.data() + 32};
    clap_audio_buffer_t outs[2] = {{out32, nullptr, 2, 0, 0}, {out32, nullptr, 0, 0, 0}};
    clap_process_t p{};
    p.frames_count = 16;  // shorter than the buffers: the rest stays as it was

    // No ports at all, and null event lists.
    EXPECT_EQ(inst.plugin->process(inst.plugin, &p), CLAP_PROCESS_CONTINUE);

    // An output port but no input port: the outputs are silenced up to frames_count only.
    p.audio_outputs = outs;
    p.audio_outputs_count = 2;
    EXPECT_EQ(inst.plugin->process(inst.plugin, &p), CLAP_PROCESS_CONTINUE);
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(guard[k], (k % 32) < 16 ? 0.0f : 0.5f) << k;

    // A port whose channel pointer is null, and zero frames.
    float* nullChannels[2] = {nullptr, nullptr};
    clap_audio_buffer_t holes = {nullChannels, nullptr, 2, 0, 0};
    p.audio_outputs = &holes;
    p.audio_outputs_count = 1;
    EXPECT_EQ(inst.plugin->process(inst.plugin, &p), CLAP_PROCESS_CONTINUE);
    p.frames_count = 0;
    EXPECT_EQ(inst.plugin->process(inst.plugin, &p), CLAP_PROCESS_CONTINUE);
}

TEST_F(Process, PlaysOnceActive) {
    activate();
    for (bool wide : {false, true}) {
        double peak = 0;
        for (int k = 0; k < 100; ++k) {
            khost::Block b;
            b.setup(2, 2, 480, wide);
            fill(b);
            ASSERT_EQ(khost::process(inst, b, nullptr, nullptr), CLAP_PROCESS_CONTINUE);
            for (uint32_t i = 0; i < 480; ++i) {
                double l = wide ? b.out64[0][i] : b.out32[0][i];
                double r = wide ? b.out64[1][i] : b.out32[1][i];
                ASSERT_TRUE(std::isfinite(l));
                ASSERT_EQ(l, r) << "identical inputs give identical outputs";
                peak = std::max(peak, std::fabs(l));
            }
        }
        EXPECT_GT(peak, 0.01) << (wide ? "64-bit" : "32-bit");
        EXPECT_LT(peak, 10.0);
    }
}

TEST_F(Process, EventsOfTheBlockAreAppliedAndNoneAreEmitted) {
    khost::Block b;
    b.setup(2, 2, 128);
    khost::EventList in, out;
    in.pushValue(12, -100, 5);
    in.pushValue(9, 1, 127);
    EXPECT_EQ(khost::process(inst, b, &in, &out), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(value(12), -36);
    EXPECT_EQ(value(9), 1);
    EXPECT_EQ(out.size(), 0u);
}

TEST_F(Process, FloatingPointModesAreRestored) {
    activate();
    const unsigned before = _mm_getcsr();
    _mm_setcsr(before & ~0x8040u);  // the host runs with FTZ and DAZ off
    const unsigned host = _mm_getcsr();
    khost::Block b;
    b.setup(2, 2, 64);
    khost::process(inst, b, nullptr, nullptr);
    EXPECT_EQ(_mm_getcsr(), host);
    _mm_setcsr(before);
}
