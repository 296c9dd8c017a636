/*
 * Runs two circuit models, the whole amplifier and one that ends after the phase inverter, and
 * blends them into one output. init must come first: it settles both cores, keeps a copy of each
 * as a spare and designs the filters; until then processing gives silence. For each host sample
 * the input is limited and run1 steps the audible core or cores, through the oversampling filters
 * when os is above 1, while the knobs glide every 64 samples. An output out of range is muted and
 * the audible cores return to their spares.
 */
#include "amp/amp.h"

#include "engine/dense.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace keel {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Moves m towards target by r without passing it.
void rampTo(double& m, double target, double r) {
    if (m < target)
        m = std::min(target, m + r);
    else if (m > target)
        m = std::max(target, m - r);
}

// One knob's glide: jumps to the target when within `snap`, else moves by g of the way.
bool glideTo(double& v, double target, double g, double snap) {
    const double d = target - v;
    if (d == 0)
        return false;
    // Snapping ends the exponential approach, which would otherwise go on re-applying ever smaller
    // changes. The snapping call still returns true so that the final value reaches the circuit;
    // the next one finds d at 0.
    v = std::fabs(d) <= snap ? target : v + g * d;
    return true;
}

// Ratio of the loudspeaker's terminal voltage to the current of its motional
// capacitance at 1 kHz.
double speakerRef(const Parts& p) {
    using cd = std::complex<double>;
    const spkv::Motional m = spkv::motional(speakerParams(p));
    const double res = m.res, cmes = m.cmes, lces = m.lces;
    const double w = kTwoPi * 1000.0;
    const cd jw(0.0, w);
    const cd zm = 1.0 / (1.0 / res + jw * cmes + 1.0 / (jw * lces));
    const cd zle = jw * p.spkLe * p.spkRle / (p.spkRle + jw * p.spkLe);
    const cd z = p.spkRe + zle + zm;
    // One ampere into the voice coil puts zm volts on the motional node, so the capacitor carries
    // jw * cmes * zm of it while the terminals see z volts. This ratio times the capacitor current
    // thus has the terminal voltage's level at 1 kHz.
    return std::abs(z / (jw * cmes * zm));
}

void refsOf(const Core& c, std::array<double, 5>& ref) {
    for (int k = 0; k < 5; ++k) {
        const size_t p = size_t(c.built.stagePorts[size_t(k)]);
        ref[size_t(k)] = p < c.runner.v.size() ? c.runner.v[p] : 0.0;
    }
}

Setting withTap(Setting s, bool tap) {
    s.preampTap = tap;
    return s;
}

} // namespace

void Amp::refreshRefW() { refsOf(coreW, refW); }
void Amp::refreshRefT() { refsOf(coreT, refT); }

