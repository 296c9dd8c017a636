// Process calls as a host makes them: silence without an amplifier, sound
// with one, parameter events taken either way, whatever shape of process
// record the host passes.
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <utility>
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

namespace {

float tone(size_t i) { return float(0.5 * std::sin(2 * M_PI * 110.0 * double(i) / 48000.0)); }

bool allFinite(const khost::Block& b) {
    for (auto& c : b.out32)
        for (float x : c)
            if (!std::isfinite(x))
                return false;
    for (auto& c : b.out64)
        for (double x : c)
            if (!std::isfinite(x))
                return false;
    return true;
}

// Activates an instance at 48 kHz for blocks of up to `maxFrames` frames,
// with the fixed input reference and the output level `outDb`.
void startFixed(khost::Instance& x, uint32_t maxFrames, double outDb = 0) {
    khost::EventList ev;
    ev.pushValue(17, 1);
    ev.pushValue(12, outDb);
    x.params->flush(x.plugin, &ev.in, nullptr);
    ASSERT_TRUE(x.plugin->activate(x.plugin, 48000, 1, maxFrames));
    ASSERT_TRUE(x.plugin->start_processing(x.plugin));
}

} // namespace

// Two instances set alike and fed alike: the reference shows, sample for
// sample, what the other would have played without the change under test.
struct Switching : ::testing::Test {
    khost::Instance a, ref;
    khost::Block ba, bref;
    size_t clock = 0;

    void SetUp() override {
        for (khost::Instance* x : {&a, &ref}) {
            ASSERT_TRUE(khost::create(module(), *x));
            khost::EventList ev;
            ev.pushValue(17, 1);  // fixed input reference
            ev.pushValue(13, 0);  // no tube mismatch: the first reset needs no fade
            x->params->flush(x->plugin, &ev.in, nullptr);
            ASSERT_TRUE(x->plugin->activate(x->plugin, 48000, 1, 1024));
            ASSERT_TRUE(x->plugin->start_processing(x->plugin));
        }
        for (int k = 0; k < 8; ++k)
            play(256);
        ASSERT_EQ(ba.out32, bref.out32);
    }

    // One block of the tone through both; `change` goes only to the first.
    void play(uint32_t n, khost::EventList* change = nullptr) {
        for (auto [inst, b] : {std::pair{&a, &ba}, std::pair{&ref, &bref}}) {
            b->setup(2, 2, n);
            for (auto& c : b->in32)
                for (uint32_t i = 0; i < n; ++i)
                    c[i] = tone(clock + i);
            khost::process(*inst, *b, inst == &a ? change : nullptr, nullptr);
            khost::serveCallback(*inst);
        }
        clock += n;
    }
};

TEST_F(Switching, PowerOffFadesOutMutesAndFadesInToSilence) {
    khost::EventList off;
    off.pushValue(8, 0);
    play(1024, &off);
    const std::vector<float>& got = ba.out32[0];
    const std::vector<float>& want = bref.out32[0];
    const int out = 144, mute = 31, in = 192;  // 3 ms, 31 samples, 4 ms at 48 kHz
    // The fade-out shapes what the amplifier still plays with the power on.
    for (int j = 0; j < out; ++j)
        ASSERT_NEAR(got[j], want[j] * (0.5 + 0.5 * std::cos(M_PI * j / out)), 1e-6) << j;
    // Then exact silence; the raised-cosine fade-in starts from zero too.
    for (int j = out; j <= out + mute; ++j)
        ASSERT_EQ(got[j], 0.0f) << j;
    // The fade-in brings in the amplifier with its power going down: never
    // louder than the fade allows, but not silent yet.
    double faded = 0;
    for (int j = out + mute; j < out + mute + in; ++j) {
        const double w = 0.5 - 0.5 * std::cos(M_PI * (j - out - mute) / in);
        ASSERT_LE(std::fabs(got[j]), w * std::fabs(want[j]) + 1e-6) << j;
        faded = std::max(faded, double(std::fabs(got[j])));
    }
    EXPECT_GT(faded, 0.1 * *std::max_element(want.begin(), want.end()));
    EXPECT_EQ(ba.out32[1], ba.out32[0]);
    // Once the power has gone down, the output stays exactly silent.
    for (int k = 0; k < 10; ++k)
        play(256);
    for (auto& c : ba.out32)
        for (float x : c)
            ASSERT_EQ(x, 0.0f);
}

