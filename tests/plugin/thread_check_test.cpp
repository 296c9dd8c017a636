// The thread checks through the host's thread-check extension: a host that
// offers it and calls a main-thread entry from another thread gets the
// callback's failure answer and the instance is unchanged; a host without the
// extension is taken at its word on any thread.
#include <thread>

#include "fixture.h"

namespace {

// Runs f on a thread of its own and waits for it.
template <typename F>
void elsewhere(F f) {
    std::thread t(f);
    t.join();
}

TEST(ThreadCheck, MainThreadEntriesFromAnotherThreadAreRefused) {
    khost::Instance inst;
    ASSERT_TRUE(khost::create(module(), inst));
    const clap_plugin_t* p = inst.plugin;
    bool activated = true;
    elsewhere([&] { activated = p->activate(p, 48000, 1, 256); });
    EXPECT_FALSE(activated);
    // Still inactive: a block is not played (silence, no amplifier).
    khost::Block b;
    b.setup(2, 2, 256);
    for (auto& ch : b.in32)
        ch.assign(256, 0.3f);
    ASSERT_EQ(khost::process(inst, b, nullptr, nullptr), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(b.out32[0][100], 0.0f);

    ASSERT_TRUE(p->activate(p, 48000, 1, 256));
    ASSERT_TRUE(p->start_processing(p));
    // A deactivation and a main-thread callback from the wrong thread change nothing.
    elsewhere([&] {
        p->deactivate(p);
        p->on_main_thread(p);
    });
    for (int k = 0; k < 40; ++k)
        ASSERT_EQ(khost::process(inst, b, nullptr, nullptr), CLAP_PROCESS_CONTINUE);
    float energy = 0;
    for (float x : b.out32[0])
        energy += x * x;
    EXPECT_GT(energy, 0.0f) << "the instance stays active and plays";
    p->deactivate(p);
}

// The audio-thread entries from a thread the host does not call its audio
// thread (here: not the one running its process helper, nor its main thread,
// on which it also runs blocks by hand) are refused: no start, no block.
TEST(ThreadCheck, AudioThreadEntriesFromAnotherThreadAreRefused) {
    khost::Instance inst;
    ASSERT_TRUE(khost::create(module(), inst));
    const clap_plugin_t* p = inst.plugin;
    ASSERT_TRUE(p->activate(p, 48000, 1, 256));
    bool started = true;
    elsewhere([&] { started = p->start_processing(p); });
    EXPECT_FALSE(started);
    ASSERT_TRUE(p->start_processing(p)) << "on the main thread, where this host runs its blocks";
    khost::Block b;
    b.setup(2, 2, 256);
    for (auto& ch : b.in32)
        ch.assign(256, 0.3f);
    clap_process_status s = CLAP_PROCESS_CONTINUE;
    elsewhere([&] {
        clap_process_t proc{};
        proc.frames_count = 256;
        proc.steady_time = -1;
        proc.audio_inputs = &b.inPort;
        proc.audio_outputs = &b.outPort;
        proc.audio_inputs_count = 1;
        proc.audio_outputs_count = 1;
        khost::EventList in, out;
        proc.in_events = &in.in;
        proc.out_events = &out.out;
        s = p->process(p, &proc);
    });
    EXPECT_EQ(s, CLAP_PROCESS_ERROR);
    EXPECT_EQ(khost::process(inst, b, nullptr, nullptr), CLAP_PROCESS_CONTINUE) << "through the host's audio thread";
    p->stop_processing(p);
    p->deactivate(p);
}

TEST(ThreadCheck, InitFromAnotherThreadIsRefused) {
    khost::Host host;
    const clap_plugin_factory_t* f = module().factory;
    const clap_plugin_t* p = f->create_plugin(f, &host.record, f->get_plugin_descriptor(f, 0)->id);
    ASSERT_TRUE(p);
    bool ok = true;
    elsewhere([&] { ok = p->init(p); });
    EXPECT_FALSE(ok);
    p->destroy(p);
}

TEST(ThreadCheck, WithoutTheExtensionAnyThreadIsTaken) {
    khost::Offers offers;
    offers.threadCheck = false;
    khost::Instance inst(offers);
    ASSERT_TRUE(khost::create(module(), inst));
    const clap_plugin_t* p = inst.plugin;
    bool activated = false;
    elsewhere([&] { activated = p->activate(p, 48000, 1, 256); });
    EXPECT_TRUE(activated);
    p->deactivate(p);
}

} // namespace
