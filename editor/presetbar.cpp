// The preset bar: previous and next, the current preset's name (marked when
// a value moved since it was loaded) that opens a menu of the factory and
// user presets, save as, rename and delete; a name entry for the last two;
// and a one-line message of what happened. Everything reaches the plug-in
// through the Gui's preset callbacks.
#include "editor/presetbar.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "editor/gui.h"
#include "editor/text.h"

namespace kgui {
namespace {

using bww::CENTRE;
using bww::LEFT;
using bww::RIGHT;
using bww::rgb;
using bww::text;

// Folds only ASCII A to Z; bytes of multi-byte UTF-8 characters pass unchanged, so accented
// capitals stay distinct. The length never changes, which lets the type-ahead compare by byte
// count.
std::string lower(std::string s) {
    for (char& c : s)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return s;
}

// The menu's rows: -1 the factory heading, -2 the user heading, -3 "none
// yet", else the index of a preset.
std::vector<int> menuRows(const std::vector<PresetItem>& items) {
    // Factory presets come first, then user ones, whatever their order in the list: items factory,
    // user, factory give -1, 0, 2, -2, 1. An empty list still gives -1, -2, -3, so the result is
    // never empty. Drawing, hit test and keys each rebuild the rows from presetItems, and so agree
    // on what a row number means.
    std::vector<int> rows{-1};
    for (size_t k = 0; k < items.size(); ++k)
        if (!items[k].user)
            rows.push_back(int(k));
    rows.push_back(-2);
    bool any = false;
    for (size_t k = 0; k < items.size(); ++k)
        if (items[k].user) {
            rows.push_back(int(k));
            any = true;
        }
    if (!any)
        rows.push_back(-3);
    return rows;
}

// The index of the current preset in the list, -1 when it is none of them.
int currentIndex(const Gui& g, const PresetNow& now) {
    // Name and group must both match, so a user preset named like a factory one is not mistaken
    // for it. The id decides only among user presets, and only when the current one has an id;
    // otherwise the first match wins.
    for (size_t k = 0; k < g.presetItems.size(); ++k) {
        const PresetItem& it = g.presetItems[k];
        if (it.name == now.name && it.user == now.user && (!it.user || now.id.empty() || it.id == now.id))
            return int(k);
    }
    return -1;
}

// Only builds the path; the caller fills or strokes it. The new sub-path keeps cairo from joining
// an earlier current point to the first corner.
void roundBox(cairo_t* cr, const Box& b, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, b.x1 - r, b.y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, b.x1 - r, b.y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, b.x0 + r, b.y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, b.x0 + r, b.y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void button(cairo_t* cr, const Box& b, bool enabled, bool lit) {
    roundBox(cr, b, 3);
    // The lit colour is chosen whether or not the button is enabled; callers decide if a disabled
    // one may be lit. The fill preserves the path because the outline is stroked along it.
    if (lit)
        rgb(cr, 92, 72, 24);
    else
        rgb(cr, 38, 41, 47);
    cairo_fill_preserve(cr);
    if (enabled)
        rgb(cr, 86, 90, 99);
    else
        rgb(cr, 52, 55, 61);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// A triangle pointing left (dir -1), right (+1) or down (0) at (x, y).
void arrow(cairo_t* cr, double x, double y, int dir) {
    if (dir == 0) {
        cairo_move_to(cr, x - 5, y - 3);
        cairo_line_to(cr, x + 5, y - 3);
        cairo_line_to(cr, x, y + 3);
    } else {
        // The sign of dir mirrors the shape: +1 puts the base at x - 4 and the tip at x + 5, -1
        // puts them at x + 4 and x - 5.
        cairo_move_to(cr, x - 4 * dir, y - 6);
        cairo_line_to(cr, x - 4 * dir, y + 6);
        cairo_line_to(cr, x + 5 * dir, y);
    }
    cairo_close_path(cr);
    cairo_fill(cr);
}

// The text cut with an ellipsis so that it fits `width` at the current font.
std::string fitted(cairo_t* cr, const std::string& s, double width) {
    // Measures with the font set on the context at that moment, so the caller must choose the font
    // first and draw with the same one.
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    if (e.x_advance <= width)
        return s;
    std::string t = s;
    while (!t.empty()) {
        t.pop_back();
        while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xc0) == 0x80)
            t.pop_back();
        if (!t.empty())
            t.pop_back();  // the first byte of a character whose tail went
        // The candidate is measured with its ellipsis attached, so that what is returned fits as a
        // whole. If not even the lone ellipsis fits, it is returned all the same.
        const std::string c = t + "\u2026";
        cairo_text_extents(cr, c.c_str(), &e);
        if (e.x_advance <= width)
            return c;
    }
    return "\u2026";
}

// Nothing clears a message when its time is up: after MESSAGE_S this turns false and the status
// line takes the place again.
bool messageShown(const Gui& g) { return !g.barMessage.empty() && nowSeconds() - g.barMessageTime < MESSAGE_S; }

} // namespace

void Gui::say(const std::string& line, bool error) {
    // An empty line takes the current message away at once, since messageShown() asks for a
    // non-empty text; Esc in the name entry relies on that.
    barMessage = line;
    barError = error;
    barMessageTime = nowSeconds();
}

void Gui::drawPresetBar(cairo_t* cr) const {
    // Asked anew for every frame, so the name and the edited mark follow the plug-in. Without the
    // callback the default value is used.
    const PresetNow now = presetNow ? presetNow() : PresetNow{};
    // The same time limit as in presetPress(), so SURE? shows only while a second click would
    // delete.
    const bool armed = nowSeconds() - deleteArmedTime < DELETE_ARM_S;
    const bool haveList = bool(presetList);

    for (int k : {PB_PREV, PB_NEXT}) {
        button(cr, PB_BOX[k], haveList, false);
        rgb(cr, 207, 209, 214);
        arrow(cr, (PB_BOX[k].x0 + PB_BOX[k].x1) / 2, 14, k == PB_PREV ? -1 : 1);
    }

    // The name box: an entry while a name is typed, else the current preset.
    const Box& nb = PB_BOX[PB_NAME];
    roundBox(cr, nb, 3);
    rgb(cr, editing ? 12 : 16, editing ? 13 : 18, editing ? 15 : 21);
    cairo_fill_preserve(cr);
    if (editing || menuOpen)
        rgb(cr, 255, 211, 77);
    else
        rgb(cr, 86, 90, 99);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    bww::font(cr, 13);
    if (editing) {
        // A long name shows its end, where the typing goes on.
        std::string shown = editText;
        cairo_text_extents_t full;
        cairo_text_extents(cr, shown.c_str(), &full);
        // Drops whole characters from the front until the rest fits with an ellipsis before it.
        // The box is 262 wide, so 232 units are left for the text.
        while (!shown.empty() && full.x_advance > nb.x1 - nb.x0 - 30) {
            // A cut must not split a UTF-8 character: it starts at one byte and grows over the
            // continuation bytes (10xxxxxx), so a two-byte letter is removed with cut = 2.
            size_t cut = 1;
            while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80)
                ++cut;
            shown.erase(0, cut);
            const std::string t = "\u2026" + shown;
            cairo_text_extents(cr, t.c_str(), &full);
            if (full.x_advance <= nb.x1 - nb.x0 - 30) {
                shown = t;
                break;
            }
        }
        rgb(cr, 236, 237, 240);
        text(cr, shown.empty() ? " " : shown.c_str(), nb.x0 + 8, 19, LEFT);
        cairo_text_extents_t e;
        // Measured again because the text may have been shortened; the caret stands one unit
        // behind the end of what is really drawn.
        cairo_text_extents(cr, shown.c_str(), &e);
        rgb(cr, 255, 211, 77);
        cairo_rectangle(cr, nb.x0 + 9 + e.x_advance, 7, 1.5, 15);  // the caret
        cairo_fill(cr);
    } else {
        std::string name = now.name.empty() ? "no preset" : now.name;
        if (!now.name.empty() && now.edited)
            name += " *";
        // The 30 units held back cover the left margin of 8 and the room for the down arrow, which
        // sits 12 from the right edge.
        name = fitted(cr, name, nb.x1 - nb.x0 - 30);
        if (now.name.empty())
            rgb(cr, 120, 124, 133);
        else
            rgb(cr, 236, 237, 240);
        text(cr, name.c_str(), nb.x0 + 8, 19, LEFT);
        rgb(cr, 207, 209, 214);
        arrow(cr, nb.x1 - 12, 14, 0);
    }

