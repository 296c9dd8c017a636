/*
 * Checks the CLAP module as a host meets it, from its exported symbol through the factory to a
 * plug-in instance and its extension tables. The first test runs nm on the module's file; the
 * later ones call through the pointers that module() holds. The Entry tests look up factory,
 * descriptor and plug-in themselves, while the Extensions tests work on the fixture's ready-made
 * instance.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fixture.h"
#include "plugin/params.h"

TEST(Entry, OnlyClapEntryIsExported) {
    // The -D switch reads the dynamic symbol table, which is what a host's loader sees, and
    // --defined-only drops imported symbols. The single quotes keep a path with spaces one shell
    // word.
    std::string cmd = std::string("nm -D --defined-only '") + KEEL_CLAP_PATH + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, f))
        out += line;
    // pclose returns the shell's exit status, so a missing or failing nm is reported as such
    // before its output is judged.
    ASSERT_EQ(pclose(f), 0) << "nm failed";
    // Each line is "<address> <type> <name>"; exactly one defined symbol.
    ASSERT_NE(out.find(" clap_entry\n"), std::string::npos) << out;
    // A line too long for the buffer arrives from fgets in pieces that join again in out, so
    // newlines still count symbols.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Entry, VersionAndFactoryLookup) {
    const clap_plugin_entry_t* e = module().entry;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->clap_version.major, 1u);
    EXPECT_EQ(e->clap_version.minor, 2u);
    EXPECT_EQ(e->clap_version.revision, 2u);
    EXPECT_EQ(e->get_factory(CLAP_PLUGIN_FACTORY_ID), module().factory);
    // Near misses such as an added dot or upper case show that the whole id is compared, case
    // included.
    for (const char* id : {"clap.plugin-factory.", "clap.plugin-invalidation-factory", "", "CLAP.PLUGIN-FACTORY"})
        EXPECT_EQ(e->get_factory(id), nullptr) << id;
    EXPECT_EQ(e->get_factory(nullptr), nullptr);
}

TEST(Entry, FactoryOffersOneDescriptor) {
    const clap_plugin_factory_t* f = module().factory;
    EXPECT_EQ(f->get_plugin_count(f), 1u);
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    // Index 1 is the first past the count, and UINT32_MAX would pass a bounds check done on a
    // signed int, where it turns into -1.
    for (uint32_t k : {1u, 2u, 1000u, UINT32_MAX})
        EXPECT_EQ(f->get_plugin_descriptor(f, k), nullptr) << k;

    EXPECT_EQ(d->clap_version.major, 1u);
    EXPECT_STREQ(d->name, "Grundel Keelhorn Bass Amp");
    EXPECT_STREQ(d->vendor, "brasswick");
    EXPECT_STREQ(d->version, "1.31");
    EXPECT_STREQ(d->description,
                 "Tube bass amp after the 1-66 factory schematic: 6SL7 preamps and phase inverter, 6L6GC power amp "
                 "with feedback, 5AR4 power supply, optional 15\" speaker");
    ASSERT_NE(d->url, nullptr);
    ASSERT_NE(d->manual_url, nullptr);
    ASSERT_NE(d->support_url, nullptr);
    EXPECT_STREQ(d->url, "");
    EXPECT_STREQ(d->manual_url, "");
    EXPECT_STREQ(d->support_url, "");
    // Must stop the test on null, since strchr below would read through the pointer.
    ASSERT_NE(d->id, nullptr);
    EXPECT_NE(std::strchr(d->id, '.'), nullptr) << "reverse-domain id expected";
    const char* want[] = {"audio-effect", "distortion", "stereo"};
    int k = 0;
    // The list ends with a null pointer. The check on k stops a fourth feature before want[3] is
    // read, and a list of two leaves k at 2 and fails after the loop.
    for (; d->features[k]; ++k) {
        ASSERT_LT(k, 3);
        EXPECT_STREQ(d->features[k], want[k]);
    }
    EXPECT_EQ(k, 3);
}

TEST(Entry, CreateRequiresTheExactId) {
    const clap_plugin_factory_t* f = module().factory;
    khost::Host host;
    std::string id = f->get_plugin_descriptor(f, 0)->id;
    // One character more and one less catch a comparison that stops at the shorter string's end.
    for (std::string wrong : {id + "x", id.substr(0, id.size() - 1), std::string(""), std::string("com.other.plugin")})
        EXPECT_EQ(f->create_plugin(f, &host.record, wrong.c_str()), nullptr) << wrong;
    EXPECT_EQ(f->create_plugin(f, &host.record, nullptr), nullptr);
    const clap_plugin_t* p = f->create_plugin(f, &host.record, id.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->desc, f->get_plugin_descriptor(f, 0));
    // Checked ahead of init, so that requests made there don't count against create.
    EXPECT_EQ(host.callbackRequests.load(), 0) << "create must not call the host";
    EXPECT_TRUE(p->init(p));
    p->destroy(p);
}

using Extensions = PluginTest;

TEST_F(Extensions, TablesByIdAndUnknownIds) {
    auto ext = [&](const char* id) { return inst.plugin->get_extension(inst.plugin, id); };
    EXPECT_NE(ext("clap.params"), nullptr);
    EXPECT_NE(ext("clap.audio-ports"), nullptr);
    EXPECT_NE(ext("clap.latency"), nullptr);
    const void* cap = ext("clap.configurable-audio-ports/1");
    EXPECT_NE(cap, nullptr);
    // The draft id is an alias and has to return the same table as the final one.
    EXPECT_EQ(ext("clap.configurable-audio-ports.draft1"), cap);
    for (const char* id : {"clap.note-ports", "clap.params.", "clap.param", "", "clap.configurable-audio-ports",
                           "clap.audio-ports-config"})
        EXPECT_EQ(ext(id), nullptr) << id;
    EXPECT_EQ(ext(nullptr), nullptr);
    // Tables are static: every instance gets the same ones.
    khost::Instance other;
    ASSERT_TRUE(khost::create(module(), other));
    EXPECT_EQ(other.params, inst.params);
    EXPECT_EQ(other.ports, inst.ports);
}

TEST_F(Extensions, LatencyIs31InEveryState) {
    ASSERT_NE(inst.latency, nullptr);
    EXPECT_EQ(inst.latency->get(inst.plugin), 31u);
    // At every oversampling factor, whose filters delay the signal by as
    // much as the 1x delay line.
    for (int position = 0; position < kOsPositions; ++position) {
        // The factor is set while the instance is inactive, so each activation starts with it; the
        // deactivate below restores that for the next pass.
        khost::EventList ev;
        ev.pushValue(P_OVERSAMPLING, position);
        inst.params->flush(inst.plugin, &ev.in, nullptr);
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 512));
        EXPECT_EQ(inst.latency->get(inst.plugin), 31u) << OS_FACTOR[position] << "x";
        inst.plugin->deactivate(inst.plugin);
    }
}

TEST_F(Extensions, LifecycleCallbacks) {
    EXPECT_TRUE(inst.plugin->activate(inst.plugin, 48000, 32, 4096));
    EXPECT_TRUE(inst.plugin->start_processing(inst.plugin));
    inst.plugin->reset(inst.plugin);
    inst.plugin->stop_processing(inst.plugin);
    // A new activate needs this first; the second one brings other frame limits, 1 to 64 after 32
    // to 4096.
    inst.plugin->deactivate(inst.plugin);
    // Activation may be repeated, and destroy is allowed while active.
    EXPECT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 64));
    khost::destroy(inst);
}
