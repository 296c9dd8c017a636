// The editor in a top-level X11 window of the live host's own: the plug-in's
// editor is embedded through the gui extension (set_parent), the window
// takes the editor's size and aspect ratio, and closing it ends the session.
#pragma once

#include <cstdint>
#include <string>

#include "tools/host/host.h"

namespace klive {

struct EditorWindow {
    void* display = nullptr;  // the host's own X connection (a Display*)
    unsigned long window = 0;
    unsigned long wmDelete = 0;  // the WM_DELETE_WINDOW atom
    uint32_t width = 0;          // the editor's size as last set
    uint32_t height = 0;
    bool editor = false;         // the plug-in's editor was created
    bool closed = false;         // the user closed the window or the plug-in its editor
};

// Connects to the X server named by DISPLAY. False with `error` set.
bool openDisplay(EditorWindow& w, std::string& error);

// Creates and maps the window titled `title` and opens the editor in it.
// False with `error` set when the plug-in has no X11 editor or refuses.
bool openEditorWindow(EditorWindow& w, khost::Instance& inst, const std::string& title, std::string& error);

// The X connection's descriptor, to wait on; -1 without a display.
int windowFd(const EditorWindow& w);

// Handles the window's pending events: a close sets `closed`, a new size
// from the user or the window manager goes to the editor.
void pumpWindow(EditorWindow& w, khost::Instance& inst);

// Resizes the window for an editor size the plug-in asks for.
void resizeWindow(EditorWindow& w, khost::Instance& inst, uint32_t width, uint32_t height);

// Destroys the editor, the window and the connection.
void closeEditorWindow(EditorWindow& w, khost::Instance& inst);

} // namespace klive
