// Command-line parsing of render and demo: a table of argument lists and what
// each must give.
#include <gtest/gtest.h>

#include "tools/cli/args.h"

using kcli::parseDemoArgs;
using kcli::parseRenderArgs;
using kcli::parseShotArgs;
using Args = std::vector<std::string>;

// Feeds word lists straight to the three parsers and compares the result each returns; none of the
// files named here is created. A result carries an error text, a help flag and an opts struct, and
// an empty error means the list was accepted, so the good cases assert on it before they look at
// opts. Bad lists sit in tables whose loops compare the whole message, so a change to the wording,
// the quoting or a stated range in the parsers has to be matched here.
TEST(RenderArgs, GoodArgumentLists) {
    {
        // Two bare words are enough: the first is the input, the second the output. The remaining
        // checks pin the defaults.
        auto r = parseRenderArgs({"in.wav", "out.flac"});
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.opts.in, "in.wav");
        EXPECT_EQ(r.opts.out, "out.flac");
        EXPECT_EQ(r.opts.block, 512u);
        EXPECT_TRUE(r.opts.sets.empty());
        EXPECT_EQ(r.opts.plugin, "");
        EXPECT_FALSE(r.help);
    }
    {
        // Options anywhere, both spellings, values containing '=' and blanks, repeated --set in order.
        auto r = parseRenderArgs({"--set", "Volume 1=7", "in.wav", "--block=64", "--set=Output level (dB)=-6 dB",
                                  "out.wav", "--state", "a.state", "--save-state=b.state", "--plugin", "x.clap",
                                  "--set", "k=a=b"});
        ASSERT_EQ(r.error, "");
        // The file names are scattered among the options, so a spaced option must take exactly one
        // following word and a joined one none; otherwise a value such as 64 or x.clap would land
        // here.
        EXPECT_EQ(r.opts.in, "in.wav");
        EXPECT_EQ(r.opts.out, "out.wav");
        EXPECT_EQ(r.opts.block, 64u);
        EXPECT_EQ(r.opts.stateIn, "a.state");
        EXPECT_EQ(r.opts.stateOut, "b.state");
        EXPECT_EQ(r.opts.plugin, "x.clap");
        // Stops the test on a wrong count, since the lines below index the vector without a bounds
        // check.
        ASSERT_EQ(r.opts.sets.size(), 3u);
        EXPECT_EQ(r.opts.sets[0].name, "Volume 1");
        EXPECT_EQ(r.opts.sets[0].value, "7");
        // The joined spelling is cut twice, each time at the first '=': first into --set and the
        // rest, then into this name and "-6 dB", whose leading minus does not make it an option.
        EXPECT_EQ(r.opts.sets[1].name, "Output level (dB)");
        EXPECT_EQ(r.opts.sets[1].value, "-6 dB");
        EXPECT_EQ(r.opts.sets[2].name, "k");
        // Cutting "k=a=b" at the last '=' instead would give the name "k=a" and the value "b".
        EXPECT_EQ(r.opts.sets[2].value, "a=b");
    }
    {
        // After "--" a word that looks like an option is a file name; "-" alone is a file name.
        auto r = parseRenderArgs({"--block", "1", "--", "-in.wav", "-"});
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.opts.in, "-in.wav");
        EXPECT_EQ(r.opts.out, "-");
        // 1 is the smallest block accepted; the table of bad lists has 0 just below it.
        EXPECT_EQ(r.opts.block, 1u);
    }
    // The upper limit is inclusive: 65536 is kept, while 65537 is refused in the table below.
    EXPECT_EQ(parseRenderArgs({"a.wav", "b.wav", "--block", "65536"}).opts.block, 65536u);
    // Help is reported even though this list has no files and the next one lacks its output.
    EXPECT_TRUE(parseRenderArgs({"--help"}).help);
    EXPECT_TRUE(parseRenderArgs({"in.wav", "-h"}).help);
}

TEST(RenderArgs, BadArgumentListsSayWhatIsWrong) {
    // From the third row on two file words are present, so a missing-file message cannot mask the
    // fault under test. The word after --block is taken as its value even when it starts with '-',
    // which is why "-5" gets the range message and not "unknown option". The twenty-digit number
    // is too large for 64 bits and must get that same message, not wrap into the range.
    const struct {
        Args args;
        const char* error;
    } cases[] = {
        {{}, "render needs an input and an output file"},
        {{"in.wav"}, "render needs an output file"},
        {{"a.wav", "b.wav", "c.wav"}, "unexpected argument 'c.wav'"},
        {{"a.wav", "b.wav", "--bogus"}, "unknown option '--bogus'"},
        {{"a.wav", "b.wav", "-x"}, "unknown option '-x'"},
        {{"a.wav", "b.wav", "--set"}, "option --set needs a value"},
        {{"a.wav", "b.wav", "--set", "Volume"}, "--set needs NAME=VALUE, got 'Volume'"},
        {{"a.wav", "b.wav", "--set", "=5"}, "--set '=5' has no parameter name"},
        {{"a.wav", "b.wav", "--set", "Volume 1="}, "--set 'Volume 1=' has no value"},
        {{"a.wav", "b.wav", "--block", "0"}, "--block needs a whole number of frames from 1 to 65536, got '0'"},
        {{"a.wav", "b.wav", "--block", "65537"},
         "--block needs a whole number of frames from 1 to 65536, got '65537'"},
        {{"a.wav", "b.wav", "--block", "-5"}, "--block needs a whole number of frames from 1 to 65536, got '-5'"},
        {{"a.wav", "b.wav", "--block", "12x"}, "--block needs a whole number of frames from 1 to 65536, got '12x'"},
        {{"a.wav", "b.wav", "--block", "99999999999999999999"},
         "--block needs a whole number of frames from 1 to 65536, got '99999999999999999999'"},
        {{"a.wav", "b.wav", "--state", "x", "--state", "y"}, "option --state given twice"},
        {{"a.wav", "b.wav", "--plugin="}, "option --plugin needs a value"},
        {{"a.wav", "b.wav", "--help=yes"}, "option --help takes no value"},
        {{"a.wav", "b.wav", "--save-state", "b.wav"}, "--save-state must name a file other than the audio files"},
        {{"", "b.wav"}, "file names must not be empty"},
    };
    for (const auto& c : cases) {
        auto r = parseRenderArgs(c.args);
        // Prints the argument list on a mismatch, because the rows share this one line and its
        // number would not tell them apart.
        EXPECT_EQ(r.error, c.error) << testing::PrintToString(c.args);
    }
}

