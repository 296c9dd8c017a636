// The editor's preset bar driven through real X events on the test
// program's private Xvfb server, as a player clicks and types: previous and
// next, the menu with its type-ahead, save as, rename and delete, and the
// refusals that change nothing. The user preset folder is a fresh one.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "editor/gui.h"
#include "editor/presetbar.h"
#include "fixture.h"
#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "timers.h"
#include "tests/common/xserver.h"

// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "host_window.h"
#include "tests/common/xpointer.h"

namespace fs = std::filesystem;

namespace {

struct PresetBar : PluginTest {
    HostWindow host;
    std::string dataHome, userDir;
    Window editor = 0;

    void SetUp() override {
        PluginTest::SetUp();
        if (!host.open())
            GTEST_SKIP() << "no Xvfb";
        char tmpl[] = "/tmp/keel-presetbar-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dataHome = tmpl;
        userDir = dataHome + "/keelhorn/presets";
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ASSERT_TRUE(openEditor(inst, host.parent));
        ASSERT_EQ(host.children(&editor), 1u);
    }
    void TearDown() override {
        if (inst.gui)
            inst.gui->destroy(inst.plugin);
        std::error_code ec;
        fs::remove_all(dataHome, ec);
        unsetenv("XDG_DATA_HOME");
    }

    Plugin& pl() { return *static_cast<Plugin*>(inst.plugin->plugin_data); }
    kgui::Gui& gui() { return *pl().gui; }

    // One editor tick: the pump handles what the server delivered.
    void tick() {
        XSync(host.dpy, False);
        XSync(pl().display, False);
        const clap_id id = timerOf(inst.host, kEditorTimerMs);
        ASSERT_NE(id, CLAP_INVALID_ID);
        inst.timer->on_timer(inst.plugin, id);
    }
    // A click at a point of the lower area (lower units) of the 1400-pixel editor.
    void click(double lx, double ly, unsigned button = Button1) {
        const double s2 = 1400 / 1200.0, top = 260 * 1400 / 1800.0;
        const int x = int(std::lround(lx * s2)), y = int(std::lround(top + ly * s2));
        sendPointer(host.dpy, editor, ButtonPress, x, y, button);
        sendPointer(host.dpy, editor, ButtonRelease, x, y, button);
        tick();
    }
    void clickPart(int part) {
        const kgui::Box& b = kgui::PB_BOX[part];
        click((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2);
    }
    void key(KeySym sym, bool shift = false) {
        XEvent e{};
        e.type = KeyPress;
        e.xkey.display = host.dpy;
        e.xkey.window = editor;
        e.xkey.keycode = XKeysymToKeycode(host.dpy, sym);
        e.xkey.state = shift ? ShiftMask : 0;
        e.xkey.same_screen = True;
        XSendEvent(host.dpy, editor, False, 0, &e);
        tick();
    }
    void type(const std::string& s) {
        for (char c : s) {
            if (c == ' ')
                key(XK_space);
            else if (c == '/')
                key(XK_slash);
            else if (c >= 'A' && c <= 'Z')
                key(XK_a + (c - 'A'), true);
            else
                key(KeySym(static_cast<unsigned char>(c)));
        }
    }
    kgui::PresetNow now() { return gui().presetNow(); }
    bool valuesAre(const double* v) {
        for (int id = 0; id < kParamCount; ++id)
            if (pl().values[id].load() != v[id])
                return false;
        return true;
    }
    // The menu row (lower units, centre y) that shows a preset.
    double rowOf(const std::string& name) {
        // Rows: the factory heading, the factory presets, the user heading, the user presets.
        std::vector<std::string> rows{"#"};
        for (const kgui::PresetItem& it : gui().presetItems)
            if (!it.user)
                rows.push_back(it.name);
        rows.push_back("#");
        for (const kgui::PresetItem& it : gui().presetItems)
            if (it.user)
                rows.push_back(it.name);
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r] == name)
                return kgui::MENU_TOP + 4 + (double(r) + 0.5) * kgui::MENU_ROW;
        ADD_FAILURE() << name << " is not in the menu";
        return 0;
    }
};

} // namespace

