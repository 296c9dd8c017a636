// Hosts that drop main-thread callbacks, as real ones do: one ignores the
// plug-in's requests but offers timers; one ignores them, has no timers, but
// flushes the parameters on its main thread every 0.1 s; one serves
// everything; and one calls nothing on the main thread at all. Through the
// built module, an oversampling change by a parameter event, by a state load
// and by the editor (two quick clicks among them), and a supply change, each
// reach the output within a bounded amount of processed audio, with one
// rebuild each. The instance record is read, never written, to tell the time
// the host made the change wait from the time the worker spent building.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "plugin/plugin.h"
#include "threads.h"

// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include "host_window.h"
#include "tests/common/xpointer.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kFrames = 256;
constexpr double kBlockS = kFrames / kRate;
// What a change may wait for the host, in processed audio: 0.1 s until the
// main thread starts its rebuild (the plug-in's request repeated, its service
// timer, or the host's flush), then the block that takes the worker's result
// with its 3 ms fade-out and the block that swaps it in, and a block of slack
// for where in a block the change lands.
constexpr double kServedWithin = 0.1 + 4 * kBlockS;

enum HostKind { kTimers, kFlushes, kServes };

struct HostCase {
    const char* name;
    HostKind kind;
};

const Plugin& record(const khost::Instance& inst) { return *static_cast<const Plugin*>(inst.plugin->plugin_data); }

// The instance's hold on finished jobs (see Plugin::holdJobs).
std::atomic<bool>& jobHold(const khost::Instance& inst) { return static_cast<Plugin*>(inst.plugin->plugin_data)->holdJobs; }

// The values every instance here plays with, so that a rebuilt amplifier is
// the same whichever instance builds it: a fixed input reference and the
// prototype's setting (no resettle follows).
void baseValues(khost::Instance& inst, double oversampling, double supply) {
    khost::EventList ev;
    ev.pushValue(P_INREF, 1);
    ev.pushValue(P_MISMATCH, 0);
    ev.pushValue(P_OVERSAMPLING, oversampling);
    ev.pushValue(P_SUPPLY, supply);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
}

double osValue(int key) {
    int pos = 0;
    while (OS_FACTOR[pos] < keyFactor(key))
        ++pos;
    return pos;
}

// The output of a reset instance for a 1.5 kHz tone: the 31-sample delay
// at 1x, the resampling filters at 2x and 4x and the supply all show in it.
std::vector<float> fingerprint(khost::Instance& inst) {
    inst.plugin->reset(inst.plugin);
    std::vector<float> out;
    khost::Block b;
    for (size_t t = 0; t < 2048; t += kFrames) {
        b.setup(2, 2, kFrames);
        for (uint32_t i = 0; i < kFrames; ++i)
            b.in32[0][i] = b.in32[1][i] = float(0.5 * std::sin(2 * M_PI * 1500 * double(t + i) / kRate));
        khost::process(inst, b, nullptr, nullptr);
        out.insert(out.end(), b.out32[0].begin(), b.out32[0].end());
    }
    return out;
}

double maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        d = std::max(d, double(std::fabs(a[i] - b[i])));
    return d;
}

// Runs `done` until it holds; false after a minute (a build takes about a second).
bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done())
        if (std::chrono::steady_clock::now() > until)
            return false;
    return true;
}

