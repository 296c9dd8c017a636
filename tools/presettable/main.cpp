// keel_preset_table: measures every factory preset and prints the README's
// table of their character. Level and distortion come from the demo riff
// played through the plug-in; the response from the small-signal analysis of
// the circuit as set, the curve the editor plots.
//
// Distortion on a phrase of many notes is measured as the part of the output
// that no linear filter of the input explains: the output is fitted by a
// long FIR filter of the input (least squares), and what the fit leaves is
// given in per cent of the output's RMS. It counts harmonics, intermodulation
// and, with the full supply, hum and sag, as a player hears them together.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "amp/amp.h"
#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "tools/cli/bass.h"
#include "tools/host/host.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 512;
constexpr double kSeconds = 7.0;
constexpr int kTaps = 4096;
constexpr size_t kLead = 64;

double db(double x) { return 20.0 * std::log10(std::max(x, 1e-12)); }

double rms(const std::vector<double>& x) {
    double s = 0;
    for (double v : x)
        s += v * v;
    return std::sqrt(s / double(std::max<size_t>(x.size(), 1)));
}

// Plays the riff through a fresh instance with the preset loaded; the output
// is lined up with the input (the reported latency dropped).
std::vector<double> play(const FactoryPreset& fp, const std::vector<float>& riff) {
    khost::Module m;
    m.factory = &FACTORY;
    khost::Instance inst;
    if (!khost::create(m, inst))
        return {};
    auto* load = static_cast<const clap_plugin_preset_load_t*>(inst.plugin->get_extension(inst.plugin, CLAP_EXT_PRESET_LOAD));
    if (!load || !load->from_location(inst.plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, fp.key))
        return {};
    inst.render->set(inst.plugin, CLAP_RENDER_OFFLINE);
    inst.plugin->activate(inst.plugin, kRate, 1, kBlock);
    inst.plugin->start_processing(inst.plugin);
    const uint32_t latency = inst.latency->get(inst.plugin);
    std::vector<double> out;
    khost::Block b;
    b.setup(2, 2, kBlock);
    for (size_t at = 0; at < riff.size() + latency; at += kBlock) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            const float x = at + i < riff.size() ? riff[at + i] : 0.0f;
            b.in32[0][i] = b.in32[1][i] = x;
        }
        khost::process(inst, b, nullptr, nullptr, int64_t(at));
        khost::serveCallback(inst);
        for (uint32_t i = 0; i < kBlock; ++i)
            out.push_back(b.out32[0][i]);
    }
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    out.erase(out.begin(), out.begin() + latency);
    out.resize(riff.size());
    return out;
}

// Solves the Toeplitz system R a = p (R from the autocorrelation r) by
// Levinson's recursion.
std::vector<double> levinson(const std::vector<double>& r, const std::vector<double>& p) {
    const size_t n = r.size();
    std::vector<double> a(n, 0.0), f(n, 0.0), fNext(n, 0.0);
    f[0] = 1.0 / r[0];
    a[0] = p[0] / r[0];
    for (size_t k = 1; k < n; ++k) {
        // Forward vector of order k+1 (the backward one is its reverse).
        double e = 0;
        for (size_t j = 0; j < k; ++j)
            e += r[k - j] * f[j];
        const double d = 1.0 / (1.0 - e * e);
        for (size_t j = 0; j <= k; ++j) {
            const double fj = j < k ? f[j] : 0.0;
            const double bj = j > 0 ? f[k - j] : 0.0;
            fNext[j] = d * (fj - e * bj);
        }
        std::swap(f, fNext);
        double g = 0;
        for (size_t j = 0; j < k; ++j)
            g += r[k - j] * a[j];
        const double c = p[k] - g;
        for (size_t j = 0; j <= k; ++j)
            a[j] += c * f[k - j];
    }
    return a;
}

