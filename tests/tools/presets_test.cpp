// Presets on the command line: the options, the name matching, and renders
// with --preset through the built module's discovery factory and preset load.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "audio.h"
#include "tools/cli/args.h"
#include "tools/cli/presets.h"
#include "tools/cli/render.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each parser hands back an error text next to the options, and an empty text means the line was
// accepted. The error is asserted first, since the options of a refused line mean nothing. A value
// may follow its option as the next argument or after an equals sign, and both forms must give the
// same result.
TEST(PresetArgs, GoodAndBad) {
    auto r = kcli::parseRenderArgs({"in.wav", "out.wav", "--preset", "Warm", "--set", "Volume 1=3"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.opts.preset, "Warm");
    EXPECT_EQ(kcli::parseRenderArgs({"a", "b", "--preset=Clean DI"}).opts.preset, "Clean DI");
    EXPECT_EQ(kcli::parseShotArgs({"e.png", "--preset", "Dark Dub"}).opts.preset, "Dark Dub");

    // No arguments at all is a valid line and leaves save empty. Since --save with an empty name
    // is refused further down, an empty save can only mean that the option was not given.
    auto p = kcli::parsePresetsArgs({});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.opts.save, "");
    p = kcli::parsePresetsArgs({"--save", "Mine", "--description=for gigs", "--preset", "warm", "--set", "Bass 1=8",
                                "--plugin", "x.clap"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.opts.save, "Mine");
    EXPECT_EQ(p.opts.description, "for gigs");
    EXPECT_EQ(p.opts.preset, "warm");
    ASSERT_EQ(p.opts.sets.size(), 1u);
    EXPECT_EQ(p.opts.plugin, "x.clap");
    EXPECT_TRUE(kcli::parsePresetsArgs({"-h"}).help);

    // Messages are compared whole. An option that ends the line and one with nothing after its
    // equals sign count as the same mistake, so "--save" and "--save=" share a message.
    const struct {
        Args args;
        const char* error;
    } cases[] = {
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--set", "Bass 1=8"}, "--description, --preset and --set go with --save NAME"},
        {{"--preset", "warm"}, "--description, --preset and --set go with --save NAME"},
        {{"--save", "a", "--save", "b"}, "option --save given twice"},
        {{"--save"}, "option --save needs a value"},
        {{"--save="}, "option --save needs a value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kcli::parsePresetsArgs(c.args).error, c.error) << testing::PrintToString(c.args);
    // The rules on repeated and empty options hold for the other two parsers as well, not just for
    // the presets command.
    EXPECT_EQ(kcli::parseRenderArgs({"a", "b", "--preset", "x", "--preset", "y"}).error,
              "option --preset given twice");
    EXPECT_EQ(kcli::parseShotArgs({"a.png", "--preset="}).error, "option --preset needs a value");
}

namespace {

// A name typed in, and the preset it finds (-1 none) or the error it gives.
struct FindCase {
    const char* text;
    // Position in list.presets, so the order in which a test fills its list is part of its
    // expectations.
    int index;
    // The whole message; empty when the name is found.
    const char* error;
};

void expectFinds(const kcli::PresetList& list, const std::vector<FindCase>& cases) {
    for (const FindCase& c : cases) {
        // A fresh string for each case, so that a message left by the case before can neither hide
        // a missing one nor spoil a success.
        std::string error;
        EXPECT_EQ(kcli::findPreset(list, c.text, error), c.index) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

} // namespace

// An exact match wins outright; failing that, any name that starts with the text, whatever its
// case, is a candidate, and exactly one must remain. So "Dub" finds index 3, while "DUB" fits both
// "Dub" and "dub" and is refused. Two presets with the very same name stay ambiguous even when
// typed exactly. An empty text starts all seven names, which makes it ambiguous rather than
// unknown.
TEST(PresetNames, MatchedLikeParameterNames) {
    kcli::PresetList list;
    for (const char* n : {"Clean DI", "Clean Bright", "Warm Vintage", "Dub", "dub", "Twin", "Twin"}) {
        kcli::PresetInfo p;
        p.name = n;
        p.place = "here";
        list.presets.push_back(p);
    }
    expectFinds(list, {
        {"Clean DI", 0, ""},
        {"clean di", 0, ""},
        {"warm", 2, ""},
        {"Dub", 3, ""},  // exact beats a name equal but for case
        {"clean", -1, "preset name 'clean' is ambiguous: Clean DI (here), Clean Bright (here)"},
        {"DUB", -1, "preset name 'DUB' is ambiguous: Dub (here), dub (here)"},
        {"Twin", -1, "preset name 'Twin' is ambiguous: Twin (here), Twin (here)"},
        {"Tweed", -1, "unknown preset 'Tweed' (keelhorn presets lists them)"},
        {"", -1, "preset name '' is ambiguous: Clean DI (here), Clean Bright (here), Warm Vintage (here), Dub "
                 "(here), dub (here), Twin (here), Twin (here)"},
    });
}

// A user preset named like a factory one: both stay reachable, by the place
// named before the name.
TEST(PresetNames, PlaceQualifiersReachBothOfEqualNames) {
    // A qualifier, in any case, narrows the list to one place before the usual matching runs on
    // the rest. "user:fu" therefore finds Fuzz at 3, because Full Drive at 1 is a factory preset
    // and drops out, while plain "full" needs no qualifier. With nothing after the colon the text
    // is taken as a plain name, so "user:" is an unknown preset and not a choice between the two
    // user presets.
    kcli::PresetList list;
    const struct {
        const char* name;
        bool factory;
    } presets[] = {{"Clean DI", true}, {"Full Drive", true}, {"Clean DI", false}, {"Fuzz", false}};
    for (const auto& x : presets) {
        kcli::PresetInfo p;
        p.name = x.name;
        p.factory = x.factory;
        // This is the text that messages show in parentheses. In the render test below the factory
        // place reads differently and "factory:" still works, so the qualifier does not depend on
        // this wording.
        p.place = x.factory ? "factory" : "user";
        list.presets.push_back(p);
    }
    expectFinds(list, {
        {"factory:Clean DI", 0, ""},
        {"user:Clean DI", 2, ""},
        {"Factory:clean", 0, ""},
        {"USER:clean di", 2, ""},
        {"full", 1, ""},
        {"user:fu", 3, ""},
        {"Clean DI", -1, "preset name 'Clean DI' is ambiguous: Clean DI (factory), Clean DI (user); say factory:NAME "
                         "or user:NAME"},
        {"user:Full Drive", -1, "unknown user preset 'Full Drive' (keelhorn presets lists them)"},
        {"factory:Fuzz", -1, "unknown factory preset 'Fuzz' (keelhorn presets lists them)"},
        {"user:", -1, "unknown preset 'user:' (keelhorn presets lists them)"},
    });
}

namespace {

// A private user data folder for the test's renders.
struct UserFolder {
    fs::path dir;
    std::string saved;
    // Tells a variable that was unset from one that was set but empty, so that the destructor can
    // restore either.
    bool had = false;
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change. The environment belongs to the whole process, so the object must
    // exist before the render or listing that is to see the folder.
    explicit UserFolder(const fs::path& scratch) : dir(scratch / "data" / "keelhorn" / "presets") {
        if (const char* x = std::getenv("XDG_DATA_HOME"))
            had = true, saved = x;
        setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        fs::create_directories(dir);
    }
    // Also runs when a failed ASSERT leaves the test early, so later tests get the old environment
    // back. The folder itself is left in place.
    ~UserFolder() { had ? setenv("XDG_DATA_HOME", saved.c_str(), 1) : unsetenv("XDG_DATA_HOME"); }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call reads it.
    void write(const std::string& file, const std::string& text) { std::ofstream(dir / file) << text; }
};

} // namespace

// Three sources set values in turn: the state, then the preset, then --set. Value 1 goes from the
// state's 9 to the preset's 2.5. Value 2 is 7 in the preset and ends as 4 through "Treble 1".
// Value 4 is 9 in the state and absent from the preset, yet ends as 5, so a preset also resets
// what it does not name.
TEST(RenderPreset, PresetAfterStateBeforeSet) {
    const fs::path dir = scratchDir();
    UserFolder user(dir);
    user.write("night.kpreset", "name=Night Set\n1=2.5\n2=7\n3=1\n9=1\n15=0\n18=1\n");
    user.write("broken.kpreset", "name=Broken\nnot a line\n");
    std::vector<float> x(4800);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(0.3 * std::sin(0.02 * double(i)));
    ASSERT_TRUE(writeAudio((dir / "in.wav").string(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, x));
    std::ofstream(dir / "start.state") << "1=9\n4=9\n";

    kcli::RenderOptions o;
    o.in = (dir / "in.wav").string();
    o.out = (dir / "out.wav").string();
    o.plugin = KEEL_CLAP_PATH;
    o.stateIn = (dir / "start.state").string();
    o.stateOut = (dir / "end.state").string();
    o.preset = "night";
    o.sets = {{"Treble 1", "4"}};
    kcli::RenderResult r;
    std::string error;
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    // The preset replaced the state's values, the --set came on top of it.
    const std::string saved = fileBytes(o.stateOut);
    // The newline in front ties each text to the start of a line; without it "1=2.5" would also be
    // found inside "11=2.5".
    for (const char* line : {"\n1=2.5\n", "\n2=4\n", "\n3=1\n", "\n4=5\n", "\n9=1\n", "\n18=1\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;

    // A factory preset by a case-insensitive prefix of its name.
    o.stateIn.clear();
    o.sets.clear();
    o.preset = "clean d";
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    // The options still name the same state file, so it is written again here. The first render
    // left 1=2.5 in it, so a stale file could not pass.
    EXPECT_NE(fileBytes(o.stateOut).find("\n1=3\n"), std::string::npos);

    // Failures name the preset and write nothing.
    fs::remove(o.out);
    const struct {
        const char* preset;
        const char* error;
    } bad[] = {
        {"Tweed", "unknown preset 'Tweed' (keelhorn presets lists them)"},
        {"Broken", "unknown preset 'Broken' (keelhorn presets lists them)"},  // damaged files are not offered
    };
    // The output of the earlier renders was removed above, so a file found here could only come
    // from a render that should have failed.
    for (const auto& c : bad) {
        o.preset = c.preset;
        EXPECT_FALSE(kcli::render(o, r, error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(fs::exists(o.out));
    }
    // A user preset named like a factory one is ambiguous, not silently shadowed.
    user.write("clean.kpreset", "name=Clean DI\n1=1\n");
    o.preset = "Clean DI";
    EXPECT_FALSE(kcli::render(o, r, error));
    // Searching backwards from position 0 can only match at the very start, so this checks how the
    // message begins. The user preset's place is left open.
    EXPECT_EQ(error.rfind("preset name 'Clean DI' is ambiguous: Clean DI (Grundel Keelhorn factory presets), Clean DI (",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("; say factory:NAME or user:NAME"), std::string::npos) << error;
    // Each is reached by its place.
    for (const auto& [preset, line] : {std::pair<const char*, const char*>{"factory:Clean DI", "\n1=3\n"},
                                       {"user:Clean DI", "\n1=1\n"}}) {
        // The two presets share a name, so only the saved value tells which one was loaded: 3 for
        // the factory one, 1 for the user's.
        o.preset = preset;
        ASSERT_TRUE(kcli::render(o, r, error)) << preset << ": " << error;
        EXPECT_NE(fileBytes(o.stateOut).find(line), std::string::npos) << preset;
    }
}

// One good file and one empty one lie in the user folder. The empty one must turn up among the
// problems without making the listing fail or hiding the good one.
TEST(RenderPreset, ListingCrawlsBothLocations) {
    const fs::path dir = scratchDir();
    UserFolder user(dir);
    user.write("a.kpreset", "name=Mine\ndescription=my own\ntags=clean\n1=4\n");
    user.write("b.kpreset", "");
    khost::Module m;
    ASSERT_TRUE(khost::open(m, KEEL_CLAP_PATH)) << m.error;
    kcli::PresetList list;
    std::string error;
    ASSERT_TRUE(kcli::listPresets(kcli::discoveryFactory(m), list, error)) << error;
    // The list is read only after the module is closed, so its entries must not point into the
    // module's memory.
    khost::close(m);
    // Has to stop the test, because front() and back() below need a list that is not empty.
    ASSERT_GE(list.presets.size(), 9u);
    // Taking the last entry relies on the order of the listing: the module's own presets first,
    // the user folder after them.
    const kcli::PresetInfo& mine = list.presets.back();
    EXPECT_EQ(mine.name, "Mine");
    EXPECT_EQ(mine.description, "my own");
    EXPECT_EQ(mine.tags, std::vector<std::string>{"clean"});
    EXPECT_EQ(mine.kind, uint32_t(CLAP_PRESET_DISCOVERY_LOCATION_FILE));
    EXPECT_EQ(mine.location, (user.dir / "a.kpreset").string());
    EXPECT_EQ(list.presets.front().kind, uint32_t(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN));
    // Presets inside the plug-in have no file path to tell them apart, so a load key has to do it.
    EXPECT_TRUE(list.presets.front().hasKey);
    ASSERT_EQ(list.problems.size(), 1u);
    EXPECT_NE(list.problems[0].find("b.kpreset: the file is empty"), std::string::npos) << list.problems[0];

    // A module without a discovery factory gives a null pointer here, which must end in a message
    // and not in a crash.
    EXPECT_FALSE(kcli::listPresets(nullptr, list, error));
    EXPECT_EQ(error, "the plug-in offers no presets");
}
