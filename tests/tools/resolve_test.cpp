// Parameter names and values as typed on the command line, resolved against
// what the built module reports.
#include <gtest/gtest.h>

#include "tests/common/module.h"
#include "tools/cli/resolve.h"
#include "tools/host/host.h"

namespace {

// Google Test builds this fixture anew for each TEST_F, so no test sees an instance that another
// one has used. The tables below are checked against the names, ranges and value texts that the
// module itself reports.
struct Resolve : ::testing::Test {
    khost::Instance inst;
    // findParam returns an index into this list, which need not equal the parameter's id, so a
    // result is looked up here before ids are compared.
    std::vector<kcli::ParamInfo> params;
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on an
        // instance that was not created.
        ASSERT_TRUE(khost::create(module(), inst));
        params = kcli::listParams(inst);
        // Pins the size of the parameter set. When a parameter is added, the case below that
        // expects id 21 to be missing needs a look too.
        ASSERT_EQ(params.size(), 21u);
    }
    // Goes through findParam, so the value tables can use short names such as "Output level" for
    // "Output level (dB)". A name that is not found marks the test as failed and falls back to
    // index 0, which keeps -1 from turning into a huge size_t subscript.
    const kcli::ParamInfo& byName(const std::string& name) {
        std::string error;
        int k = kcli::findParam(params, name, error);
        EXPECT_GE(k, 0) << error;
        return params[size_t(std::max(k, 0))];
    }
};

} // namespace

// The rows cover a full name, a name in another case, a prefix that fits one name, and a decimal
// id. A prefix shared by several names is refused with the candidates listed. An eleven-digit
// number is reported as an unknown name, not as a missing id.
TEST_F(Resolve, NamesByExactCaseAndPrefixAndId) {
    const struct {
        const char* text;
        int id;  // -1: an error is expected
        const char* error;
    } cases[] = {
        {"Volume 1", 1, ""},
        {"volume 1", 1, ""},
        {"VOLUME POT", 16, ""},
        {"Speaker", 9, ""},
        {"Speaker (CTS 15\", sealed box, estimated)", 9, ""},
        {"output", 12, ""},
        {"Power", 8, ""},  // exact beats the prefix of "Power supply" and "Power tube mismatch (%)"
        {"power s", 15, ""},
        {"12", 12, ""},
        {"0", 0, ""},
        {"vol", -1, "parameter name 'vol' is ambiguous: Volume 1, Volume 2, Volume pot taper"},
        {"Pow", -1, "parameter name 'Pow' is ambiguous: Power, Power tube mismatch (%), Power supply"},
        {"Gain", -1, "unknown parameter 'Gain' (keelhorn info lists them)"},
        {"21", -1, "no parameter has the id 21"},
        {"offline", 19, ""},
        {"Oversampling", 11, ""},  // no prefix of the offline factor's name
        {"99999999999", -1, "unknown parameter '99999999999' (keelhorn info lists them)"},
    };
    for (const auto& c : cases) {
        std::string error;
        int k = kcli::findParam(params, c.text, error);
        if (c.id < 0) {
            EXPECT_EQ(k, -1) << c.text;
            // The text is compared whole, so a change to the wording or to the order of the
            // candidates fails here.
            EXPECT_EQ(error, c.error);
        } else {
            // Fatal, because the next line uses k as a subscript.
            ASSERT_GE(k, 0) << c.text << ": " << error;
            EXPECT_EQ(params[size_t(k)].id, clap_id(c.id)) << c.text;
        }
    }
}

// Uses a hand-made list so that two names can differ in case alone. "DRIVE" matches index 1
// exactly, "drive" fits indexes 0 and 1 equally and is refused, and "drive t" is a prefix of index
// 2 only.
TEST(ResolveNames, CaseOnlyDuplicatesAreNotGuessed) {
    std::vector<kcli::ParamInfo> list = {
        {0, "Drive", 0, 1, 0, 0}, {1, "DRIVE", 0, 1, 0, 0}, {2, "Drive tone", 0, 1, 0, 0}};
    std::string error;
    EXPECT_EQ(kcli::findParam(list, "DRIVE", error), 1);
    EXPECT_EQ(kcli::findParam(list, "drive", error), -1);
    EXPECT_EQ(error, "parameter name 'drive' is ambiguous: drive");
    EXPECT_EQ(kcli::findParam(list, "drive t", error), 2);
}