    static const char* const LABEL[3] = {"SAVE AS", "RENAME", "DELETE"};
    for (int k = PB_SAVE; k <= PB_DELETE; ++k) {
        // Renaming and deleting need a current user preset, the same condition presetPress() tests
        // before it acts. Saving needs only its callback.
        const bool enabled = k == PB_SAVE ? bool(presetSave) : now.user && !now.name.empty();
        const bool lit = (k == PB_SAVE && editing == 1) || (k == PB_RENAME && editing == 2) ||
                         (k == PB_DELETE && armed && enabled);
        button(cr, PB_BOX[k], enabled, lit);
        bww::font(cr, 12, true);
        if (enabled)
            rgb(cr, 220, 222, 226);
        else
            rgb(cr, 96, 100, 108);
        // The button that started the entry also finishes it, so it reads OK meanwhile: editing 1
        // gives PB_SAVE, editing 2 gives PB_SAVE + 1, which is PB_RENAME. An armed DELETE is
        // tested first.
        const char* label = k == PB_DELETE && armed && enabled ? "SURE?" : editing && k == PB_SAVE + editing - 1
                                                                              ? "OK"
                                                                              : LABEL[k - PB_SAVE];
        text(cr, label, (PB_BOX[k].x0 + PB_BOX[k].x1) / 2, 19, CENTRE);
    }