// The part of y that no FIR filter of x explains, in per cent of y's RMS.
// The filter may lead by kLead samples (the oversampling filters ring ahead).
double residualPercent(const std::vector<float>& xIn, const std::vector<double>& y) {
    std::vector<float> x(xIn.begin() + std::min<size_t>(kLead, xIn.size()), xIn.end());
    x.resize(xIn.size(), 0.0f);
    const size_t n = std::min(x.size(), y.size());
    std::vector<double> r(kTaps, 0.0), p(kTaps, 0.0);
    for (size_t lag = 0; lag < size_t(kTaps); ++lag)
        for (size_t i = lag; i < n; ++i) {
            r[lag] += double(x[i]) * double(x[i - lag]);
            p[lag] += y[i] * double(x[i - lag]);
        }
    // A little diagonal loading: the riff has no energy at the top of the
    // band. The system is scaled to r[0] = 1 for the recursion.
    r[0] *= 1.0 + 1e-9;
    const double r0 = r[0];
    for (double& v : r)
        v /= r0;
    std::vector<double> pn(p);
    for (double& v : pn)
        v /= r0;
    const std::vector<double> a = levinson(r, pn);
    double e2 = 0, y2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double fit = 0;
        for (size_t j = 0; j < size_t(kTaps) && j <= i; ++j)
            fit += a[j] * double(x[i - j]);
        e2 += (y[i] - fit) * (y[i] - fit);
        y2 += y[i] * y[i];
    }
    return 100.0 * std::sqrt(e2 / std::max(y2, 1e-300));
}

// Small-signal response of the circuit as the preset sets it, in dB: the
// gain at 1 kHz (instrument volts to output volts, output level included)
// and the gains at 100 Hz and 5 kHz relative to it.
void response(const FactoryPreset& fp, double& g1k, double& r100, double& r5k) {
    khost::Module m;
    m.factory = &FACTORY;
    khost::Instance inst;
    khost::create(m, inst);
    auto* load = static_cast<const clap_plugin_preset_load_t*>(inst.plugin->get_extension(inst.plugin, CLAP_EXT_PRESET_LOAD));
    load->from_location(inst.plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, fp.key);
    Plugin& pl = *self(inst.plugin);
    const bool full = fp.values[P_SUPPLY] > 0.5;
    keel::Amp* a = newAmp(kRate, 1 + (full ? kFullSupplyKey : 0), nullptr);
    const bool tap = fp.values[P_TAP] > 0.5;
    keel::Core core(tap ? a->coreT : a->coreW);
    core.spkRef = a->spkRef;
    core.plotSpeaker = fp.values[P_SPEAKER] > 0.5;
    keel::Setting s = pl.target();
    s.preampTap = tap;
    core.apply(s);
    const double ref = std::abs(core.response(1000.0));
    g1k = db(ref) + fp.values[P_OUTPUT];
    r100 = db(std::abs(core.response(100.0)) / ref);
    r5k = db(std::abs(core.response(5000.0)) / ref);
    delete a;
}

} // namespace

int main() {
    const std::vector<float> riff = kcli::demoBass(int(kRate), kSeconds);
    std::printf("| Preset | Level RMS / peak (dBFS) | Distortion on the riff | Gain at 1 kHz | 100 Hz | 5 kHz |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int k = 0; k < kFactoryPresetCount; ++k) {
        const FactoryPreset& fp = FACTORY_PRESETS[k];
        // The riff plays twice and the second time is measured: the
        // automatic input reference has learnt the playing by then.
        std::vector<float> twice(riff);
        twice.insert(twice.end(), riff.begin(), riff.end());
        std::vector<double> y = play(fp, twice);
        y.erase(y.begin(), y.begin() + long(std::min(riff.size(), y.size())));
        if (y.empty()) {
            std::fprintf(stderr, "keel_preset_table: %s did not play\n", fp.key);
            return 1;
        }
        double peak = 0;
        for (double v : y)
            peak = std::max(peak, std::fabs(v));
        double g1k = 0, r100 = 0, r5k = 0;
        response(fp, g1k, r100, r5k);
        std::printf("| %s | %.1f / %.1f | %.1f %% | %+.1f dB | %+.1f dB | %+.1f dB |\n", fp.name, db(rms(y)), db(peak),
                    residualPercent(riff, y), g1k, r100, r5k);
        std::fflush(stdout);
    }
    return 0;
}
