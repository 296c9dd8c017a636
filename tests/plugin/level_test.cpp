// The instrument level in host controls: a visible dBu parameter that runs
// evenly over its travel, and the original mV one, hidden, which saved states
// and automation keep using. Both always hold the same level.
#include <cmath>
#include <string>

#include "fixture.h"
#include "plugin/params.h"
#include "plugin/presets.h"

using Level = PluginTest;

namespace {

// A state as the version before the dBu parameter wrote it.
const char* const kOldState =
    "keelhorn state 1\n0=0\n1=6\n2=5\n3=5\n4=5\n5=5\n6=5\n7=0\n8=1\n9=0\n10=333\n11=0\n12=-3\n13=8\n14=0\n"
    "15=0\n16=0\n17=0\n18=0\n19=0\n999=0.5\nend 21\n";

} // namespace

TEST_F(Level, TheHostShowsTheDbuControlAndKeepsTheMvOneForItsAutomation) {
    clap_param_info_t mv{}, dbu{};
    ASSERT_TRUE(inst.params->get_info(inst.plugin, P_LEVEL, &mv));
    ASSERT_TRUE(inst.params->get_info(inst.plugin, P_LEVEL_DBU, &dbu));
    EXPECT_EQ(mv.flags, uint32_t(CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_HIDDEN));
    EXPECT_EQ(dbu.flags, uint32_t(CLAP_PARAM_IS_AUTOMATABLE));
    // The range is exactly the mV range's, and the default sits mid-travel
    // instead of at 2 % of it.
    EXPECT_DOUBLE_EQ(levelMvOf(dbu.min_value), 1);
    EXPECT_DOUBLE_EQ(levelMvOf(dbu.max_value), 5000);
    EXPECT_DOUBLE_EQ(levelMvOf(dbu.default_value), 100);
    const double travel = (dbu.default_value - dbu.min_value) / (dbu.max_value - dbu.min_value);
    EXPECT_NEAR(travel, 0.54, 0.01);
    // 0 dBu is a sine of 1.0954 V peak.
    EXPECT_NEAR(levelMvOf(0), 1095.45, 0.01);
    EXPECT_NEAR(levelDbuOf(1095.445), 0, 1e-4);
}

TEST_F(Level, EitherParameterMovesBoth) {
    struct Case {
        clap_id id;
        double value;
        double mv;  // the level both then hold
    } cases[] = {
        {P_LEVEL, 250, 250},
        {P_LEVEL_DBU, 0, 1095.4451150103323},
        {P_LEVEL_DBU, 100, 5000},    // clamped to the top of the range
        {P_LEVEL, -3, 1},            // and to the bottom
        {P_LEVEL_DBU, NAN, 5000},    // NaN lands on the maximum, as for every parameter
        {P_LEVEL, 100, 100},
    };
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "=" + std::to_string(c.value));
        khost::Block b;
        b.setup(2, 2, 256);
        khost::EventList ev;
        ev.pushValue(c.id, c.value, 100);
        khost::process(inst, b, &ev, nullptr);
        EXPECT_NEAR(value(P_LEVEL), c.mv, 1e-9 * c.mv);
        EXPECT_NEAR(value(P_LEVEL_DBU), levelDbuOf(c.mv), 1e-9);
    }
}

TEST_F(Level, StatesOfEveryVersionLoadTheSameLevel) {
    // A state from before the dBu parameter: the level exactly as saved, its
    // dBu view set from it, and the state saved again unchanged.
    ASSERT_TRUE(khost::loadState(inst, kOldState));
    EXPECT_EQ(value(P_LEVEL), 333);
    EXPECT_DOUBLE_EQ(value(P_LEVEL_DBU), levelDbuOf(333));
    std::string saved;
    ASSERT_TRUE(khost::saveState(inst, saved));
    EXPECT_EQ(saved, kOldState) << "new states are written as every version reads them";

    // The level set through its dBu view is saved in mV, so that a version
    // without the view reads the same level; no line names the view.
    double v = 0;
    ASSERT_TRUE(inst.params->text_to_value(inst.plugin, P_LEVEL_DBU, "-6", &v));
    khost::EventList ev;
    ev.pushValue(P_LEVEL_DBU, v);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    ASSERT_TRUE(khost::saveState(inst, saved));
    EXPECT_EQ(saved.find("\n20="), std::string::npos);
    char line[64];
    std::snprintf(line, sizeof line, "\n10=%.17g\n", levelMvOf(-6));
    EXPECT_NE(saved.find(line), std::string::npos) << saved;

    // Texts written by hand: the dBu line alone sets the level; with both,
    // the mV line counts, as it does for a version that knows only it.
    struct Case {
        const char* text;
        double mv;
    } cases[] = {
        {"20=-10\n", levelMvOf(-10)},
        {"10=42\n20=-10\n", 42},
        {"20=-10\n10=42\n", 42},
        {"1=7\n", 100},  // neither: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(khost::loadState(inst, c.text));
        EXPECT_DOUBLE_EQ(value(P_LEVEL), c.mv);
        EXPECT_DOUBLE_EQ(value(P_LEVEL_DBU), levelDbuOf(c.mv));
    }

    // Saved and loaded again, such a text gives back both values to the last
    // bit: the dBu view is the one of the mV level (0 dBu and back through
    // mV is not exactly 0 dBu).
    for (const char* text : {"20=0\n", "20=-10\n", "20=13.19\n", "10=1095.4451149516658\n"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(khost::loadState(inst, text));
        const double mv = value(P_LEVEL), dbu = value(P_LEVEL_DBU);
        std::string resaved;
        ASSERT_TRUE(khost::saveState(inst, resaved));
        khost::Instance again;
        ASSERT_TRUE(khost::create(module(), again));
        ASSERT_TRUE(khost::loadState(again, resaved));
        double v = 0;
        ASSERT_TRUE(again.params->get_value(again.plugin, P_LEVEL, &v));
        EXPECT_EQ(v, mv);
        ASSERT_TRUE(again.params->get_value(again.plugin, P_LEVEL_DBU, &v));
        EXPECT_EQ(v, dbu);
    }
}

TEST_F(Level, APresetNamingOnlyTheDbuViewKeepsItsLevel) {
    // A hand-written preset's missing parameters get their defaults, but the
    // level a dBu line names is not overridden by the default mV one.
    PresetFile f;
    PresetError err;
    ASSERT_TRUE(parsePresetText("name=Quiet\n20=-30\n", f, err)) << err.message;
    ASSERT_TRUE(khost::loadState(inst, f.body)) << f.body;
    EXPECT_DOUBLE_EQ(value(P_LEVEL), levelMvOf(-30));
    ASSERT_TRUE(parsePresetText("name=Plain\n1=7\n", f, err)) << err.message;
    ASSERT_TRUE(khost::loadState(inst, f.body)) << f.body;
    EXPECT_EQ(value(P_LEVEL), 100);
}
