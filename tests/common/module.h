// The built .clap module, opened once per test program.
#pragma once

#include <gtest/gtest.h>

#include "tools/host/host.h"

inline khost::Module& module() {
    static khost::Module m = [] {
        khost::Module mod;
        if (!khost::open(mod, KEEL_CLAP_PATH))
            ADD_FAILURE() << mod.error;
        return mod;
    }();
    return m;
}
