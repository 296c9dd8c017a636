// Loads the built module once per test program and gives each test a fresh instance.
#pragma once

#include <gtest/gtest.h>

#include "tests/common/module.h"
#include "tools/host/host.h"

struct PluginTest : ::testing::Test {
    khost::Instance inst;
    void SetUp() override { ASSERT_TRUE(khost::create(module(), inst)); }

    double value(clap_id id) {
        double v = -12345;
        EXPECT_TRUE(inst.params->get_value(inst.plugin, id, &v));
        return v;
    }
};
