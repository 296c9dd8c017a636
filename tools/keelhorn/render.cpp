// `keelhorn render`: an audio file through the plug-in into another file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/args.h"
#include "tools/cli/render.h"
#include "tools/keelhorn/commands.h"

namespace {

// Renders one audio file into another and reports how it went. cmdRender parses the options, fills
// in the default module and leaves the audio work to kcli::render, which gets a progress callback
// when stderr is a terminal. The bar, warnings and errors go to stderr and the summary to stdout,
// so the summary can be redirected alone.
void renderUsage(FILE* f) {
    std::fprintf(f,
                 "usage: keelhorn render IN OUT [--preset NAME] [--set NAME=VALUE]... [--state FILE]\n"
                 "                              [--save-state FILE] [--block N] [--plugin PATH]\n"
                 "\n"
                 "Renders the audio file IN (mono or stereo, any rate) through the plug-in into OUT,\n"
                 "whose format follows its name: .wav (32-bit float), .flac or .aiff (24-bit), .ogg.\n"
                 "The output lines up with the input: the plug-in's latency is compensated.\n"
                 "\n"
                 "  --set NAME=VALUE    set a parameter: NAME is its name, a unique beginning of it,\n"
                 "                      or its id; VALUE a number or a value text (\"Power=Off\",\n"
                 "                      \"Output level=-6 dB\", \"11=4x\")\n"
                 "  --preset NAME       load a factory or user preset (keelhorn presets lists them),\n"
                 "                      matched like parameter names (factory:NAME or user:NAME to\n"
                 "                      look in one place); after --state, before --set\n"
                 "  --state FILE        load a saved state before rendering (--set values apply on top)\n"
                 "  --save-state FILE   save the plug-in's state after rendering\n"
                 "  --block N           frames per process call (default 512)\n"
                 "  --plugin PATH       the .clap module (default %s)\n",
                 defaultPluginPath().c_str());
}

// A bar on a terminal, redrawn when the shown percentage changes.
struct ProgressBar {
    // -1 matches no percentage from 0 up, so the first call draws even at 0%. It also tells clear
    // that nothing was drawn.
    int shown = -1;
    void draw(double fraction) {
        // Truncates, so 0.999 still shows 99% and 100% waits for a fraction of 1.
        int pct = int(fraction * 100);
        if (pct == shown)
            return;
        shown = pct;
        constexpr int width = 40;
        // Whole-number arithmetic: 50% gives 50 * 40 / 100 = 20 marks, and 33% gives 13. The
        // resize then pads with dots to the full 40.
        std::string bar(size_t(pct * width / 100), '#');
        bar.resize(width, '.');
        std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), pct);
        std::fflush(stderr);
    }
    // Returns to the line start and erases the bar. Without a drawn bar it writes nothing, which
    // keeps the escape code out of redirected output.
    void clear() {
        if (shown >= 0)
            std::fprintf(stderr, "\r\033[K");
    }
};

} // namespace

int cmdRender(int argc, char** argv) {
    kcli::RenderArgs a = kcli::parseRenderArgs(std::vector<std::string>(argv, argv + argc));
    if (a.help) {
        renderUsage(stdout);
        return 0;
    }
    if (!a.error.empty()) {
        std::fprintf(stderr, "keelhorn: %s (try keelhorn render --help)\n", a.error.c_str());
        return 2;
    }
    if (a.opts.plugin.empty())
        a.opts.plugin = defaultPluginPath();

    ProgressBar bar;
    kcli::Progress progress;
    // Tests stderr because that is where the bar goes; redirecting stdout does not hide it. The
    // lambda holds bar by reference, so bar must outlive the render call.
    if (isatty(STDERR_FILENO))
        progress = [&bar](double f) { bar.draw(f); };
    kcli::RenderResult r;
    std::string error;
    bool ok = kcli::render(a.opts, r, error, progress);
    // Comes before the result is checked, so that an error message as well as a warning starts on
    // a clean line.
    bar.clear();
    if (!ok) {
        std::fprintf(stderr, "keelhorn: %s\n", error.c_str());
        return 1;
    }
    // A short input is a warning, not a failure. The length is frames over rate, 96000 at 48000
    // giving 2.00 s, with 0 shown if the rate is not positive.
    if (r.inputCut)
        std::fprintf(stderr,
                     "keelhorn: warning: '%s' holds less audio than its header gives (a file cut short?); "
                     "rendered the %.2f s it holds\n",
                     a.opts.in.c_str(), r.rate > 0 ? double(r.frames) / r.rate : 0.0);
    if (r.clipped > 0)
        std::fprintf(stderr, "keelhorn: warning: %lld samples above full scale were clipped in '%s'\n",
                     static_cast<long long>(r.clipped), a.opts.out.c_str());
    std::printf("%s\n", kcli::summaryLine(r, a.opts.out).c_str());
    return 0;
}
