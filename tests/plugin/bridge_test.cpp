// The editor's side of the instance: its edits reach the host as value and
// gesture events, in order, with a flush request. The editor itself is not
// involved; the test calls the bridge the way the editor's callbacks do.
#include <vector>

#include "gestures.h"
#include "narrow_list.h"
#include "plugin/bridge.h"
#include "tools/host/host.h"

#include <gtest/gtest.h>

namespace {

struct Seen {
    uint16_t type;
    clap_id id;
    double value;
};

} // namespace

struct Bridge : ::testing::Test {
    khost::Host host;
    Plugin* pl = nullptr;
    khost::EventList out;

    void SetUp() override {
        const clap_plugin_t* p = FACTORY.create_plugin(&FACTORY, &host.record, DESC.id);
        ASSERT_NE(p, nullptr);
        pl = self(p);
    }
    void TearDown() override { pl_destroy(&pl->plugin); }

    // Emits the queue the way a processed block does and decodes what the host got.
    std::vector<Seen> emitted() {
        out.clear();
        emit_gui(*pl, &out.out);
        std::vector<Seen> seen;
        for (size_t k = 0; k < out.size(); ++k) {
            const clap_event_header_t* h = out.at(k);
            EXPECT_EQ(h->space_id, CLAP_CORE_EVENT_SPACE_ID);
            EXPECT_EQ(h->time, 0u);
            EXPECT_EQ(h->flags, 0u);
            if (h->type == CLAP_EVENT_PARAM_VALUE) {
                auto* v = reinterpret_cast<const clap_event_param_value_t*>(h);
                EXPECT_EQ(h->size, 56u);
                EXPECT_EQ(v->cookie, nullptr);
                EXPECT_EQ(v->note_id, -1);
                EXPECT_EQ(v->port_index, -1);
                EXPECT_EQ(v->channel, -1);
                EXPECT_EQ(v->key, -1);
                seen.push_back({h->type, v->param_id, v->value});
            } else {
                EXPECT_EQ(h->size, 20u);
                seen.push_back({h->type, reinterpret_cast<const clap_event_param_gesture_t*>(h)->param_id, 0});
            }
        }
        return seen;
    }
};

#define EXPECT_EVENTS(got, ...)                                                                    \
    do {                                                                                           \
        std::vector<Seen> want = {__VA_ARGS__};                                                    \
        auto g = (got);                                                                            \
        ASSERT_EQ(g.size(), want.size());                                                          \
        for (size_t k = 0; k < want.size(); ++k) {                                                 \
            EXPECT_EQ(g[k].type, want[k].type) << "event " << k;                                   \
            EXPECT_EQ(g[k].id, want[k].id) << "event " << k;                                       \
            EXPECT_EQ(g[k].value, want[k].value) << "event " << k;                                 \
        }                                                                                          \
    } while (0)

constexpr uint16_t V = CLAP_EVENT_PARAM_VALUE, B = CLAP_EVENT_PARAM_GESTURE_BEGIN, E = CLAP_EVENT_PARAM_GESTURE_END;

TEST_F(Bridge, ASingleEditIsAWholeGesture) {
    setValue(*pl, 2, 7.5);
    EXPECT_EQ(pl->values[2].load(), 7.5);
    EXPECT_EQ(host.flushRequests.load(), 1);
    EXPECT_EVENTS(emitted(), {B, 2, 0}, {V, 2, 7.5}, {E, 2, 0});
    EXPECT_TRUE(emitted().empty()) << "the queue is emptied";
}

TEST_F(Bridge, AnUnchangedValueDoesNothing) {
    pl->dirty.exchange(false);
    setValue(*pl, 1, 5);     // the default
    setValue(*pl, 12, 100);  // clamps to 24 ...
    host.flushRequests = 0;
    pl->dirty.exchange(false);
    setValue(*pl, 12, 30);   // ... and so does this
    EXPECT_EQ(host.flushRequests.load(), 0);
    EXPECT_FALSE(pl->dirty.load());
    EXPECT_EVENTS(emitted(), {B, 12, 0}, {V, 12, 24}, {E, 12, 0});
}

TEST_F(Bridge, DragsCarryValuesInsideOneGesture) {
    gesture(*pl, 1, true);
    setValue(*pl, 1, 6);
    setValue(*pl, 1, 6.5);
    gesture(*pl, 1, false);
    EXPECT_EVENTS(emitted(), {B, 1, 0}, {V, 1, 6}, {V, 1, 6.5}, {E, 1, 0});
}

TEST_F(Bridge, BeginningAnotherGestureClosesTheOpenOne) {
    gesture(*pl, 1, true);
    gesture(*pl, 3, true);
    EXPECT_EVENTS(emitted(), {B, 1, 0}, {E, 1, 0}, {B, 3, 0});
    EXPECT_EQ(pl->dragging, 3);
}

TEST_F(Bridge, EndingAGestureThatIsNotOpenChangesNothing) {
    gesture(*pl, 1, true);
    emitted();
    host.flushRequests = 0;
    gesture(*pl, 4, false);
    gesture(*pl, kParamCount, true);
    gesture(*pl, -1, true);
    EXPECT_EQ(host.flushRequests.load(), 0);
    EXPECT_TRUE(emitted().empty());
    EXPECT_EQ(pl->dragging, 1);
    closeGesture(*pl);
    EXPECT_EVENTS(emitted(), {E, 1, 0});
    EXPECT_EQ(pl->dragging, -1);
}

