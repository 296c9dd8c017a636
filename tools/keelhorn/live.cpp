// `keelhorn live`: the amplifier as a JACK client, with its editor.
// Built where the JACK client library is found.
#ifdef KEEL_LIVE

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/args.h"
#include "tools/keelhorn/commands.h"
#include "tools/live/session.h"

namespace {

// Turns the command line into session options and hands them to klive::runLive, whose result
// becomes the exit code. cmdLive answers help and argument errors itself, so a session starts only
// from options that parsed. The code is compiled only with KEEL_LIVE defined, the same switch that
// guards the command's dispatch in main.
void liveUsage(FILE* f) {
    std::fprintf(f,
                 "usage: keelhorn live [--plugin PATH] [--preset NAME] [--set NAME=VALUE]... [--state FILE]\n"
                 "                     [--name CLIENT] [--in PORT] [--out PORT]... [--no-connect] [--no-gui]\n"
                 "\n"
                 "Plays the plug-in live as a JACK client with one input (in) and two outputs (out_1,\n"
                 "out_2), its editor in a window. Quit by closing the window, Ctrl-C or SIGTERM: the\n"
                 "plug-in's state is saved then and restored at the next start. A state file the\n"
                 "plug-in refuses is kept as it is; that session saves to FILE.new instead.\n"
                 "\n"
                 "  --preset NAME     load a factory or user preset on top of the restored state (as\n"
                 "                    for render); the editor's preset bar shows it, the state keeps it\n"
                 "  --set NAME=VALUE  set a parameter on top of the restored state and the preset\n"
                 "  --state FILE      where the state is kept (default one per client name, in\n"
                 "                    $XDG_CONFIG_HOME/keelhorn/ or ~/.config/keelhorn/: live.state for\n"
                 "                    the client keelhorn, live-CLIENT.state for another)\n"
                 "  --name CLIENT     the JACK client name (default keelhorn)\n"
                 "  --in PORT         the port to play from (default the first physical capture port)\n"
                 "  --out PORT        the ports to play to, left then right (default the first two\n"
                 "                    physical playback ports)\n"
                 "  --no-connect      connect nothing; wire the ports yourself\n"
                 "  --no-gui          run without the editor window (no X display needed)\n"
                 "  --plugin PATH     the .clap module (default %s)\n"
                 "\n"
                 "The server is the one JACK_DEFAULT_SERVER names, else the default one.\n",
                 defaultPluginPath().c_str());
}

} // namespace

// main has already dropped the program name and the command word, so argv[0] is the first option
// here. With no options argc is 0 and the parser gets an empty vector.
int cmdLive(int argc, char** argv) {
    kcli::LiveArgs a = kcli::parseLiveArgs(std::vector<std::string>(argv, argv + argc));
    // Help is tested before the error, so when the parser reports both, the usage text wins and
    // the exit code is 0.
    if (a.help) {
        liveUsage(stdout);
        return 0;
    }
    // Exit code 2 marks a command line that was not understood, as in the other commands; nothing
    // has been loaded at this point.
    if (!a.error.empty()) {
        std::fprintf(stderr, "keelhorn: %s (try keelhorn live --help)\n", a.error.c_str());
        return 2;
    }
    // An empty path stands for no module chosen. It must be filled in before the session starts,
    // since the options are passed on as they stand.
    if (a.opts.plugin.empty())
        a.opts.plugin = defaultPluginPath();
    return klive::runLive(a.opts);
}

#endif