TEST_F(Switching, VolumeChangeAppliesAtOnce) {
    khost::EventList turn;
    turn.pushValue(1, 9);
    play(1024, &turn);
    const std::vector<float>& got = ba.out32[0];
    const std::vector<float>& want = bref.out32[0];
    // What left the amplifier before the change comes out of the 31-sample
    // delay untouched: no fade-out scales it.
    for (int j = 0; j < 31; ++j)
        ASSERT_EQ(got[j], want[j]) << j;
    double diff = 0;
    for (int j = 0; j < 1024; ++j) {
        ASSERT_FALSE(got[j] == 0.0f && want[j] != 0.0f) << "no mute at " << j;
        diff = std::max(diff, double(std::fabs(got[j] - want[j])));
    }
    EXPECT_GT(diff, 1e-3) << "the louder volume is heard within the block";
}

// Process calls a careless host might make. None may crash, every output
// written is finite, and the instance plays normally afterwards.
TEST_F(Process, HostileBlocksAreSurvived) {
    activate();
    struct Case {
        const char* name;
        uint32_t in, out, frames;
        bool wide;
        std::function<void(khost::Block&, clap_process_t&)> spoil;
    };
    float* none[2] = {nullptr, nullptr};
    std::vector<float> big(256, 1e30f), odd(256);
    odd[0] = NAN, odd[1] = INFINITY, odd[2] = -INFINITY, odd[3] = 1e-45f;
    const Case cases[] = {
        {"input port without buffers", 2, 2, 256, false, [](auto& b, auto&) { b.inPort.data32 = nullptr; }},
        {"input channels without buffers", 2, 2, 256, false, [&](auto& b, auto&) { b.inPort.data32 = none; }},
        {"output channels without buffers", 2, 2, 256, false, [&](auto& b, auto&) { b.outPort.data32 = none; }},
        {"input port without channels", 2, 2, 256, false, [](auto& b, auto&) { b.inPort.channel_count = 0; }},
        {"output port without channels", 2, 2, 256, false, [](auto& b, auto&) { b.outPort.channel_count = 0; }},
        {"input ports listed but not counted", 2, 2, 256, false, [](auto&, auto& p) { p.audio_inputs_count = 0; }},
        {"null port arrays", 2, 2, 256, false, [](auto&, auto& p) { p.audio_inputs = p.audio_outputs = nullptr; }},
        {"mono in, stereo out", 1, 2, 256, false, nullptr},
        {"stereo in, mono out", 2, 1, 256, false, nullptr},
        {"three output channels", 2, 3, 256, false, nullptr},
        {"64-bit only", 2, 2, 256, true, nullptr},
        {"64-bit mono in, stereo out", 1, 2, 100, true, nullptr},
        {"64-bit in, 32-bit out", 2, 2, 256, false,
         [](auto& b, auto&) {
             b.in64.assign(2, std::vector<double>(256, 0.25));
             b.inPtr64 = {b.in64[0].data(), b.in64[1].data()};
             b.inPort.data32 = nullptr;
             b.inPort.data64 = b.inPtr64.data();
         }},
        {"zero frames", 2, 2, 0, false, nullptr},
        {"huge input samples", 2, 2, 256, false, [&](auto& b, auto&) { b.inPtr32 = {big.data(), big.data()}; b.inPort.data32 = b.inPtr32.data(); }},
        {"non-finite and denormal samples", 2, 2, 256, false,
         [&](auto& b, auto&) { b.inPtr32 = {odd.data(), big.data()}; b.inPort.data32 = b.inPtr32.data(); }},
        {"one frame", 2, 2, 1, false, nullptr},
    };
    // Events no parameter should take, and values that must be clamped.
    khost::EventList events;
    events.pushValue(10, NAN);  // instrument level: the maximum
    events.pushValue(12, INFINITY);
    events.pushValue(1, -INFINITY);
    events.pushValue(19, 1);
    events.pushValue(UINT32_MAX, 1);
    events.pushValue(3, 7, 100000);  // a time far past the block
    clap_event_param_value_t ev{};
    ev.header = {sizeof ev, 0, 3, CLAP_EVENT_PARAM_VALUE, 0};  // unknown event space
    ev.param_id = 8;
    ev.value = 0;
    events.push(&ev.header);
    ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
    events.push(&ev.header);
    ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, 999, 0};
    events.push(&ev.header);
    ev.header = {0, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};  // claims no size at all
    events.push(&ev.header);

    size_t clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3; ++round) {
            khost::Block b;
            b.setup(c.in, c.out, c.frames, c.wide);
            for (auto& ch : b.in32)
                for (uint32_t i = 0; i < c.frames; ++i)
                    ch[i] = tone(clock + i);
            for (auto& ch : b.in64)
                for (uint32_t i = 0; i < c.frames; ++i)
                    ch[i] = tone(clock + i);
            clock += c.frames;
            khost::EventList out;
            clap_process_t p{};
            p.frames_count = c.frames;
            p.steady_time = -1;
            p.audio_inputs = &b.inPort;
            p.audio_outputs = &b.outPort;
            p.audio_inputs_count = p.audio_outputs_count = 1;
            p.in_events = &events.in;
            p.out_events = &out.out;
            if (c.spoil)
                c.spoil(b, p);
            ASSERT_EQ(inst.plugin->process(inst.plugin, &p), CLAP_PROCESS_CONTINUE);
            ASSERT_TRUE(allFinite(b));
            if (c.out == 2 && c.in == 1 && !c.spoil) {
                EXPECT_TRUE(c.wide ? b.out64[0] == b.out64[1] : b.out32[0] == b.out32[1]);
            }
        }
    }
    EXPECT_EQ(value(10), 5000);
    EXPECT_EQ(value(12), 24);
    EXPECT_EQ(value(1), 0);
    EXPECT_EQ(value(3), 7);
    EXPECT_EQ(value(8), 1) << "an event of another space is not a parameter change";

    // The instance still plays once the values are sane again. The huge
    // samples have pushed the automatic input reference to its ceiling, so
    // the fixed one is set for this.
    khost::EventList sane;
    sane.pushValue(1, 5);
    sane.pushValue(10, 100);
    sane.pushValue(12, 0);
    sane.pushValue(17, 1);
    double peak = 0;
    for (int k = 0; k < 40; ++k) {
        khost::Block b;
        b.setup(2, 2, 256);
        for (auto& ch : b.in32)
            for (uint32_t i = 0; i < 256; ++i)
                ch[i] = tone(clock + i);
        clock += 256;
        khost::process(inst, b, k == 0 ? &sane : nullptr, nullptr);
        ASSERT_TRUE(allFinite(b));
        for (float x : b.out32[0])
            peak = std::max(peak, double(std::fabs(x)));
    }
    EXPECT_GT(peak, 0.01);
}

