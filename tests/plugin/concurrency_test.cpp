// The plug-in with a real audio thread, loaded as hosts load it: the main
// thread saves and loads states, serves callbacks, starts rebuilds and tears
// instances down while blocks run elsewhere. The thread sanitizer build runs
// these too.
#include <cmath>
#include <cstdio>
#include <string>

#include "audio_thread.h"
#include "fixture.h"

namespace {

constexpr double kRate = AudioThread::kRate;
constexpr uint32_t kFrames = AudioThread::kFrames;

// A whole state as the plug-in saves it: the format line, every parameter,
// the peak and the count line.
std::string stateText(const double* v, double peak) {
    std::string s = "keelhorn state 1\n";
    char line[64];
    for (int id = 0; id < 20; ++id) {
        std::snprintf(line, sizeof line, "%d=%.17g\n", id, v[id]);
        s += line;
    }
    std::snprintf(line, sizeof line, "999=%.17g\n", peak);
    return s + line + "end 21\n";
}

} // namespace

using Concurrent = PluginTest;

TEST_F(Concurrent, StateSaveAndLoadWhileProcessing) {
    // Defaults, with the fixed input reference (the audio thread then leaves
    // the peak alone, so a saved state repeats the loaded one exactly) and no
    // tube mismatch.
    double v[20];
    for (clap_id id = 0; id < 20; ++id)
        v[id] = value(id);
    v[17] = 1;
    v[13] = 0;
    ASSERT_TRUE(khost::loadState(inst, stateText(v, 0)));
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));

    AudioThread audio(inst);
    for (int k = 0; k < 60; ++k) {
        v[1] = k % 11;
        v[3] = 10 - k % 11;
        v[12] = -(k % 7);
        v[14] = k % 2;
        if (k == 20)
            v[11] = 1;  // 2x: a rebuild runs on the worker while the blocks go on
        const std::string text = stateText(v, 0.25 * k);
        ASSERT_TRUE(khost::loadState(inst, text, 37));
        std::string saved;
        ASSERT_TRUE(khost::saveState(inst, saved));
        ASSERT_EQ(saved, text) << "load " << k;
        const int64_t seen = audio.blocks.load();
        ASSERT_TRUE(serveUntil(inst, [&] { return audio.blocks.load() >= seen + 2; }));
    }

    // Power off by state: the next blocks pick it up and fade to exact silence
    // while the input keeps playing; power on brings the sound back.
    v[8] = 0;
    ASSERT_TRUE(khost::loadState(inst, stateText(v, 0)));
    EXPECT_TRUE(serveUntil(inst, [&] { return audio.silentRun.load() >= 40; }));
    v[8] = 1;
    ASSERT_TRUE(khost::loadState(inst, stateText(v, 0)));
    EXPECT_TRUE(serveUntil(inst, [&] { return audio.soundingRun.load() >= 40; }));

    audio.join();
    EXPECT_TRUE(audio.finite.load());
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
}

// The host tears the instance down (deactivate, or destroy at once) while the
// worker builds a new configuration; afterwards the module plays as before.
TEST_F(Concurrent, TeardownWhileTheWorkerBuilds) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "deactivate");
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
        khost::Block b;
        b.setup(2, 2, kFrames);
        khost::process(inst, b, nullptr, nullptr);
        khost::EventList ev;
        ev.pushValue(15, 1);  // the full power supply: a new configuration
        inst.params->flush(inst.plugin, &ev.in, nullptr);
        EXPECT_FALSE(khost::serveCallback(inst)) << "a flush on the main thread needs no callback";
        // The flush started the worker; tear down while it runs.
        if (destroy) {
            khost::destroy(inst);
            ASSERT_TRUE(khost::create(module(), inst));
            ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
        } else {
            inst.plugin->deactivate(inst.plugin);
            ev.clear();
            ev.pushValue(15, 0);
            inst.params->flush(inst.plugin, &ev.in, nullptr);
            ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
        }
        ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
        double peak = 0;
        for (int k = 0; k < 40; ++k) {
            for (auto& c : b.in32)
                for (uint32_t i = 0; i < kFrames; ++i)
                    c[i] = AudioThread::tone(size_t(k) * kFrames + i);
            khost::process(inst, b, nullptr, nullptr);
            khost::serveCallback(inst);
            for (float x : b.out32[0]) {
                ASSERT_TRUE(std::isfinite(x));
                peak = std::max(peak, double(std::fabs(x)));
            }
        }
        EXPECT_GT(peak, 0.01);
        inst.plugin->deactivate(inst.plugin);
    }
}
