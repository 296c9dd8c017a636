// Long decays into silence: a note that dies away exponentially through the
// subnormal range and on into true silence must cost no more per block than
// the note itself, and the instance must go idle (exact zeros) after 2 s of
// silence. Also: the worker and plot threads compute with flush-to-zero and
// denormals-are-zero on, seen from inside the running threads.
//
// The cost check is the one timed test of the suite: CPU time of the calling
// thread per block, compared as a ratio with a generous margin.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "fixture.h"
#include "plugin/params.h"
#include "plugin/plot.h"
#include "plugin/plugin.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 256;

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

TEST(Denormals, DecayIntoSilenceCostsNoMoreAndEndsIdle) {
    khost::Instance inst;
    ASSERT_TRUE(khost::create(module(), inst));
    khost::EventList ev;
    ev.pushValue(P_INREF, 1);  // fixed reference: the tail reaches the circuit unscaled
    ev.pushValue(P_VOL1, 8);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, kBlock));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));

    // 2 s of a held 82 Hz note, then an exponential decay with a 15 ms time
    // constant: below 1e-6 after 0.2 s, subnormal as a float after 1.3 s, zero
    // after 1.5 s; then 3 s of true silence.
    const int64_t steadyEnd = int64_t(2 * kRate), total = int64_t(6.5 * kRate);
    std::vector<double> steady, tail;
    int64_t clock = 0, quietSince = -1;
    khost::Block b;
    b.setup(2, 2, kBlock);
    while (clock < total) {
        double inPeak = 0;
        for (uint32_t i = 0; i < kBlock; ++i) {
            const int64_t t = clock + i;
            const double env = t < steadyEnd ? 0.4 : 0.4 * std::exp(-double(t - steadyEnd) / (0.015 * kRate));
            const float x = float(env * std::sin(2 * M_PI * 82.4 * double(t) / kRate));
            b.in32[0][i] = b.in32[1][i] = x;
            inPeak = std::max(inPeak, double(std::fabs(x)));
        }
        const double c0 = threadCpu();
        khost::process(inst, b, nullptr, nullptr);
        const double cost = threadCpu() - c0;
        for (int k = 0; k < 8 && khost::serveCallback(inst); ++k) {
        }
        if (clock >= int64_t(0.5 * kRate) && clock + kBlock <= steadyEnd)
            steady.push_back(cost);
        if (clock > steadyEnd && inPeak < 1e-6) {
            // From here the amplifier's signals fall through the subnormal range.
            if (quietSince < 0)
                quietSince = clock;
            if (clock < quietSince + int64_t(1.9 * kRate))
                tail.push_back(cost);
        }
        for (uint32_t i = 0; i < kBlock; ++i)
            ASSERT_TRUE(std::isfinite(b.out32[0][i]));
        clock += kBlock;
    }
    ASSERT_GT(tail.size(), 100u);
    const double s = median(steady), t = median(tail);
    EXPECT_LT(t, 3 * s) << "median CPU per block: held note " << s * 1e6 << " us, decay tail " << t * 1e6 << " us";

    // Idle follows 2 s of silence once no worker job is in flight; the knob set
    // above asks for a resettle job, which a busy machine may still be running
    // (and a scheduling gap may count as a host stall, restarting the count).
    // So play on in silence until the output is exact zeros, within a bound.
    std::fill(b.in32[0].begin(), b.in32[0].end(), 0.0f);
    std::fill(b.in32[1].begin(), b.in32[1].end(), 0.0f);
    int zeroBlocks = 0;
    for (int k = 0; k < int(60 * kRate / kBlock) && zeroBlocks < 10; ++k) {
        khost::process(inst, b, nullptr, nullptr);
        khost::serveCallback(inst);
        const bool zeros = std::all_of(b.out32[0].begin(), b.out32[0].end(), [](float y) { return y == 0.0f; });
        zeroBlocks = zeros ? zeroBlocks + 1 : 0;
    }
    EXPECT_EQ(zeroBlocks, 10) << "silence after the tail ends in idle: exact zeros";
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
}

#if defined(__x86_64__)

namespace {

// The interrupted thread's MXCSR, read from the signal frame the kernel saved.
std::atomic<unsigned> g_mxcsr{0};
std::atomic<bool> g_caught{false};

void catchMxcsr(int, siginfo_t*, void* ctx) {
    const auto* uc = static_cast<const ucontext_t*>(ctx);
    g_mxcsr.store(uc->uc_mcontext.fpregs->mxcsr);
    g_caught.store(true);
}

// Interrupts a running thread and returns its floating-point control word.
bool mxcsrOf(std::thread& t, const std::atomic<bool>& running, unsigned& out) {
    struct sigaction sa {};
    sa.sa_sigaction = catchMxcsr;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    // Past the thread's start-up code, into the job itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g_caught.store(false);
    bool got = false;
    for (int k = 0; k < 200 && !got && running.load() && t.joinable(); ++k) {
        pthread_kill(t.native_handle(), SIGUSR1);
        for (int w = 0; w < 50 && !g_caught.load(); ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got = g_caught.load();
    }
    sigaction(SIGUSR1, &old, nullptr);
    out = g_mxcsr.load();
    return got;
}

constexpr unsigned kFtzDaz = 0x8040;  // MXCSR bits 15 (flush to zero) and 6 (denormals are zero)

} // namespace

// Both jobs are held before they hand their amplifier over, so that they can
// be interrupted however fast they build; the tests stop them afterwards.
TEST(Denormals, WorkerThreadRunsWithFlushToZero) {
    khost::Host host;
    const clap_plugin_t* p = FACTORY.create_plugin(&FACTORY, &host.record, DESC.id);
    Plugin* pl = self(p);
    ASSERT_TRUE(p->activate(p, 37800, 1, 512));
    khost::Block b;
    b.setup(2, 2, 64);
    khost::process(p, host, b, nullptr, nullptr);  // takes the activation's reset
    host.callbackRequests.store(0);
    pl->values[P_SUPPLY].store(1);
    pl->dirty.store(true);
    khost::process(p, host, b, nullptr, nullptr);
    ASSERT_GT(host.callbackRequests.exchange(0), 0);
    pl->holdJobs.store(true);
    p->on_main_thread(p);  // starts the rebuild job
    ASSERT_TRUE(pl->jobInFlight.load());
    unsigned mxcsr = 0;
    ASSERT_TRUE(mxcsrOf(pl->worker, pl->jobInFlight, mxcsr)) << "the job ended before it could be looked at";
    EXPECT_EQ(mxcsr & kFtzDaz, kFtzDaz) << std::hex << "worker MXCSR " << mxcsr;
    p->deactivate(p);
    p->destroy(p);
}

TEST(Denormals, PlotThreadRunsWithFlushToZero) {
    khost::Host host;
    const clap_plugin_t* p = FACTORY.create_plugin(&FACTORY, &host.record, DESC.id);
    Plugin* pl = self(p);
    pl->sampleRate = 35280;
    pl->values[P_SUPPLY].store(1);
    pl->holdJobs.store(true);
    std::vector<double> cur, ref;
    plotData(*pl, cur, ref);  // no plot cores yet: starts the plot job
    ASSERT_TRUE(pl->plotBusy.load());
    unsigned mxcsr = 0;
    ASSERT_TRUE(mxcsrOf(pl->plotThread, pl->plotBusy, mxcsr)) << "the job ended before it could be looked at";
    EXPECT_EQ(mxcsr & kFtzDaz, kFtzDaz) << std::hex << "plot thread MXCSR " << mxcsr;
    p->destroy(p);
}

#endif