// A host that passes more frames than it announced at activation gets the
// same sound as one that keeps to its promise.
TEST_F(Process, BlocksLargerThanAnnouncedPlayAsSmallerOnes) {
    khost::Instance other;
    ASSERT_TRUE(khost::create(module(), other));
    for (khost::Instance* x : {&inst, &other})
        startFixed(*x, 256);
    // Each instance plays its blocks back to back, so that a slow block of one
    // never looks like a stalled host to the other.
    // 16384 samples of the tone in blocks of `frames`.
    auto play = [&](khost::Instance& x, uint32_t frames) {
        std::vector<float> out;
        for (uint32_t at = 0; at < 16384; at += frames) {
            khost::Block b;
            b.setup(2, 2, frames);
            for (auto& ch : b.in32)
                for (uint32_t i = 0; i < frames; ++i)
                    ch[i] = tone(size_t(at + i));
            khost::process(x, b, nullptr, nullptr);
            EXPECT_TRUE(allFinite(b));
            out.insert(out.end(), b.out32[1].begin(), b.out32[1].end());
        }
        return out;
    };
    const std::vector<float> whole = play(inst, 4096), split = play(other, 256);
    EXPECT_EQ(whole, split);
    EXPECT_GT(*std::max_element(whole.begin(), whole.end()), 0.01f);
}

// A frames_count beyond the announced maximum that no host can hold buffers
// for (a garbage count, one wrapped below zero): the block is refused with
// CLAP's error answer before any buffer is read or written, active or not,
// and its parameter events are still taken. The instance then plays as before.
TEST_F(Process, FrameCountsBeyondAnyBlockAreRefusedUntouched) {
    for (bool active : {false, true}) {
        if (active)
            activate();
        for (uint32_t frames : {(1u << 20) + 1, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << (active ? "active, " : "inactive, ") << frames << " frames");
            khost::Block b;
            b.setup(2, 2, 64);
            fill(b);
            const khost::Block before = b;
            khost::EventList ev;
            ev.pushValue(12, -6.0 - (frames & 7));
            clap_process_t p{};
            p.frames_count = frames;
            p.steady_time = -1;
            p.audio_inputs = &b.inPort;
            p.audio_outputs = &b.outPort;
            p.audio_inputs_count = p.audio_outputs_count = 1;
            p.in_events = &ev.in;
            EXPECT_EQ(inst.plugin->process(inst.plugin, &p), CLAP_PROCESS_ERROR);
            EXPECT_EQ(b.in32, before.in32);
            EXPECT_EQ(b.out32, before.out32) << "the host discards a refused block; nothing is written";
            EXPECT_EQ(value(12), -6.0 - (frames & 7));
        }
    }
    double peak = 0;
    for (int k = 0; k < 40; ++k) {
        khost::Block b;
        b.setup(2, 2, 256);
        for (auto& ch : b.in32)
            for (uint32_t i = 0; i < 256; ++i)
                ch[i] = tone(size_t(k) * 256 + i);
        ASSERT_EQ(khost::process(inst, b, nullptr, nullptr), CLAP_PROCESS_CONTINUE);
        ASSERT_TRUE(allFinite(b));
        peak = std::max(peak, double(*std::max_element(b.out32[0].begin(), b.out32[0].end())));
    }
    EXPECT_GT(peak, 0.01);
}