// A host's output list may be full: what it refuses comes first in the next
// list instead of being lost (a lost gesture end leaves the host with a
// gesture that never ends).
TEST_F(Bridge, AnEventTheHostRefusesComesWithTheNextList) {
    gesture(*pl, 1, true);
    setValue(*pl, 1, 6);
    gesture(*pl, 1, false);
    NarrowList narrow;
    narrow.room = 2;
    emit_gui(*pl, &narrow.out);
    ASSERT_EQ(narrow.got.size(), 2u);
    EXPECT_EQ(narrow.got.at(0)->type, B);
    EXPECT_EQ(narrow.got.at(1)->type, V);
    EXPECT_EVENTS(emitted(), {E, 1, 0});
}

TEST_F(Bridge, EventsWaitForAnOutputList) {
    setValue(*pl, 5, 1);
    emit_gui(*pl, nullptr);
    EXPECT_EVENTS(emitted(), {B, 5, 0}, {V, 5, 1}, {E, 5, 0});
}

// A host that takes no events for a long time (inactive, never flushing):
// the ring fills, and what comes after it keeps the latest value of each
// parameter and whether its gesture is open. Once the ring has gone out, each
// such parameter reaches the host as one gesture around its latest value,
// still open where the editor holds it.
TEST_F(Bridge, AFullRingKeepsTheLatestValueAndEveryGestureEnd) {
    const int cap = int(GuiQueue::kCapacity);
    gesture(*pl, 1, true);
    for (int k = 0; k < cap; ++k)
        setValue(*pl, 1, 0.01 * (k + 1));  // the ring now holds the begin and cap - 1 values
    gesture(*pl, 1, false);                 // the end finds it full
    setValue(*pl, 2, 7);
    setValue(*pl, 2, 8);
    gesture(*pl, 3, true);
    setValue(*pl, 3, 4);
    auto got = emitted();
    ASSERT_EQ(got.size(), size_t(cap) + 7);
    EXPECT_EQ(got[0].type, B);
    for (int k = 1; k < cap; ++k)
        EXPECT_EQ(got[size_t(k)].value, 0.01 * k) << "ring events keep their order";
    got.erase(got.begin(), got.begin() + cap);
    EXPECT_EVENTS(got, {V, 1, 0.01 * cap}, {E, 1, 0}, {B, 2, 0}, {V, 2, 8}, {E, 2, 0}, {B, 3, 0}, {V, 3, 4});
    // Everything went out: the ring takes the next events again.
    gesture(*pl, 3, false);
    setValue(*pl, 4, 1);
    EXPECT_EVENTS(emitted(), {E, 3, 0}, {B, 4, 0}, {V, 4, 1}, {E, 4, 0});
}

// The host's list refuses events part-way through the parameters' slots: each
// list carries on where the last one stopped, and the host ends with every
// gesture closed and every latest value.
TEST_F(Bridge, ANarrowListTakesTheSlotsPieceByPiece) {
    const int cap = int(GuiQueue::kCapacity);
    for (int k = 0; k < cap / 3 + 1; ++k)
        setValue(*pl, k % 2, 1 + 0.001 * k);  // whole gestures: the ring is full
    for (int id = 2; id < kParamCount; ++id) {
        gesture(*pl, id, true);
        setValue(*pl, id, PD[id].min + 0.3 * (PD[id].max - PD[id].min));  // no default
    }
    closeGesture(*pl);
    NarrowList narrow;
    HostView host;
    for (int round = 0; round < 1000 && (round == 0 || narrow.got.size() > 0); ++round) {
        narrow.got.clear();
        narrow.room = 1 + round % 3;
        emit_gui(*pl, &narrow.out);
        host.take(narrow.got);
    }
    EXPECT_EQ(host.gestures.stillOpen(), 0);
    EXPECT_EQ(host.gestures.begins, host.gestures.ends);
    for (int id = 0; id < kParamCount; ++id) {
        if (id != P_LEVEL) { // set before its dBu view, which then moved it
            EXPECT_EQ(host.last[id], pl->values[id].load()) << "parameter " << id;
        }
    }
    EXPECT_EQ(pl->values[P_LEVEL].load(), levelMvOf(pl->values[P_LEVEL_DBU].load()));
}

TEST_F(Bridge, AFlushOrABlockDeliversTheQueue) {
    setValue(*pl, 6, 2);
    khost::EventList in;
    EXT_PARAMS.flush(&pl->plugin, &in.in, &out.out);
    EXPECT_EQ(out.size(), 3u);

    setValue(*pl, 6, 3);
    khost::EventList blockOut;
    khost::Block b;
    b.setup(2, 2, 64);
    clap_process_t p{};
    p.frames_count = 64;
    p.audio_inputs = &b.inPort;
    p.audio_outputs = &b.outPort;
    p.audio_inputs_count = p.audio_outputs_count = 1;
    p.in_events = &in.in;
    p.out_events = &blockOut.out;
    pl_process(&pl->plugin, &p);
    EXPECT_EQ(blockOut.size(), 3u);
}

TEST_F(Bridge, NoHostParamsExtensionMeansNoFlushRequest) {
    khost::Host bare(khost::Offers{false, false, false});
    const clap_plugin_t* p = FACTORY.create_plugin(&FACTORY, &bare.record, DESC.id);
    setValue(*self(p), 1, 1);
    gesture(*self(p), 1, true);
    EXPECT_EQ(bare.flushRequests.load(), 0);
    pl_destroy(p);
}

TEST_F(Bridge, ResetPeak) {
    pl->peak.exchange(0.5);
    resetPeak(*pl);
    EXPECT_EQ(pl->peak.load(), 0);
    EXPECT_TRUE(pl->peakReset.load());
    EXPECT_EQ(getValue(*pl, 8), 1);
}