void Amp::init(double rate, int factor, const Parts& p, const Setting& s, const std::atomic<bool>* cancel) {
    fs = rate;
    os = std::max(1, factor);
    parts = p;
    target = s;
    const double fc = fs * os;

    // Each circuit starts at its solved operating point; only what a DC
    // solution cannot give is settled. Should the solve fail, the circuit
    // settles from the start table as long as it always did.
    coreW.init(fc, parts, withTap(s, false));
    rest(coreW, int64_t(std::floor(1.5 * fc)), cancel);
    coreWSpare = coreW;

    // The after-preamp circuit runs from the whole amplifier's settled rails.
    const std::vector<double> V = nodeVoltages(coreW);
    const dk::Names& names = coreW.built.net.nodes;
    auto volts = [&](const char* name, double dflt) {
        auto it = names.find(name);
        return it == names.end() ? dflt : V[size_t(it->second)];
    };
    // These must be set before coreT.init, which copies parts. coreW took its own copy earlier and
    // keeps the values it started with.
    parts.vB3 = volts("B3", parts.vB3);
    parts.vB4 = volts("B4", parts.vB4);
    parts.vBias = volts("BIAS", parts.vBias);

    coreT.init(fc, parts, withTap(s, true));
    rest(coreT, int64_t(std::floor(0.5 * fc)), cancel);
    coreTSpare = coreT;

    spkv::Params sp = speakerParams(parts);
    sp.lpHz = 3000;
    sp.lpQ = 0.7;
    sp.peaks.clear();
    sp.hpHz = 0;
    sp.hpQ = 0.7;
    spk.design(sp, fc);
    spkRef = speakerRef(parts);
    // The spares get the response data too, so that a core restored from its
    // spare still answers response() like the live one.
    for (Core* c : {&coreW, &coreT, &coreWSpare, &coreTSpare}) {
        c->speaker = spk;
        c->outGain = kTapGain;
    }
    coreW.spkRef = spkRef;
    coreWSpare.spkRef = spkRef;

    tapMix = tapOn ? 1.0 : 0.0;
    refreshRefW();
    refreshRefT();

    const double w0 = kTwoPi * 3000.0 / fc;
    const double a = std::sin(w0) / 1.4;
    const double cw = std::cos(w0);
    lp3k = Biquad();
    lp3k.b0 = lp3k.b2 = (1 - cw) / 2 / (1 + a);
    lp3k.b1 = (1 - cw) / (1 + a);
    lp3k.a1 = -2 * cw / (1 + a);
    lp3k.a2 = (1 - a) / (1 + a);

    spkMix = spkOn ? 1.0 : 0.0;
    powerMix = powerOn ? 1.0 : 0.0;

    inRing.fill(0.0);
    inPos = outPos = 0;
    if (os > 1) {
        const int W = kPhaseTaps * os - 1;
        firLen = W;
        fir = oversamplingPrototype(os, fs);
        poly.assign(size_t(os) * kPhaseTaps, 0.0);
        for (int ph = 0; ph < os; ++ph)
            for (int j = 0; j < kPhaseTaps; ++j) {
                const int k = ph + j * os;
                // The filter has one tap fewer than the table has places: at os 2, with 32 taps a
                // phase, W is 63 and the last index is 1 + 31 * 2 = 63, just past the end, so it
                // gets 0.
                poly[size_t(ph * kPhaseTaps + j)] = k < W ? fir[size_t(k)] : 0.0;
            }
        outRing.assign(2 * size_t(W), 0.0);
        phaseIn.assign(size_t(os), 0.0);
    } else {
        firLen = 0;
        fir.clear();
        poly.clear();
        phaseIn.clear();
        outRing.clear();
    }
    ready = true;
}

void Amp::interpolate(double x) {
    // Moving backwards puts the newest sample first, and the second copy kPhaseTaps further on
    // keeps the window from inPos contiguous at any position, so the dot product never has to
    // wrap.
    inPos = inPos == 0 ? kPhaseTaps - 1 : inPos - 1;
    inRing[size_t(inPos)] = x;
    inRing[size_t(inPos + kPhaseTaps)] = x;
    // Every phase at once, as a vector dot product: a scalar sum of 32
    // terms is a chain of dependent additions.
    dk::denseApply(poly.data(), os, kPhaseTaps, kPhaseTaps, inRing.data() + inPos, phaseIn.data());
}

void Amp::decimateIn(double v, int ph, double& y) {
    const int W = firLen;
    outPos = outPos == 0 ? W - 1 : outPos - 1;
    outRing[size_t(outPos)] = v;
    outRing[size_t(outPos + W)] = v;
    if (ph == os - 2)
        dk::denseApply(fir.data(), 1, W, W, outRing.data() + outPos, &y);
}

void Amp::glideStep() {
    Core& act = tapMix >= 1 ? coreT : coreW;
    Setting s = act.setting;
    // 64 is the number of host samples between calls, which makes the time constants independent
    // of the rate: 15 ms for the knobs, 0.3 s for the mismatch. At 48 kHz g is 1 - exp(-64 / 720),
    // about 0.085.
    const double g = 1 - std::exp(-64.0 / (fs * 0.015));
    const double gm = 1 - std::exp(-64.0 / (fs * 0.3));
    bool changed = false;
    // The |= form calls glideTo for every field; a short-circuiting || would stop at the first
    // knob that moved.
    changed |= glideTo(s.vol1, target.vol1, g, 1e-4);
    changed |= glideTo(s.bass1, target.bass1, g, 1e-4);
    changed |= glideTo(s.treble1, target.treble1, g, 1e-4);
    changed |= glideTo(s.vol2, target.vol2, g, 1e-4);
    changed |= glideTo(s.bass2, target.bass2, g, 1e-4);
    changed |= glideTo(s.treble2, target.treble2, g, 1e-4);
    changed |= glideTo(s.mismatch, target.mismatch, gm, 1e-5);
    if (!changed)
        return;
    if (tapMix < 1)
        coreW.apply(withTap(s, false));
    if (tapMix > 0)
        coreT.apply(withTap(s, true));
}

