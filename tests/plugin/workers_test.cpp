// Where the running amplifiers come from: the prototype cache, rebuild and
// resettle jobs on the worker thread, and what cancels them. In process, so
// that the hand-over slots and the running configuration can be watched.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "playing.h"

using Workers = Playing;

namespace {

// Bounds every wait for the worker; a job that takes longer is a failure.
std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + std::chrono::minutes(3);
}

} // namespace

TEST_F(Workers, OversamplingChangeRebuildsOnTheWorker) {
    block(kBlock, true);
    set(P_OVERSAMPLING, 1);
    // The worker builds the 2x amplifier while blocks go on.
    auto until = deadline();
    while (pl->configKey.load() != 2 && std::chrono::steady_clock::now() < until)
        block(kBlock, true);
    EXPECT_EQ(pl->configKey.load(), 2);
    EXPECT_EQ(pl->amp->os, 2);
    EXPECT_FALSE(pl->jobInFlight.load());
    // At 2x the shell adds no delay.
    for (int k = 0; k < 40; ++k)
        block();
    std::vector<float> want = twin(512);
    std::vector<float> got = block(512);
    for (int i = 0; i < 512; ++i)
        ASSERT_FLOAT_EQ(got[i], want[i]) << i;
}

TEST_F(Workers, AStaleRebuildIsDiscardedWithoutAnotherBuild) {
    block(kBlock, true);
    set(P_OVERSAMPLING, 1);
    block(kBlock, true);  // asks the main thread, which starts the 2x build
    ASSERT_TRUE(pl->jobInFlight.load());
    set(P_OVERSAMPLING, 0);  // back to 1x before the build is done
    auto until = deadline();
    while (pl->jobInFlight.load() && std::chrono::steady_clock::now() < until)
        block(kBlock, true);
    EXPECT_FALSE(pl->jobInFlight.load());
    EXPECT_EQ(pl->configKey.load(), 1);
    EXPECT_EQ(pl->amp->os, 1);
    for (int k = 0; k < 10; ++k)
        block(kBlock, true);
    EXPECT_FALSE(pl->jobInFlight.load()) << "the running amplifiers match: no further build";
    EXPECT_EQ(pl->rebuilt.load(), nullptr);
}

TEST_F(Workers, AStaleRebuildForAnotherKeyIsFollowedByTheRightOne) {
    block(kBlock, true);
    set(P_OVERSAMPLING, 2);  // 4x
    block(kBlock, true);     // the main thread starts the 4x build
    ASSERT_TRUE(pl->jobInFlight.load());
    set(P_OVERSAMPLING, 1);  // 2x before the 4x pack has been taken
    // Only the audio thread takes packs out of the slot, and only this thread
    // starts jobs, so a pack seen between blocks is still there to be read.
    std::vector<int> delivered;
    bool ranAtFour = false;
    auto until = deadline();
    while (pl->configKey.load() != 2 && std::chrono::steady_clock::now() < until) {
        if (AmpPack* pack = pl->rebuilt.load())
            delivered.push_back(pack->key);
        block(kBlock, true);
        ranAtFour |= pl->configKey.load() == 4 || pl->amp->os == 4;
    }
    // A pack published between a look and the next block is taken unseen, so
    // the looks may miss either; what they see comes in this order.
    const std::vector<std::vector<int>> orders = {{4, 2}, {4}, {2}, {}};
    EXPECT_NE(std::find(orders.begin(), orders.end(), delivered), orders.end())
        << "the 4x pack arrives first and is discarded";
    EXPECT_FALSE(ranAtFour);
    EXPECT_EQ(pl->configKey.load(), 2);
    EXPECT_EQ(pl->amp->os, 2);
    EXPECT_EQ(pl->settledAmp->os, 2);
    EXPECT_FALSE(pl->jobInFlight.load());
    for (int k = 0; k < 10; ++k)
        block(kBlock, true);
    EXPECT_FALSE(pl->jobInFlight.load()) << "the 2x amplifiers match: no further build";
    EXPECT_EQ(pl->rebuilt.load(), nullptr);
}

