// Block processing with real amplifiers, in process: the test reaches into the
// instance record to run a twin of its amplifier on the same input, so that
// what the block adds (delay, fades, gain, channel sharing) shows exactly.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "editor/gui.h"
#include "playing.h"
#include "plugin/editor_link.h"

TEST_F(Playing, OneTimesOversamplingDelaysByExactly31Samples) {
    block(kBlock, true);  // takes the reset
    for (int k = 0; k < 8; ++k)
        block();
    ASSERT_EQ(pl->amp->os, 1);
    std::vector<float> want = twin(1024);
    std::vector<float> got = block(1024);
    double peak = 0;
    for (uint32_t i = 0; i + 31 < 1024; ++i) {
        ASSERT_FLOAT_EQ(got[i + 31], want[i]) << i;
        peak = std::max(peak, double(std::fabs(want[i])));
    }
    EXPECT_GT(peak, 0.01) << "the amplifier must be playing for this to mean anything";
}

TEST_F(Playing, MonoInputFeedsBothOutputs) {
    block(kBlock, true);
    std::vector<float> got = block(kBlock, false, 1, 2);
    EXPECT_EQ(b.out32[0], b.out32[1]);
    EXPECT_TRUE(pl->monoShared);
}

TEST_F(Playing, DifferentChannelsRunTwoAmplifiersUntilTheyAgree) {
    block(kBlock, true);
    auto stereoBlock = [&](double rightHz) {
        b.setup(2, 2, kBlock);
        for (uint32_t i = 0; i < kBlock; ++i) {
            b.in32[0][i] = tone(clock + i);
            b.in32[1][i] = rightHz > 0 ? tone(clock + i, rightHz) : b.in32[0][i];
        }
        clock += kBlock;
        khost::process(p, host, b, nullptr, nullptr);
    };
    // Clearly different channels: the right amplifier starts as a copy of the left.
    stereoBlock(220);
    EXPECT_FALSE(pl->monoShared);
    EXPECT_FALSE(pl->amp2Stale);
    EXPECT_NE(b.out32[0], b.out32[1]);
    // Identical inputs again, but the circuits still remember the difference:
    // both keep running.
    stereoBlock(0);
    EXPECT_FALSE(pl->monoShared);

    // A difference far below the merge tolerance: one block with it splits the
    // channels, the next identical block finds equal outputs and merges them.
    p->destroy(p);
    Playing::SetUp();
    block(kBlock, true);
    b.setup(2, 2, kBlock);
    for (uint32_t i = 0; i < kBlock; ++i)
        b.in32[0][i] = b.in32[1][i] = tone(clock + i);
    b.in32[1][kBlock - 1] = std::nextafter(b.in32[0][kBlock - 1], 1.0f);
    clock += kBlock;
    khost::process(p, host, b, nullptr, nullptr);
    EXPECT_FALSE(pl->monoShared);
    stereoBlock(0);
    EXPECT_TRUE(pl->monoShared);
    EXPECT_TRUE(pl->amp2Stale);
    for (uint32_t i = 0; i < kBlock; ++i)
        ASSERT_NEAR(b.out32[0][i], b.out32[1][i], 1e-7);
    stereoBlock(0);
    EXPECT_EQ(b.out32[0], b.out32[1]) << "one amplifier serves both channels again";
}

TEST_F(Playing, SwitchChangesFadeOutMuteAndFadeIn) {
    block(kBlock, true);
    for (int k = 0; k < 4; ++k)
        block();
    // The removed standby switch changes nothing in the circuit, so the
    // output differs from the twin only by the fade.
    set(P_STANDBY, 1);
    std::vector<float> want = twin(1024);
    std::vector<float> got = block(1024);
    // The fade shapes the block's output, which at 1x lags the twin by 31 samples.
    const int out = 144, mute = 31, in = 192;  // 3 ms, 31 samples, 4 ms at 48 kHz
    for (int j = 31; j < 1024; ++j) {
        double env;
        if (j < out)
            env = 0.5 + 0.5 * std::cos(M_PI * j / out);
        else if (j < out + mute)
            env = 0;
        else if (j < out + mute + in)
            env = 0.5 - 0.5 * std::cos(M_PI * (j - out - mute) / in);
        else
            env = 1;
        ASSERT_NEAR(got[j], want[j - 31] * env, 1e-6) << "sample " << j;
    }
}

TEST_F(Playing, KnobChangesApplyWithoutAFade) {
    block(kBlock, true);
    block();
    set(P_VOL1, 7);
    block();
    EXPECT_EQ(pl->fadeDir, 0);
    EXPECT_FALSE(pl->applyPending);
    EXPECT_DOUBLE_EQ(pl->amp->target.vol1, 0.7);
}

