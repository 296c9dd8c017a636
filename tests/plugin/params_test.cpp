#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "fixture.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One expected row per parameter. The row's position in kTable is the parameter id, so inserting
// or reordering rows shifts the expectations of the ids after it.
struct Desc {
    const char* name;
    double min, max, def;
    uint32_t flags;
};

constexpr uint32_t kSwitch = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_ENUM;
constexpr uint32_t kCont = CLAP_PARAM_IS_AUTOMATABLE;

const Desc kTable[21] = {
    {"Input jack", 0, 2, 0, kSwitch},
    {"Volume 1", 0, 10, 5, kCont},
    {"Treble 1", 0, 10, 5, kCont},
    {"Bass 1", 0, 10, 5, kCont},
    {"Volume 2", 0, 10, 5, kCont},
    {"Treble 2", 0, 10, 5, kCont},
    {"Bass 2", 0, 10, 5, kCont},
    {"Standby (removed)", 0, 1, 0, 65541},
    {"Power", 0, 1, 1, kSwitch},
    {"Speaker (CTS 15\", sealed box, estimated)", 0, 1, 0, kSwitch},
    {"Instrument level (mV peak)", 1, 5000, 100, kCont | CLAP_PARAM_IS_HIDDEN},
    {"Oversampling (distortion)", 0, 4, 0, kSwitch},
    {"Output level (dB)", -36, 24, 0, kCont},
    {"Power tube mismatch (%)", 0, 10, 8, kCont},
    {"Mains frequency (full power supply)", 0, 1, 0, kSwitch},
    {"Power supply", 0, 1, 0, kSwitch},
    {"Volume pot taper", 0, 2, 0, kSwitch},
    {"Input reference", 0, 1, 0, kSwitch},
    {"Signal tap", 0, 1, 0, kSwitch},
    {"Offline render oversampling", 0, 4, 0, kSwitch},
    // dBu of a sine whose peak is 1, 5000 and 100 mV
    {"Input level (dBu)", -60.79181246001107, 13.1875876267093, -20.791812460011077, kCont},
};

} // namespace

using Params = PluginTest;

TEST_F(Params, InfoMatchesTheTable) {
    ASSERT_EQ(inst.params->count(inst.plugin), 21u);
    EXPECT_EQ(kSwitch, 65569u);
    for (uint32_t id = 0; id < 21; ++id) {
        clap_param_info_t info;
        std::memset(&info, 0xAB, sizeof info);  // every byte must be rewritten
        ASSERT_TRUE(inst.params->get_info(inst.plugin, id, &info));
        EXPECT_EQ(info.id, id);
        EXPECT_EQ(info.cookie, nullptr);
        EXPECT_STREQ(info.name, kTable[id].name);
        EXPECT_STREQ(info.module, "Grundel Keelhorn");
        EXPECT_EQ(info.module[sizeof info.module - 1], 0) << "field cleared before filling";
        EXPECT_EQ(info.min_value, kTable[id].min);
        EXPECT_EQ(info.max_value, kTable[id].max);
        EXPECT_EQ(info.default_value, kTable[id].def);
        EXPECT_EQ(info.flags, kTable[id].flags) << id;
        // A new instance holds the defaults before activation.
        EXPECT_EQ(value(id), kTable[id].def) << id;
    }
}

TEST_F(Params, OutOfRangeIdsAreRefusedAndOutputsUntouched) {
    clap_param_info_t info;
    std::memset(&info, 0x5A, sizeof info);
    for (uint32_t id : {21u, 22u, 1000u, UINT32_MAX}) {
        EXPECT_FALSE(inst.params->get_info(inst.plugin, id, &info));
        EXPECT_EQ(info.id, 0x5A5A5A5Au);
        double v = 7.5;
        EXPECT_FALSE(inst.params->get_value(inst.plugin, id, &v));
        EXPECT_EQ(v, 7.5);
        char buf[16] = "untouched";
        EXPECT_FALSE(inst.params->value_to_text(inst.plugin, id, 1, buf, sizeof buf));
        EXPECT_STREQ(buf, "untouched");
        EXPECT_FALSE(inst.params->text_to_value(inst.plugin, id, "1", &v));
        EXPECT_EQ(v, 7.5);
    }
}