    // The message, else the status line, at the right.
    bww::font(cr, 12);
    if (messageShown(*this)) {
        if (barError)
            rgb(cr, 255, 150, 130);
        else
            rgb(cr, 255, 217, 138);
        text(cr, fitted(cr, barMessage, PB_MESSAGE_X1 - PB_MESSAGE_X0).c_str(), PB_MESSAGE_X1, 18, RIGHT);
    } else if (statusText) {
        rgb(cr, 141, 145, 154);
        text(cr, fitted(cr, statusText(), PB_MESSAGE_X1 - PB_MESSAGE_X0).c_str(), PB_MESSAGE_X1, 18, RIGHT);
    }

    // The menu comes last so that it covers whatever this method drew before it.
    if (!menuOpen)
        return;
    const std::vector<int> rows = menuRows(presetItems);
    const int cur = currentIndex(*this, now);
    // Rows left from the scroll position, at most MENU_ROWS. With 25 rows and menuTop 5 that is
    // 20, and the box ends at 27 + 20 * 20 + 8 = 435. The 8 is a padding of 4 above and below the
    // rows; menuItemAt() and presetPress() count on the same numbers.
    const int shown = std::min<int>(MENU_ROWS, int(rows.size()) - menuTop);
    const Box menu{MENU_X0, MENU_TOP, MENU_X1, MENU_TOP + shown * MENU_ROW + 8};
    cairo_rectangle(cr, menu.x0 + 2, menu.y0 + 3, menu.x1 - menu.x0, menu.y1 - menu.y0);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    cairo_fill(cr);
    roundBox(cr, menu, 3);
    rgb(cr, 30, 32, 37);
    cairo_fill_preserve(cr);
    rgb(cr, 255, 211, 77);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    for (int r = 0; r < shown; ++r) {
        const int item = rows[size_t(menuTop + r)];
        const double y = MENU_TOP + 4 + r * MENU_ROW;
        // Negative values are headings and must not get past here, as the value is used as an
        // index into presetItems below.
        if (item < 0) {
            bww::font(cr, 12, item != -3);
            rgb(cr, item == -3 ? 120 : 154, item == -3 ? 124 : 158, item == -3 ? 133 : 166);
            text(cr, item == -1 ? "FACTORY" : item == -2 ? "USER" : "none yet: SAVE AS makes one", MENU_X0 + 10,
                 y + 14, LEFT);
            continue;
        }
        // Two separate marks: the bar behind the row is the choice of pointer or keys, the bold
        // bright name is the preset now loaded.
        if (item == menuHot) {
            cairo_rectangle(cr, MENU_X0 + 2, y, MENU_X1 - MENU_X0 - 4, MENU_ROW);
            rgb(cr, 70, 60, 30);
            cairo_fill(cr);
        }
        bww::font(cr, 13, item == cur);
        if (item == cur)
            rgb(cr, 255, 217, 138);
        else
            rgb(cr, 226, 228, 232);
        text(cr, fitted(cr, presetItems[size_t(item)].name, MENU_X1 - MENU_X0 - 40).c_str(), MENU_X0 + 24, y + 15,
             LEFT);
    }
    if (menuTop > 0 || menuTop + shown < int(rows.size())) {
        bww::font(cr, 12);
        rgb(cr, 154, 158, 166);
        text(cr, menuTop > 0 ? "\u25b2" : "\u25bc", MENU_X1 - 14, MENU_TOP + 18, CENTRE);
    }
}