TEST_F(Playing, OutputLevelGlidesFromTheTarget) {
    set(P_OUTPUT, -36);
    block(kBlock, true);
    EXPECT_NEAR(pl->outGain, std::pow(10, -36 / 20.0), 1e-12) << "the first block starts at the target";
    set(P_OUTPUT, 0);
    block(kBlock);
    const double a = 1 - std::exp(-1 / (0.02 * kRate));
    const double g0 = std::pow(10, -36 / 20.0);
    EXPECT_NEAR(pl->outGain, 1 + (g0 - 1) * std::pow(1 - a, kBlock), 1e-9);
}

TEST_F(Playing, SilenceGoesIdleAndOneSampleWakesIt) {
    for (int k = 0; k < int(2.2 * kRate / kBlock) && !pl->idle.load(); ++k)
        block(kBlock, true);
    ASSERT_TRUE(pl->idle.load());
    EXPECT_EQ(pl->cpuLoad.load(), 0);
    for (auto& m : pl->meters)
        EXPECT_EQ(m.load(), 0);
    b.setup(2, 2, kBlock);
    for (auto& c : b.out32)
        std::fill(c.begin(), c.end(), 1.0f);
    khost::process(p, host, b, nullptr, nullptr);
    for (float x : b.out32[1])
        ASSERT_EQ(x, 0.0f);
    b.in32[0][100] = 0.000001f;
    khost::process(p, host, b, nullptr, nullptr);
    EXPECT_FALSE(pl->idle.load());
}

TEST_F(Playing, AutomaticInputReference) {
    set(P_INREF, 0);
    resetPeak(*pl);
    block(kBlock, true);
    // The peak rises to what the input has held for 0.1 ms (5 samples at
    // 48 kHz); what reaches the amplifier is the sample divided by the peak.
    ASSERT_EQ(pl->held.hold, 5);
    b.setup(1, 1, 8);
    b.in32[0] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.75f, 0.001f};
    khost::process(p, host, b, nullptr, nullptr);
    EXPECT_EQ(pl->peak.load(), 0.5) << "0.5 held for five samples; 0.75 for one";
    resetPeak(*pl);
    b.in32[0] = {0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f};
    khost::process(p, host, b, nullptr, nullptr);
    EXPECT_FLOAT_EQ(float(pl->peak.load()), 0.001f);
    b.in32[0] = {2000.0f, NAN, 2000.0f, 2000.0f, INFINITY, 2000.0f, 2000.0f, 2000.0f};
    khost::process(p, host, b, nullptr, nullptr);
    EXPECT_FLOAT_EQ(float(pl->peak.load()), 0.001f) << "non-finite samples break a hold, and three samples make none";
    b.in32[0] = {2000.0f, 2000.0f, 2000.0f, 2000.0f, 2000.0f, 2000.0f, 2000.0f, 2000.0f};
    khost::process(p, host, b, nullptr, nullptr);
    EXPECT_EQ(pl->peak.load(), 1000) << "the peak stops at 1000";
}

TEST_F(Playing, AStallResetsToTheSettledState) {
    block(kBlock, true);
    block();
    EXPECT_FALSE(pl->resetRequested.load());
    pl->lastProcessEnd -= int64_t(0.3e9);  // as if the host paused for 0.3 s
    block();
    EXPECT_FALSE(pl->resetRequested.load()) << "the request is consumed";
    EXPECT_EQ(pl->outGain, 1.0) << "a reset restarts the gain at its target";
}

TEST_F(Playing, AStallDuringTheSwapFadeStillSwaps) {
    block(kBlock, true);
    set(P_OVERSAMPLING, 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!pl->pendingPack && pl->configKey.load() != 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pl->lastProcessEnd = 0;  // waiting for the worker is no host stall, however busy the machine
        block(16);
    }
    ASSERT_NE(pl->pendingPack, nullptr) << "the block that took the pack started its fade-out";
    pl->lastProcessEnd -= int64_t(0.3e9);  // as if the host paused for 0.3 s mid-fade
    for (int k = 0; k < 40; ++k)
        block(16);
    EXPECT_EQ(pl->pendingPack, nullptr) << "the waiting amplifier was never swapped in";
    EXPECT_EQ(pl->configKey.load(), 2);
    EXPECT_EQ(pl->amp->os, 2);
    EXPECT_FALSE(pl->jobInFlight.load());
}

