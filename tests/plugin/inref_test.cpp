// The automatic input reference as a host meets it: it learns the player's
// peak, and stray samples (a click from a host, a plug-in before this one
// misbehaving, a burst of garbage) cannot turn the amplifier down.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kFrames = 256;
constexpr int kBlocks = 300;    // 1.6 s
constexpr int kStrayAt = 100;   // the block the stray samples come in
constexpr int kLouderAt = 200;  // from here the player plays twice as loud

double played(size_t i) {
    const double a = i < size_t(kLouderAt) * kFrames ? 0.3 : 0.6;
    return a * std::sin(2 * M_PI * 82.4 * double(i) / kRate);
}

// The learnt peak, as a saved state holds it.
double savedPeak(khost::Instance& inst) {
    std::string s;
    EXPECT_TRUE(khost::saveState(inst, s));
    const size_t at = s.find("\n999=");
    return at == std::string::npos ? NAN : std::strtod(s.c_str() + at + 5, nullptr);
}

struct Played {
    std::vector<double> rms;  // output level of each block
    std::vector<double> peak; // largest output magnitude of each block
    double peakBefore = 0;    // learnt peak just before the louder playing
    double peakAfter = 0;     // and at the end
};

// One instance at its defaults (the automatic reference among them) playing
// the bass line; `stray` puts samples into the stray block.
template <typename F>
Played play(F stray) {
    khost::Instance inst;
    EXPECT_TRUE(khost::create(module(), inst));
    EXPECT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kFrames));
    EXPECT_TRUE(inst.plugin->start_processing(inst.plugin));
    Played r;
    for (int k = 0; k < kBlocks; ++k) {
        khost::Block b;
        b.setup(2, 2, kFrames);
        for (auto& c : b.in32)
            for (uint32_t i = 0; i < kFrames; ++i)
                c[i] = float(played(size_t(k) * kFrames + i));
        if (k == kStrayAt)
            stray(b.in32);
        khost::process(inst, b, nullptr, nullptr);
        double e = 0, m = 0;
        for (float y : b.out32[0]) {
            e += double(y) * y;
            m = std::max(m, double(std::fabs(y)));
        }
        r.rms.push_back(std::sqrt(e / kFrames));
        r.peak.push_back(m);
        if (k == kLouderAt - 1)
            r.peakBefore = savedPeak(inst);
    }
    r.peakAfter = savedPeak(inst);
    return r;
}

double levelDb(const Played& r, int from, int to) {
    double e = 0;
    for (int k = from; k < to; ++k)
        e += r.rms[size_t(k)] * r.rms[size_t(k)];
    return 10 * std::log10(e / (to - from));
}

} // namespace

TEST(InputReference, LearnsThePlayersPeakAndStraySamplesCannotMoveIt) {
    const Played clean = play([](auto&) {});
    // The reference is the bass line's own peak, in both passages.
    EXPECT_NEAR(clean.peakBefore, 0.3, 0.003);
    EXPECT_NEAR(clean.peakAfter, 0.6, 0.006);
    EXPECT_GT(levelDb(clean, kStrayAt + 20, kLouderAt), -40) << "the amplifier must be playing";

    using Channels = std::vector<std::vector<float>>;
    struct Case {
        const char* name;
        void (*spoil)(Channels&);
    } cases[] = {
        {"one sample of 2", [](Channels& c) { c[0][50] = 2.0f; }},
        {"one sample of -100 on both channels", [](Channels& c) { c[0][50] = c[1][50] = -100.0f; }},
        {"one sample of 1e30", [](Channels& c) { c[1][7] = 1e30f; }},
        {"three samples of 50 in a row", [](Channels& c) { c[0][10] = c[0][11] = c[0][12] = 50.0f; }},
        {"a click of 5 every 0.5 ms", [](Channels& c) { for (size_t i = 3; i < kFrames; i += 24) c[0][i] = 5.0f; }},
        {"infinities and NaNs", [](Channels& c) { c[0][0] = INFINITY, c[0][1] = -INFINITY, c[1][2] = NAN; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played r = play(c.spoil);
        EXPECT_NEAR(r.peakBefore, clean.peakBefore, 0.01 * clean.peakBefore);
        EXPECT_NEAR(levelDb(r, kStrayAt + 20, kLouderAt), levelDb(clean, kStrayAt + 20, kLouderAt), 0.2);
        // And it still learns the louder playing that follows.
        EXPECT_NEAR(r.peakAfter, clean.peakAfter, 0.01 * clean.peakAfter);
        EXPECT_NEAR(levelDb(r, kBlocks - 60, kBlocks), levelDb(clean, kBlocks - 60, kBlocks), 0.2);
    }
}

// The first note after a start reaches the amplifier at full scale, not
// above: until the input has held its level for 0.1 ms nothing is learnt,
// and a sample above the reference so far is brought to full scale instead
// of being scaled up by the reference's floor (a hundredfold).
TEST(InputReference, TheFirstNoteIsNotScaledAboveFullScale) {
    const Played clean = play([](auto&) {});
    double later = 0;
    for (int k = 20; k < kStrayAt; ++k)
        later = std::max(later, clean.peak[size_t(k)]);
    ASSERT_GT(later, 0.05) << "the amplifier must be playing";
    for (int k = 0; k < 3; ++k)
        EXPECT_LT(clean.peak[size_t(k)], 1.2 * later) << "block " << k << " against the steady note's " << later;
}
