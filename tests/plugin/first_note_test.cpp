// The first note keeps its attack: after activation, and after a state or
// preset load, the settled amplifier stands at the present values, so the
// reset that starts playing needs no fade-in.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "playing.h"
#include "plugin/params.h"
#include "plugin/presets.h"
#include "plugin/state.h"

namespace {

constexpr double kNoteRate = 48000;
constexpr uint32_t kNoteBlock = 512;
// Silence before the note in the reference render: a whole number of mains
// periods at 50 and at 60 Hz, so that the full supply's ripple stands at the
// same phase when the note starts.
constexpr size_t kLeadIn = 24000;
constexpr size_t kNote = 24000;

struct Value {
    clap_id id;
    double value;
};

// A plucked 82 Hz note from its first sample, after `lead` samples of silence.
float note(size_t i, size_t lead) {
    if (i < lead)
        return 0.0f;
    const double t = double(i - lead) / kNoteRate;
    return float(0.7 * std::exp(-3 * t) * std::sin(2 * M_PI * 82.4 * t));
}

// Renders the note as `keelhorn render` does: the values flushed before
// activation, the host rendering offline, blocks carrying the sample clock,
// and the output from the reported latency on (the samples before it are the
// delay line's, in step with no input).
std::vector<float> render(const std::vector<Value>& values, size_t lead) {
    khost::Instance inst;
    EXPECT_TRUE(khost::create(module(), inst));
    khost::EventList ev;
    for (const Value& v : values)
        ev.pushValue(v.id, v.value);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    inst.render->set(inst.plugin, CLAP_RENDER_OFFLINE);
    EXPECT_TRUE(inst.plugin->activate(inst.plugin, kNoteRate, 1, kNoteBlock));
    EXPECT_TRUE(inst.plugin->start_processing(inst.plugin));
    std::vector<float> out;
    khost::Block b;
    const uint32_t latency = inst.latency->get(inst.plugin);
    for (size_t at = 0; out.size() < lead + kNote + latency; at += kNoteBlock) {
        b.setup(2, 2, kNoteBlock);
        for (uint32_t i = 0; i < kNoteBlock; ++i)
            b.in32[0][i] = b.in32[1][i] = note(at + i, lead);
        khost::process(inst, b, nullptr, nullptr, int64_t(at));
        while (khost::serveCallback(inst)) {
        }
        out.insert(out.end(), b.out32[0].begin(), b.out32[0].end());
    }
    out.erase(out.begin(), out.begin() + latency);
    return out;
}

} // namespace

TEST(FirstNote, KeepsItsAttackAtAnySettingAndSupply) {
    const std::vector<Value> settings[] = {
        {},
        {{P_VOL1, 8}, {P_TREBLE1, 2}, {P_BASS1, 9}, {P_MISMATCH, 3}},
        {{P_JACK, 2}, {P_VOL2, 7}, {P_TREBLE2, 8}, {P_BASS2, 1}, {P_TAPER, 2}, {P_MAINS, 1}},
        {{P_VOL1, 3}, {P_SPEAKER, 1}, {P_LEVEL, 400}, {P_OUTPUT, -6}},
        {{P_VOL1, 9}, {P_TAP, 1}},
    };
    for (double supply : {0.0, 1.0}) {
        for (const std::vector<Value>& base : settings) {
            std::vector<Value> values = base;
            values.push_back({P_SUPPLY, supply});
            SCOPED_TRACE("supply " + std::to_string(int(supply)) + ", setting " +
                         std::to_string(&base - settings));
            const std::vector<float> got = render(values, 0);
            const std::vector<float> want = render(values, kLeadIn);
            double peak = 0, worst = 0;
            for (size_t k = 0; k < kNote; ++k) {
                peak = std::max(peak, double(std::fabs(want[kLeadIn + k])));
                worst = std::max(worst, double(std::fabs(got[k] - want[kLeadIn + k])));
            }
            ASSERT_GT(peak, 0.01) << "the note must sound";
            EXPECT_LE(worst, 1e-4 * peak) << "peak " << peak;
            double first = 0, firstWant = 0;  // the attack's first 10 ms
            for (size_t k = 0; k < 480; ++k) {
                first = std::max(first, double(std::fabs(got[k])));
                firstWant = std::max(firstWant, double(std::fabs(want[kLeadIn + k])));
            }
            EXPECT_GT(first, 0.9 * firstWant) << "the attack is not faded in";
        }
    }
}

// A state or preset loaded while active: the settled amplifier follows the
// loaded values at once, off the audio thread, and the host's next reset
// starts from it without a fade.
TEST_F(Playing, LoadedStatesAndPresetsAreSettledBeforeTheNextReset) {
    const clap_plugin_state_t* st = static_cast<const clap_plugin_state_t*>(p->get_extension(p, CLAP_EXT_STATE));
    const clap_plugin_preset_load_t* pr =
        static_cast<const clap_plugin_preset_load_t*>(p->get_extension(p, CLAP_EXT_PRESET_LOAD));
    ASSERT_TRUE(st && pr);
    block(kBlock, true);  // takes the activation's reset
    const char* const presets[] = {"preamp-tap", "full-supply"};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round < 2) {
            // Knobs at their limits and in between, the supply as it is.
            const std::string text = "keelhorn state 1\n1=" + std::to_string(round ? 10 : 1.5) + "\n2=" +
                                     std::to_string(round ? 0 : 7) + "\n13=" + std::to_string(round ? 10 : 2) +
                                     "\n15=0\n17=1\nend 5\n";
            struct Ctx {
                const std::string* s;
                size_t pos;
            } ctx{&text, 0};
            clap_istream_t in{};
            in.ctx = &ctx;
            in.read = [](const clap_istream_t* s, void* buf, uint64_t size) -> int64_t {
                auto* c = static_cast<Ctx*>(s->ctx);
                const size_t n = std::min<size_t>(size_t(size), c->s->size() - c->pos);
                std::memcpy(buf, c->s->data() + c->pos, n);
                c->pos += n;
                return int64_t(n);
            };
            ASSERT_TRUE(st->load(p, &in));
        } else {
            ASSERT_TRUE(pr->from_location(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, presets[round - 2]));
        }
        // The host stays stopped: no audio to rest the knobs on, only its
        // main thread. The job ends by itself, well within the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((pl->resettleInFlight.load() || pl->jobInFlight.load()) && std::chrono::steady_clock::now() < until) {
            while (host.callbackRequests.exchange(0))
                p->on_main_thread(p);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (pl->resettled.load() || pl->rebuilt.load() || pl->pendingPack)
                block(kBlock, true);  // the audio thread takes what the worker made
        }
        ASSERT_FALSE(pl->jobInFlight.load()) << "the worker's job never ended";
        ASSERT_TRUE(settledMatches(*pl, *pl->settledAmp)) << "settled at the loaded values";
        p->reset(p);
        block();
        EXPECT_EQ(pl->fadeDir, 0) << "the reset needs no fade-in";
    }
}
