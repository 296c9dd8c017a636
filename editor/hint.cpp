/*
 * Builds the hover hint of the control that is being dragged or pointed at and paints it as a
 * small label over the response plot. drawHint runs the sequence: hint() composes the text from
 * the current parameter values and meter state, hintAnchor turns the control index into window
 * pixels, and the label is then laid out in lower units. Both hint() and drawHint get the control
 * from hintControl, so text and place agree as long as the pointer state is not changed between
 * the two calls. The text is one heading line, a newline and one explanatory line, and drawHint
 * relies on that form.
 */
#include "editor/hint.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "assets/layout.h"
#include "editor/controls.h"
#include "editor/text.h"

namespace kgui {

void readoutInput(char* buf, size_t size, double mv) {
    const double dbu = 20 * std::log10(std::max(mv, 0.000001) / 1000 / std::sqrt(2.0) / 0.7745966692);
    std::snprintf(buf, size, "%.0f mV \u00b7 %+.1f dBu", mv, dbu);
}

void readoutOutput(char* buf, size_t size, double db) { std::snprintf(buf, size, "%+.1f dB", db); }

void readoutMismatch(char* buf, size_t size, double percent) { std::snprintf(buf, size, "%.1f %%", percent); }

// Maps knob travel 0 ... 1 to the pot's fraction, with 0 and 1 kept exactly in each taper. At half
// travel b = 81 gives (9 - 1) / 80 = 0.10 and b = 32.11 gives 4.667 / 31.11 = 0.15, which are the
// 10 % and 15 % the hint names. Values other than 1 and 2 take the 15 % curve.
double taperFraction(double x, int taper) {
    x = std::clamp(x, 0.0, 1.0);
    if (taper == 2)
        return x;
    const double b = taper == 1 ? 81 : 32.111111111111114;
    return (std::pow(b, x) - 1) / (b - 1);
}

// A dragged knob wins over the hovered control, so the hint stays with the knob when the pointer
// leaves it during a drag. An open preset menu suppresses the hint.
int hintControl(const Gui& g) {
    if (!g.pointerOn || g.menuOpen)
        return -1;
    return g.dragKnob >= 0 ? g.dragKnob : g.hover;
}

namespace {

// What each panel knob does, in a player's words, and what it is.
const char* const KNOB_WORDS[6] = {
    "How hard channel 1 drives the amp: louder, then grittier as it rises. The volume pot after the first triode.",
    "Top end and pick attack of channel 1. The treble pot of its tone circuit.",
    "Low end of channel 1. The bass pot of its tone circuit.",
    "How hard channel 2 drives the amp: louder, then grittier as it rises. The volume pot after the first triode.",
    "Top end and pick attack of channel 2. The treble pot of its tone circuit.",
    "Low end of channel 2. The bass pot of its tone circuit.",
};

// Rounds a parameter value to an index of 0 ... n - 1, safe to use on an n-entry table: with n =
// 3, 2.6 becomes 3 and is clamped to 2. NaN fails v == v and yields 0, since converting it to int
// would be undefined.
int position(double v, int n) { return v == v ? int(std::clamp(std::round(v), 0.0, double(n - 1))) : 0; }

} // namespace

// Values are read through the callback on each call, so the text follows a knob while it moves.
// The local buffers are copied into the returned string.
std::string Gui::hint() const {
    const int c = hintControl(*this);
    char buf[400];
    if (c >= 0 && c < 6) {
        const double v = value(KPARAM[c]);
        const int jack = position(value(P_JACK), 3);
        // Knobs 0 ... 2 belong to channel 1 and jack 2 feeds channel 2, so a knob is unheard when
        // both tests agree. TREBLE 1 (c = 1) with jack 2 gives true == true; TREBLE 2 (c = 4) with
        // jack 0 gives false == false.
        const bool unused = (c < 3) == (jack == 2);
        const char* note = unused ? "  (not heard: your plug is in the other channel)" : "";
        if (c == 0 || c == 3) {
            static const char* const TAPER[3] = {"log 15 %", "log 10 %", "linear"};
            const int taper = position(value(P_TAPER), 3);
            std::snprintf(buf, sizeof buf, "%s  %.1f  (pot %.0f %%, %s)%s\n%s", KNAME[c], v,
                          100 * taperFraction(v / 10, taper), TAPER[taper], note, KNOB_WORDS[c]);
        } else {
            std::snprintf(buf, sizeof buf, "%s  %.1f  (pot %.0f %%, linear)%s\n%s", KNAME[c], v, 10 * v, note,
                          KNOB_WORDS[c]);
        }
        return buf;
    }
    char r[64];
    switch (c) {
    case C_INPUT:
    case C_OUTPUT:
    case C_MISMATCH: {
        static const char* const NAME[3] = {"INPUT", "OUTPUT", "TUBE MISMATCH"};
        static const char* const WORDS[3] = {
            "How hot your bass is at its loudest: how hard it hits the first tube. The level at the input jack.",
            "How loud the plug-in plays, without changing the sound. A level after the amp.",
            ("How unevenly the two output tubes work: more gives a rougher, lopsided break-up. The 6L6GC pair's "
             "idle-current difference."),
        };
        // NAME and WORDS are indexed by the offset from C_INPUT, so the three control numbers must
        // stay consecutive and in this order.
        const int i = c - C_INPUT;
        if (i == 0)
            readoutInput(r, sizeof r, value(P_LEVEL));
        else if (i == 1)
            readoutOutput(r, sizeof r, value(P_OUTPUT));
        else
            readoutMismatch(r, sizeof r, value(P_MISMATCH));
        std::snprintf(buf, sizeof buf, "%s  %s\n%s", NAME[i], r, WORDS[i]);
        return buf;
    }
    case C_POWER:
        return value(P_POWER) > 0.5 ? "POWER: ON\nThe amp is on. Click to switch it off (muted). The mains switch."
                                    : "POWER: OFF (muted)\nThe amp is off and silent. Click to switch it on.";
    case C_SWITCH + 0:
        return value(P_SPEAKER) > 0.5
                   ? "SPEAKER: ON\nYou hear the 15\" speaker in its sealed cabinet, as a microphone in front of it would."
                   : "SPEAKER: OFF\nYou hear the amp's speaker output as a DI would; the speaker still loads the amp.";
    case C_SWITCH + 1:
        return "OVERSAMPLING\nHow finely the circuit is computed: higher keeps driven tones free of harsh, unrelated "
               "overtones (aliasing) and costs more CPU.";
    case C_SWITCH + 2:
        return value(P_SUPPLY) <= 0.5
                   ? "SUPPLY: DC\nA steady, ideal power supply: no hum, no sag."
                   : "SUPPLY: MAINS\nThe real supply with its 5AR4 rectifier: it sags when you dig in and hums at the "
                     "mains frequency (60 or 50 Hz).";
    case C_SWITCH + 3:
        return "POT TAPER\nHow the two VOLUME knobs spread over their travel: log 15 % and log 10 % as real pots, "
               "linear as the numbers say.";
    case C_SWITCH + 4:
        return value(P_TAP) > 0.5
                   ? "TAP: PREAMP\nThe preamp alone, the power amp left out; a speaker filter stands in for the rest."
                   : "TAP: AMP\nThe whole amp: preamp, power tubes, output transformer and speaker.";
    case C_JACK + 0: return "BASS INPUT\nChannel 1 at full level: the jack for a bass. Click to plug in here.";
    case C_JACK + 1:
        return "GUITAR INPUT\nChannel 1 through the jack's lower-gain path. Click to plug in here.";
    case C_JACK + 2: return "INST. INPUT\nChannel 2, with its own VOLUME, TREBLE and BASS. Click to plug in here.";
    case C_LEVEL_IN:
    case C_LEVEL_OUT: {
        const LevelView& m = levels[c - C_LEVEL_IN];
        char held[24];
        // A meter that has seen no signal holds the default of -120, which reads as the "below"
        // text instead of a meaningless figure.
        if (m.holdDb > -60)
            std::snprintf(held, sizeof held, "%.1f dBFS", m.holdDb);
        else
            std::snprintf(held, sizeof held, "below -60 dBFS");
        std::snprintf(buf, sizeof buf, "%s LEVEL  peak %s%s\n%s Full scale (0 dBFS) is the top; the red light stays "
                                       "on after a sample reached it, until you click it.",
                      c == C_LEVEL_IN ? "INPUT" : "OUTPUT", held, m.over ? "  \u00b7 OVER" : "",
                      c == C_LEVEL_IN ? "What comes in from the host, before the amp." : "What the plug-in sends out.");
        return buf;
    }
    case C_DRIVE:
        return "DRIVE\nHow hard each tube is pushed: 100 % (the mark) is as far as its bias lets it swing; past it "
               "the tube clips. The last line is the power into the speaker.";
    case C_PEAK:
        return value(P_INREF) > 0.5
                   ? "INPUT REFERENCE: 0 dBFS\nThe old fixed reference. Click for the automatic one."
                   : "INPUT REFERENCE\nThe INPUT level is where your loudest playing so far landed. Click to "
                     "learn it anew.";
    // No control (-1) ends here too; the empty string makes drawHint draw nothing.
    default: return {};
    }
}

// Writes window pixels. Positions on the photograph are scaled by u.s, those of the lower area by
// u.s2; mixing the two would shift the hint away from its control. The last branch takes whatever
// no earlier one matched, which includes the power toggle.
void hintAnchor(const Gui& g, int c, double& x, double& y, bool& above) {
    // Every hint hangs at the top of the response plot, below its title and
    // legend, under the control's x: never over a label of the panel, the
    // strip or the knobs.
    const Units u(g.width);
    above = false;
    if (c >= 0 && c < 6)
        x = KEELKNOB[c][0] * u.s;
    else if (c >= C_INPUT && c <= C_MISMATCH)
        x = KN_X[c - C_INPUT] * u.s2;
    else if (c >= C_SWITCH && c < C_SWITCH + 5)
        x = SW_X[c - C_SWITCH] * u.s2;
    else if (c >= C_JACK && c < C_JACK + 3)
        x = KEELJACK_X[c - C_JACK] * u.s;
    else if (c == C_LEVEL_IN || c == C_LEVEL_OUT)
        x = LEVEL_X[c - C_LEVEL_IN] * u.s2;
    else if (c == C_DRIVE)
        x = 720 * u.s2;
    else if (c == C_PEAK)
        x = PEAK_X * u.s2;
    else
        x = KEELPOWER_X * u.s;
    y = u.lowerTop + HINT_TOP * u.s2;
}

void drawHint(const Gui& g, cairo_t* cr) {
    const std::string h = g.hint();
    // The width test also keeps the scale k, by which the anchor is divided below, from being
    // zero.
    if (h.empty() || g.width <= 0)
        return;
    double ax, ay;
    bool above;
    hintAnchor(g, hintControl(g), ax, ay, above);
    const size_t nl = h.find('\n');
    // Without a newline the whole text is the first line. That case needs its own test, because
    // npos + 1 wraps to 0 and would repeat the text as the second line.
    const std::string line1 = h.substr(0, nl), line2 = nl == std::string::npos ? "" : h.substr(nl + 1);

    // The label is laid out in lower units (1200 across) so that it grows
    // with the window like everything else.
    const double k = g.width / LOWER_W;
    cairo_save(cr);
    cairo_scale(cr, k, k);
    // The anchor comes in pixels and the context is now scaled: at a width of 1800, k is 1.5 and
    // pixel 900 becomes 600 lower units.
    ax /= k;
    ay /= k;
    cairo_text_extents_t e1, e2;
    // Extents are measured with the font currently set, so each line is measured in the weight it
    // is later drawn in.
    bww::font(cr, 13, true);
    cairo_text_extents(cr, line1.c_str(), &e1);
    bww::font(cr, 13);
    cairo_text_extents(cr, line2.c_str(), &e2);
    const double padX = 9, hgt = line2.empty() ? 25 : 43, w = std::max(e1.x_advance, e2.x_advance) + 2 * padX;
    // Centres the label on the control but keeps 4 units to each edge: a 318 wide label at 1135
    // would start at 976 and is moved to 878. The inner max keeps the upper bound from falling
    // below the lower one, which std::clamp does not allow; a label too wide to fit starts at 4.
    const double left = std::clamp(ax - w / 2, 4.0, std::max(4.0, LOWER_W - 4 - w));
    const double top = ay;

    // Shadow, body, thin amber edge.
    const double r = 4;
    // Rounded rectangle as four corner arcs; cairo joins them with the straight edges. The new
    // sub-path stops a line being drawn from an earlier current point to the first arc.
    auto box = [&](double dx, double dy) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, left + w - r + dx, top + r + dy, r, -M_PI / 2, 0);
        cairo_arc(cr, left + w - r + dx, top + hgt - r + dy, r, 0, M_PI / 2);
        cairo_arc(cr, left + r + dx, top + hgt - r + dy, r, M_PI / 2, M_PI);
        cairo_arc(cr, left + r + dx, top + r + dy, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    };
    box(1.5, 2);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);
    box(0, 0);
    bww::rgba(cr, 28, 30, 35, 0.97);
    // Keeps the path so that the edge is stroked along the same outline.
    cairo_fill_preserve(cr);
    bww::rgba(cr, 255, 211, 77, 0.7);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    bww::rgb(cr, 236, 237, 240);
    bww::font(cr, 13, true);
    bww::text(cr, line1.c_str(), left + padX, top + 17.5, bww::LEFT);
    if (!line2.empty()) {
        bww::rgb(cr, 200, 204, 212);
        bww::font(cr, 13);
        bww::text(cr, line2.c_str(), left + padX, top + 35.5, bww::LEFT);
    }
    cairo_restore(cr);
}

} // namespace kgui