// A parameter with value texts yields the position of the text, counted from 0: with 1x, 2x, 4x,
// 8x, 16x, "4x" comes out as 2 and "16x" as 4. The others yield the number itself, and where they
// have a unit it may be typed or left out.
TEST_F(Resolve, ValuesAndValueTexts) {
    const struct {
        const char* param;
        const char* text;
        double value;
    } good[] = {
        {"Volume 1", "7", 7},
        {"Volume 1", " 7.25 ", 7.25},
        {"Volume 1", "0", 0},
        {"Volume 1", "10", 10},
        {"Volume 1", "1e1", 10},
        {"Power", "Off", 0},
        {"Power", "On", 1},
        {"Power", "on", 1},
        {"Power", "OFF", 0},
        {"Power", "1", 1},
        {"Oversampling", "4x", 2},
        {"Oversampling", "16x", 4},
        {"Offline render", "at least 8x", 3},
        {"Offline render", "as in playback", 0},
        {"Oversampling", "2X", 1},
        {"Oversampling", "0", 0},  // no value text reads 0: the position
        {"Mains", "1", 1},         // the texts read 60 and 50: a position
        {"Power supply", "full", 1},
        {"Power supply", "Simple (DC, no hum, about 20 % less CPU)", 0},
        {"Input jack", "guitar", 1},
        {"Input jack", "Inst.", 2},
        {"Mains", "50 Hz", 1},
        {"Mains", "60", 0},  // out of range as a number, but the start of a value text
        {"Instrument level", "250 mV", 250},
        {"Instrument level", "250", 250},
        {"Instrument level", "250 mv", 250},
        {"Output level", "-6 dB", -6},
        {"Output level", "+3.5 dB", 3.5},
        {"Output level", "-6", -6},
        {"Signal tap", "after", 1},
    };
    for (const auto& c : good) {
        // No row expects -999, so a call that returns true without storing a value still fails the
        // comparison.
        double v = -999;
        std::string error;
        EXPECT_TRUE(kcli::parseValue(inst, byName(c.param), c.text, v, error))
            << c.param << "=" << c.text << ": " << error;
        // Exact comparison works because the fractions used, 7.25 and 3.5, have exact binary
        // forms.
        EXPECT_EQ(v, c.value) << c.param << "=" << c.text;
    }
}

// Text that gives no usable number or value text is a "bad value", while a readable number beyond
// the limits is "outside its range"; "nan", "inf" and "1e999" belong to the first kind. The unit
// must fit the parameter: "5 dB" is bad for Volume 1, but "-40 dB" for Output level is read and
// then fails the range.
TEST_F(Resolve, BadValuesAreRefusedWithTheReason) {
    const struct {
        const char* param;
        const char* text;
        const char* error;
    } bad[] = {
        {"Volume 1", "11", "value '11' for Volume 1 is outside its range 0 to 10"},
        {"Volume 1", "-0.5", "value '-0.5' for Volume 1 is outside its range 0 to 10"},
        {"Volume 1", "loud", "bad value 'loud' for Volume 1 (a number from 0 to 10)"},
        {"Volume 1", "5 dB", "bad value '5 dB' for Volume 1 (a number from 0 to 10)"},
        {"Volume 1", "nan", "bad value 'nan' for Volume 1 (a number from 0 to 10)"},
        {"Volume 1", "inf", "bad value 'inf' for Volume 1 (a number from 0 to 10)"},
        {"Volume 1", "1e999", "bad value '1e999' for Volume 1 (a number from 0 to 10)"},
        {"Volume 1", " ", "bad value ' ' for Volume 1 (a number from 0 to 10)"},
        {"Instrument level", "250 V", "bad value '250 V' for Instrument level (mV peak) (a number from 1 to 5000)"},
        {"Instrument level", "0.5", "value '0.5' for Instrument level (mV peak) is outside its range 1 to 5000"},
        {"Output level", "-40 dB", "value '-40 dB' for Output level (dB) is outside its range -36 to 24"},
        {"Power", "Maybe", "bad value 'Maybe' for Power (one of: Off, On)"},
        {"Power", "o", "value 'o' for Power is ambiguous: Off, On"},
        {"Power", "2", "value '2' for Power is outside its range 0 to 1"},
        {"Oversampling", "32x", "bad value '32x' for Oversampling (distortion) (one of: 1x, 2x, 4x, 8x, 16x)"},
        // A position that a value text at another position reads as: not guessed.
        {"Oversampling", "2", "value '2' for Oversampling (distortion) is ambiguous: 2 is the position of 4x, and 2x "
                              "reads as 2; give the value text (one of: 1x, 2x, 4x, 8x, 16x)"},
        {"Oversampling", "1", "value '1' for Oversampling (distortion) is ambiguous: 1 is the position of 2x, and 1x "
                              "reads as 1; give the value text (one of: 1x, 2x, 4x, 8x, 16x)"},
    };
    for (const auto& c : bad) {
        double v = -999;
        std::string error;
        EXPECT_FALSE(kcli::parseValue(inst, byName(c.param), c.text, v, error)) << c.param << "=" << c.text;
        EXPECT_EQ(error, c.error);
        // A refused value must leave the caller's variable as it was.
        EXPECT_EQ(v, -999);
    }
}