// A host's 64-bit buffers: the samples come in and go out in double
// precision. Two instances get the same 64-bit tone, one of them rounded to
// float first: the outputs differ (the input was not narrowed), and the
// outputs hold values no float has (the output was not narrowed). Both run
// through their 1x delay line and their fades, so those hold doubles too.
TEST_F(Process, SixtyFourBitAudioIsNeverNarrowedToFloat) {
    khost::Instance rounded;
    ASSERT_TRUE(khost::create(module(), rounded));
    // The fixed input reference: the samples reach the amplifier as they are.
    for (khost::Instance* x : {&inst, &rounded})
        startFixed(*x, 256, -3);
    size_t differ = 0, wide = 0, total = 0;
    for (int k = 0; k < 40; ++k) {
        khost::Block exact, narrow;
        exact.setup(2, 2, 256, true);
        narrow.setup(2, 2, 256, true);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < 256; ++i) {
                const double x = 0.5 * std::sin(2 * M_PI * 110.0 * double(k * 256 + int(i)) / 48000.0) + 1e-9;
                exact.in64[c][i] = x;
                narrow.in64[c][i] = double(float(x));
            }
        khost::process(inst, exact, nullptr, nullptr);
        khost::process(rounded, narrow, nullptr, nullptr);
        for (uint32_t i = 0; i < 256; ++i) {
            const double y = exact.out64[0][i];
            ASSERT_TRUE(std::isfinite(y));
            ASSERT_EQ(y, exact.out64[1][i]);
            differ += y != narrow.out64[0][i];
            wide += y != double(float(y));
            total += y != 0;
        }
    }
    ASSERT_GT(total, 5000u) << "the amplifier must be playing for this to mean anything";
    EXPECT_GT(differ, total / 2) << "the 64-bit input was rounded to float on the way in";
    EXPECT_GT(wide, total / 2) << "the output was rounded to float on the way out";
}

// A reset restores the present switches. With the power switched off, every
// reset is silent: a host's reset call soon after the switch (while the
// settled amplifier still has the power on) and long after it, and the reset
// a stall brings. Without tube mismatch the prototype's setting is the
// present one, so the settled amplifier matches the knobs from the start.
TEST_F(Process, ResetsWithThePowerOffAreSilent) {
    khost::EventList noMismatch;
    noMismatch.pushValue(13, 0);
    inst.params->flush(inst.plugin, &noMismatch.in, nullptr);
    activate();
    size_t clock = 0;
    auto play = [&](double seconds, khost::EventList* ev = nullptr) {
        double peak = 0;
        for (int k = 0; k < int(seconds * 48000 / 256); ++k) {
            khost::Block b;
            b.setup(2, 2, 256);
            for (auto& ch : b.in32)
                for (uint32_t i = 0; i < 256; ++i)
                    ch[i] = tone(clock + i);
            clock += 256;
            khost::process(inst, b, k == 0 ? ev : nullptr, nullptr);
            khost::serveCallback(inst);
            for (auto& ch : b.out32)
                for (float y : ch)
                    peak = std::max(peak, double(std::fabs(y)));
        }
        return peak;
    };
    ASSERT_GT(play(0.3), 0.01) << "the amplifier must be playing for this to mean anything";
    khost::EventList off;
    off.pushValue(8, 0);
    play(0.02, &off);
    struct Case {
        const char* name;
        double after;  // s of playing before the reset
        bool stall;    // the host pauses instead of calling reset
    } cases[] = {{"reset 0.02 s after the switch", 0, false},
                 {"reset 2 s after it", 2, false},
                 {"a stall", 0.5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        play(c.after);
        if (c.stall)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        else
            inst.plugin->reset(inst.plugin);
        EXPECT_EQ(play(0.1), 0.0);
    }
}