void Amp::recover() {
    // Read before the spares overwrite the cores: a spare holds the setting of init, and the knobs
    // may have moved since.
    const Setting s = (tapMix >= 1 ? coreT : coreW).setting;
    if (tapMix < 1) {
        coreW = coreWSpare;
        coreW.apply(withTap(s, false));
        refreshRefW();
    }
    if (tapMix > 0) {
        coreT = coreTSpare;
        coreT.apply(withTap(s, true));
        refreshRefT();
    }
    inRing.fill(0.0);
    std::fill(outRing.begin(), outRing.end(), 0.0);
    spk.clear();
    lp3k.clear();
}

std::pair<double, double> Amp::run1(double x) {
    const double r = 1.0 / (0.02 * coreW.fs);

    // A core with no share in the output is neither stepped nor retuned, so it restarts from its
    // spare with the other core's setting. The exact comparisons work because rampTo lands on 0
    // and 1 exactly; a switch reversed in mid-fade matches neither branch and both cores run on.
    if (tapOn && tapMix == 0) {
        coreT = coreTSpare;
        coreT.apply(withTap(coreW.setting, true));
        refreshRefT();
        spk.clear();
    } else if (!tapOn && tapMix == 1) {
        coreW = coreWSpare;
        coreW.apply(withTap(coreT.setting, false));
        refreshRefW();
        lp3k.clear();
    }
    rampTo(tapMix, tapOn ? 1.0 : 0.0, r);
    rampTo(spkMix, spkOn ? 1.0 : 0.0, r);
    rampTo(powerMix, powerOn ? 1.0 : 0.0, r);

    double yW[kCoreOutputs] = {0, 0, 0, 0};
    double W = 0;
    if (tapMix < 1) {
        coreW.step(x, yW);
        const double iC = coreW.runner.probeI.empty() ? 0.0 : coreW.runner.probeI[0];
        const double B = lp3k.process(spkRef * iC);
        W = yW[0] + spkMix * (B - yW[0]);
    }
    double A = 0, T = 0;
    if (tapMix > 0) {
        double yT[kCoreOutputs];
        coreT.step(x, yT);
        A = kTapGain * yT[0];
        const double E = spk.sections(A);
        T = A + spkMix * (E * spk.gain - A);
    }

    const bool onT = tapMix >= 1;
    const Core& act = onT ? coreT : coreW;
    const std::array<double, 5>& ref = onT ? refT : refW;
    const int nStages = tapMix < 1 ? 5 : 3;
    for (int k = 0; k < nStages; ++k) {
        const double v = act.runner.v[size_t(act.built.stagePorts[size_t(k)])];
        peakStage[size_t(k)] = std::max(peakStage[size_t(k)], std::fabs(v - ref[size_t(k)]));
    }
    peakOut = std::max(peakOut, tapMix < 1 ? std::fabs(yW[0]) : std::fabs(A));

    const double mix = W + tapMix * (T - W);
    return {powerMix * mix / 24.0, mix};
}

template <typename Sample>
void Amp::processSamples(Sample* buf, int n) {
    if (!ready) {
        std::fill(buf, buf + std::max(n, 0), Sample(0));
        return;
    }
    for (int t = 0; t < n; ++t) {
        const Sample in = buf[t];
        double x = std::isfinite(in) ? std::clamp(double(in) * inGain, -20.0, 20.0) : 0.0;
        // The clamp passes a NaN through, which a non-finite inGain can produce from a finite
        // sample, as infinity times 0 does.
        if (!std::isfinite(x))
            x = 0;

        if (++glideTick > 63) {
            glideTick = 0;
            glideStep();
        }

        const double y = os == 1 ? run1(x).first : oversample(x, [this](double v) { return run1(v).first; });

        // While the tap's circuit is heard at all, its larger healthy range applies.
        const double blowUp = tapMix > 0 ? kBlowUpTap : kBlowUpWhole;
        // A NaN fails this comparison too and so takes the recovery branch.
        if (std::fabs(y) < blowUp) {
            buf[t] = Sample(y);
            if (holdoff > 0)
                --holdoff;
        } else {
            buf[t] = Sample(0);
            if (holdoff > 0) {
                --holdoff;
            } else {
                recover();
                // The present sample counts as the first of the 0.1 s: at 48 kHz holdoff starts at
                // 4799, so the next recovery comes 4800 samples later at the earliest, and bad
                // samples until then are only muted.
                holdoff = int32_t(std::floor(0.1 * fs)) - 1;
            }
        }
    }
}

void Amp::process(float* buf, int n) { processSamples(buf, n); }
void Amp::process(double* buf, int n) { processSamples(buf, n); }

} // namespace keel