// The host's threads as they really are: blocks on an audio thread of their
// own, callbacks on the main thread, the rebuild on the worker. The new
// amplifier reaches the audio thread and the old one is freed on the main thread.
TEST_F(Workers, RebuildWhileAnAudioThreadPlays) {
    block(kBlock, true);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        khost::Block ab;
        size_t t = 0;
        while (!stop.load()) {
            ab.setup(2, 2, kBlock);
            for (auto& c : ab.in32)
                for (uint32_t i = 0; i < kBlock; ++i)
                    c[i] = tone(t + i);
            t += kBlock;
            khost::process(p, host, ab, nullptr, nullptr);
            blocks.fetch_add(1);
        }
    });
    auto serve = [&] {
        while (host.callbackRequests.exchange(0))
            p->on_main_thread(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto until = deadline();
    // The editor's way: the value and its host events are queued on the main
    // thread, and the rebuild starts at once.
    setValue(*pl, P_OVERSAMPLING, 1);
    while (pl->configKey.load() != 2 && std::chrono::steady_clock::now() < until)
        serve();
    // The audio thread retires the old amplifiers and asks for the main thread once more.
    const int after = blocks.load();
    while (blocks.load() < after + 4 && std::chrono::steady_clock::now() < until)
        serve();
    stop.exchange(true);
    audio.join();
    serve();
    EXPECT_EQ(pl->configKey.load(), 2);
    EXPECT_EQ(pl->amp->os, 2);
    EXPECT_FALSE(pl->jobInFlight.load());
    EXPECT_EQ(pl->retired.load(), nullptr) << "the main thread has freed the old amplifiers";
}

TEST_F(Workers, DeactivatingCancelsARunningRebuild) {
    block(kBlock, true);
    set(P_SUPPLY, 1);
    block(kBlock, true);
    ASSERT_TRUE(pl->jobInFlight.load());
    p->deactivate(p);  // cancels and joins the worker
    EXPECT_FALSE(pl->jobInFlight.load());
    EXPECT_EQ(pl->rebuilt.load(), nullptr);
    EXPECT_EQ(pl->retired.load(), nullptr);
    EXPECT_EQ(pl->amp, nullptr);
    EXPECT_FALSE(pl->worker.joinable());
}

// Destroying an instance at each stage of a rebuild: the job still running,
// its pack delivered but not taken, and the pack taken and waiting for the
// fade-out. The worker is cancelled and joined, and every pack is freed (the
// sanitizer builds check the memory).
TEST_F(Workers, DestroyingAtEveryStageOfARebuild) {
    enum Stage { kRunning, kDelivered, kPending };
    for (Stage stage : {kRunning, kDelivered, kPending}) {
        SCOPED_TRACE(stage);
        block(kBlock, true);
        set(P_SUPPLY, 1);
        block(kBlock, true);
        ASSERT_TRUE(pl->jobInFlight.load());
        ASSERT_TRUE(pl->worker.joinable());
        if (stage != kRunning) {
            auto until = deadline();
            while (!pl->rebuilt.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_NE(pl->rebuilt.load(), nullptr);
        }
        if (stage == kPending) {
            // The test's wait for the worker is no host stall (a stall would
            // swap the pack in at once instead of fading out first).
            pl->lastProcessEnd = 0;
            block(8);  // takes the pack; the 3 ms fade-out is longer than this block
            ASSERT_NE(pl->pendingPack, nullptr);
            ASSERT_EQ(pl->rebuilt.load(), nullptr);
        }
        p->destroy(p);
        p = nullptr;
        Playing::SetUp();
    }
}

TEST_F(Workers, ASecondInstanceCopiesThePrototype) {
    // The fixture's activation made sure that the prototype for 48 kHz at 1x exists.
    const int builds = ampBuildCount();
    EXPECT_GE(builds, 1);
    khost::Host host2;
    const clap_plugin_t* p2 = FACTORY.create_plugin(&FACTORY, &host2.record, DESC.id);
    // At the prototype's setting, so that activation leaves its copy as it is.
    self(p2)->values[P_MISMATCH].store(0);
    ASSERT_TRUE(p2->activate(p2, kRate, 1, 4096));
    EXPECT_EQ(ampBuildCount(), builds) << "the second activation copies instead of building";
    std::unique_ptr<keel::Amp> fresh(newAmp(kRate, 1, nullptr));
    EXPECT_EQ(ampBuildCount(), builds);

    // Copies continue exactly where the prototype stands: all three play alike.
    keel::Amp a = *pl->settledAmp, b2 = *self(p2)->settledAmp, c = *fresh;
    std::vector<float> x(2048), y(2048), z(2048);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = y[i] = z[i] = tone(i);
    a.process(x.data(), int(x.size()));
    b2.process(y.data(), int(y.size()));
    c.process(z.data(), int(z.size()));
    EXPECT_EQ(x, y);
    EXPECT_EQ(x, z);
    p2->destroy(p2);
}

TEST_F(Workers, TwoInstancesRebuildTheSameConfigurationAtOnce) {
    // Both workers build 2x with the full supply at the same time; one build
    // becomes the prototype, the other is dropped, and both instances end up
    // with the same amplifier.
    khost::Host host2;
    const clap_plugin_t* p2 = FACTORY.create_plugin(&FACTORY, &host2.record, DESC.id);
    Plugin* pl2 = self(p2);
    for (Plugin* x : {pl, pl2}) {
        x->values[P_INREF].exchange(1);
        x->values[P_MISMATCH].exchange(0);
    }
    ASSERT_TRUE(p2->activate(p2, kRate, 1, 4096));
    khost::Block b2;
    auto block2 = [&] {
        b2.setup(2, 2, kBlock);
        khost::process(p2, host2, b2, nullptr, nullptr);
        while (host2.callbackRequests.exchange(0))
            p2->on_main_thread(p2);
    };
    block(kBlock, true);
    block2();
    const int builds = ampBuildCount();
    for (Plugin* x : {pl, pl2}) {
        x->values[P_OVERSAMPLING].exchange(1);
        x->values[P_SUPPLY].exchange(1);
        x->dirty.exchange(true);
    }
    block(kBlock, true);
    block2();
    EXPECT_TRUE(pl->jobInFlight.load());
    EXPECT_TRUE(pl2->jobInFlight.load());
    auto until = deadline();
    while ((pl->configKey.load() != kFullSupplyKey + 2 || pl2->configKey.load() != kFullSupplyKey + 2) && std::chrono::steady_clock::now() < until) {
        block(kBlock, true);
        block2();
    }
    ASSERT_EQ(pl->configKey.load(), kFullSupplyKey + 2);
    ASSERT_EQ(pl2->configKey.load(), kFullSupplyKey + 2);
    EXPECT_LE(ampBuildCount() - builds, 2);
    keel::Amp a = *pl->settledAmp, c = *pl2->settledAmp;
    std::vector<float> x(1024), y(1024);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = y[i] = tone(i);
    a.process(x.data(), int(x.size()));
    c.process(y.data(), int(y.size()));
    EXPECT_EQ(x, y);
    p2->destroy(p2);
}

TEST_F(Workers, RestingKnobsGetASettledReference) {
    block(kBlock, true);
    set(P_BASS1, 8);
    set(P_MISMATCH, 10);  // moves the power tubes' operating point
    // The knobs rest: after half a second of blocks one resettle job runs, and
    // its settled amplifier matches the knobs and stands at their operating
    // point: a tenth of a second of silence moves no port voltage of it by
    // more than 1e-6 (against 1 V near 0 V).
    auto until = deadline();
    int jobs = 0;
    bool was = false;
    while (std::chrono::steady_clock::now() < until) {
        block(kBlock, true);
        bool now = pl->resettleInFlight.load();
        jobs += now && !was;
        was = now;
        if (!now && jobs > 0)
            break;
    }
    EXPECT_EQ(jobs, 1);
    keel::Core c = activeCore(*pl->settledAmp);
    EXPECT_DOUBLE_EQ(c.setting.bass1, 0.8);
    EXPECT_DOUBLE_EQ(c.setting.mismatch, 0.1);
    const std::vector<double> v0 = c.runner.v;
    double drift = 0;
    for (int k = 0; k < int(0.1 * c.fs); ++k) {
        double y[keel::kCoreOutputs];
        c.step(0.0, y);
        for (size_t p = 0; p < v0.size(); ++p)
            drift = std::max(drift, std::fabs(c.runner.v[p] - v0[p]) / std::max(std::fabs(v0[p]), 1.0));
    }
    EXPECT_LT(drift, 1e-6);
    for (int k = 0; k < int(kRate / kBlock); ++k)
        block(kBlock, true);
    EXPECT_FALSE(pl->resettleInFlight.load()) << "a matching reference asks for nothing more";
}

// The factor while the host renders offline: the playback factor, or the
// offline parameter's when that is higher. Entering or leaving the offline
// mode rebuilds like a switch of the factor.
TEST_F(Workers, OfflineRenderingRunsTheOfflineFactor) {
    const auto* render = static_cast<const clap_plugin_render_t*>(p->get_extension(p, CLAP_EXT_RENDER));
    ASSERT_NE(render, nullptr);
    auto runUntil = [&](int key) {
        auto until = deadline();
        while ((pl->configKey.load() != key || pl->jobInFlight.load()) && std::chrono::steady_clock::now() < until)
            block(kBlock, true);
        for (int k = 0; k < 4; ++k)
            block(kBlock, true);
        EXPECT_FALSE(pl->jobInFlight.load());
        return pl->configKey.load();
    };
    block(kBlock, true);
    set(P_OFFLINE_OS, 3);  // at least 8x offline
    EXPECT_EQ(runUntil(1), 1) << "playing in real time, the playback factor stays";
    ASSERT_TRUE(render->set(p, CLAP_RENDER_OFFLINE));
    EXPECT_EQ(runUntil(8), 8);
    EXPECT_EQ(pl->amp->os, 8);
    set(P_OFFLINE_OS, 1);  // at least 2x, below the playback 4x
    set(P_OVERSAMPLING, 2);
    EXPECT_EQ(runUntil(4), 4);
    set(P_OFFLINE_OS, 0);  // as in playback
    set(P_OVERSAMPLING, 1);
    EXPECT_EQ(runUntil(2), 2);
    set(P_OFFLINE_OS, 3);
    ASSERT_TRUE(render->set(p, CLAP_RENDER_REALTIME));
    EXPECT_EQ(runUntil(2), 2) << "back in real time, the playback factor again";
}

// A factor whose circuit rate would pass the highest one an amplifier is
// built for gives way to the highest factor within it; 1x is always taken.
TEST(WantedFactor, HighRatesHoldTheFactorWithinTheCircuitRate) {
    struct Case {
        double rate;
        int position, offlinePosition;
        bool offline;
        int factor;
    } cases[] = {
        {48000, 4, 0, false, 16},    {44100, 3, 0, false, 8},     {192000, 4, 0, false, 16},
        {192001, 4, 0, false, 8},    {384000, 4, 0, false, 8},    {384000, 3, 0, false, 8},
        {768000, 4, 0, false, 4},    {768000, 2, 0, false, 4},    {768000, 0, 0, false, 1},
        {48000, 1, 4, true, 16},     {48000, 1, 4, false, 2},     {48000, 3, 1, true, 8},
        {768000, 1, 4, true, 4},     {48000, 0, 0, true, 1},      {96000, 7, 0, false, 16},
    };
    for (const Case& c : cases) {
        double v[kParamCount] = {};
        v[P_OVERSAMPLING] = c.position;
        v[P_OFFLINE_OS] = c.offlinePosition;
        EXPECT_EQ(wantedFactor(v, c.rate, c.offline), c.factor)
            << c.rate << " Hz, position " << c.position << ", offline " << c.offline;
        v[P_SUPPLY] = 1;
        EXPECT_EQ(configKeyOf(v, c.rate, c.offline), kFullSupplyKey + c.factor);
    }
}
