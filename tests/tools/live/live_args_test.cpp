// The words after `keelhorn live`, parsed.
#include <gtest/gtest.h>

#include "tools/cli/args.h"

// Checks the parser of the live command through the result it returns, first with a table of word
// lists and the exact error each must give, then by reading the fields. An empty list is valid
// here, since no file name is required. The second test compares the defaults from such a list
// with the values from a long one.
TEST(LiveArgs, OptionsAndErrors) {
    // The third row mixes both spellings of --out and reaches the limit of two; the fourth goes
    // one past it. --name and --preset are refused on their second use, even when the spellings
    // differ.
    const struct {
        std::vector<std::string> words;
        const char* error;  // "" when the words are fine
    } cases[] = {
        {{}, ""},
        {{"--no-gui", "--no-connect", "--name=amp", "--state", "s.state"}, ""},
        {{"--in", "system:capture_2", "--out", "a:1", "--out=a:2", "--set", "Volume 1=6"}, ""},
        {{"--out", "a:1", "--out", "a:2", "--out", "a:3"}, "--out can be given at most twice (left and right)"},
        {{"--no-connect", "--in", "x:y"}, "--no-connect cannot be combined with --in or --out"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--name", "a", "--name", "b"}, "option --name given twice"},
        {{"--preset", "Dark Dub", "--set", "Bass 1=3"}, ""},
        {{"--preset", "a", "--preset=b"}, "option --preset given twice"},
        {{"--preset"}, "option --preset needs a value"},
        {{"--set", "Volume"}, "--set needs NAME=VALUE, got 'Volume'"},
        {{"--no-gui=yes"}, "option --no-gui takes no value"},
        {{"--in"}, "option --in needs a value"},
        {{"--block", "64"}, "unknown option '--block'"},
    };
    for (const auto& c : cases) {
        // Attaches the word list to a failure in this pass of the loop, as the rows share the
        // check below.
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(kcli::parseLiveArgs(c.words).error, c.error);
    }
}

TEST(LiveArgs, FieldsAndDefaults) {
    const kcli::LiveArgs d = kcli::parseLiveArgs({});
    EXPECT_EQ(d.opts.name, "keelhorn");
    EXPECT_TRUE(d.opts.in.empty() && d.opts.outs.empty() && d.opts.state.empty() && d.opts.plugin.empty());
    EXPECT_FALSE(d.opts.noGui || d.opts.noConnect || d.help);

    const kcli::LiveArgs a = kcli::parseLiveArgs({"--in", "c:1", "--out", "p:1", "--out", "p:2", "--set", "Power=Off",
                                                  "--plugin", "x.clap", "--no-gui", "--state", "s", "--preset",
                                                  "factory:Dark Dub"});
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.opts.in, "c:1");
    // Ports stay in command-line order, which matters because the first is left and the second
    // right.
    EXPECT_EQ(a.opts.outs, (std::vector<std::string>{"p:1", "p:2"}));
    ASSERT_EQ(a.opts.sets.size(), 1u);
    EXPECT_EQ(a.opts.sets[0].name, "Power");
    EXPECT_EQ(a.opts.sets[0].value, "Off");
    EXPECT_EQ(a.opts.plugin, "x.clap");
    EXPECT_EQ(a.opts.state, "s");
    // The "factory:" prefix stays in the field; parsing does not strip it.
    EXPECT_EQ(a.opts.preset, "factory:Dark Dub");
    EXPECT_TRUE(d.opts.preset.empty());
    EXPECT_TRUE(a.opts.noGui);
    EXPECT_TRUE(kcli::parseLiveArgs({"--state", "s", "-h"}).help);
}
