// The editor's status line: load, oversampling, supply, sample rate, idle or stopped.
#pragma once

#include "plugin/plugin.h"

// Rebuilds `status` when anything but the CPU figure changed, or every 15
// timer ticks for the CPU figure alone.
void updateStatus(Plugin& pl);
