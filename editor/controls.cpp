// Knob hit tests, the mapping between dial positions (0 ... 10) and
// parameter values, and the stepping rules of the strip switches.
#include "editor/controls.h"

#include <algorithm>
#include <cmath>

#include "assets/layout.h"
#include "editor/gui.h"

namespace kgui {
namespace {

// Hit radii are kept squared, so that hitKnob and jackAt compare squared distances without a
// square root. A point 39 units right of a panel knob's centre and 52 below it gives 1521 + 2704 =
// 4225 = 65 * 65 and still hits.
constexpr double PANEL_HIT_R2 = 65 * 65; // panel knobs, panel units
constexpr double SMALL_HIT_R2 = 32 * 32; // small knobs, lower units
// Must equal the y at which smallKnobs in draw.cpp centres the dials, or clicks miss what is
// drawn.
constexpr double SMALL_Y = 72;
constexpr double JACK_HIT_R2 = 39 * 39;
const double LN5000 = std::log(5000.0);

double sq(double v) { return v * v; }

} // namespace

double roundHalfAway(double v) { return std::round(v); }

// -60 dB gives 0, -24 gives 0.6, 0 and above give 1. An infinite or NaN level gives 0, an empty
// bar; NaN would otherwise pass through the clamp.
double levelFraction(double db) { return std::isfinite(db) ? std::clamp((db + 60) / 60, 0.0, 1.0) : 0.0; }

int levelAt(double lx, double ly) {
    for (int k = 0; k < 2; ++k)
        if (std::abs(lx - LEVEL_X[k]) <= 11 && ly >= LEVEL_OVER_Y - 3 && ly <= LEVEL_BOTTOM + 2)
            return k;
    return -1;
}

// Indices 0 to 5 are the panel knobs and take their parameter from KPARAM. On the -1 for anything
// else knobVal returns 0 and setKnob writes nothing.
int knobParam(int index) {
    if (index >= 0 && index < 6)
        return KPARAM[index];
    switch (index) {
    case C_INPUT: return P_LEVEL;
    case C_OUTPUT: return P_OUTPUT;
    case C_MISMATCH: return P_MISMATCH;
    default: return -1;
    }
}

// These are dial positions, not parameter values, and have to follow knobVal's scales: 10 * ln 100
// / ln 5000 = 5.4069 for the input, (0 + 36) / 60 * 10 = 6 for the output.
double knobDefault(int index) {
    switch (index) {
    case C_INPUT: return 5.406910566064481; // 100 mV
    case C_OUTPUT: return 6;                // 0 dB
    case C_MISMATCH: return 8;              // 8 %
    default: return 5;
    }
}

double dragRate(int index, int width) {
    // 250 panel units of travel turn a panel knob through its range, 200
    // lower units a small knob, at any window size.
    const Units u(width);
    // In a window 1200 pixels wide u.s is 2/3 and u.s2 is 1, so a panel knob moves 0.06 positions
    // per pixel and a small one 0.05. The width must be above zero, because the rate divides by
    // the scale.
    return index >= 0 && index < 6 ? 0.04 / u.s : 0.05 / u.s2;
}

bool inPower(double px, double py) {
    return std::abs(px - KEELPOWER_X) <= 32 && std::abs(py - KEELPOWER_Y) <= 52;
}

int jackAt(double px, double py) {
    for (int j : {1, 0, 2})
        if (sq(px - KEELJACK_X[j]) + sq(py - KEELJACK_Y) <= JACK_HIT_R2)
            return j;
    return -1;
}

int switchAt(double lx, double ly) {
    if (ly < 26 || ly > 148)
        return -1;
    for (int i = 0; i < 5; ++i)
        if (lx >= SW_X[i] - 32 && lx <= SW_X[i] + 56)
            return SW_PARAM[i];
    return -1;
}

bool onPeakLine(double lx, double ly) {
    return std::abs(lx - PEAK_X) < PEAK_HALF_W && ly > PEAK_Y - 12 && ly < PEAK_Y + 6;
}

bool switchLabelAt(double lx, double ly, int& param, int& pos) {
    for (int i = 0; i < 5; ++i) {
        if (lx < SW_X[i] + 20 || lx > SW_X[i] + 20 + SW_LABEL_W)
            continue;
        const int n = SW_POSITIONS[i];
        for (int p = 0; p < n; ++p) {
            const double y = 66 + 54.0 * p / (n - 1);  // the label's baseline
            // Five labels lie 13.5 units apart, so a half height of 6.75 makes their areas meet
            // exactly, and the half-open test below gives a shared edge to the lower label. Two or
            // three labels leave gaps that hit nothing.
            const double half = n > 3 ? 6.75 : 10;
            if (ly >= y - 4 - half && ly < y - 4 + half) {
                param = SW_PARAM[i];
                pos = p;
                return true;
            }
        }
    }
    return false;
}

void Gui::selectSwitch(int param, int pos) {
    if (!setValue)
        return;
    switch (param) {
    case P_SPEAKER: setValue(param, pos == 0 ? 1 : 0); break;  // ON at the top
    case P_TAP: setValue(param, pos == 0 ? 0 : 1); break;      // AMP at the top
    case P_OVERSAMPLING: setValue(param, std::clamp(pos, 0, 4)); break;
    case P_TAPER: setValue(param, std::clamp(pos, 0, 2)); break;
    case P_SUPPLY:
        if (pos <= 0) {
            setValue(P_SUPPLY, 0);
        } else {
            // The frequency is written before the supply, so that coming from DC the mains supply
            // is switched on with the chosen frequency already set. moveSwitch keeps the same
            // order.
            setValue(P_MAINS, pos == 2 ? 1 : 0);
            setValue(P_SUPPLY, 1);
        }
        break;
    default: break;
    }
}

int Gui::hoverAt(double x, double y) const {
    if (width <= 0)
        return -1;
    const int k = hitKnob(x, y);
    if (k >= 0)
        return k;
    const Units u(width);
    const double px = u.panelX(x), py = u.panelY(y), lx = u.lowerX(x), ly = u.lowerY(y);
    if (py < PHOTO_H) {
        if (inPower(px, py))
            return C_POWER;
        const int jack = jackAt(px, py);
        return jack >= 0 ? C_JACK + jack : -1;
    }
    // These areas are 128 units wide on a spacing of 112, so neighbours overlap by 16 units; there
    // the left switch wins, being tested first.
    for (int i = 0; i < 5; ++i)
        if (ly >= 26 && ly <= 150 && lx >= SW_X[i] - 40 && lx <= SW_X[i] + 20 + SW_LABEL_W)
            return C_SWITCH + i;
    const int level = levelAt(lx, ly);
    if (level >= 0)
        return C_LEVEL_IN + level;
    if (lx >= 590 && lx <= 812 && ly >= 26 && ly <= 146)
        return C_DRIVE;
    if (onPeakLine(lx, ly))
        return C_PEAK;
    return -1;
}

int Gui::hitKnob(double x, double y) const {
    if (width <= 0)
        return -1;
    const Units u(width);
    const double px = u.panelX(x), py = u.panelY(y);
    for (int k = 0; k < 6; ++k)
        if (sq(px - KEELKNOB[k][0]) + sq(py - KEELKNOB[k][1]) <= PANEL_HIT_R2)
            return k;
    const double lx = u.lowerX(x), ly = u.lowerY(y);
    // C_INPUT + i needs C_INPUT, C_OUTPUT and C_MISMATCH to be consecutive and in the order of
    // KN_X.
    for (int i = 0; i < 3; ++i)
        if (sq(lx - KN_X[i]) + sq(ly - SMALL_Y) <= SMALL_HIT_R2)
            return C_INPUT + i;
    return -1;
}

double Gui::knobVal(int index) const {
    const int id = knobParam(index);
    if (id < 0)
        return 0;
    const double v = value(id);
    switch (index) {
    // The clamp keeps the logarithm between 0 and LN5000, so a value of 0 reads as position 0
    // instead of minus infinity.
    case C_INPUT: return 10 * std::log(std::clamp(v, 1.0, 5000.0)) / LN5000;
    case C_OUTPUT: return (v + 36) / 60 * 10;
    default: return v;
    }
}

void Gui::setKnob(int index, double p) {
    const int id = knobParam(index);
    if (id < 0 || !setValue)
        return;
    p = p >= 10 ? 10 : p <= 0 ? 0 : p; // NaN ends at 0 too
    if (std::isnan(p))
        p = 0;
    double v;
    switch (index) {
    case C_INPUT: v = roundHalfAway(std::pow(5000.0, p / 10)); break;
    // Half-decibel steps: position 6.05 gives 0.3 dB, doubled 0.6, rounded 1, halved 0.5 dB.
    case C_OUTPUT: v = roundHalfAway(2 * (6 * p - 36)) / 2; break;
    default: v = roundHalfAway(10 * p) / 10; break;
    }
    setValue(id, v);
}

void Gui::moveSwitch(int param, int dir) {
    if (!setValue)
        return;
    const double v = value(param);
    switch (param) {
    case P_SPEAKER: // ON (1) at the top, OFF (0) below
        setValue(param, dir < 0 ? 1 : dir > 0 ? 0 : (v <= 0.5 ? 1 : 0));
        break;
    case P_TAP: // AMP (0) at the top, PREAMP (1) below
        setValue(param, dir < 0 ? 0 : dir > 0 ? 1 : (v <= 0.5 ? 1 : 0));
        break;
    case P_OVERSAMPLING:
    case P_TAPER: {
        const double step = dir < 0 ? -1 : 1; // a plain click steps down
        const double last = param == P_OVERSAMPLING ? 4.0 : 2.0;
        setValue(param, std::clamp(roundHalfAway(v) + step, 0.0, last));
        break;
    }
    case P_SUPPLY: {
        // DC, 60 Hz, 50 Hz from top to bottom; a plain click cycles.
        const int pos = v <= 0.5 ? 0 : value(P_MAINS) > 0.5 ? 2 : 1;
        // A click at 50 Hz wraps round to DC, (2 + 1) % 3 = 0, while a directed step down from
        // there is clamped and stays at 2.
        const int to = dir == 0 ? (pos + 1) % 3 : std::clamp(pos + dir, 0, 2);
        if (to == 0) {
            setValue(P_SUPPLY, 0); // the mains frequency stays as it was
        } else {
            setValue(P_MAINS, to == 2 ? 1 : 0);
            setValue(P_SUPPLY, 1);
        }
        break;
    }
    default: break;
    }
}

} // namespace kgui
