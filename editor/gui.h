// The editor object: one per plug-in instance. It holds the window and its
// drawing surfaces, the callbacks through which it reads and changes the
// plug-in, the status values the plug-in's timer tick writes into it, and the
// view state of the pointer, the dragged knob and the response plot.
//
// The editor never sees the plug-in itself: everything goes through the six
// callbacks, which the plug-in binds when it creates the object. All members
// are used on the host's main thread only, with the plug-in's editor lock held.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Xlib and Cairo handle types, declared here so that this header does not
// pull the Xlib macros into every file that includes it.
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kgui {

// Control indexes: 0 ... 5 the six panel knobs, 9 ... 11 the small knobs of
// the lower area, 20 the power toggle (hover only). -1 is "no control".
inline constexpr int C_NONE = -1;
inline constexpr int C_INPUT = 9;    // Instrument level knob
inline constexpr int C_OUTPUT = 10;  // Output level knob
inline constexpr int C_MISMATCH = 11; // Power tube mismatch knob
inline constexpr int C_POWER = 20;

// Parameter id shown by each panel knob: Volume 1, Treble 1, Bass 1,
// Volume 2, Treble 2, Bass 2.
inline constexpr int KPARAM[6] = {1, 2, 3, 4, 5, 6};
// Captions of the panel knobs (hover hint).
inline constexpr const char* KNAME[6] = {"VOLUME 1", "TREBLE 1", "BASS 1", "VOLUME 2", "TREBLE 2", "BASS 2"};
// Centre x of the three small knobs in lower units. Their widest readout and
// caption ("5000 mV · +13.2 dBu", "OUTPUT", "TUBE MISMATCH") keep a gap to
// each other, to the meter readouts on their left and to the right edge.
inline constexpr double KN_X[3] = {936, 1037, 1135};

// Parameter ids the editor shows and changes.
enum : int {
    P_JACK = 0, P_POWER = 8, P_SPEAKER = 9, P_LEVEL = 10, P_OVERSAMPLING = 11, P_OUTPUT = 12,
    P_MISMATCH = 13, P_MAINS = 14, P_SUPPLY = 15, P_TAPER = 16, P_INREF = 17, P_TAP = 18,
    N_PARAMS = 19,
};

// Panel layout: the window is 1800 x 935 panel units; the photograph fills
// the top 260, the lower area (1200 x 450 lower units) the rest.
inline constexpr double PANEL_W = 1800, PANEL_H = 935, PHOTO_H = 260, LOWER_W = 1200;

struct Gui {
    Display* display = nullptr;        // X connection (the plug-in's)
    unsigned long window = 0;          // the editor's child window, 0 = none
    unsigned long parent = 0;          // host window it lives in
    cairo_surface_t* surface = nullptr; // Xlib surface of window
    cairo_surface_t* panelImage = nullptr; // decoded photograph, RGB24 1800 x 260
    int width = 0, height = 0;          // window size in pixels

    std::function<double(int id)> getValue;
    std::function<void(int id, double value)> setValue;
    std::function<std::string()> statusText;
    std::function<void(int id, bool begin)> gesture;
    double peakDb = -999;               // input peak in dBFS, -999 = none yet
    std::function<void()> resetPeak;
    double meters[5] = {0, 0, 0, 0, 0}; // four drive fractions, output watts
    bool live = false;                  // amplifier active, not idle, powered
    int osRunning = 0;                  // oversampling index of the running amplifier
    int fullSupplyRunning = 0;          // 1 when it runs the full power supply
    std::function<void(std::vector<double>& curve, std::vector<double>& ref)> plotData;
    std::vector<double> curve, curveRef; // response in dB: current setting, all knobs at 5
    std::string plotKey;                // setting the curves were last requested for
    double plotTime = 0;                // steady-clock seconds of the last request
    bool plotPending = false;           // a request is postponed

    int dragKnob = -1;                  // knob being dragged
    double dragY = 0;                   // pointer y (pixels) at drag start
    double dragStart = 0;               // dial position at drag start
    int hover = -1;                     // control under the pointer
    bool pointerOn = false;             // a control is under the pointer or pressed
    double lastClickTime = 0;           // seconds of the last knob press
    int lastClick = -2;                 // control of the last knob press, -2 none
    cairo_surface_t* panelCache = nullptr; // photograph scaled to the window
    double panelCacheScale = 0;
    std::string drawnSig;               // signature of the last frame on screen

    Gui() = default;
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;
    // Releases the photograph and its scaled copy. The window and the Xlib
    // surface must have been released before (kgui::detach).
    ~Gui();

    // One complete frame (draw.cpp).
    void drawTo(cairo_t* cr);
    // Text that changes whenever something drawTo shows changes.
    std::string signature() const;

    // Controls (controls.cpp). Positions are window pixels.
    int hitKnob(double x, double y) const;
    double knobVal(int index) const;
    void setKnob(int index, double position);
    void moveSwitch(int param, int dir);

    // Event pump (pump.cpp): drains the window's X events, then redraws when
    // asked to or when the signature changed.
    void pump();
    // Handles one X event; sets redraw when the event asks for a frame.
    void handle(const XEvent& ev, bool& redraw);

    // Response plot (plot.cpp): asks for new curves when the plotted setting
    // changed, at most once per 0.1 s; now is steady-clock seconds.
    void requestCurves(double now);
    // Draws the plot area in lower units (origin at the top of the lower area).
    void drawPlot(cairo_t* cr) const;

    // The hover hint for the dragged or hovered control, empty when none.
    std::string hint() const;

    double value(int id) const { return getValue ? getValue(id) : 0.0; }
};

// Steady clock in seconds.
double nowSeconds();

} // namespace kgui
