// Loads the built module once per test program and gives each test a fresh instance.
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

struct PluginTest : ::testing::Test {
    khost::Instance inst;
    void SetUp() override { ASSERT_TRUE(khost::create(module(), inst)); }

    double value(clap_id id) {
        double v = -12345;
        EXPECT_TRUE(inst.params->get_value(inst.plugin, id, &v));
        return v;
    }
};