// The fingerprint of a configuration as a serving host gets it: built by the
// worker after a change (rebuilt) or by activation; one of each per process.
const std::vector<float>& reference(int key, bool rebuilt) {
    static std::map<std::pair<int, bool>, std::vector<float>> refs;
    auto& r = refs[{key, rebuilt}];
    if (!r.empty())
        return r;
    khost::Instance inst;
    EXPECT_TRUE(khost::create(module(), inst));
    const int start = rebuilt ? (key == 1 ? 2 : 1) : key;
    baseValues(inst, osValue(start), keyFullSupply(start));
    EXPECT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
    EXPECT_TRUE(inst.plugin->start_processing(inst.plugin));
    baseValues(inst, osValue(key), keyFullSupply(key));
    khost::Block b;
    b.setup(2, 2, kFrames);
    EXPECT_TRUE(waitFor([&] {
        if (record(inst).jobInFlight.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the worker builds
        khost::process(inst, b, nullptr, nullptr);
        khost::serveCallback(inst);
        return record(inst).configKey.load() == key && !record(inst).jobInFlight.load();
    }));
    r = fingerprint(inst);
    inst.plugin->deactivate(inst.plugin);
    return r;
}

struct SturdyHost : ::testing::TestWithParam<HostCase> {
    const HostKind kind = GetParam().kind;
    khost::Instance inst{khost::Offers{true, kind == kTimers || kind == kServes, true, true, true}};
    double audio = 0;              // processed audio, s
    double nextFlush = 0;          // when the flushing host flushes next, audio s
    std::map<clap_id, double> due; // when each host timer fires next, audio s
    size_t clock = 0;
    int swaps = 0;                 // runs of exact zeros in the output: one per swap
    bool inZeros = false;

    void SetUp() override {
        ASSERT_TRUE(khost::create(module(), inst));
        baseValues(inst, 0, 0);
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
        ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
        for (int k = 0; k < 8; ++k)
            round();  // past the first block's reset and its delay line
        swaps = 0;
    }

    // One turn of the host: a block of a 110 Hz tone, then the host's main thread.
    void round(khost::EventList* ev = nullptr) {
        khost::Block b;
        b.setup(2, 2, kFrames);
        for (uint32_t i = 0; i < kFrames; ++i)
            b.in32[0][i] = b.in32[1][i] = float(0.5 * std::sin(2 * M_PI * 110 * double(clock + i) / kRate));
        clock += kFrames;
        khost::process(inst, b, ev, nullptr);
        audio += kBlockS;
        for (float y : b.out32[0]) {
            swaps += y == 0.0f && !inZeros;
            inZeros = y == 0.0f;
        }
        mainThread();
    }

    void mainThread() {
        if (kind == kServes)
            khost::serveCallback(inst);
        else
            inst.host.callbackRequests = 0;  // dropped
        if (kind == kFlushes && audio >= nextFlush) {
            nextFlush = audio + 0.1;
            inst.params->flush(inst.plugin, nullptr, nullptr);
        }
        // Timers fire by processed audio, as if the host played in real time.
        const std::vector<khost::Timer> timers = inst.host.timers;
        for (const khost::Timer& t : timers) {
            auto it = due.try_emplace(t.id, audio + t.periodMs / 1000.0).first;
            if (audio >= it->second) {
                it->second = audio + t.periodMs / 1000.0;
                inst.timer->on_timer(inst.plugin, t.id);
            }
        }
    }

    // Plays until `key` runs and no job is left; returns the processed audio
    // the change waited for the host: all but the blocks played while the
    // worker was building.
    double untilRunning(int key) {
        double waited = 0;
        const bool ok = waitFor([&] {
            const Plugin& r = record(inst);
            if (r.configKey.load() == key && !r.jobInFlight.load())
                return true;
            const bool building = r.jobInFlight.load() && !r.rebuilt.load() && !r.pendingPack;
            if (building)  // leave the worker the processor; far below the stall gap
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            round();
            waited += building ? 0 : kBlockS;
            return false;
        });
        EXPECT_TRUE(ok) << "configuration " << key << " never ran; running " << record(inst).configKey.load()
                        << ", wanted " << wantedKey(record(inst)) << ", job " << record(inst).jobInFlight.load();
        return waited;
    }

    // After a change from `from` reached `key`: nothing more is built, the
    // output swapped once, the reported latency stayed, and the output is that
    // of `key`, not that of `from`.
    void expectRunning(int key, int from) {
        for (int k = 0; k < int(0.25 / kBlockS); ++k) {
            round();
            ASSERT_FALSE(record(inst).jobInFlight.load()) << "a second build after " << key;
        }
        EXPECT_EQ(swaps, 1) << "one fade for one rebuild";
        EXPECT_EQ(inst.latency->get(inst.plugin), 31u);
        const std::vector<float> got = fingerprint(inst);
        const double own = maxDiff(got, reference(key, true));
        EXPECT_LT(own, 1e-6) << "the output is that of configuration " << key;
        EXPECT_GT(maxDiff(got, reference(from, true)), 100 * std::max(own, 1e-7)) << key << " against " << from;
        for (int k = 0; k < 4; ++k)
            round();  // past the reset
        swaps = 0;
    }
};

const HostCase kHosts[] = {
    {"IgnoresCallbacksOffersTimers", kTimers},
    {"IgnoresCallbacksFlushes", kFlushes},
    {"ServesEverything", kServes},
};

} // namespace

