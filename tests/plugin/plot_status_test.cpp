// The status line and the plot data the editor reads, in process.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "editor/gui.h"
#include "plugin/editor_link.h"
#include "plugin/plot.h"
#include "plugin/status.h"
#include "tools/host/host.h"

struct Shell : ::testing::Test {
    khost::Host host;
    Plugin* pl = nullptr;
    void SetUp() override { pl = self(FACTORY.create_plugin(&FACTORY, &host.record, DESC.id)); }
    void TearDown() override { pl_destroy(&pl->plugin); }
};

using Status = Shell;

TEST_F(Status, LineAndItsRefreshRule) {
    pl->configKey.exchange(kFullSupplyKey + 2);
    pl->sampleRate = 44100;
    pl->cpuLoad.exchange(0.25);
    updateStatus(*pl);
    EXPECT_EQ(pl->status, "CPU 25 % of one core \u00b7 2x oversampling \u00b7 full power supply \u00b7 44100 Hz");

    // Only the CPU figure changes: the line is rewritten every 15 ticks.
    pl->cpuLoad.exchange(0.5);
    for (int tick = 1; tick <= 14; ++tick) {
        updateStatus(*pl);
        ASSERT_NE(pl->status.find("CPU 25 %"), std::string::npos) << "tick " << tick;
    }
    updateStatus(*pl);
    EXPECT_EQ(pl->status.rfind("CPU 50 %", 0), 0u);

    // Anything else shows at the next tick.
    pl->configKey.exchange(4);
    pl->idle.exchange(true);
    updateStatus(*pl);
    EXPECT_EQ(pl->status, "CPU 50 % of one core \u00b7 4x oversampling \u00b7 44100 Hz \u00b7 idle (silent input)");
}

using Plot = Shell;

TEST_F(Plot, FrequenciesSpanTheAudioBand) {
    EXPECT_DOUBLE_EQ(plotFreq(0), 20);
    EXPECT_NEAR(plotFreq(kPlotPoints - 1), 20000, 1e-9);
    EXPECT_NEAR(plotFreq(kPlotPoints / 2) / plotFreq(kPlotPoints / 2 - 1), std::pow(1000, 1.0 / 119), 1e-12);
}

TEST_F(Plot, FirstRequestStartsOneJobThenCurvesArrive) {
    pl->sampleRate = 48000;
    std::vector<double> cur{1, 2}, ref{3};
    plotData(*pl, cur, ref);
    EXPECT_TRUE(cur.empty());
    EXPECT_TRUE(ref.empty());
    EXPECT_TRUE(pl->plotBusy.load()) << "a job was started";
    std::thread::id first = pl->plotThread.get_id();
    plotData(*pl, cur, ref);
    EXPECT_EQ(pl->plotThread.get_id(), first) << "a second request while busy starts none";

    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!pl->plotReady.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(pl->plotReady.exchange(false));
    plotData(*pl, cur, ref);
    ASSERT_EQ(cur.size(), size_t(kPlotPoints));
    ASSERT_EQ(ref.size(), size_t(kPlotPoints));
    // Knobs at 5: both curves are the same, and 0 dB near 1 kHz.
    for (int i = 0; i < kPlotPoints; ++i) {
        ASSERT_TRUE(std::isfinite(cur[size_t(i)]));
        ASSERT_NEAR(cur[size_t(i)], ref[size_t(i)], 1e-9);
    }
    int k1 = int(std::lround(119 * std::log10(1000.0 / 20) / 3));
    EXPECT_NEAR(cur[size_t(k1)], 0, 0.5);

    // Bass up lifts the low end of the current curve against the reference.
    pl->values[P_BASS1].exchange(10);
    plotData(*pl, cur, ref);
    EXPECT_GT(cur[10] - ref[10], 1.0);

    // A new sample rate means new plot cores: empty curves and a new job.
    pl->sampleRate = 44100;
    plotData(*pl, cur, ref);
    EXPECT_TRUE(cur.empty());
    EXPECT_TRUE(pl->plotBusy.load());
}

TEST_F(Plot, DestroyCancelsARunningJob) {
    pl->sampleRate = 22050;  // no prototype for this rate yet: the job has to build
    std::vector<double> cur, ref;
    plotData(*pl, cur, ref);
    EXPECT_TRUE(pl->plotBusy.load());
    // TearDown destroys the instance now; the job must notice its cancel flag.
}

// Curves that arrive call for a frame of the editor even when nothing else
// its signature covers changed (a host that stopped processing): the last
// frame's signature and the plot's request key are both dropped, so the next
// pump asks for the curves and draws them.
TEST_F(Plot, ArrivingCurvesCallForAFrame) {
    kgui::Gui g;
    feedEditor(*pl, g);
    g.drawnSig = g.signature();
    g.plotKey = "asked";
    feedEditor(*pl, g);
    EXPECT_EQ(g.drawnSig, g.signature()) << "nothing new: no frame";
    EXPECT_EQ(g.plotKey, "asked");
    pl->plotReady.exchange(true);
    feedEditor(*pl, g);
    EXPECT_NE(g.drawnSig, g.signature()) << "a frame is due";
    EXPECT_TRUE(g.plotKey.empty()) << "the frame asks for the curves";
}
