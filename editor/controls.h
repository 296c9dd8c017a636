// Geometry of the editor's controls and their hit areas, shared by drawing
// and input handling. Panel points are in panel units (1800 across the
// window), lower points in lower units (1200 across, origin at the top of
// the lower area).
#pragma once

namespace kgui {

// Window pixels to panel and lower units for a window width in pixels.
struct Units {
    double s, s2, lowerTop; // pixels per panel unit, per lower unit; lower area's top in pixels
    explicit Units(int width)
        : s(width / 1800.0), s2(width / 1200.0), lowerTop(260.0 * width / 1800.0) {}
    double panelX(double x) const { return x / s; }
    double panelY(double y) const { return y / s; }
    double lowerX(double x) const { return x / s2; }
    double lowerY(double y) const { return (y - lowerTop) / s2; }
};

// The five strip switches, left to right: centre x in lower units and the
// parameter each one sets (SUPPLY also sets the mains frequency).
inline constexpr double SW_X[5] = {56, 168, 280, 392, 504};
inline constexpr int SW_PARAM[5] = {9, 11, 15, 16, 18};

// Positions of each strip switch, and the width of its position labels'
// click areas right of the body (lower units).
inline constexpr int SW_POSITIONS[5] = {2, 5, 3, 3, 2};
inline constexpr double SW_LABEL_W = 68;
// The strip switch position whose label holds the lower point: its
// parameter and position (top to bottom). False for none.
bool switchLabelAt(double lx, double ly, int& param, int& pos);

// Parameter written by a knob's dial, -1 for anything that is not a knob.
int knobParam(int index);
// Dial position a double click restores.
double knobDefault(int index);
// Dial positions per pixel of vertical drag at window width.
double dragRate(int index, int width);

// Panel point inside the power toggle's area.
bool inPower(double px, double py);
// Input jack value (0 Bass, 1 Guitar, 2 Inst.) whose circle holds the panel
// point, tested Guitar, Bass, Inst.; -1 for none.
int jackAt(double px, double py);
// Parameter of the strip switch whose hit area holds the lower point, -1 none.
int switchAt(double lx, double ly);
// The input peak line: centred at PEAK_X, baseline PEAK_Y (lower units), and
// its click area. It sits right of the input knob's centre, so that its
// widest text clears the power meter's readout above its left end.
inline constexpr double PEAK_X = 968, PEAK_Y = 148, PEAK_HALF_W = 96;
// Lower point on the input peak line.
bool onPeakLine(double lx, double ly);

// The level meters (lower units): the centre x of the input's and the
// output's bar, the bar's top and bottom (0 and -60 dBFS), the over light's
// top. A click on a bar or its light puts the light out.
inline constexpr double LEVEL_X[2] = {829, 855};
inline constexpr double LEVEL_TOP = 42, LEVEL_BOTTOM = 112, LEVEL_OVER_Y = 31;
// Height fraction of a level in dBFS on the meters' scale (0 ... 1).
double levelFraction(double db);
// The meter (0 input, 1 output) whose bar or light holds the lower point, -1 none.
int levelAt(double lx, double ly);

// Rounds to nearest with halves away from zero.
double roundHalfAway(double v);

} // namespace kgui
