// Failures inside a host callback, through the built module: they come back
// as CLAP's failure answer and never as an exception through the host's
// frames, and the instance stays usable.
#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fixture.h"

namespace {

// The process's address space in bytes, from /proc; 0 when unknown.
size_t addressSpace() {
    size_t kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb * 1024;
}

// Caps the address space for its lifetime, so that a large allocation fails
// instead of being granted; the old limit comes back at the end.
struct MemoryCap {
    rlimit old{};
    bool on = false;
    explicit MemoryCap(size_t headroom) {
        const size_t now = addressSpace();
        if (now == 0 || getrlimit(RLIMIT_AS, &old) != 0)
            return;
        rlimit cap = old;
        cap.rlim_cur = rlim_t(now + headroom);
        on = setrlimit(RLIMIT_AS, &cap) == 0;
    }
    ~MemoryCap() {
        if (on)
            setrlimit(RLIMIT_AS, &old);
    }
};

float playOneBlock(khost::Instance& inst) {
    khost::Block b;
    b.setup(2, 2, 256);
    for (auto& c : b.in32)
        for (uint32_t i = 0; i < 256; ++i)
            c[i] = float(0.5 * std::sin(0.05 * i));
    for (auto& c : b.out32)
        std::fill(c.begin(), c.end(), 1.0f);
    khost::process(inst, b, nullptr, nullptr);
    float peak = 0;
    for (auto& c : b.out32)
        for (float x : c)
            peak = std::max(peak, std::fabs(x));
    return peak;
}

// After a refused activation: one at 48 kHz succeeds and plays; then the
// instance is destroyed.
void expectNextActivationPlays(khost::Instance& inst) {
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    float peak = 0;
    for (int k = 0; k < 40; ++k)
        peak = std::max(peak, playOneBlock(inst));
    EXPECT_GT(peak, 0.0f) << "the next activation plays";
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    khost::destroy(inst);
}

} // namespace

using Failure = PluginTest;

// Sample rates no audio interface runs at: zero, negative, not a number,
// infinite, and rates far beyond any converter (the amplifier would settle
// its circuit for billions of samples at them). The activation answers false
// at once and the instance stays usable: it plays silence, and the next
// activation at a real rate plays.
TEST_F(Failure, AnActivationAtNoRealSampleRateAnswersFalse) {
    const double rates[] = {0.0, -48000.0, std::nan(""), INFINITY, 1e-3, 7999.0, 768001.0, 1e12};
    for (double rate : rates) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        EXPECT_FALSE(inst.plugin->activate(inst.plugin, rate, 1, 256));
        EXPECT_EQ(playOneBlock(inst), 0.0f) << "no amplifier: silence";
        inst.plugin->deactivate(inst.plugin);
    }
    expectNextActivationPlays(inst);
}

// A host announces blocks of up to 2^31 - 1 frames (the most CLAP allows) on
// a machine that cannot give the scratch buffers for them: the activation
// answers false, the instance plays silence like one never activated, and
// it can be deactivated, activated again and destroyed.
TEST_F(Failure, AnActivationWithoutMemoryAnswersFalse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators abort on a failed allocation instead of reporting it";
#endif
    // A first activation builds the amplifier's prototype while memory is plenty.
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
    inst.plugin->deactivate(inst.plugin);
    bool activated = true;
    {
        MemoryCap cap(size_t(512) << 20);
        if (!cap.on)
            GTEST_SKIP() << "the address space cannot be capped here";
        activated = inst.plugin->activate(inst.plugin, 48000, 1, uint32_t(INT_MAX));
    }
    EXPECT_FALSE(activated);
    EXPECT_EQ(playOneBlock(inst), 0.0f) << "no amplifier: silence";
    inst.plugin->deactivate(inst.plugin);
    expectNextActivationPlays(inst);
}
