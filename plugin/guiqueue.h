// The editor's events on their way to the host, without a lock. One thread
// queues them: the editor's, which is the host's main thread. One thread at a
// time emits them: the audio thread at the start of a block, or the thread of
// a parameter flush, which a host never runs at the same time as a block.
//
// Events go through a fixed ring in order. An event the host's list refuses
// stays first in the ring for the next list. When the ring is full (a host
// that neither processes nor flushes for a long time), later events go to one
// slot per parameter that keeps its latest value and whether the editor's
// gesture on it is open; once the ring is emptied, the slots reach the host as
// a gesture around the latest value, closed when the editor closed it. So no
// gesture is left without its end, and the host ends with every value the
// editor set.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin/clap/events.h"
#include "plugin/params.h"

// One queued editor event.
struct GuiEv {
    int id;
    double value;  // the new value for a value change, else 0
    int kind;      // kGuiValue, kGuiBegin or kGuiEnd
};
constexpr int kGuiValue = 0, kGuiBegin = 1, kGuiEnd = 2;

struct GuiQueue {
    static constexpr uint32_t kCapacity = 256;  // a power of two
    GuiEv ring[kCapacity] = {};
    std::atomic<uint32_t> head{0};  // events ever queued into the ring (queueing thread)
    std::atomic<uint32_t> tail{0};  // events ever emitted from the ring (emitting thread)
    // The slots of the events that found the ring full. Flags per parameter:
    // kLateTouched (something to emit), kLateValue (lateValue to emit),
    // kLateOpen (the editor's gesture is open).
    std::atomic<double> lateValue[kParamCount] = {};
    std::atomic<uint32_t> lateFlags[kParamCount] = {};
    // Bit 0: events go to the slots (set by the queueing thread, cleared by
    // the emitting thread once every slot reached the host); the bits above
    // count slot writes, so that a write during an emitting pass keeps bit 0.
    std::atomic<uint32_t> late{0};
    // Parameters whose gesture the host has been sent the begin of and not
    // yet the end (emitting thread).
    std::atomic<bool> hostOpen[kParamCount] = {};
};

// Queues one event (the editor's thread). Never blocks or allocates.
void queueGuiEvent(GuiQueue& q, const GuiEv& e);

// Pushes the queued events to the host's list, oldest first, until the list
// refuses one; what is left stays queued. Without a list nothing is taken.
void emitGuiEvents(GuiQueue& q, const clap_output_events_t* out);