TEST(DemoArgs, GoodAndBad) {
    auto d = parseDemoArgs({"bass.wav"});
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.opts.out, "bass.wav");
    // Without options the demo lasts 7 seconds at 48000 Hz.
    EXPECT_EQ(d.opts.seconds, 7.0);
    EXPECT_EQ(d.opts.rate, 48000);
    d = parseDemoArgs({"--rate", "44100", "x.flac", "--seconds=2.5"});
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.opts.out, "x.flac");
    // Exact comparison is fine here, as 2.5 has an exact binary representation.
    EXPECT_EQ(d.opts.seconds, 2.5);
    EXPECT_EQ(d.opts.rate, 44100);

    // Zero seconds is outside the range, and 601 lies above its top. "nan" has a row of its own
    // because every ordered comparison with NaN is false, so a check for "too small or too large"
    // alone would let it through. "48000.5" must be refused, not cut down to 48000.
    const struct {
        Args args;
        const char* error;
    } cases[] = {
        {{}, "demo needs an output file"},
        {{"a.wav", "b.wav"}, "unexpected argument 'b.wav'"},
        {{"a.wav", "--seconds", "0"}, "--seconds needs a number above 0 and at most 600, got '0'"},
        {{"a.wav", "--seconds", "nan"}, "--seconds needs a number above 0 and at most 600, got 'nan'"},
        {{"a.wav", "--seconds", "601"}, "--seconds needs a number above 0 and at most 600, got '601'"},
        {{"a.wav", "--seconds", "3s"}, "--seconds needs a number above 0 and at most 600, got '3s'"},
        {{"a.wav", "--rate", "7999"}, "--rate needs a whole number of Hz from 8000 to 384000, got '7999'"},
        {{"a.wav", "--rate", "48000.5"}, "--rate needs a whole number of Hz from 8000 to 384000, got '48000.5'"},
        {{"a.wav", "--rate"}, "option --rate needs a value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDemoArgs(c.args).error, c.error) << testing::PrintToString(c.args);
}

TEST(ShotArgs, GoodAndBad) {
    auto s = parseShotArgs({"editor.png"});
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.opts.out, "editor.png");
    EXPECT_EQ(s.opts.width, 1400);
    EXPECT_TRUE(s.opts.sets.empty());
    // Mixes both spellings around the file name; the joined --set must still be cut into Speaker
    // and on.
    s = parseShotArgs({"--set", "Bass 1=7", "e.png", "--width=2000", "--set=Speaker=on"});
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.opts.width, 2000);
    ASSERT_EQ(s.opts.sets.size(), 2u);
    EXPECT_EQ(s.opts.sets[0].name, "Bass 1");
    EXPECT_EQ(s.opts.sets[1].value, "on");
    EXPECT_TRUE(parseShotArgs({"--help"}).help);

    // 999 and 2601 sit one step outside the width range. "1e3" equals 1000 as a floating-point
    // number, yet it is refused. In the repeated --width row both values are valid alone, so only
    // the repetition can be at fault.
    const struct {
        Args args;
        const char* error;
    } cases[] = {
        {{}, "shot needs an output file"},
        {{"a.png", "b.png"}, "unexpected argument 'b.png'"},
        {{"a.png", "--width", "999"}, "--width needs a whole number of pixels from 1000 to 2600, got '999'"},
        {{"a.png", "--width", "2601"}, "--width needs a whole number of pixels from 1000 to 2600, got '2601'"},
        {{"a.png", "--width", "1e3"}, "--width needs a whole number of pixels from 1000 to 2600, got '1e3'"},
        {{"a.png", "--width", "1100", "--width", "1000"}, "option --width given twice"},
        {{"a.png", "--set", "Bass 1"}, "--set needs NAME=VALUE, got 'Bass 1'"},
        {{"a.png", "--set", "=3"}, "--set '=3' has no parameter name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseShotArgs(c.args).error, c.error) << testing::PrintToString(c.args);
}
