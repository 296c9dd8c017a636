// A stand-in for the plug-in behind the editor's callbacks: parameter values
// with the plug-in's ranges and defaults, a log of every call the editor
// makes, a status line and response curves to hand out.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "editor/gui.h"

struct Call {
    char kind; // 'v' setValue, 'b' gesture begin, 'e' gesture end, 'r' resetPeak, 'p' plotData
    int id;
    double value;
    bool operator==(const Call& o) const { return kind == o.kind && id == o.id && value == o.value; }
};

inline std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.kind << "(" << c.id << ", " << c.value << ")";
}

struct FakePlugin {
    // Ranges and defaults of the parameters the editor shows.
    static constexpr double MIN[kgui::N_PARAMS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, -36, 0, 0, 0, 0, 0, 0};
    static constexpr double MAX[kgui::N_PARAMS] = {2, 10, 10, 10, 10, 10, 10, 1, 1, 1, 5000, 2, 24, 10, 1, 1, 2, 1, 1};
    static constexpr double DEF[kgui::N_PARAMS] = {0, 5, 5, 5, 5, 5, 5, 0, 1, 0, 100, 0, 0, 8, 0, 0, 0, 0, 0};

    double values[kgui::N_PARAMS];
    std::vector<Call> log;
    std::string status = "CPU 25 % of one core \u00b7 2x oversampling \u00b7 44100 Hz";
    std::vector<double> curve, ref; // what plotData hands out (empty: not ready)
    kgui::PresetNow preset;         // what presetNow hands out

    FakePlugin() { std::copy(DEF, DEF + kgui::N_PARAMS, values); }

    // Binds the callbacks the way the plug-in does: setValue clamps and
    // stores, gestures and resets are only logged.
    void bind(kgui::Gui& g) {
        g.getValue = [this](int id) { return id >= 0 && id < kgui::N_PARAMS ? values[id] : 0.0; };
        g.setValue = [this](int id, double v) {
            v = std::max(std::min(v, MAX[id]), MIN[id]);
            values[id] = v;
            log.push_back({'v', id, v});
        };
        g.gesture = [this](int id, bool begin) { log.push_back({begin ? 'b' : 'e', id, 0}); };
        g.resetPeak = [this] { log.push_back({'r', -1, 0}); };
        g.statusText = [this] { return status; };
        g.presetNow = [this] { return preset; };
        g.plotData = [this](std::vector<double>& c, std::vector<double>& r) {
            log.push_back({'p', -1, 0});
            c = curve;
            r = ref;
        };
    }
};

// A smooth made-up response: a bass bump and a treble roll-off, in dB.
inline std::vector<double> fakeCurve(double bumpDb, double rollDb) {
    std::vector<double> c(120);
    for (int i = 0; i < 120; ++i) {
        const double f = 20 * std::pow(1000.0, i / 119.0);
        const double lf = std::log10(f);
        c[size_t(i)] = bumpDb * std::exp(-std::pow((lf - 1.9) / 0.35, 2)) -
                       rollDb / (1 + std::pow(4000 / f, 2)) + rollDb / (1 + std::pow(4000 / 1000.0, 2));
    }
    return c;
}