// Automation in the very block that takes a reset (the first block after
// start_processing, a host reset, a stall) must still reach the worker.
TEST_F(Playing, ARebuildAskedInTheResetBlockIsBuilt) {
    khost::EventList ev;
    ev.pushValue(P_OVERSAMPLING, 1);
    block(kBlock, false, 2, 2, &ev);  // the first block: the reset and the new factor together
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (pl->configKey.load() != 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        block(kBlock, true);
    }
    EXPECT_EQ(pl->configKey.load(), 2) << "the 2x amplifier was never built";
}

// The host stops calling process (transport stopped, track not monitored):
// after the stall gap the editor's meters rest at zero and the status line
// says so, instead of the last readings standing still; the first block
// brings the status back at once and the meters with their next reading,
// never with the readings of the time before the gap.
TEST_F(Playing, MetersAndStatusRestWhileTheHostDoesNotProcess) {
    kgui::Gui g;
    auto tick = [&] {
        pl->statusTicks = 100;  // the status line is rebuilt at this tick
        feedEditor(*pl, g);
    };
    for (int k = 0; k < int(0.3 * kRate / kBlock); ++k)
        block();
    tick();
    ASSERT_TRUE(g.live);
    ASSERT_GT(g.meters[0], 0.01) << "the tone drives the first stage";
    EXPECT_EQ(pl->status.find("not processing"), std::string::npos) << pl->status;

    pl->lastProcessEnd -= int64_t(0.19e9);  // a pause shorter than the stall gap
    tick();
    EXPECT_TRUE(g.live);
    pl->lastProcessEnd -= int64_t(0.02e9);  // now 0.21 s: the host has stopped
    tick();
    EXPECT_FALSE(g.live);
    for (double m : g.meters)
        EXPECT_EQ(m, 0.0);
    EXPECT_EQ(pl->status.rfind("CPU 0 %", 0), 0u) << pl->status;
    EXPECT_NE(pl->status.find(" \u00b7 host not processing"), std::string::npos) << pl->status;

    block();  // the host plays again
    tick();
    EXPECT_TRUE(g.live);
    EXPECT_EQ(pl->status.find("not processing"), std::string::npos) << pl->status;
    for (double m : g.meters)
        EXPECT_EQ(m, 0.0) << "no reading of the time before the gap";
    for (int k = 0; k < int(0.1 * kRate / kBlock) + 1; ++k)
        block();
    tick();
    EXPECT_GT(g.meters[0], 0.01) << "the next reading shows";
}

// The settled amplifier follows the Power, Speaker and tap switches too, and
// a reset after a tap change at a hot setting replays no old position. A
// reset starts the circuit from rest, and at a hot setting its first cycles
// come out up to about 1.5 dB above the steady playing while the coupling
// capacitors charge; replaying the previous tap position gives 12 dB.
TEST_F(Playing, ResetsRestoreThePresentSwitches) {
    auto settledTo = [&](bool tap) {
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!(pl->settledAmp->tapOn == tap && !pl->resettleInFlight.load() &&
                 sameSetting(pl->target(), activeCore(*pl->settledAmp).setting)) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            block();
        }
        return pl->settledAmp->tapOn == tap;
    };
    auto peakOf = [&](double seconds) {
        double m = 0;
        for (int k = 0; k < int(seconds * kRate / kBlock); ++k)
            for (float y : block())
                m = std::max(m, double(std::fabs(y)));
        return m;
    };
    for (clap_id id : {P_VOL1, P_TREBLE1, P_BASS1})
        set(id, 10);
    set(P_TAP, 1);
    block(kBlock, true);
    ASSERT_TRUE(settledTo(true));
    set(P_TAP, 0);
    peakOf(0.3);
    const double steady = peakOf(0.2);
    ASSERT_GT(steady, 0.1);
    ASSERT_TRUE(pl->settledAmp->tapOn) << "the reset must come before the resettle for this to mean anything";
    p->reset(p);
    const double afterReset = peakOf(0.3);
    EXPECT_LT(afterReset, steady * 1.41) << "steady " << steady << ", after the reset " << afterReset;
    EXPECT_TRUE(settledTo(false)) << "the settled amplifier follows the tap";
    p->reset(p);
    EXPECT_LT(peakOf(0.3), steady * 1.41);

    for (auto [id, on] : {std::pair{P_POWER, false}, std::pair{P_SPEAKER, true}}) {
        set(id, on ? 1 : 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while ((id == P_POWER ? pl->settledAmp->powerOn : pl->settledAmp->spkOn) != on &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            block();
        }
        EXPECT_EQ(id == P_POWER ? pl->settledAmp->powerOn : pl->settledAmp->spkOn, on) << "id " << id;
    }
}
