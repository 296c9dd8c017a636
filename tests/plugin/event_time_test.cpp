// Parameter events at their sample time, through the built module: an event
// at sample t of a block sounds exactly as if the host had split the block at
// t and sent the event at the start of the second part, and the samples
// before t are those of a block without it.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "plugin/params.h"

namespace {

constexpr double kEvRate = 48000;
constexpr uint32_t kEvBlock = 512;

struct TimedValue {
    clap_id id;
    double value;
    uint32_t time;
};

// One process call: its length and its events.
struct Call {
    uint32_t frames;
    std::vector<TimedValue> events;
};

// A fresh instance, played in from its reset with a plucked 82 Hz note, then
// given the calls; returns the output of the calls. The host renders offline
// with a sample clock, so that no pause between blocks counts as a stall.
std::vector<float> play(const std::vector<Call>& calls) {
    khost::Instance inst;
    EXPECT_TRUE(khost::create(module(), inst));
    inst.render->set(inst.plugin, CLAP_RENDER_OFFLINE);
    EXPECT_TRUE(inst.plugin->activate(inst.plugin, kEvRate, 1, 1024));
    EXPECT_TRUE(inst.plugin->start_processing(inst.plugin));
    int64_t clock = 0;
    auto run = [&](const Call& c) {
        khost::Block b;
        b.setup(2, 2, c.frames);
        for (uint32_t i = 0; i < c.frames; ++i) {
            const double t = double(clock + i) / kEvRate;
            b.in32[0][i] = b.in32[1][i] = float(0.6 * std::exp(-2 * t) * std::sin(2 * M_PI * 82.4 * t));
        }
        khost::EventList ev;
        for (const TimedValue& e : c.events)
            ev.pushValue(e.id, e.value, e.time);
        khost::process(inst, b, &ev, nullptr, clock);
        clock += c.frames;
        while (khost::serveCallback(inst)) {
        }
        return b.out32[0];
    };
    for (int k = 0; k < 40; ++k)  // past the output's smoothing and into the note
        run({kEvBlock, {}});
    std::vector<float> out;
    for (const Call& c : calls) {
        const std::vector<float> y = run(c);
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

// The first sample at which two outputs differ, or their length.
size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        ++k;
    return k;
}

} // namespace

// Each case: the events of one 512-sample block as the host sends them, the
// same change as the host would make it by splitting the block, and the
// sample from which the output must differ from a block without events
// (`from`, or later by up to `within` samples: a knob glides in at the
// amplifier's next 64-sample step and reaches the output through the 1x
// delay line's 31 samples; a switch's fade-out leaves its first sample whole).
TEST(EventTime, EventsTakeEffectAtTheirSample) {
    struct Case {
        const char* what;
        std::vector<TimedValue> events;  // in one block
        std::vector<Call> split;         // the host's split of the same block
        size_t from, within;
    };
    const double off = 0, quieter = -6, loud = 9;
    const size_t glide = 64 + 31;
    const Case cases[] = {
        {"output level at 0", {{P_OUTPUT, quieter, 0}}, {{512, {{P_OUTPUT, quieter, 0}}}}, 0, 0},
        {"output level at 1", {{P_OUTPUT, quieter, 1}}, {{1, {}}, {511, {{P_OUTPUT, quieter, 0}}}}, 1, 0},
        {"output level at 300", {{P_OUTPUT, quieter, 300}}, {{300, {}}, {212, {{P_OUTPUT, quieter, 0}}}}, 300, 0},
        {"output level at the last sample",
         {{P_OUTPUT, quieter, 511}},
         {{511, {}}, {1, {{P_OUTPUT, quieter, 0}}}},
         511,
         0},
        {"a time beyond the block is its last sample",
         {{P_OUTPUT, quieter, 4000}},
         {{511, {}}, {1, {{P_OUTPUT, quieter, 0}}}},
         511,
         0},
        {"power off at 400", {{P_POWER, off, 400}}, {{400, {}}, {112, {{P_POWER, off, 0}}}}, 400, 1},
        {"power off at 0", {{P_POWER, off, 0}}, {{512, {{P_POWER, off, 0}}}}, 0, 1},
        {"volume 1 at 200", {{P_VOL1, loud, 200}}, {{200, {}}, {312, {{P_VOL1, loud, 0}}}}, 200, glide},
        {"several in one block",
         {{P_VOL1, loud, 100}, {P_POWER, off, 250}, {P_OUTPUT, quieter, 250}, {P_OUTPUT, 3, 480}},
         {{100, {}},
          {150, {{P_VOL1, loud, 0}}},
          {230, {{P_POWER, off, 0}, {P_OUTPUT, quieter, 0}}},
          {32, {{P_OUTPUT, 3, 0}}}},
         100,
         glide},
        {"an event earlier than the one before it waits for that one",
         {{P_OUTPUT, quieter, 300}, {P_VOL1, loud, 100}},
         {{300, {}}, {212, {{P_OUTPUT, quieter, 0}, {P_VOL1, loud, 0}}}},
         300,
         0},
        {"two values at one time: the later one counts",
         {{P_OUTPUT, quieter, 200}, {P_OUTPUT, loud, 200}},
         {{200, {}}, {312, {{P_OUTPUT, loud, 0}}}},
         200,
         0},
    };
    const std::vector<float> plain = play({{kEvBlock, {}}, {kEvBlock, {}}});
    double peak = 0;
    for (float y : plain)
        peak = std::max(peak, double(std::fabs(y)));
    ASSERT_GT(peak, 0.05) << "the note must sound for the comparison to mean anything";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Call> whole = {{kEvBlock, c.events}, {kEvBlock, {}}};
        std::vector<Call> split = c.split;
        split.push_back({kEvBlock, {}});
        const std::vector<float> got = play(whole);
        const std::vector<float> want = play(split);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(firstDifference(got, want), got.size()) << "the block split at the event's time";
        const size_t at = firstDifference(got, plain);
        EXPECT_GE(at, c.from) << "nothing changes before the event";
        EXPECT_LE(at, c.from + c.within) << "the change starts at the event";
    }
}

// While idle nothing sounds, and the events of a block still all arrive.
TEST(EventTime, EventsOfAnIdleOrEmptyBlockAllArrive) {
    khost::Instance inst;
    ASSERT_TRUE(khost::create(module(), inst));
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, kEvRate, 1, 1024));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    khost::Block b;
    int64_t clock = 0;
    for (int k = 0; k < int(2.5 * kEvRate / kEvBlock); ++k) {  // silence into idle
        b.setup(2, 2, kEvBlock);
        khost::process(inst, b, nullptr, nullptr, clock);
        clock += kEvBlock;
    }
    for (uint32_t frames : {kEvBlock, 0u}) {
        khost::EventList ev;
        ev.pushValue(P_VOL1, frames ? 7 : 3, 10);
        ev.pushValue(P_OUTPUT, frames ? -12 : 6, 400);
        b.setup(2, 2, frames);
        khost::process(inst, b, &ev, nullptr, clock);
        clock += frames;
        double v = 0;
        ASSERT_TRUE(inst.params->get_value(inst.plugin, P_VOL1, &v));
        EXPECT_EQ(v, frames ? 7 : 3);
        ASSERT_TRUE(inst.params->get_value(inst.plugin, P_OUTPUT, &v));
        EXPECT_EQ(v, frames ? -12 : 6);
        for (float y : b.out32[0])
            ASSERT_EQ(y, 0.0f);
    }
}
