// Hosts that offer little: no extension at all, a host record whose
// get_extension is null, one whose request_callback is null, and both. The
// module must still do its whole job through dlopen: parameters, processing
// with automation (oversampling and supply too), state, and the editor's
// create/set_parent/show/destroy under Xvfb, without touching a service that
// is not there.
#include <cmath>
#include <cstdlib>
#include <string>

#include "fixture.h"
#include "plugin/params.h"

// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include "host_window.h"
#include "tests/common/xpointer.h"

namespace {

struct MinimalCase {
    const char* name;
    khost::Offers offers;
};

const MinimalCase kMinimal[] = {
    {"NoExtensions", {false, false, false, true, true}},
    {"NullGetExtension", {true, true, true, false, true}},
    {"NullRequestCallback", {false, false, false, true, false}},
    {"NullBoth", {false, false, false, false, false}},
};

struct MinimalHost : ::testing::TestWithParam<MinimalCase> {
    khost::Instance inst{GetParam().offers};
    void SetUp() override { ASSERT_TRUE(khost::create(module(), inst)); }

    double value(clap_id id) {
        double v = -1;
        EXPECT_TRUE(inst.params->get_value(inst.plugin, id, &v));
        return v;
    }
    // Serves main-thread callbacks the way such a host can: only when asked.
    void serve() {
        for (int k = 0; k < 8 && khost::serveCallback(inst); ++k) {
        }
    }
    // One block of a 55 Hz tone; returns the output's peak (NaN if any sample is not finite).
    double play(khost::EventList* ev, uint32_t n = 512) {
        static size_t clock = 0;
        khost::Block b;
        b.setup(2, 2, n);
        for (uint32_t i = 0; i < n; ++i)
            b.in32[0][i] = b.in32[1][i] = float(0.5 * std::sin(2 * M_PI * 55 * double(clock + i) / 48000));
        clock += n;
        khost::EventList out;
        EXPECT_EQ(khost::process(inst, b, ev, &out), CLAP_PROCESS_CONTINUE);
        serve();
        double peak = 0;
        for (auto& c : b.out32)
            for (float y : c) {
                if (!std::isfinite(y))
                    return NAN;
                peak = std::max(peak, double(std::fabs(y)));
            }
        return peak;
    }
};

} // namespace

TEST_P(MinimalHost, ParametersProcessingAndState) {
    ASSERT_NE(inst.params, nullptr);
    ASSERT_NE(inst.state, nullptr);
    EXPECT_EQ(inst.params->count(inst.plugin), 21u);

    // Flush while inactive: values land, nothing to request.
    khost::EventList ev;
    ev.pushValue(P_VOL1, 7.5);
    ev.pushValue(P_SPEAKER, 1);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    EXPECT_EQ(value(P_VOL1), 7.5);
    EXPECT_EQ(value(P_SPEAKER), 1);

    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 2048));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    double peak = 0;
    for (int k = 0; k < 20; ++k)
        peak = std::max(peak, play(nullptr));
    EXPECT_GT(peak, 1e-4) << "the amp plays";

    // Automation of knobs and of the switches that rebuild the amplifier.
    ev.clear();
    ev.pushValue(P_BASS1, 9, 10);
    ev.pushValue(P_OVERSAMPLING, 1, 100);
    ev.pushValue(P_SUPPLY, 1, 200);
    double after = play(&ev);
    for (int k = 0; k < 200; ++k)
        after = std::max(after, play(nullptr));
    ASSERT_TRUE(std::isfinite(after));
    EXPECT_GT(after, 1e-4) << "still playing after the switch changes";
    EXPECT_EQ(value(P_OVERSAMPLING), 1);
    EXPECT_EQ(value(P_SUPPLY), 1);

    // State round trip while active.
    std::string saved;
    ASSERT_TRUE(khost::saveState(inst, saved));
    ev.clear();
    ev.pushValue(P_BASS1, 1);
    ev.pushValue(P_OVERSAMPLING, 0);
    play(&ev);
    ASSERT_TRUE(khost::loadState(inst, saved));
    EXPECT_EQ(value(P_BASS1), 9);
    EXPECT_EQ(value(P_OVERSAMPLING), 1);
    double last = 0;
    for (int k = 0; k < 50; ++k)
        last = std::max(last, play(nullptr));
    EXPECT_TRUE(std::isfinite(last));
    EXPECT_GT(last, 1e-4);

    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    // A new activation builds the configuration the values name, callbacks or not.
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 2048));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    EXPECT_GT(play(nullptr), 0.0);
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
}

TEST_P(MinimalHost, EditorOpensAndClosesWithoutHostServices) {
    HostWindow host;
    if (!host.open())
        GTEST_SKIP() << "no Xvfb";
    Display* dpy = host.dpy;

    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 2048));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    const clap_plugin_gui_t* g = inst.gui;
    ASSERT_NE(g, nullptr);
    clap_window_t win{"x11", {}};
    win.x11 = host.parent;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(g->create(inst.plugin, "x11", false));
        EXPECT_TRUE(inst.host.timers.empty()) << "no timer service, no timer";
        ASSERT_TRUE(g->set_parent(inst.plugin, &win));
        ASSERT_TRUE(g->show(inst.plugin));
        // Without a host timer nothing ticks the editor; a host may still call
        // it. A drag on the first volume knob then edits through the editor's
        // callbacks, which ask for a flush the host cannot give.
        Window child = 0;
        ASSERT_EQ(host.children(&child), 1u);
        const double s = 1400.0 / 1800.0;
        auto send = [&](int type, int y) {
            sendPointer(dpy, child, type, int(505 * s), y);
            XSync(dpy, False);
            inst.timer->on_timer(inst.plugin, 0);
        };
        const double before = value(P_VOL1);
        send(ButtonPress, int(112 * s));
        send(MotionNotify, int(112 * s) - 30 - 10 * round);
        send(ButtonRelease, int(112 * s) - 30 - 10 * round);
        EXPECT_NE(value(P_VOL1), before) << "the drag moved the knob";
        khost::Block b;
        b.setup(2, 2, 64);
        khost::EventList out;
        khost::process(inst, b, nullptr, &out);
        int begins = 0, ends = 0;
        for (size_t k = 0; k < out.size(); ++k) {
            begins += out.at(k)->type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
            ends += out.at(k)->type == CLAP_EVENT_PARAM_GESTURE_END;
        }
        EXPECT_EQ(begins, 1) << "the edit reaches the host at the next block";
        EXPECT_EQ(ends, 1);
        EXPECT_TRUE(std::isfinite(play(nullptr)));
        ASSERT_TRUE(g->hide(inst.plugin));
        g->destroy(inst.plugin);
    }
    EXPECT_EQ(host.children(), 0u) << "no editor window left";
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    khost::destroy(inst);
}

INSTANTIATE_TEST_SUITE_P(Hosts, MinimalHost, ::testing::ValuesIn(kMinimal),
                         [](const ::testing::TestParamInfo<MinimalCase>& i) { return std::string(i.param.name); });