namespace {

// Refills presetItems, so an index found earlier may point at another preset afterwards. Callers
// therefore read the list first and look up the current index after.
void readList(Gui& g) {
    std::string problem;
    if (g.presetList)
        g.presetList(g.presetItems, problem);
    if (!problem.empty())
        g.say(problem, true);
}

// An index of -1 is allowed and does nothing, so Enter in a menu without a chosen row loads
// nothing.
void load(Gui& g, int index) {
    if (index < 0 || index >= int(g.presetItems.size()) || !g.presetLoad)
        return;
    std::string why;
    if (g.presetLoad(g.presetItems[size_t(index)], why))
        g.say("loaded '" + g.presetItems[size_t(index)].name + "'", false);
    else
        g.say(why, true);
}

// Keys go to the editor's window while the menu is down or a name is typed;
// after, the window that had the focus gets it back, so that the host's own
// keys work again.
void takeFocus(Gui& g) {
    if (!g.display || !g.window)
        return;
    // The earlier focus is noted only the first time. Going from the menu to a name entry calls
    // this again while the editor has the focus, and the host's window would be forgotten.
    if (!g.focusTaken) {
        Window had = 0;
        int revert = 0;
        XGetInputFocus(g.display, &had, &revert);
        g.focusBefore = had;
        g.focusTaken = true;
    }
    XSetInputFocus(g.display, g.window, RevertToParent, CurrentTime);
}

void giveFocusBack(Gui& g) {
    // Does nothing while the menu or an entry still needs the keys, so callers must clear menuOpen
    // or editing before they call.
    if (!g.focusTaken || g.menuOpen || g.editing)
        return;
    g.focusTaken = false;
    if (g.display && g.focusBefore != g.window)
        XSetInputFocus(g.display, g.focusBefore, RevertToParent, CurrentTime);
}

// Also called when no menu is open, to reset the chosen row and the search letters. presetItems is
// left alone, so an index taken before stays usable.
void closeMenu(Gui& g) {
    g.menuOpen = false;
    g.menuHot = -1;
    g.typed.clear();
    giveFocusBack(g);
}

void endEntry(Gui& g) {
    g.editing = 0;
    giveFocusBack(g);
}

void openMenu(Gui& g) {
    // Must come before the lookup of the current preset, whose index refers to the fresh list.
    readList(g);
    g.menuOpen = true;
    g.menuTop = 0;
    g.typed.clear();
    const PresetNow now = g.presetNow ? g.presetNow() : PresetNow{};
    g.menuHot = currentIndex(g, now);
    // The current preset's row in view.
    const std::vector<int> rows = menuRows(g.presetItems);
    // Scrolls just far enough to make the row the last visible one: row 23 gives menuTop 4,
    // showing rows 4 to 23. Without a current preset menuHot is -1, which matches only the heading
    // in row 0 and scrolls nothing.
    for (size_t r = 0; r < rows.size(); ++r)
        if (rows[r] == g.menuHot && int(r) >= MENU_ROWS)
            g.menuTop = int(r) - MENU_ROWS + 1;
    takeFocus(g);
}

void startEntry(Gui& g, int kind) {
    g.editing = kind;  // first, so that closing the menu keeps the focus
    closeMenu(g);
    const PresetNow now = g.presetNow ? g.presetNow() : PresetNow{};
    // A rename starts from the old name, and so does saving a copy of a user preset; after a
    // factory preset the entry starts empty.
    g.editText = kind == 2 || now.user ? now.name : "";
    takeFocus(g);
    g.say(kind == 1 ? "type a name for the new preset, Enter saves, Esc cancels"
                    : "type the new name, Enter renames, Esc cancels",
          false);
}

void finishEntry(Gui& g) {
    const int kind = g.editing;
    const std::string name = g.editText;
    std::string why;
    if (kind == 1) {
        if (g.presetSave && g.presetSave(name, why)) {
            endEntry(g);
            g.say("saved '" + name + "'", false);
        } else {
            g.say(why, true);  // the entry stays open for another name
        }
    } else if (kind == 2) {
        // The list may have changed while the name was typed, so the preset is looked up again in
        // a fresh one. If it is not found the entry ends; if the rename is refused it stays open
        // with the reason shown.
        readList(g);
        const PresetNow now = g.presetNow ? g.presetNow() : PresetNow{};
        const int k = currentIndex(g, now);
        if (k < 0 || !g.presetRename) {
            endEntry(g);
            g.say("the preset to rename is gone", true);
        } else if (g.presetRename(g.presetItems[size_t(k)], name, why)) {
            endEntry(g);
            g.say("renamed to '" + name + "'", false);
        } else {
            g.say(why, true);
        }
    }
}

// The preset index at a menu point, -1 for a heading or outside.
int menuItemAt(const Gui& g, double lx, double ly) {
    const std::vector<int> rows = menuRows(g.presetItems);
    const int shown = std::min<int>(MENU_ROWS, int(rows.size()) - g.menuTop);
    // The upper edge is tested before the division because the cast rounds towards zero: ly = 20
    // would give -11 / 20 and so row 0.
    if (lx < MENU_X0 || lx >= MENU_X1 || ly < MENU_TOP + 4)
        return -1;
    // The inverse of the drawing: ly = 75 gives 44 / 20 = 2.2, so the third visible row. A heading
    // comes back as its own negative value, -1, -2 or -3, so callers test for >= 0.
    const int r = int((ly - MENU_TOP - 4) / MENU_ROW);
    if (r < 0 || r >= shown)
        return -1;
    return rows[size_t(g.menuTop + r)];
}

} // namespace

