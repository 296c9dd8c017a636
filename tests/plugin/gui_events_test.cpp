// The editor's edits on their way to the host, through the built module: the
// editor's own callbacks (bound when the gui extension creates it) make the
// edits, and the host takes the events from blocks and flushes with lists
// that refuse some of them. Whatever the lists refuse and however many edits
// pile up, the host ends with every gesture closed and the latest value of
// every parameter the editor set.
#include <atomic>
#include <thread>
#include <vector>

#include "editor/gui.h"
#include "fixture.h"
#include "gestures.h"
#include "narrow_list.h"
#include "plugin/plugin.h"

// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include "host_window.h"

namespace {

struct GuiEvents : PluginTest {
    HostWindow window;
    kgui::Gui* editor = nullptr;

    void SetUp() override {
        if (!window.open())
            GTEST_SKIP() << "no Xvfb";
        PluginTest::SetUp();
        ASSERT_TRUE(openEditor(inst, window.parent));
        editor = static_cast<Plugin*>(inst.plugin->plugin_data)->gui;
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(editor->setValue && editor->gesture);
    }
    void TearDown() override { khost::destroy(inst); }

    // Flushes on the main thread with lists of 0 to 3 places until one comes back empty.
    void flushAll(HostView& view) {
        NarrowList l;
        for (int round = 0; round < 100000; ++round) {
            l.got.clear();
            l.room = round % 4;
            inst.params->flush(inst.plugin, nullptr, &l.out);
            view.take(l.got);
            if (l.room > 0 && l.got.size() == 0)
                return;
        }
        ADD_FAILURE() << "the flushes never emptied the queue";
    }
};

} // namespace

// An inactive instance whose host does not flush while the editor works:
// far more edits than the queue holds, a gesture open when the editor closes.
TEST_F(GuiEvents, EditsBeyondTheQueueReachAFlushingHost) {
    editor->gesture(1, true);
    for (int k = 1; k <= 1000; ++k)
        editor->setValue(1, 0.01 * k);
    editor->gesture(1, false);
    for (int k = 1; k <= 300; ++k)
        editor->setValue(2, 0.03 * k);  // each a whole gesture
    editor->gesture(3, true);
    editor->setValue(3, 4);
    editor->gesture(4, true);  // closes 3's gesture
    editor->setValue(4, 9);
    inst.gui->destroy(inst.plugin);  // closes 4's gesture

    HostView view;
    flushAll(view);
    EXPECT_EQ(view.gestures.stillOpen(), 0);
    EXPECT_EQ(view.gestures.begins, view.gestures.ends);
    for (int id = 1; id <= 4; ++id)
        EXPECT_EQ(view.last[id], value(clap_id(id))) << "parameter " << id;
    EXPECT_EQ(view.last[1], 10.0);
    EXPECT_EQ(view.last[2], 9.0);
    EXPECT_EQ(view.last[4], 9.0);
}

// The editor works on the main thread while the audio thread plays blocks
// whose output lists take 0 to 3 events, now and then a flush between blocks;
// bursts of edits overrun the queue. No lock is shared between them.
TEST_F(GuiEvents, EditsWhileBlocksTakeFewEvents) {
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 128));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    std::atomic<bool> stop{false};
    HostView view;  // the audio thread's until it is joined
    std::thread audio([&] {
        khost::Block b;
        b.setup(2, 2, 128);
        NarrowList l;
        khost::EventList in;
        for (int round = 0; !stop.load(); ++round) {
            l.got.clear();
            l.room = round % 4;
            if (round % 7 == 0) {
                inst.params->flush(inst.plugin, nullptr, &l.out);
            } else {
                clap_process_t p{};
                p.steady_time = -1;
                p.frames_count = b.frames;
                p.audio_inputs = &b.inPort;
                p.audio_outputs = &b.outPort;
                p.audio_inputs_count = p.audio_outputs_count = 1;
                p.in_events = &in.in;
                p.out_events = &l.out;
                inst.plugin->process(inst.plugin, &p);
            }
            view.take(l.got);
        }
    });
    const int knobs[] = {1, 2, 3, 4, 5, 6, 12, 13};
    for (int burst = 0; burst < 40; ++burst) {
        const int id = knobs[burst % 8];
        const double lo = PD[id].min, span = PD[id].max - PD[id].min;
        const int n = burst % 3 == 0 ? 400 : 20;
        if (burst % 2)
            editor->gesture(id, true);
        for (int k = 1; k <= n; ++k)
            editor->setValue(id, lo + span * ((k * 7 + burst) % 100) / 100.0);
        if (burst % 2)
            editor->gesture(id, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.exchange(true);
    audio.join();
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    flushAll(view);
    EXPECT_EQ(view.gestures.stillOpen(), 0);
    EXPECT_EQ(view.gestures.begins, view.gestures.ends);
    for (int id : knobs)
        EXPECT_EQ(view.last[id], value(clap_id(id))) << "parameter " << id;
}
