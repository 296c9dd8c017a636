#include "plugin/guiqueue.h"

#include <cstring>

namespace {

constexpr uint32_t kLateTouched = 1, kLateValue = 2, kLateOpen = 4;
constexpr uint32_t kLateOn = 1, kLateWrite = 2;

// One event as a host event; the host's answer.
bool pushEvent(const clap_output_events_t* out, int id, int kind, double value) {
    if (kind == kGuiValue) {
        clap_event_param_value_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        ev.param_id = clap_id(id);
        ev.cookie = nullptr;
        ev.note_id = -1;
        ev.port_index = -1;
        ev.channel = -1;
        ev.key = -1;
        ev.value = value;
        return out->try_push(out, &ev.header);
    }
    clap_event_param_gesture_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID,
                 uint16_t(kind == kGuiBegin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END), 0};
    ev.param_id = clap_id(id);
    return out->try_push(out, &ev.header);
}

// Pushes one event and keeps track of the gestures the host has open.
bool emit(GuiQueue& q, const clap_output_events_t* out, int id, int kind, double value) {
    if (!pushEvent(out, id, kind, value))
        return false;
    if (kind != kGuiValue)
        q.hostOpen[id].store(kind == kGuiBegin, std::memory_order_relaxed);
    return true;
}

// Folds an event into its parameter's slot, in the order the events came:
// a begin opens the gesture, a value replaces the slot's value, an end closes it.
void writeLate(GuiQueue& q, const GuiEv& e) {
    std::atomic<uint32_t>& f = q.lateFlags[e.id];
    if (e.kind == kGuiValue) {
        q.lateValue[e.id].store(e.value, std::memory_order_relaxed);
        f.fetch_or(kLateTouched | kLateValue, std::memory_order_release);
    } else if (e.kind == kGuiBegin) {
        f.fetch_or(kLateTouched | kLateOpen, std::memory_order_release);
    } else {
        uint32_t x = f.load(std::memory_order_relaxed);
        while (!f.compare_exchange_weak(x, (x | kLateTouched) & ~kLateOpen, std::memory_order_release))
            ;
    }
    uint32_t s = q.late.load(std::memory_order_relaxed);
    while (!q.late.compare_exchange_weak(s, (s + kLateWrite) | kLateOn, std::memory_order_acq_rel))
        ;
}

// Brings the host up to one slot: a gesture begin unless the host has one
// open, the latest value, and the gesture's end unless the editor still holds
// it. False when the host refused an event; `settled` tells whether the slot
// has nothing left to emit.
bool emitLate(GuiQueue& q, const clap_output_events_t* out, int id, bool& settled) {
    std::atomic<uint32_t>& f = q.lateFlags[id];
    settled = true;
    uint32_t x = f.load(std::memory_order_acquire);
    if (!(x & kLateTouched))
        return true;
    settled = false;
    bool open = q.hostOpen[id].load(std::memory_order_relaxed);
    if (x & kLateValue) {
        if (!open && !emit(q, out, id, kGuiBegin, 0))
            return false;
        open = true;
        // Taken before it is read: a value written meanwhile sets the flag again.
        f.fetch_and(~kLateValue, std::memory_order_acq_rel);
        if (!emit(q, out, id, kGuiValue, q.lateValue[id].load(std::memory_order_relaxed))) {
            f.fetch_or(kLateValue, std::memory_order_relaxed);
            return false;
        }
    }
    x = f.load(std::memory_order_acquire);
    if (x & kLateValue)
        return true;  // a newer value came meanwhile: it goes first, at the next pass
    const bool wantOpen = x & kLateOpen;
    if (open != wantOpen && !emit(q, out, id, wantOpen ? kGuiBegin : kGuiEnd, 0))
        return false;
    // Settled unless the editor wrote to the slot since it was read.
    settled = f.compare_exchange_strong(x, x & ~kLateTouched, std::memory_order_acq_rel);
    return true;
}

} // namespace

void queueGuiEvent(GuiQueue& q, const GuiEv& e) {
    if (e.id < 0 || e.id >= kParamCount)
        return;
    if (!(q.late.load(std::memory_order_acquire) & kLateOn)) {
        const uint32_t h = q.head.load(std::memory_order_relaxed);
        if (h - q.tail.load(std::memory_order_acquire) < GuiQueue::kCapacity) {
            q.ring[h % GuiQueue::kCapacity] = e;
            q.head.store(h + 1, std::memory_order_release);
            return;
        }
    }
    // The ring is full, or earlier events already wait in the slots: the
    // slots take this one too, so that nothing overtakes them through the ring.
    writeLate(q, e);
}

void emitGuiEvents(GuiQueue& q, const clap_output_events_t* out) {
    if (!out || !out->try_push)
        return;
    uint32_t t = q.tail.load(std::memory_order_acquire);
    uint32_t s;
    do {
        // The ring first: its events are older than any in the slots.
        for (uint32_t h = q.head.load(std::memory_order_acquire); t != h; ++t) {
            const GuiEv e = q.ring[t % GuiQueue::kCapacity];
            if (!emit(q, out, e.id, e.kind, e.value)) {
                q.tail.store(t, std::memory_order_release);
                return;
            }
        }
        q.tail.store(t, std::memory_order_release);
        s = q.late.load(std::memory_order_acquire);
        // Events that reached the ring before the slots were turned on come first.
    } while ((s & kLateOn) && q.head.load(std::memory_order_acquire) != t);
    if (!(s & kLateOn))
        return;
    bool allSettled = true;
    for (int id = 0; id < kParamCount; ++id) {
        bool settled = true;
        if (!emitLate(q, out, id, settled))
            return;
        allSettled = allSettled && settled;
    }
    // Back to the ring, unless the editor wrote to a slot during this pass.
    if (allSettled)
        q.late.compare_exchange_strong(s, s & ~kLateOn, std::memory_order_acq_rel);
}
