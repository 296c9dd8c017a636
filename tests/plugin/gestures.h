// Gestures seen on the host side: every begin needs its end before another
// begin of the same parameter, and every end needs its begin. And what else
// the host has seen: the last value of each parameter.
#pragma once

#include <gtest/gtest.h>

#include "plugin/params.h"
#include "tools/host/host.h"

struct GestureTracker {
    bool open[kParamCount] = {};
    int begins = 0, ends = 0;

    void take(const khost::EventList& out) {
        for (size_t k = 0; k < out.size(); ++k) {
            const clap_event_header_t* e = out.at(k);
            if (e->type != CLAP_EVENT_PARAM_GESTURE_BEGIN && e->type != CLAP_EVENT_PARAM_GESTURE_END)
                continue;
            const auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
            ASSERT_LT(g->param_id, uint32_t(kParamCount));
            if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN) {
                EXPECT_FALSE(open[g->param_id]) << "second gesture begin on " << g->param_id;
                open[g->param_id] = true;
                ++begins;
            } else {
                EXPECT_TRUE(open[g->param_id]) << "gesture end without a begin on " << g->param_id;
                open[g->param_id] = false;
                ++ends;
            }
        }
    }
    int stillOpen() const {
        int n = 0;
        for (bool o : open)
            n += o;
        return n;
    }
};

// What the host has seen: its gestures and the last value of each parameter.
struct HostView {
    GestureTracker gestures;
    double last[kParamCount];
    HostView() {
        for (double& v : last)
            v = -1;
    }
    void take(const khost::EventList& l) {
        gestures.take(l);
        for (size_t k = 0; k < l.size(); ++k)
            if (l.at(k)->type == CLAP_EVENT_PARAM_VALUE) {
                auto* v = reinterpret_cast<const clap_event_param_value_t*>(l.at(k));
                last[v->param_id] = v->value;
            }
    }
};