// One test per host, so that each test program builds the reference outputs
// once: a parameter event and a state load, then the editor under Xvfb
// clicked on the oversampling switch, once and then twice quickly, the second
// click while the first one's rebuild runs (its result arrives stale and the
// main thread must start the right one), and last a supply change. A host
// without timers never ticks the editor, so the editor takes no clicks there.
TEST_P(SturdyHost, OversamplingAndSupplyChangesReachTheOutput) {
    // Oversampling 2x by a parameter event in a block.
    khost::EventList ev;
    ev.pushValue(P_OVERSAMPLING, 1);
    round(&ev);
    EXPECT_LE(untilRunning(2), kServedWithin);
    expectRunning(2, 1);

    // 4x by loading a state (the whole state, so that nothing else changes).
    std::string state;
    ASSERT_TRUE(khost::saveState(inst, state));
    const size_t at = state.find("\n11=");
    ASSERT_NE(at, std::string::npos);
    state.replace(at, state.find('\n', at + 1) - at, "\n11=2");
    ASSERT_TRUE(khost::loadState(inst, state));
    EXPECT_LE(untilRunning(4), kServedWithin);
    expectRunning(4, 2);

    HostWindow host;
    const bool editor = kind != kFlushes && host.open();
    if (editor) {
        ASSERT_TRUE(openEditor(inst, host.parent));
        Window child = 0;
        ASSERT_EQ(host.children(&child), 1u);
        // The oversampling switch at 1400 across: its lower half steps down
        // (1x, 2x, 4x from the top), its upper half up.
        const double s2 = 1400.0 / 1200.0, lowerTop = 260 * 1400.0 / 1800.0;
        auto click = [&](bool down) {
            const int sx = int(168 * s2), sy = int(lowerTop + (down ? 120 : 50) * s2);
            sendPointer(host.dpy, child, ButtonPress, sx, sy);
            sendPointer(host.dpy, child, ButtonRelease, sx, sy);
            XSync(host.dpy, False);
        };
        click(false);
        EXPECT_LE(untilRunning(2), kServedWithin);
        expectRunning(2, 4);
        click(false);
        EXPECT_LE(untilRunning(1), kServedWithin);
        expectRunning(1, 2);

        // The 2x build is held until the editor has taken the second click:
        // a build is far quicker than an editor tick.
        jobHold(inst).store(true);
        click(true);  // 2x: its rebuild starts at the next editor tick
        ASSERT_TRUE(waitFor([&] {
            round();
            return record(inst).jobInFlight.load();
        }));
        click(true);  // 4x while the 2x amplifier is being built
        ASSERT_TRUE(waitFor([&] {
            round();
            return record(inst).values[P_OVERSAMPLING].load() == 2;
        }));
        jobHold(inst).store(false);
        EXPECT_LE(untilRunning(4), kServedWithin);
        expectRunning(4, 1);
        inst.gui->destroy(inst.plugin);
    }

    // 16x by a parameter event, and back to 4x: the highest factor is built
    // and faded in like any other.
    ev.clear();
    ev.pushValue(P_OVERSAMPLING, 4);
    round(&ev);
    EXPECT_LE(untilRunning(16), kServedWithin);
    expectRunning(16, 4);
    ev.clear();
    ev.pushValue(P_OVERSAMPLING, 2);
    round(&ev);
    EXPECT_LE(untilRunning(4), kServedWithin);
    expectRunning(4, 16);

    // The full supply by a parameter event.
    ev.clear();
    ev.pushValue(P_SUPPLY, 1);
    round(&ev);
    EXPECT_LE(untilRunning(kFullSupplyKey + 4), kServedWithin);
    expectRunning(kFullSupplyKey + 4, 4);
    if (kind != kFlushes && !editor)
        GTEST_SKIP() << "the editor's part needs Xvfb";
}

INSTANTIATE_TEST_SUITE_P(Hosts, SturdyHost, ::testing::ValuesIn(kHosts),
                         [](const ::testing::TestParamInfo<HostCase>& i) { return std::string(i.param.name); });

// A host that calls nothing on the main thread: no callback, no timer, no
// flush. The instance keeps playing the configuration it was activated with,
// takes the change at the next activation, and leaves no thread behind.
TEST(DeafHost, PlaysWhatItWasActivatedWithUntilTheNextActivation) {
    const int threads = threadCount();
    {
        khost::Instance inst{khost::Offers{true, false, true, true, true}};
        ASSERT_TRUE(khost::create(module(), inst));
        baseValues(inst, 0, 0);
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
        ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
        khost::EventList ev;
        ev.pushValue(P_OVERSAMPLING, 1);
        khost::Block b;
        b.setup(2, 2, kFrames);
        khost::process(inst, b, &ev, nullptr);
        for (int k = 0; k < int(1.0 / kBlockS); ++k)
            khost::process(inst, b, nullptr, nullptr);
        EXPECT_GT(inst.host.callbackRequests.load(), 5) << "the plug-in keeps asking, 0.1 s of audio apart";
        EXPECT_EQ(record(inst).configKey.load(), 1);
        EXPECT_LT(maxDiff(fingerprint(inst), reference(1, false)), 1e-6) << "still the 1x amplifier";

        inst.plugin->stop_processing(inst.plugin);
        inst.plugin->deactivate(inst.plugin);
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
        ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
        EXPECT_EQ(record(inst).configKey.load(), 2);
        EXPECT_LT(maxDiff(fingerprint(inst), reference(2, false)), 1e-6) << "the 2x amplifier";
        inst.plugin->stop_processing(inst.plugin);
        inst.plugin->deactivate(inst.plugin);
    }
    EXPECT_EQ(threadCount(), threads) << "no thread left after destroy";
}
