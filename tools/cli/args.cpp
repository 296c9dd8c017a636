/*
 * Turns the words after a subcommand into an options record, an error text or a help request. Each
 * parser first has splitWords sort the words against that command's option lists, then walks the
 * resulting Word list and stores the values through helpers such as setOnce, countOnce and
 * parseSet. An empty string means success throughout, and the first non-empty one ends the parse.
 * Checks that span several words come after the walk, so a help request returns before them.
 * Callers need to look at error and help before the options, which may be only partly filled.
 */
#include "tools/cli/args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kcli {

namespace {

// Walks the words: options with their values, and the positional rest.
struct Word {
    std::string option;  // "--set" etc.; empty for a positional word
    std::string value;   // the option's value or the positional word
};

// Splits argv into options and positionals. `valued` lists the options that
// take a value; `flags` those that do not. Returns an error text or "".
std::string splitWords(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                       const std::vector<std::string>& flags, std::vector<Word>& words) {
    auto in = [](const std::vector<std::string>& list, const std::string& s) {
        for (const auto& x : list)
            if (x == s)
                return true;
        return false;
    };
    // Once set, it stays set, so a file name that begins with a dash can follow "--".
    bool onlyPositional = false;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        // The size test also covers the empty word, and it makes a lone "-" positional. Empty
        // words are passed on here and refused later by the parsers.
        if (onlyPositional || a.size() < 2 || a[0] != '-') {
            words.push_back({"", a});
            continue;
        }
        if (a == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = a, value;
        // Kept apart from the value because "--state=" has an inline value that is empty. Testing
        // the value alone would make it swallow the next word.
        bool inlineValue = false;
        size_t eq = a.find('=');
        // Splits at the first '=', so "--set=A=3" becomes option "--set" with value "A=3". Only
        // words with two dashes are split: "-h=1" is looked up whole and is unknown.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        if (in(flags, name)) {
            if (inlineValue)
                return "option " + name + " takes no value";
            words.push_back({name, ""});
        } else if (in(valued, name)) {
            if (!inlineValue) {
                if (k + 1 >= args.size())
                    return "option " + name + " needs a value";
                // The next word is taken whatever it looks like, so "--seconds -1" passes "-1" on
                // to the range check instead of calling it an unknown option. Advancing k keeps
                // the word from being read again as a positional.
                value = args[++k];
            }
            words.push_back({name, value});
        } else {
            return "unknown option '" + name + "'";
        }
    }
    return "";
}

// A whole decimal integer within [lo, hi], digits only.
bool parseCount(const std::string& s, long lo, long hi, long& out) {
    // Nine digits give at most 999999999, which fits a 32-bit long, so strtol cannot overflow.
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    out = std::strtol(s.c_str(), nullptr, 10);
    return out >= lo && out <= hi;
}

// The whole string must be a finite number: "5x" leaves `end` at the x, and "inf" parses but fails
// isfinite.
bool parseNumber(const std::string& s, double& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtod reports overflow such as "1e999" through errno but does not clear it on success, so
    // an old value would look like a failure.
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return errno == 0 && end && *end == 0 && std::isfinite(out);
}

// Sets a single-valued option once; a second occurrence is an error.
std::string setOnce(std::string& field, bool& seen, const Word& w) {
    if (seen)
        return "option " + w.option + " given twice";
    if (w.value.empty())
        return "option " + w.option + " needs a value";
    seen = true;
    field = w.value;
    return "";
}

// An option that takes a whole number of `unit` from lo to hi, once: the
// error, or "" with the number in `out`.
std::string countOnce(long& out, bool& seen, const Word& w, long lo, long hi, const char* unit) {
    std::string text;
    std::string error = setOnce(text, seen, w);
    // The number is parsed only after setOnce succeeds, so the message about a repeated option is
    // not replaced. For "--block 0" the result is "--block needs a whole number of frames from 1
    // to 65536, got '0'".
    if (error.empty() && !parseCount(text, lo, hi, out))
        error = w.option + " needs a whole number of " + unit + " from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got '" + text + "'";
    return error;
}

} // namespace

namespace {

// One --set NAME=VALUE appended to `sets`; returns an error text or "".
std::string parseSet(const std::string& word, std::vector<ParamSetting>& sets) {
    size_t eq = word.find('=');
    if (eq == std::string::npos)
        return "--set needs NAME=VALUE, got '" + word + "'";
    if (eq == 0)
        return "--set '" + word + "' has no parameter name";
    // True when the '=' is the last character, as in "A=".
    if (eq + 1 == word.size())
        return "--set '" + word + "' has no value";
    sets.push_back({word.substr(0, eq), word.substr(eq + 1)});
    return "";
}

// The one output file of a command that takes nothing else positional;
// returns an error text or "".
std::string oneOutput(const std::vector<std::string>& positional, const std::string& command, std::string& out) {
    if (positional.empty() || positional[0].empty())
        return command + " needs an output file";
    // Names the first surplus word, which is the one after the output file.
    if (positional.size() > 1)
        return "unexpected argument '" + positional[1] + "'";
    out = positional[0];
    return "";
}

} // namespace