TEST_F(PresetBar, NextPreviousAndTheMenuLoadThroughThePresetLoader) {
    EXPECT_EQ(now().name, "");
    clickPart(kgui::PB_NEXT);
    EXPECT_EQ(now().name, FACTORY_PRESETS[0].name);
    EXPECT_TRUE(valuesAre(FACTORY_PRESETS[0].values));
    EXPECT_FALSE(now().edited);
    clickPart(kgui::PB_NEXT);
    EXPECT_EQ(now().name, FACTORY_PRESETS[1].name);
    clickPart(kgui::PB_PREV);
    clickPart(kgui::PB_PREV);  // from the first round to the last
    EXPECT_EQ(now().name, FACTORY_PRESETS[kFactoryPresetCount - 1].name);
    EXPECT_TRUE(valuesAre(FACTORY_PRESETS[kFactoryPresetCount - 1].values));

    // The menu: type-ahead by first letters, Enter loads.
    clickPart(kgui::PB_NAME);
    ASSERT_TRUE(gui().menuOpen);
    type("da");
    ASSERT_GE(gui().menuHot, 0);
    EXPECT_EQ(gui().presetItems[size_t(gui().menuHot)].name, "Dark Dub");
    key(XK_Return);
    EXPECT_FALSE(gui().menuOpen);
    EXPECT_EQ(now().name, "Dark Dub");

    // A click on a row loads it; Escape closes the menu unchanged.
    clickPart(kgui::PB_NAME);
    click(200, rowOf("Clean DI"));
    EXPECT_EQ(now().name, "Clean DI");
    clickPart(kgui::PB_NAME);
    key(XK_Escape);
    EXPECT_FALSE(gui().menuOpen);
    EXPECT_EQ(now().name, "Clean DI");

    // A value moved since: the name is marked, and the state keeps both.
    khost::EventList ev;
    ev.pushValue(2, 9.5);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    EXPECT_TRUE(now().edited);
    std::string state;
    ASSERT_TRUE(khost::saveState(inst, state));
    EXPECT_NE(state.find("\npreset=factory+edited:Clean DI\n"), std::string::npos) << state;
    khost::Instance other;
    ASSERT_TRUE(khost::create(module(), other));
    ASSERT_TRUE(khost::loadState(other, state));
    const Plugin& o = *static_cast<const Plugin*>(other.plugin->plugin_data);
    EXPECT_EQ(o.preset.name, "Clean DI");
    EXPECT_TRUE(presetEdited(o));
    EXPECT_EQ(o.values[2].load(), 9.5);
}