int Gui::presetItemAt(double lx, double ly) const { return menuItemAt(*this, lx, ly); }

// True means the press is used up and handle() passes it to no other control. An open menu is
// asked first because it lies over the bar's surroundings.
bool Gui::presetPress(double lx, double ly, unsigned button) {
    if (menuOpen) {
        const std::vector<int> rows = menuRows(presetItems);
        const int shown = std::min<int>(MENU_ROWS, int(rows.size()) - menuTop);
        const bool inMenu = lx >= MENU_X0 && lx < MENU_X1 && ly >= MENU_TOP && ly < MENU_TOP + shown * MENU_ROW + 8;
        if (inMenu && (button == Button4 || button == Button5)) {
            // The wheel moves three rows and stops where the last page is full: 25 rows allow
            // menuTop 0 to 5. A list that fits does not scroll.
            const int most = std::max(0, int(rows.size()) - MENU_ROWS);
            menuTop = std::clamp(menuTop + (button == Button4 ? -3 : 3), 0, most);
            return true;
        }
        if (inMenu && button == Button1) {
            const int item = menuItemAt(*this, lx, ly);
            if (item >= 0) {
                closeMenu(*this);
                load(*this, item);
            }
            // A press on a heading or the padding is swallowed with the menu left open.
            return true;
        }
        // Handled here because the press would otherwise go on to the PB_NAME case below and open
        // the menu again at once.
        if (PB_BOX[PB_NAME].holds(lx, ly) && button == Button1) {
            closeMenu(*this);
            return true;
        }
        closeMenu(*this);
        if (!(ly >= 0 && ly < 26))
            return true;  // the press that closes the menu does nothing else
    }
    // Wheel turns and presses below the bar are left to the other controls, even when the press
    // has just ended an entry.
    if (!(ly >= 0 && ly < 26) || button != Button1) {
        if (editing && button == Button1)
            endEntry(*this);  // a press elsewhere ends the entry unsaved
        return false;
    }
    int part = -1;
    for (int k = 0; k < PB_COUNT; ++k)
        if (PB_BOX[k].holds(lx, ly))
            part = k;
    if (part < 0)
        return false;
    const PresetNow now = presetNow ? presetNow() : PresetNow{};
    // Any other button of the bar withdraws a pending delete; the far past time makes the limit
    // count as expired.
    if (part != PB_DELETE)
        deleteArmedTime = -1e9;
    switch (part) {
    case PB_PREV:
    case PB_NEXT:
        endEntry(*this);
        stepPreset(part == PB_PREV ? -1 : 1);
        break;
    case PB_NAME:
        // During an entry the press is used up without effect, so clicking into the name being
        // typed does not lose it.
        if (!editing)
            openMenu(*this);
        break;
    case PB_SAVE:
        if (editing == 1)
            finishEntry(*this);
        else
            startEntry(*this, 1);
        break;
    case PB_RENAME:
        if (!now.user || now.name.empty())
            say("only a user preset can be renamed", true);
        else if (editing == 2)
            finishEntry(*this);
        else
            startEntry(*this, 2);
        break;
    case PB_DELETE:
        endEntry(*this);
        if (!now.user || now.name.empty()) {
            say("only a user preset can be deleted", true);
        } else if (nowSeconds() - deleteArmedTime >= DELETE_ARM_S) {
            deleteArmedTime = nowSeconds();
            say("click again to delete '" + now.name + "' for good", false);
        } else {
            deleteArmedTime = -1e9;
            // Reads the list again before deleting, so that the index handed to the callback
            // belongs to the preset named in the question.
            readList(*this);
            const int k = currentIndex(*this, now);
            std::string why;
            if (k >= 0 && presetDelete && presetDelete(presetItems[size_t(k)], why))
                say("deleted '" + now.name + "'", false);
            else
                say(k < 0 ? "the preset is gone already" : why, true);
        }
        break;
    default: break;
    }
    return true;
}

