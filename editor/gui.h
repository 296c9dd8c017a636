// The editor object: one per plug-in instance. It holds the window and its
// drawing surfaces, the callbacks through which it reads and changes the
// plug-in, the status values the plug-in's timer tick writes into it, and the
// view state of the pointer, the dragged knob, the preset bar and the
// response plot.
//
// The editor never sees the plug-in itself: everything goes through the
// callbacks (values, gestures, peak reset, status, plot data, the preset
// bar's operations, the over lights), which the plug-in binds when it
// creates the object; any other format's shell can bind them the same way. All members
// are used on the host's main thread only, with the plug-in's editor lock held.
// Parameters are named by the ids of plugin/param_ids.h, a list that depends
// on nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugin/param_ids.h"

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
// Hover only: the five strip switches (30 + index), the three input jacks
// (40 + jack value), the input and output level meters, the drive meters and
// the input peak line.
inline constexpr int C_SWITCH = 30, C_JACK = 40, C_LEVEL_IN = 50, C_LEVEL_OUT = 51, C_DRIVE = 52, C_PEAK = 53;

// Parameter id shown by each panel knob.
inline constexpr int KPARAM[6] = {P_VOL1, P_TREBLE1, P_BASS1, P_VOL2, P_TREBLE2, P_BASS2};
// Captions of the panel knobs (hover hint).
inline constexpr const char* KNAME[6] = {"VOLUME 1", "TREBLE 1", "BASS 1", "VOLUME 2", "TREBLE 2", "BASS 2"};
// Centre x of the three small knobs in lower units. Their widest readout and
// caption ("5000 mV · +13.2 dBu", "OUTPUT", "TUBE MISMATCH") keep a gap to
// each other, to the meter readouts on their left and to the right edge.
inline constexpr double KN_X[3] = {936, 1037, 1135};

// The editor shows and changes the parameters of ids below N_PARAMS: all but
// the offline oversampling factor and the dBu view of the instrument level,
// which come last.
inline constexpr int N_PARAMS = P_OFFLINE_OS;
static_assert(P_OFFLINE_OS + 1 == P_LEVEL_DBU && P_LEVEL_DBU + 1 == kParamCount,
              "the parameters the editor does not show come last");

// Panel layout: the window is 1800 x 935 panel units; the photograph fills
// the top 260, the lower area (1200 x 450 lower units) the rest.
inline constexpr double PANEL_W = 1800, PANEL_H = 935, PHOTO_H = 260, LOWER_W = 1200;

// One preset of the preset bar's menu.
struct PresetItem {
    std::string name;
    bool user = false;  // a user preset (a file), else a factory preset
    std::string id;     // the file of a user preset, the load key of a factory one
};
// The preset the values came from: name empty when none.
struct PresetNow {
    std::string name;
    bool user = false;
    std::string id;       // the file of a user preset
    bool edited = false;  // a value moved since it was loaded or saved
};
// What the editor shows of one level meter (input or output).
struct LevelView {
    double db = -120;      // level in dBFS
    double holdDb = -120;  // peak hold in dBFS
    bool over = false;     // a sample reached full scale since the last click
};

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
    // The preset bar's operations. Each one that can fail returns false with
    // a one-line reason, and then nothing has changed.
    std::function<void(std::vector<PresetItem>& items, std::string& problem)> presetList;
    std::function<bool(const PresetItem& p, std::string& why)> presetLoad;
    std::function<bool(const std::string& name, std::string& why)> presetSave;  // the values as a user preset
    std::function<bool(const PresetItem& p, const std::string& name, std::string& why)> presetRename;
    std::function<bool(const PresetItem& p, std::string& why)> presetDelete;
    std::function<PresetNow()> presetNow;
    std::function<void(int side)> clearOver;  // 0 input, 1 output
    LevelView levels[2];                // input and output meters, written by the plug-in's timer tick
    std::vector<double> curve, curveRef; // response in dB: current setting, all knobs at 5
    std::string plotKey;                // setting the curves were last requested for
    double plotTime = 0;                // steady-clock seconds of the last request
    bool plotPending = false;           // a request is postponed

    // Preset bar (presetbar.cpp).
    std::vector<PresetItem> presetItems; // the menu's presets, read when it opens or steps
    bool menuOpen = false;              // the preset menu is down
    int menuTop = 0;                    // first menu row shown
    int menuHot = -1;                   // preset under the pointer or chosen by keys, -1 none
    std::string typed;                  // letters typed into the open menu
    double typedTime = 0;               // seconds of the last typed letter
    int editing = 0;                    // name entry: 0 none, 1 save as, 2 rename
    std::string editText;               // the name being typed
    std::string barMessage;             // one line of what the last preset operation did
    bool barError = false;              // the message says why something failed
    double barMessageTime = -1e9;       // seconds it was set
    double deleteArmedTime = -1e9;      // seconds of a first click on DELETE, which a second confirms
    bool focusTaken = false;            // the keyboard focus was taken for the menu or an entry
    unsigned long focusBefore = 0;      // the window that had it then, given back after

    int dragKnob = -1;                  // knob being dragged
    double dragY = 0;                   // pointer y (pixels) at drag start
    double dragStart = 0;               // dial position at drag start
    int hover = -1;                     // control under the pointer (knob, power or hover-only)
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
    // Sets a strip switch to a position (top to bottom), as its label's click does.
    void selectSwitch(int param, int pos);
    // The control a pointer at window pixels hovers: a knob, the power
    // toggle, or a hover-only control (switch, jack, meter, peak line); -1 none.
    int hoverAt(double x, double y) const;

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

    // Preset bar (presetbar.cpp): draws it in lower units, and the menu
    // over the plot when it is down.
    void drawPresetBar(cairo_t* cr) const;
    // A button press in lower units on the bar or the open menu; true when
    // the press was the bar's (a press elsewhere closes the menu and ends an
    // entry, and is not the bar's).
    bool presetPress(double lx, double ly, unsigned button);
    // A key of the focused editor: the name entry or the open menu take it.
    // True when the key was taken.
    bool presetKey(unsigned long keysym, const char* text);
    // The preset of the open menu's row at a lower point, -1 for none.
    int presetItemAt(double lx, double ly) const;
    // Loads the previous (-1) or next (+1) preset of the list.
    void stepPreset(int dir);
    // Shows a line of the bar: an error when `error`.
    void say(const std::string& line, bool error);

    // The hover hint for the dragged or hovered control, empty when none.
    std::string hint() const;

    double value(int id) const { return getValue ? getValue(id) : 0.0; }
};

// Steady clock in seconds.
double nowSeconds();

} // namespace kgui
