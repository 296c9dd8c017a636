/*
 * Tests how the plug-in describes its audio ports and how a host changes their channel counts.
 * Requests built by req() go through the can_apply and apply calls, and the result is read back
 * with the fixture's get(). There is one main port in each direction, stereo by default, and a
 * list of requests takes effect as a whole or not at all.
 */
#include <cstring>
#include <string>

#include "fixture.h"

namespace {

using Req = clap_audio_port_configuration_request_t;

// The last field, the port details, is null because mono and stereo need none.
Req req(bool input, uint32_t index, uint32_t channels, const char* type) {
    return Req{input, index, channels, type, nullptr};
}

} // namespace

struct Ports : PluginTest {
    clap_audio_port_info_t get(bool input) {
        clap_audio_port_info_t info;
        // Filling the struct first makes a field that the plug-in forgets to write show up as 0x77
        // bytes instead of a believable zero.
        std::memset(&info, 0x77, sizeof info);
        EXPECT_TRUE(inst.ports->get(inst.plugin, 0, input, &info));
        return info;
    }
};

TEST_F(Ports, OneStereoMainPortEachWay) {
    ASSERT_NE(inst.ports, nullptr);
    for (bool input : {true, false}) {
        EXPECT_EQ(inst.ports->count(inst.plugin, input), 1u);
        clap_audio_port_info_t info = get(input);
        EXPECT_EQ(info.id, 0u);
        EXPECT_STREQ(info.name, input ? "Input" : "Output");
        EXPECT_EQ(info.name[sizeof info.name - 1], 0);
        EXPECT_EQ(info.flags, uint32_t(CLAP_AUDIO_PORT_IS_MAIN));
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_STREQ(info.port_type, "stereo");
        // An invalid id here tells the host that the port has no partner for in-place processing.
        EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
        clap_audio_port_info_t untouched;
        std::memset(&untouched, 0x11, sizeof untouched);
        for (uint32_t index : {1u, 2u, UINT32_MAX})
            EXPECT_FALSE(inst.ports->get(inst.plugin, index, input, &untouched));
        EXPECT_EQ(untouched.id, 0x11111111u);
    }
}

TEST_F(Ports, RequestValidity) {
    // A request is valid when its index is 0, its channel count is 1 or 2, and its type is either
    // null or the name matching the count. So 1 channel with a null type passes, but 1 channel
    // called stereo does not.
    struct Case {
        Req r;
        bool valid;
    } cases[] = {
        {req(true, 0, 1, "mono"), true},
        {req(false, 0, 2, "stereo"), true},
        {req(true, 0, 2, nullptr), true},
        {req(false, 0, 1, nullptr), true},
        {req(true, 1, 1, "mono"), false},
        {req(true, 0, 3, nullptr), false},
        {req(true, 0, 0, nullptr), false},
        {req(true, 0, 1, "stereo"), false},
        {req(true, 0, 2, "mono"), false},
        {req(true, 0, 2, "surround"), false},
        {req(false, UINT32_MAX, 2, "stereo"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inst.cap->can_apply_configuration(inst.plugin, &c.r, 1), c.valid)
            << c.r.port_index << " " << c.r.channel_count << " " << (c.r.port_type ? c.r.port_type : "null");
        // A valid request next to an invalid one does not make the list valid.
        Req pair[2] = {req(true, 0, 1, "mono"), c.r};
        EXPECT_EQ(inst.cap->can_apply_configuration(inst.plugin, pair, 2), c.valid);
    }
    // A null list is acceptable only together with a count of 0.
    EXPECT_TRUE(inst.cap->can_apply_configuration(inst.plugin, nullptr, 0));
    EXPECT_FALSE(inst.cap->can_apply_configuration(inst.plugin, nullptr, 3));
}

TEST_F(Ports, ApplyingChangesOnlyTheNamedDirection) {
    Req mono = req(true, 0, 1, "mono");
    ASSERT_TRUE(inst.cap->apply_configuration(inst.plugin, &mono, 1));
    EXPECT_EQ(get(true).channel_count, 1u);
    EXPECT_STREQ(get(true).port_type, "mono");
    EXPECT_EQ(get(false).channel_count, 2u);
    EXPECT_STREQ(get(false).port_type, "stereo");
}

TEST_F(Ports, AnInvalidListChangesNothing) {
    // The first request is valid by itself and the second is not. If requests were applied while
    // being checked, the output would already be mono when the second one failed.
    Req list[2] = {req(false, 0, 1, "mono"), req(true, 0, 1, "stereo")};
    EXPECT_FALSE(inst.cap->apply_configuration(inst.plugin, list, 2));
    EXPECT_EQ(get(false).channel_count, 2u);
    EXPECT_EQ(get(true).channel_count, 2u);
    EXPECT_TRUE(inst.cap->apply_configuration(inst.plugin, nullptr, 0));
    EXPECT_FALSE(inst.cap->apply_configuration(inst.plugin, nullptr, 2));
}

TEST_F(Ports, TheLaterRequestForADirectionWins) {
    // The output is asked for 1 channel and then for 2, so it ends at 2. The input request between
    // them must survive with 1.
    Req list[3] = {req(false, 0, 1, "mono"), req(true, 0, 1, nullptr), req(false, 0, 2, nullptr)};
    ASSERT_TRUE(inst.cap->apply_configuration(inst.plugin, list, 3));
    EXPECT_EQ(get(false).channel_count, 2u);
    EXPECT_EQ(get(true).channel_count, 1u);
}

TEST_F(Ports, ChannelCountsArePerInstance) {
    Req mono = req(false, 0, 1, "mono");
    ASSERT_TRUE(inst.cap->apply_configuration(inst.plugin, &mono, 1));
    // The second instance is created after the first was changed, so a count kept in shared data
    // would show up here as 1.
    khost::Instance other;
    ASSERT_TRUE(khost::create(module(), other));
    clap_audio_port_info_t info{};
    ASSERT_TRUE(other.ports->get(other.plugin, 0, false, &info));
    EXPECT_EQ(info.channel_count, 2u);
}
