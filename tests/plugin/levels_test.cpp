// The input and output level meters: the audio thread's peaks and over
// lights, taken and shown by the editor's side; through the built module's
// process as a host plays it, and the pure parts against their rules.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "editor/gui.h"
#include "fixture.h"
#include "plugin/bridge.h"
#include "plugin/editor_link.h"
#include "plugin/meters.h"
#include "plugin/plugin.h"

namespace {

struct Levels : PluginTest {
    Plugin& pl() { return *static_cast<Plugin*>(inst.plugin->plugin_data); }
    void SetUp() override {
        PluginTest::SetUp();
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
        ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    }
    void TearDown() override {
        inst.plugin->stop_processing(inst.plugin);
        inst.plugin->deactivate(inst.plugin);
    }
    // One block whose input is `v` at sample 17 and a quiet sine elsewhere.
    void play(float v) {
        khost::Block b;
        b.setup(1, 2, 256);
        for (uint32_t i = 0; i < 256; ++i)
            b.in32[0][i] = float(0.01 * std::sin(0.05 * i));
        b.in32[0][17] = v;
        khost::process(inst, b, nullptr, nullptr);
    }
};

} // namespace

TEST_F(Levels, PeaksAndOverLightsFromRealBlocks) {
    play(0.5f);
    EXPECT_NEAR(takeLevelPeak(pl().levels.in), 0.5, 1e-7);
    EXPECT_GT(takeLevelPeak(pl().levels.out), 0.0);
    EXPECT_EQ(takeLevelPeak(pl().levels.in), 0.0) << "a take empties the peak";
    EXPECT_FALSE(pl().levels.in.over.load());

    play(1.0f);  // full scale: the light comes on and stays
    EXPECT_TRUE(pl().levels.in.over.load());
    play(0.1f);
    EXPECT_TRUE(pl().levels.in.over.load());
    clearOver(pl(), 0);
    EXPECT_FALSE(pl().levels.in.over.load());
    EXPECT_NEAR(takeLevelPeak(pl().levels.in), 1.0, 1e-7) << "the largest since the last take";
    takeLevelPeak(pl().levels.out);

    // Non-finite input leaves every meter finite.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        play(bad);
        const double in = takeLevelPeak(pl().levels.in), out = takeLevelPeak(pl().levels.out);
        EXPECT_TRUE(std::isfinite(in) && std::isfinite(out)) << bad;
        EXPECT_LT(in, 0.02) << "a non-finite sample counts as silence";
    }

    // The editor's side: dBFS with a fall and a hold.
    kgui::Gui g;
    play(0.5f);
    feedLevels(pl(), g);
    EXPECT_NEAR(g.levels[0].db, 20 * std::log10(0.5), 1e-6);
    EXPECT_NEAR(g.levels[0].holdDb, g.levels[0].db, 1e-9);
    EXPECT_TRUE(std::isfinite(g.levels[1].db));
}

TEST(LevelShow, FallsAndHolds) {
    LevelShown s;
    showLevel(s, 1.0, 0.03);
    EXPECT_DOUBLE_EQ(s.db, 0);
    EXPECT_DOUBLE_EQ(s.holdDb, 0);
    // Silence: the level falls at 24 dB/s, the hold stays for 1.5 s.
    for (int k = 0; k < 10; ++k)
        showLevel(s, 0, 0.1);
    EXPECT_NEAR(s.db, -24, 1e-9);
    EXPECT_DOUBLE_EQ(s.holdDb, 0);
    for (int k = 0; k < 6; ++k)
        showLevel(s, 0, 0.1);
    EXPECT_LT(s.holdDb, -30) << "after the hold time the hold follows the level";
    // Never below the floor, never NaN, whatever comes.
    for (double bad : {std::nan(""), -1.0, 0.0, std::numeric_limits<double>::infinity()})
        showLevel(s, bad, 100);
    EXPECT_DOUBLE_EQ(s.db, kLevelFloorDb);
    showLevel(s, 0.25, std::nan(""));
    EXPECT_NEAR(s.db, 20 * std::log10(0.25), 1e-9);
}

TEST(LevelMeter, BlockPeaksTakeTheLargerChannel) {
    LevelMeters m;
    const double l[3] = {0.1, -0.7, 0.2}, r[3] = {0.3, 0.2, -1.25};
    meterLevels(m, 0.4, l, r, 3);
    EXPECT_DOUBLE_EQ(takeLevelPeak(m.in), 0.4);
    EXPECT_DOUBLE_EQ(takeLevelPeak(m.out), 1.25);
    EXPECT_TRUE(m.out.over.load());
    EXPECT_FALSE(m.in.over.load());
    meterLevels(m, 0.2, l, nullptr, 3);
    meterLevels(m, 0.1, l, nullptr, 3);
    EXPECT_DOUBLE_EQ(takeLevelPeak(m.in), 0.2) << "the largest since the last take";
    EXPECT_DOUBLE_EQ(takeLevelPeak(m.out), 0.7);
}
