// keelhorn: the project's command-line CLAP host.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/cli/soundfile.h"
#include "tools/keelhorn/commands.h"

namespace {

// Chooses a subcommand by the first argument and returns its result as the process exit code. Help
// and version requests are answered at once; the other words are compared in turn, and each
// handler gets only the arguments after its own name.
void usage(FILE* f) {
    std::fprintf(f,
                 "usage: keelhorn <command> [arguments]\n"
                 "       keelhorn --version\n"
                 "\n"
                 "commands:\n"
                 "  info [PLUGIN.clap]   show a module's descriptor, parameters, ports and latency (info --help)\n"
                 "  render IN OUT [...]  render an audio file through the plug-in (render --help)\n"
                 "  demo OUT [...]       write a synthesised DI bass riff to try it with (demo --help)\n"
                 "  shot OUT.png [...]   render one frame of the plug-in's editor to a PNG (shot --help)\n"
                 "  presets [...]        list the factory and user presets, or save one (presets --help)\n"
#ifdef KEEL_LIVE
                 "  live [...]           play the plug-in live through JACK, with its editor (live --help)\n"
#endif
                 "\n"
                 "Each command takes --help. Without a path, info, render, presets and live load\n"
                 "%s.\n",
                 defaultPluginPath().c_str());
}

} // namespace

int main(int argc, char** argv) {
    // A missing command is an error, so the usage goes to stderr with code 2; asked-for help goes
    // to stdout with 0. The check also keeps argc - 2 from going negative below.
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return 0;
    }
    if (cmd == "--version" || cmd == "-V") {
        std::printf("keelhorn %s\n", KEEL_VERSION);
        return 0;
    }
    // An interrupted command leaves no half-written file behind.
    kcli::removeTempsOnSignals();
    // Skips the program name and the command: for "keelhorn info x.clap" argc is 3, and the
    // handler sees one argument, "x.clap".
    if (cmd == "info")
        return cmdInfo(argc - 2, argv + 2);
    if (cmd == "render")
        return cmdRender(argc - 2, argv + 2);
    if (cmd == "demo")
        return cmdDemo(argc - 2, argv + 2);
    if (cmd == "shot")
        return cmdShot(argc - 2, argv + 2);
    if (cmd == "presets")
        return cmdPresets(argc - 2, argv + 2);
#ifdef KEEL_LIVE
    if (cmd == "live")
        return cmdLive(argc - 2, argv + 2);
#endif
    // Reached when no word matched, which includes "live" in a build without KEEL_LIVE.
    std::fprintf(stderr, "keelhorn: unknown command '%s' (try keelhorn --help)\n", cmd.c_str());
    return 2;
}