void Gui::stepPreset(int dir) {
    closeMenu(*this);
    readList(*this);
    if (presetItems.empty())
        return;
    const PresetNow now = presetNow ? presetNow() : PresetNow{};
    const int n = int(presetItems.size());
    // Steps in the order of presetItems, not of the menu's groups, and wraps at both ends. The
    // added n is needed because % keeps the sign: with n = 5, k = 0 and dir = -1, (-1 + 5) % 5 =
    // 4.
    const int k = currentIndex(*this, now);
    // Without a current preset, next starts at the first and previous at the last.
    const int to = k < 0 ? (dir > 0 ? 0 : n - 1) : ((k + dir) % n + n) % n;
    load(*this, to);
}

bool Gui::presetKey(unsigned long sym, const char* typedText) {
    // An entry takes every key, known or not; the menu's keys are looked at only without one.
    if (editing) {
        if (sym == XK_Return || sym == XK_KP_Enter) {
            finishEntry(*this);
        } else if (sym == XK_Escape) {
            endEntry(*this);
            say("", false);
        } else if (sym == XK_BackSpace) {
            // One whole UTF-8 character.
            while (!editText.empty() && (static_cast<unsigned char>(editText.back()) & 0xc0) == 0x80)
                editText.pop_back();
            if (!editText.empty())
                editText.pop_back();
        } else if (typedText && typedText[0] && static_cast<unsigned char>(typedText[0]) >= 0x20 &&
                   typedText[0] != 0x7f) {
            // The limit counts bytes, not characters; a key whose text would pass it is dropped
            // whole.
            if (editText.size() + std::string(typedText).size() <= 200)
                editText += typedText;
        }
        return true;
    }
    if (!menuOpen)
        return false;
    const std::vector<int> rows = menuRows(presetItems);
    std::vector<int> order;  // the presets in menu order
    for (int r : rows)
        if (r >= 0)
            order.push_back(r);
    const auto pos = std::find(order.begin(), order.end(), menuHot);
    if (sym == XK_Escape) {
        closeMenu(*this);
    } else if (sym == XK_Return || sym == XK_KP_Enter) {
        // Copied first, since closeMenu() sets menuHot back to -1.
        const int hot = menuHot;
        closeMenu(*this);
        load(*this, hot);
    } else if ((sym == XK_Down || sym == XK_Up) && !order.empty()) {
        int at = pos == order.end() ? -1 : int(pos - order.begin());
        // The headings are not in this order, so the arrows skip them. The choice stops at both
        // ends, and with none yet either arrow picks the first preset.
        at = std::clamp(at + (sym == XK_Down ? 1 : -1), 0, int(order.size()) - 1);
        menuHot = order[size_t(at)];
    } else if (typedText && typedText[0] && static_cast<unsigned char>(typedText[0]) >= 0x20) {
        // Type-ahead: the first preset whose name starts with the letters
        // typed within a second of each other.
        const double t = nowSeconds();
        if (t - typedTime > TYPED_S)
            typed.clear();
        typedTime = t;
        typed += lower(typedText);
        // The menu order decides among several matches, so factory presets win over user ones.
        // Without a match the choice stays where it was.
        for (int k : order)
            if (lower(presetItems[size_t(k)].name).compare(0, typed.size(), typed) == 0) {
                menuHot = k;
                break;
            }
    } else {
        return true;
    }
    // The chosen row in view.
    for (size_t r = 0; r < rows.size(); ++r)
        if (rows[r] == menuHot) {
            // Going up keeps one row above the chosen one, which brings the FACTORY heading back
            // for the first preset: row 1 gives menuTop 0. Going down the row becomes the last
            // visible: row 25 gives 6.
            if (int(r) < menuTop)
                menuTop = std::max(0, int(r) - 1);
            else if (int(r) >= menuTop + MENU_ROWS)
                menuTop = int(r) - MENU_ROWS + 1;
        }
    return true;
}

} // namespace kgui
