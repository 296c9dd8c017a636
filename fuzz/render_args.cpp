// The command-line host's argument parsers on argv words split from the
// input (at NUL bytes). Besides not crashing, a parse that reports neither an
// error nor help must give options within their documented ranges.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tools/cli/args.h"

namespace {

// Both halves of a setting must hold text; an empty list passes, since settings are optional. The
// render and shot branches share this check.
void checkSets(const std::vector<kcli::ParamSetting>& sets) {
    for (const auto& s : sets)
        KFUZZ_CHECK(!s.name.empty() && !s.value.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kfuzz::Input in(data, size);
    // The first input byte picks the parser by its remainder, so 4 selects the demo parser, and
    // the later bytes become argv words.
    const uint8_t which = in.u8() % 3;
    std::vector<std::string> args;
    std::string word;
    for (char c : in.rest()) {
        if (c == '\0') {
            args.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no NUL to close it, so it is added here. Bytes "a\0" give just "a", while
    // an empty input still gives one empty word.
    if (!word.empty() || args.empty())
        args.push_back(word);

    if (which == 0) {
        kcli::RenderArgs r = kcli::parseRenderArgs(args);
        if (!r.error.empty() || r.help)
            return 0;
        KFUZZ_CHECK(!r.opts.in.empty() && !r.opts.out.empty());
        KFUZZ_CHECK(r.opts.block >= 1 && r.opts.block <= kcli::kMaxBlock);
        // Saving the state is optional, but its path must differ, compared as text, from both the
        // input and the output path, so that no file name serves two roles.
        KFUZZ_CHECK(r.opts.stateOut.empty() || (r.opts.stateOut != r.opts.in && r.opts.stateOut != r.opts.out));
        checkSets(r.opts.sets);
    } else if (which == 1) {
        kcli::DemoArgs r = kcli::parseDemoArgs(args);
        if (!r.error.empty() || r.help)
            return 0;
        KFUZZ_CHECK(!r.opts.out.empty());
        KFUZZ_CHECK(std::isfinite(r.opts.seconds) && r.opts.seconds > 0 && r.opts.seconds <= kcli::kMaxDemoSeconds);
        KFUZZ_CHECK(r.opts.rate >= kcli::kMinRate && r.opts.rate <= kcli::kMaxRate);
    } else {
        kcli::ShotArgs r = kcli::parseShotArgs(args);
        if (!r.error.empty() || r.help)
            return 0;
        KFUZZ_CHECK(!r.opts.out.empty());
        KFUZZ_CHECK(r.opts.width >= kcli::kMinShotWidth && r.opts.width <= kcli::kMaxShotWidth);
        checkSets(r.opts.sets);
    }
    return 0;
}
