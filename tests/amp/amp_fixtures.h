// Settled amplifier instances shared by the amplifier tests. Settling runs
// seconds of simulated time, so each configuration is built once per test
// program and tests copy it.
#pragma once

#include <atomic>

#include "amp/amp.h"

namespace amptest {

// A settled instance at 48 kHz with the default setting: oversampling factor
// os (1, 2, 4, 8 or 16), simple (fullSupply 0) or full supply (1x or 4x; any
// other factor is 1x).
inline const keel::Amp& settledAmp(int os, int fullSupply) {
    auto make = [](int factor, int full) {
        keel::Parts p;
        p.fullSupply = full;
        auto* a = new keel::Amp;  // lives for the whole test program
        a->init(48000, factor, p, keel::Setting(), nullptr);
        return a;
    };
    if (fullSupply && os == 4) {
        static const keel::Amp* full4 = make(4, 1);
        return *full4;
    }
    if (fullSupply) {
        static const keel::Amp* full1 = make(1, 1);
        return *full1;
    }
    if (os == 2) {
        static const keel::Amp* simple2 = make(2, 0);
        return *simple2;
    }
    if (os == 4) {
        static const keel::Amp* simple4 = make(4, 0);
        return *simple4;
    }
    if (os == 8) {
        static const keel::Amp* simple8 = make(8, 0);
        return *simple8;
    }
    if (os == 16) {
        static const keel::Amp* simple16 = make(16, 0);
        return *simple16;
    }
    static const keel::Amp* simple1 = make(1, 0);
    return *simple1;
}

// An instance initialised with settling cancelled at once: complete (filters,
// references, cores compiled) but not settled. Cheap at any factor.
inline keel::Amp unsettledAmp(int os, int fullSupply = 0, double rate = 48000) {
    keel::Parts p;
    p.fullSupply = fullSupply;
    std::atomic<bool> cancel{true};
    keel::Amp a;
    a.init(rate, os, p, keel::Setting(), &cancel);
    return a;
}

} // namespace amptest
