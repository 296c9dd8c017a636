// Geometry of the preset bar along the top of the lower area and of its
// menu, in lower units, shared by drawing, input handling and the tests.
#pragma once

namespace kgui {

// The bar's parts, left to right.
enum : int { PB_PREV = 0, PB_NEXT = 1, PB_NAME = 2, PB_SAVE = 3, PB_RENAME = 4, PB_DELETE = 5, PB_COUNT = 6 };
struct Box {
    double x0, y0, x1, y1;
    bool holds(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
inline constexpr Box PB_BOX[PB_COUNT] = {
    {8, 3, 34, 25}, {37, 3, 63, 25}, {68, 3, 330, 25}, {336, 3, 410, 25}, {414, 3, 488, 25}, {492, 3, 566, 25},
};
// The bar's one-line message (and the status line) end here; they start
// after DELETE.
inline constexpr double PB_MESSAGE_X0 = 578, PB_MESSAGE_X1 = 1184;

// The menu hangs below the name box, one row per preset and one per group
// heading, as many rows as fit above the bottom of the window.
inline constexpr double MENU_X0 = 68, MENU_X1 = 400, MENU_TOP = 27, MENU_ROW = 20;
inline constexpr int MENU_ROWS = 20;

// Seconds a message stays, a typed letter counts for the menu's search, and
// a first click on DELETE waits for its confirmation.
inline constexpr double MESSAGE_S = 8, TYPED_S = 1.0, DELETE_ARM_S = 4;

} // namespace kgui
