// Small-signal frequency response of the cores: against ngspice's .ac of the
// same netlist linearised at the settled operating point, and the shape of the
// response as the tone controls move.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "amp/core.h"
#include "amp/spice_export.h"
#include "amp_fixtures.h"
#include "spice_ac.h"

namespace {

using cd = std::complex<double>;
const std::string kTmp = std::string(KEEL_TEST_TMP) + "/response";

// The device linearisation exactly as the core hands it to the analysis.
void linearisation(const keel::Core& c, dk::AcJacs& jac, dk::AcBlocks& blk) {
    jac.clear();
    blk.clear();
    for (const dk::Dev& d : c.runner.devs) {
        std::vector<double> J;
        for (int r = 0; r < d.nPorts; ++r)
            for (int k = 0; k < d.nPorts; ++k)
                J.push_back(c.runner.carry.jac[size_t(d.port + r) * 16 + size_t(k)]);
        jac.push_back(J);
        blk.emplace_back(d.port, d.nPorts);
    }
}

double db(cd h) { return 20 * std::log10(std::abs(h)); }

keel::Setting tone(double bass, double treble, bool tap) {
    keel::Setting s;
    s.bass1 = bass;
    s.treble1 = treble;
    s.preampTap = tap;
    return s;
}

struct SpiceCase {
    const char* name;
    double bass, treble;
    bool tap;
};

// Relative agreement of 1e-6: both sides solve the same linear equations in
// double precision (ngspice with its own LU and the K-element form of the
// mutual inductances), so only rounding separates them.
TEST(ResponseSpice, MatchesNgspiceAcAtTheSettledPoint) {
    if (!keeltest::ngspiceAvailable())
        GTEST_SKIP() << "ngspice not on PATH";
    const keel::Amp& a = amptest::settledAmp(1, 0);
    const std::vector<double> freqs = {25, 100, 400, 1000, 3000, 8000, 16000};
    const SpiceCase cases[] = {
        {"mid", 0.5, 0.5, false}, {"bass_up", 1.0, 0.2, false}, {"treble_up", 0.1, 0.9, false},
        {"pre_mid", 0.5, 0.5, true}, {"pre_bass_up", 0.9, 0.0, true},
    };
    for (const SpiceCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        // A knob change through apply uses the new values with the Jacobians
        // of the last operating point; no sample is run.
        keel::Core c = sc.tap ? a.coreT : a.coreW;
        c.apply(tone(sc.bass, sc.treble, sc.tap));
        dk::AcJacs jac;
        dk::AcBlocks blk;
        linearisation(c, jac, blk);
        const char* node = sc.tap ? "mix" : "s8";
        std::vector<cd> ref;
        std::string log;
        ASSERT_TRUE(keeltest::spiceAc(c.built.net, jac, blk, freqs, c.built.net.nodes.at(node), kTmp, sc.name, ref, &log))
            << log;
        for (size_t k = 0; k < freqs.size(); ++k) {
            const cd h = c.response(freqs[k]) / (sc.tap ? c.outGain : 1.0);
            EXPECT_NEAR(std::abs(h - ref[k]), 0.0, 1e-6 * std::abs(ref[k])) << freqs[k] << " Hz";
        }
        // The loudspeaker's motional node: the "sound pressure" curve is its
        // voltage times j*w*Cmes*spkRef and the analogue 3 kHz low-pass.
        if (!sc.tap) {
            std::vector<cd> sm;
            ASSERT_TRUE(keeltest::spiceAc(c.built.net, jac, blk, freqs, c.built.net.nodes.at("sm"), kTmp,
                                          std::string(sc.name) + "_sm", sm, &log))
                << log;
            c.plotSpeaker = true;
            for (size_t k = 0; k < freqs.size(); ++k) {
                const double w = 2 * M_PI * freqs[k], wl = 2 * M_PI * 3000;
                const cd lp = wl * wl / cd(wl * wl - w * w, w * wl / 0.7);
                const cd want = sm[k] * cd(0, w) * c.built.spkC * c.spkRef * lp;
                EXPECT_NEAR(std::abs(c.response(freqs[k]) - want), 0.0, 1e-6 * std::abs(want)) << freqs[k];
            }
        }
    }
}

// Response in dB relative to 1 kHz.
double rel(const keel::Core& c, double f) { return db(c.response(f)) - db(c.response(1000)); }

TEST(Response, ToneControlsMoveTheResponseTheRightWay) {
    const keel::Amp& a = amptest::settledAmp(1, 0);
    for (bool tap : {false, true}) {
        SCOPED_TRACE(tap ? "after preamp" : "whole amplifier");
        const keel::Core& base = tap ? a.coreT : a.coreW;
        auto at = [&](double bass, double treble) {
            keel::Core c = base;
            c.apply(tone(bass, treble, tap));
            return c;
        };
        const keel::Core lowBass = at(0.1, 0.5), highBass = at(0.9, 0.5);
        const keel::Core lowTreble = at(0.5, 0.1), highTreble = at(0.5, 0.9);
        EXPECT_GT(rel(highBass, 100), rel(lowBass, 100) + 3);
        EXPECT_GT(rel(highTreble, 5000), rel(lowTreble, 5000) + 3);
        // Each control leaves the other end of the band mostly alone.
        EXPECT_LT(std::fabs(rel(highBass, 5000) - rel(lowBass, 5000)), std::fabs(rel(highBass, 100) - rel(lowBass, 100)));
    }
}

TEST(Response, NormalisationAndLoudspeakerCurves) {
    const keel::Amp& a = amptest::settledAmp(1, 0);
    // After the preamp the loudspeaker filter is exactly 0 dB at 1 kHz, so the
    // curve with it matches the one without at the reference frequency.
    keel::Core pre = a.coreT;
    EXPECT_DOUBLE_EQ(pre.outGain, 13.277);
    const cd plain = pre.response(1000);
    pre.plotSpeaker = true;
    EXPECT_NEAR(std::abs(pre.response(1000)), std::abs(plain), 1e-9 * std::abs(plain));
    EXPECT_LT(rel(pre, 20), -10);  // the sealed box rolls off the lowest notes

    // The sound-pressure curve of the whole amplifier: rises towards the box
    // resonance from below, falls above 3 kHz; spkRef sets only the level.
    keel::Core w = a.coreW;
    w.plotSpeaker = true;
    EXPECT_LT(rel(w, 30), rel(w, 200));
    EXPECT_LT(rel(w, 10000), -10);
    const double at1k = std::abs(w.response(1000));
    w.spkRef *= 2;
    EXPECT_NEAR(std::abs(w.response(1000)), 2 * at1k, 1e-9 * at1k);
    keel::Core w1 = a.coreW;
    w1.plotSpeaker = true;
    EXPECT_NEAR(rel(w, 100), rel(w1, 100), 1e-9);

    // The loudspeaker terminal curve carries the amplifier's gain (volts at
    // the speaker per input volt) without outGain.
    keel::Core t = a.coreW;
    EXPECT_GT(std::abs(t.response(1000)), 10);

    // response() reads the core and changes nothing.
    const std::vector<double> x = t.runner.x, jac = t.runner.carry.jac;
    (void)t.response(250);
    EXPECT_EQ(t.runner.x, x);
    EXPECT_EQ(t.runner.carry.jac, jac);
}

} // namespace
