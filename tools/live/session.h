// `keelhorn live`: the plug-in as a JACK client, with its editor in a window
// of its own or headless, its state kept between runs.
#pragma once

#include "tools/cli/args.h"

namespace klive {

// Runs a live session with the module at `o.plugin` (which must be set)
// until the user quits, the window closes or the server goes away. Prints
// the start-up and closing lines on stdout and each problem as one line on
// stderr; returns the process's exit code (0 after a normal end).
int runLive(const kcli::LiveOptions& o);

} // namespace klive