TEST_F(PresetBar, SaveRenameAndDeleteUserPresets) {
    clickPart(kgui::PB_NEXT);
    khost::EventList ev;
    ev.pushValue(1, 7.25);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    double saved[kParamCount];
    for (int id = 0; id < kParamCount; ++id)
        saved[id] = pl().values[id].load();

    // A name that makes no file name is refused with the reason; the entry stays.
    clickPart(kgui::PB_SAVE);
    ASSERT_EQ(gui().editing, 1);
    type("AC/DC");
    key(XK_Return);
    EXPECT_EQ(gui().editing, 1);
    EXPECT_TRUE(gui().barError);
    EXPECT_NE(gui().barMessage.find("cannot hold /"), std::string::npos) << gui().barMessage;
    EXPECT_FALSE(fs::exists(userDir) && !fs::is_empty(userDir));
    for (int k = 0; k < 5; ++k)
        key(XK_BackSpace);
    EXPECT_EQ(gui().editText, "");
    type("My Tone");
    key(XK_Return);
    EXPECT_EQ(gui().editing, 0);
    EXPECT_EQ(now().name, "My Tone");
    EXPECT_TRUE(now().user);
    EXPECT_FALSE(now().edited);
    ASSERT_TRUE(fs::exists(userDir + "/My Tone.kpreset"));

    // It is in the menu's user group and loads from there.
    clickPart(kgui::PB_NEXT);  // away first
    EXPECT_NE(now().name, "My Tone");
    clickPart(kgui::PB_NAME);
    click(200, rowOf("My Tone"));
    EXPECT_EQ(now().name, "My Tone");
    EXPECT_TRUE(valuesAre(saved));

    // Another preset's name is refused by save as; so is a factory name.
    clickPart(kgui::PB_SAVE);
    for (size_t k = 0; k < 7; ++k)
        key(XK_BackSpace);
    type("Clean DI");
    key(XK_Return);
    EXPECT_NE(gui().barMessage.find("factory preset"), std::string::npos) << gui().barMessage;
    key(XK_Escape);
    EXPECT_EQ(gui().editing, 0);

    // Rename, then delete (a second click confirms).
    clickPart(kgui::PB_RENAME);
    ASSERT_EQ(gui().editing, 2);
    EXPECT_EQ(gui().editText, "My Tone");
    key(XK_BackSpace);
    key(XK_BackSpace);
    key(XK_BackSpace);
    key(XK_BackSpace);
    type("Song");
    key(XK_Return);
    EXPECT_EQ(now().name, "My Song");
    EXPECT_FALSE(fs::exists(userDir + "/My Tone.kpreset"));
    ASSERT_TRUE(fs::exists(userDir + "/My Song.kpreset"));
    PresetFile f;
    PresetError err;
    ASSERT_TRUE(readPresetFile(userDir + "/My Song.kpreset", f, err)) << err.message;
    double v[kParamCount];
    presetValues(f, v);
    for (int id = 0; id < kParamCount; ++id)
        EXPECT_EQ(v[id], saved[id]) << id;

    clickPart(kgui::PB_DELETE);
    EXPECT_TRUE(fs::exists(userDir + "/My Song.kpreset")) << "the first click only asks";
    clickPart(kgui::PB_DELETE);
    EXPECT_FALSE(fs::exists(userDir + "/My Song.kpreset"));
    EXPECT_EQ(now().name, "");
    EXPECT_TRUE(valuesAre(saved)) << "deleting a preset leaves the sound alone";
}

// A preset that fails to load leaves every value as it was, and the bar says why.
TEST_F(PresetBar, AFailedLoadChangesNothing) {
    fs::create_directories(userDir);
    std::ofstream(userDir + "/Broken.kpreset") << "name=Broken\n1=2\n";
    clickPart(kgui::PB_NEXT);
    double before[kParamCount];
    for (int id = 0; id < kParamCount; ++id)
        before[id] = pl().values[id].load();
    clickPart(kgui::PB_NAME);
    const double row = rowOf("Broken");
    std::ofstream(userDir + "/Broken.kpreset", std::ios::trunc) << "name=Broken\n1=2\nthis is no preset line\n";
    click(200, row);
    EXPECT_TRUE(valuesAre(before));
    EXPECT_EQ(now().name, FACTORY_PRESETS[0].name);
    EXPECT_TRUE(gui().barError);
    EXPECT_EQ(gui().barMessage, "'Broken' was not loaded: Broken.kpreset: line 3 is no preset line");
}

// The keyboard focus comes to the editor for the menu and the name entry,
// and goes back to the window that had it after, so the host's keys work.
TEST_F(PresetBar, TheFocusGoesBackToTheHost) {
    XSetInputFocus(host.dpy, host.parent, RevertToParent, CurrentTime);
    XSync(host.dpy, False);
    auto focus = [&] {
        Window w = 0;
        int revert = 0;
        XGetInputFocus(host.dpy, &w, &revert);
        return w;
    };
    clickPart(kgui::PB_NAME);
    XSync(host.dpy, False);
    EXPECT_EQ(focus(), editor);
    clickPart(kgui::PB_SAVE);  // from the menu straight into an entry
    XSync(host.dpy, False);
    EXPECT_EQ(focus(), editor);
    key(XK_Escape);
    XSync(host.dpy, False);
    EXPECT_EQ(focus(), host.parent);
}