RenderArgs parseRenderArgs(const std::vector<std::string>& args) {
    RenderArgs r;
    std::vector<Word> words;
    // Each option listed here needs a branch in the loop below. The loop has no final else, so a
    // listed option without a branch would be accepted and dropped silently.
    r.error = splitWords(args, {"--set", "--preset", "--state", "--save-state", "--block", "--plugin"},
                         {"--help", "-h"}, words);
    if (!r.error.empty())
        return r;
    std::vector<std::string> positional;
    bool seenState = false, seenSave = false, seenPlugin = false, seenBlock = false, seenPreset = false;
    // Words are handled from left to right: "--help --block 0" asks for help, while "--block 0
    // --help" reports the bad block size. An error from splitWords comes before either.
    for (const Word& w : words) {
        if (w.option.empty()) {
            positional.push_back(w.value);
        } else if (w.option == "--help" || w.option == "-h") {
            r.help = true;
            return r;
        } else if (w.option == "--set") {
            r.error = parseSet(w.value, r.opts.sets);
        } else if (w.option == "--preset") {
            r.error = setOnce(r.opts.preset, seenPreset, w);
        } else if (w.option == "--state") {
            r.error = setOnce(r.opts.stateIn, seenState, w);
        } else if (w.option == "--save-state") {
            r.error = setOnce(r.opts.stateOut, seenSave, w);
        } else if (w.option == "--plugin") {
            r.error = setOnce(r.opts.plugin, seenPlugin, w);
        } else if (w.option == "--block") {
            long n = 0;
            r.error = countOnce(n, seenBlock, w, 1, kMaxBlock, "frames");
            // Assigned before the error is checked, so the value means something only when r.error
            // is empty.
            r.opts.block = uint32_t(n);
        }
        // Has to run after each word, because the next helper call overwrites r.error and a
        // success would erase an earlier failure.
        if (!r.error.empty())
            return r;
    }
    if (positional.size() < 2) {
        r.error = positional.empty() ? "render needs an input and an output file" : "render needs an output file";
        return r;
    }
    if (positional.size() > 2) {
        r.error = "unexpected argument '" + positional[2] + "'";
        return r;
    }
    r.opts.in = positional[0];
    r.opts.out = positional[1];
    // splitWords lets empty words through as positionals, so both names are checked here.
    if (r.opts.in.empty() || r.opts.out.empty())
        r.error = "file names must not be empty";
    else if (!r.opts.stateOut.empty() && (r.opts.stateOut == r.opts.out || r.opts.stateOut == r.opts.in))
        r.error = "--save-state must name a file other than the audio files";
    return r;
}

DemoArgs parseDemoArgs(const std::vector<std::string>& args) {
    DemoArgs r;
    std::vector<Word> words;
    r.error = splitWords(args, {"--seconds", "--rate"}, {"--help", "-h"}, words);
    if (!r.error.empty())
        return r;
    std::vector<std::string> positional;
    bool seenSeconds = false, seenRate = false;
    for (const Word& w : words) {
        // Fresh for each word; it keeps the typed text for the error message.
        std::string text;
        if (w.option.empty()) {
            positional.push_back(w.value);
        } else if (w.option == "--help" || w.option == "-h") {
            r.help = true;
            return r;
        } else if (w.option == "--seconds") {
            r.error = setOnce(text, seenSeconds, w);
            // parseNumber comes first, so the limits are tested only on a number that was read.
            // The 600 in the message is written out by hand and has to change together with
            // kMaxDemoSeconds.
            if (r.error.empty() && (!parseNumber(text, r.opts.seconds) || r.opts.seconds <= 0 ||
                                    r.opts.seconds > kMaxDemoSeconds))
                r.error = "--seconds needs a number above 0 and at most 600, got '" + text + "'";
        } else if (w.option == "--rate") {
            long n = 0;
            // Digits only, so "44100" is accepted and "44.1" is not.
            r.error = countOnce(n, seenRate, w, kMinRate, kMaxRate, "Hz");
            r.opts.rate = int(n);
        }
        if (!r.error.empty())
            return r;
    }
    r.error = oneOutput(positional, "demo", r.opts.out);
    return r;
}