TEST_F(Params, ValueTexts) {
    struct Case {
        clap_id id;
        double value;
        const char* text;
    } cases[] = {
        {11, 7, "16x"},
        {11, 3, "8x"},
        {11, 4, "16x"},
        {11, 2, "4x"},
        {19, 0, "As in playback"},
        {19, 3, "At least 8x"},
        {11, -3, "1x"},
        {11, 0.5, "2x"},  // lround rounds half away from zero
        {11, 1.49, "2x"},
        {11, kInf, "16x"},
        {11, -kInf, "1x"},
        {11, kNaN, "16x"},
        {0, 2, "Inst. (channel 2)"},
        {7, 1, "On (no effect since 1.15)"},
        {8, 0.4, "Off"},
        {9, 0.6, "On"},
        {15, 1, "Full (mains transformer, 5AR4, hum, sag)"},
        {16, 1, "Log 10 %"},
        {17, 1, "0 dBFS (fixed, before this version)"},
        {18, 1, "After preamp (V3A grid, power amp not computed)"},
        {10, 100, "100 mV (-20.8 dBu)"},
        {10, 5000, "5000 mV (+13.2 dBu)"},
        {20, -20.791812460011077, "-20.8 dBu (100 mV)"},
        {20, 13.1875876267093, "+13.2 dBu (5000 mV)"},
        {10, 0, "0 mV (-180.8 dBu)"},
        {10, -5, "-5 mV (-180.8 dBu)"},
        {12, 0, "+0.0 dB"},
        {12, -36, "-36.0 dB"},
        {12, 6.25, "+6.2 dB"},
        {13, 8, "8.0"},
        {1, 3.14159, "3.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(khost::valueText(inst, c.id, c.value), c.text) << "id " << c.id << " value " << c.value;
}

TEST_F(Params, ValueTextTruncatesToTheBuffer) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // A size of 5 leaves room for four characters and the terminator, so the byte at index 5 keeps
    // its fill.
    ASSERT_TRUE(inst.params->value_to_text(inst.plugin, 15, 0, buf, 5));
    EXPECT_STREQ(buf, "Simp");
    EXPECT_EQ(buf[5], 'x') << "wrote past the given size";
    // The call still succeeds with size 0, and the S checked next is left over from the call
    // before.
    ASSERT_TRUE(inst.params->value_to_text(inst.plugin, 10, 100, buf, 0));
    EXPECT_EQ(buf[0], 'S') << "a zero-sized buffer is not written";
}

TEST_F(Params, TextToValue) {
    struct Case {
        clap_id id;
        const char* text;
        double value;
    } cases[] = {
        {8, "On", 1},
        {8, "Off", 0},
        {8, "Onwards", 1},  // prefix match over the name's length
        {8, "Offset", 0},
        {11, "4x", 2},
        {11, "2x", 1},
        {11, "16x", 4},  // no prefix of "1x"
        {11, "8x", 3},
        {19, "At least 16x", 4},
        {0, "Inst. (channel 2) jack", 2},
        {10, "250 mV", 250},
        {10, "-7", 1},      // clamped into the range, like an event
        {10, "1e6", 5000},
        {12, "+3.5 dB", 3.5},
        {12, "-100 dB", -36},
        {13, "12.5", 10},
        {1, "", 0},         // no number: 0, which is in range
        {10, "loud", 1},    // no number: 0, clamped to the minimum
    };
    for (const Case& c : cases) {
        double v = -99;
        ASSERT_TRUE(inst.params->text_to_value(inst.plugin, c.id, c.text, &v)) << c.text;
        EXPECT_EQ(v, c.value) << "id " << c.id << " text '" << c.text << "'";
    }
    // Texts that read as no number a knob can take are refused, the value
    // untouched: typed into a host's value box, "nan" would otherwise become
    // a NaN event, which the event clamp turns into the maximum. A switch
    // takes only its value names: a number ("7", or "2", which reads like
    // "2x" but indexes "4x") or any other word is no position of it.
    struct Refused {
        clap_id id;
        const char* text;
    } refused[] = {{8, "banana"}, {8, "1"}, {8, "O"}, {8, ""}, {11, "7"}, {11, "2"}, {11, "-1"}, {11, "4"},
                   {0, "Bass"}, {17, "0"}, {18, "After"}};
    for (const Refused& r : refused) {
        double v = -99;
        EXPECT_FALSE(inst.params->text_to_value(inst.plugin, r.id, r.text, &v)) << r.id << " '" << r.text << "'";
        EXPECT_EQ(v, -99) << r.id << " '" << r.text << "'";
    }
    for (const char* text : {"nan", "NaN dB", "inf", "-inf", "Infinity", "1e999"}) {
        for (clap_id id : {clap_id(12), clap_id(10), clap_id(2)}) {
            double v = -99;
            EXPECT_FALSE(inst.params->text_to_value(inst.plugin, id, text, &v)) << id << " '" << text << "'";
            EXPECT_EQ(v, -99) << id << " '" << text << "'";
        }
    }
}

TEST_F(Params, TextRoundTripsEverySwitchName) {
    for (uint32_t id = 0; id < 20; ++id) {
        clap_param_info_t info;
        ASSERT_TRUE(inst.params->get_info(inst.plugin, id, &info));
        if (!(info.flags & CLAP_PARAM_IS_ENUM))
            continue;
        for (double v = info.min_value; v <= info.max_value; v += 1) {
            double back = -1;
            std::string t = khost::valueText(inst, id, v);
            ASSERT_TRUE(inst.params->text_to_value(inst.plugin, id, t.c_str(), &back));
            EXPECT_EQ(back, v) << t;
        }
    }
}

// Sends good and bad events in one list, so a rejected event must not stop the ones after it.
// Parameters 4, 5 and 6 are each named only by an event to be ignored, and so must still hold
// their default of 5.
TEST_F(Params, EventsAreClampedAndFiltered) {
    khost::EventList in;
    in.pushValue(12, 100);       // above max
    in.pushValue(13, -1000);     // below min
    in.pushValue(1, kNaN);       // NaN becomes max
    in.pushValue(2, -kInf);
    in.pushValue(3, 2.5);
    in.pushValue(19, 1);         // no such parameter
    in.pushValue(UINT32_MAX, 1);
    clap_event_param_mod_t mod{};
    mod.header = {sizeof mod, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
    mod.param_id = 4;
    mod.amount = 1;
    in.push(&mod.header);
    clap_event_param_value_t other{};
    other.header = {sizeof other, 0, 7, CLAP_EVENT_PARAM_VALUE, 0};  // another event space
    other.param_id = 5;
    other.value = 9;
    in.push(&other.header);
    clap_event_param_value_t shortEv{};
    // The claimed size covers the header and four more bytes, too few for the value field. The
    // handler has to go by this size, although the full struct does lie in memory here.
    shortEv.header = {sizeof(clap_event_header_t) + 4, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    shortEv.param_id = 6;
    shortEv.value = 1;
    in.push(&shortEv.header);  // its header claims less than a value event
    in.pushValue(3, 7.25, 100);  // later events win, whatever their time

    inst.params->flush(inst.plugin, &in.in, nullptr);
    EXPECT_EQ(value(12), 24);
    EXPECT_EQ(value(13), 0);
    EXPECT_EQ(value(1), 10);
    EXPECT_EQ(value(2), 0);
    // Parameter 3 received 2.5 and then 7.25 in the same list, and flush applies both at once.
    EXPECT_EQ(value(3), 7.25);
    EXPECT_EQ(value(4), 5);
    EXPECT_EQ(value(5), 5);
    EXPECT_EQ(value(6), 5);
}

TEST_F(Params, FlushCopesWithNullLists) {
    inst.params->flush(inst.plugin, nullptr, nullptr);
    khost::EventList empty;
    // The same list serves as input and output, so its size staying 0 shows that flush reported
    // nothing of its own.
    inst.params->flush(inst.plugin, &empty.in, &empty.out);
    EXPECT_EQ(value(1), 5);
    EXPECT_EQ(empty.size(), 0u);
}

// A host flushes an active instance on its audio thread: a new configuration
// there asks for a main-thread callback (at most one outstanding). On the
// main thread the flush starts the rebuild itself and asks for nothing.
TEST_F(Params, FlushAsksForAMainThreadCallbackOnlyWhenActiveAndTheConfigurationChanges) {
    khost::EventList in;
    in.pushValue(11, 1);  // 2x oversampling: a new configuration
    inst.params->flush(inst.plugin, &in.in, nullptr);
    EXPECT_EQ(inst.host.callbackRequests.load(), 0) << "inactive instances build nothing";

    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
    // Activation may have left a callback pending. It is served and the counter zeroed, so that
    // the counts below come from the flushes alone.
    khost::serveCallback(inst);
    inst.host.callbackRequests = 0;
    auto onAudioThread = [&](clap_id id, double v) {
        in.clear();
        in.pushValue(id, v);
        // Joining at once keeps the list from being used by two threads, while the flush still
        // runs on a thread other than the one that activated the plug-in.
        std::thread([&] { inst.params->flush(inst.plugin, &in.in, nullptr); }).join();
    };
    onAudioThread(1, 3);  // a knob: same configuration
    EXPECT_EQ(inst.host.callbackRequests.load(), 0);
    onAudioThread(15, 1);  // full supply: new configuration
    onAudioThread(15, 1);
    EXPECT_EQ(inst.host.callbackRequests.load(), 1) << "at most one request is outstanding";
    // Serving the request must come before the next check, which expects the counter to be back at
    // 0.
    EXPECT_TRUE(khost::serveCallback(inst));

    in.clear();
    in.pushValue(15, 0);  // back to the simple supply, flushed on the main thread
    inst.params->flush(inst.plugin, &in.in, nullptr);
    EXPECT_EQ(inst.host.callbackRequests.load(), 0) << "the main thread's flush needs no callback";
    inst.plugin->deactivate(inst.plugin);
}
