// The render extension and the stall check, through the built module: the
// same render with pauses between blocks longer than the stall gap gives the
// same output, bit for bit, while the host renders offline or while its
// sample clock (steady_time) runs on without a gap. A real-time host without
// a sample clock, or whose clock jumps, still gets the reset after a pause.
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fixture.h"

using RenderMode = PluginTest;

TEST_F(RenderMode, TableAndModes) {
    ASSERT_NE(inst.render, nullptr);
    EXPECT_EQ(inst.plugin->get_extension(inst.plugin, "clap.render"), inst.render);
    EXPECT_FALSE(inst.render->has_hard_realtime_requirement(inst.plugin));
    EXPECT_TRUE(inst.render->set(inst.plugin, CLAP_RENDER_OFFLINE));
    EXPECT_TRUE(inst.render->set(inst.plugin, CLAP_RENDER_REALTIME));
    EXPECT_FALSE(inst.render->set(inst.plugin, 2));
    EXPECT_FALSE(inst.render->set(inst.plugin, -1));
}

namespace {

constexpr uint32_t kFrames = 256;
constexpr int kBlocks = 90;

enum Clock { kNoClock, kRunningClock, kJumpingClock };

struct Session {
    int mode;          // CLAP_RENDER_REALTIME or CLAP_RENDER_OFFLINE
    Clock clock;
    bool pauses;       // random pauses of 0.21 to 0.3 s after a few blocks
};

// A tone with a little drive, rendered block by block; the left channel out.
std::vector<float> render(const Session& run) {
    khost::Instance inst;
    EXPECT_TRUE(khost::create(module(), inst));
    EXPECT_TRUE(inst.render->set(inst.plugin, run.mode));
    khost::EventList ev;
    ev.pushValue(1, 8);  // volume 1
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    EXPECT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, kFrames));
    EXPECT_TRUE(inst.plugin->start_processing(inst.plugin));
    std::mt19937 rng(12);
    std::set<int> pauseAfter;
    while (run.pauses && pauseAfter.size() < 3)
        pauseAfter.insert(10 + int(rng() % (kBlocks - 20)));
    khost::Block b;
    b.setup(2, 2, kFrames);
    std::vector<float> out;
    int64_t steady = 0;
    for (int k = 0; k < kBlocks; ++k) {
        for (auto& c : b.in32)
            for (uint32_t i = 0; i < kFrames; ++i)
                c[i] = float(0.4 * std::sin(2 * M_PI * 82.4 * double(k * kFrames + i) / 48000));
        khost::process(inst, b, nullptr, nullptr, run.clock == kNoClock ? -1 : steady);
        khost::serveCallback(inst);
        out.insert(out.end(), b.out32[0].begin(), b.out32[0].end());
        steady += kFrames;
        if (pauseAfter.count(k)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(210 + int(rng() % 90)));
            if (run.clock == kJumpingClock)
                steady += 48000;  // the host's clock says that time passed without audio
        }
    }
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

} // namespace

TEST(RenderPauses, OfflineOrAContinuingClockNeverResets) {
    const std::vector<float> reference = render({CLAP_RENDER_OFFLINE, kNoClock, false});
    ASSERT_EQ(reference.size(), size_t(kBlocks) * kFrames);
    const struct {
        Session run;
        bool same;
        const char* what;
    } cases[] = {
        {{CLAP_RENDER_OFFLINE, kNoClock, true}, true, "offline, no clock, pauses"},
        {{CLAP_RENDER_OFFLINE, kJumpingClock, true}, true, "offline, a clock that jumps, pauses"},
        {{CLAP_RENDER_REALTIME, kRunningClock, true}, true, "real time, a running clock, pauses"},
        {{CLAP_RENDER_REALTIME, kNoClock, true}, false, "real time, no clock, pauses: reset"},
        {{CLAP_RENDER_REALTIME, kJumpingClock, true}, false, "real time, a clock that jumps, pauses: reset"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameBits(render(c.run), reference), c.same) << c.what;
}