ShotArgs parseShotArgs(const std::vector<std::string>& args) {
    ShotArgs r;
    std::vector<Word> words;
    r.error = splitWords(args, {"--set", "--width", "--preset"}, {"--help", "-h"}, words);
    if (!r.error.empty())
        return r;
    std::vector<std::string> positional;
    bool seenWidth = false, seenPreset = false;
    for (const Word& w : words) {
        if (w.option.empty()) {
            positional.push_back(w.value);
        } else if (w.option == "--help" || w.option == "-h") {
            r.help = true;
            return r;
        } else if (w.option == "--set") {
            r.error = parseSet(w.value, r.opts.sets);
        } else if (w.option == "--preset") {
            r.error = setOnce(r.opts.preset, seenPreset, w);
        } else if (w.option == "--width") {
            long n = 0;
            // The limits are inclusive: 1000 and 2600 pass, 999 is refused. Without --width this
            // branch does not run and the default of 1400 stays.
            r.error = countOnce(n, seenWidth, w, kMinShotWidth, kMaxShotWidth, "pixels");
            r.opts.width = int(n);
        }
        if (!r.error.empty())
            return r;
    }
    // Runs after the loop because the output file may stand before, between or after the options.
    r.error = oneOutput(positional, "shot", r.opts.out);
    return r;
}

PresetsArgs parsePresetsArgs(const std::vector<std::string>& args) {
    PresetsArgs r;
    std::vector<Word> words;
    r.error = splitWords(args, {"--plugin", "--save", "--description", "--preset", "--set"}, {"--help", "-h"}, words);
    if (!r.error.empty())
        return r;
    bool seenPlugin = false, seenSave = false, seenDescription = false, seenPreset = false;
    for (const Word& w : words) {
        if (w.option.empty()) {
            r.error = "unexpected argument '" + w.value + "'";
        } else if (w.option == "--help" || w.option == "-h") {
            r.help = true;
            return r;
        } else if (w.option == "--plugin") {
            r.error = setOnce(r.opts.plugin, seenPlugin, w);
        } else if (w.option == "--save") {
            r.error = setOnce(r.opts.save, seenSave, w);
        } else if (w.option == "--description") {
            r.error = setOnce(r.opts.description, seenDescription, w);
        } else if (w.option == "--preset") {
            r.error = setOnce(r.opts.preset, seenPreset, w);
        } else if (w.option == "--set") {
            r.error = parseSet(w.value, r.opts.sets);
        }
        if (!r.error.empty())
            return r;
    }
    // An empty save name can only mean that --save was not given, as setOnce refuses an empty
    // value. So "--set A=3" alone is an error, while --plugin alone passes. The test waits for the
    // end of the loop because --save may come last.
    if (r.opts.save.empty() && (seenDescription || seenPreset || !r.opts.sets.empty()))
        r.error = "--description, --preset and --set go with --save NAME";
    return r;
}

LiveArgs parseLiveArgs(const std::vector<std::string>& args) {
    LiveArgs r;
    std::vector<Word> words;
    r.error = splitWords(args, {"--set", "--state", "--preset", "--plugin", "--name", "--in", "--out"},
                         {"--help", "-h", "--no-connect", "--no-gui"}, words);
    if (!r.error.empty())
        return r;
    // There is no flag for --out, which may be repeated; the size of r.opts.outs does the
    // counting.
    bool seenState = false, seenPlugin = false, seenName = false, seenIn = false, seenPreset = false;
    for (const Word& w : words) {
        if (w.option.empty()) {
            r.error = "unexpected argument '" + w.value + "'";
        } else if (w.option == "--help" || w.option == "-h") {
            r.help = true;
            return r;
        } else if (w.option == "--set") {
            r.error = parseSet(w.value, r.opts.sets);
        } else if (w.option == "--state") {
            r.error = setOnce(r.opts.state, seenState, w);
        } else if (w.option == "--preset") {
            r.error = setOnce(r.opts.preset, seenPreset, w);
        } else if (w.option == "--plugin") {
            r.error = setOnce(r.opts.plugin, seenPlugin, w);
        } else if (w.option == "--name") {
            r.error = setOnce(r.opts.name, seenName, w);
        } else if (w.option == "--in") {
            r.error = setOnce(r.opts.in, seenIn, w);
        } else if (w.option == "--out") {
            // --out does not go through setOnce, so it needs its own test for an empty value. The
            // order of the ports is the order typed, left then right.
            if (w.value.empty())
                r.error = "option --out needs a value";
            else if (r.opts.outs.size() == 2)
                r.error = "--out can be given at most twice (left and right)";
            else
                r.opts.outs.push_back(w.value);
        } else if (w.option == "--no-connect") {
            // Repeating a flag changes nothing, so it needs no check for a second occurrence.
            r.opts.noConnect = true;
        } else if (w.option == "--no-gui") {
            r.opts.noGui = true;
        }
        if (!r.error.empty())
            return r;
    }
    // Tested after the loop so that the conflict is found whichever of the options comes first.
    if (r.opts.noConnect && (seenIn || !r.opts.outs.empty()))
        r.error = "--no-connect cannot be combined with --in or --out";
    return r;
}

} // namespace kcli
