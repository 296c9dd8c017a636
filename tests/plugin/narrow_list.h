// A host's output list with room for a set number of events: it takes that
// many and refuses the rest, as a host's full list does.
#pragma once

#include "tools/host/host.h"

struct NarrowList {
    khost::EventList got;
    int room = 0;
    clap_output_events_t out{this, [](const clap_output_events_t* o, const clap_event_header_t* e) {
                                 auto* l = static_cast<NarrowList*>(o->ctx);
                                 if (l->room <= 0)
                                     return false;
                                 --l->room;
                                 l->got.push(e);
                                 return true;
                             }};

    NarrowList() = default;
    NarrowList(const NarrowList&) = delete;
    NarrowList& operator=(const NarrowList&) = delete;
};
