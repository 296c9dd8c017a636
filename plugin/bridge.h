// The editor's way into the instance: reading and setting values, gestures,
// the input peak, and the queue that turns editor edits into host events.
#pragma once

#include "plugin/plugin.h"

// Entry id of the instance's values.
double getValue(Plugin& pl, int id);
// Sets a value from the editor: clamps it, stores it, queues the host events
// (a whole gesture around it unless the id is being dragged) and asks the host
// to flush. A value equal to the current one does nothing.
void setValue(Plugin& pl, int id, double value);
// Opens (begin) or closes a gesture of the editor on a parameter.
void gesture(Plugin& pl, int id, bool begin);
// Closes the open editor gesture, if any (the editor is going away).
void closeGesture(Plugin& pl);
// Restarts the automatic input reference.
void resetPeak(Plugin& pl);

// Moves the queued editor events to the host's output list until it refuses
// one (the rest waits for the next list). Called at the start of every block
// and by params flush.
void emit_gui(Plugin& pl, const clap_output_events_t* out);
