// The audio thread's promise, checked through the built module as a host
// drives it: inside process nothing allocates, frees or takes a lock, in
// every situation a session brings. While process runs on the test's thread,
// every allocation and free (the counting allocator's trap) and every
// mutex, read-write lock, semaphore or futex wait (the functions below,
// which the module finds in this program before the C library) is caught;
// the first one fails the test with the situation's name and the call stack.
// The main thread's work (callbacks, the worker's jobs) runs between blocks,
// untrapped, as in a host.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <string>
#include <thread>

#include "bench/hard_signals.h"
#include "common/alloc_counter.h"
#include "plugin/fixture.h"
#include "plugin/params.h"

namespace {

// The first call caught inside process: what it was, in which situation,
// and its call stack. Written only by the trapped thread.
struct Caught {
    std::atomic<long> hits{0};
    const char* what = nullptr;
    const char* situation = nullptr;
    void* frames[48] = {};
    int depth = 0;
};
Caught gCaught;
const char* gSituation = "";
thread_local bool tInProcess = false;

void caught(const char* what) {
    if (gCaught.hits.fetch_add(1) != 0)
        return;
    gCaught.what = what;
    gCaught.situation = gSituation;
    gCaught.depth = backtrace(gCaught.frames, 48);
}

// The C library's function behind one of ours, looked up on first use (a
// lock may be taken before this program's constructors run).
template <typename F>
F real(F& slot, const char* name) {
    if (!slot)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}

using Lock = int (*)(pthread_mutex_t*);
using RwLock = int (*)(pthread_rwlock_t*);
using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
using SemWait = int (*)(sem_t*);
using Syscall = long (*)(long, ...);
Lock realLock, realTryLock;
RwLock realRdLock, realWrLock;
CondWait realCondWait;
SemWait realSemWait;
Syscall realSyscall;

} // namespace

// Exported (the build hides symbols by default), so that the module binds to them.
extern "C" {

[[gnu::visibility("default")]] int pthread_mutex_lock(pthread_mutex_t* m) {
    if (tInProcess)
        caught("pthread_mutex_lock");
    return real(realLock, "pthread_mutex_lock")(m);
}

[[gnu::visibility("default")]] int pthread_mutex_trylock(pthread_mutex_t* m) {
    if (tInProcess)
        caught("pthread_mutex_trylock");
    return real(realTryLock, "pthread_mutex_trylock")(m);
}

[[gnu::visibility("default")]] int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    if (tInProcess)
        caught("pthread_rwlock_rdlock");
    return real(realRdLock, "pthread_rwlock_rdlock")(l);
}

[[gnu::visibility("default")]] int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    if (tInProcess)
        caught("pthread_rwlock_wrlock");
    return real(realWrLock, "pthread_rwlock_wrlock")(l);
}

[[gnu::visibility("default")]] int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    if (tInProcess)
        caught("pthread_cond_wait");
    return real(realCondWait, "pthread_cond_wait")(c, m);
}

[[gnu::visibility("default")]] int sem_wait(sem_t* s) {
    if (tInProcess)
        caught("sem_wait");
    return real(realSemWait, "sem_wait")(s);
}

// Atomic waits and the standard library's own locks reach the kernel's futex
// through syscall.
[[gnu::visibility("default")]] long syscall(long n, ...) {
    va_list ap;
    va_start(ap, n);
    long a[6];
    for (long& x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (tInProcess && n == SYS_futex && ((a[1] & FUTEX_CMD_MASK) == FUTEX_WAIT ||
                                         (a[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET || (a[1] & FUTEX_CMD_MASK) == FUTEX_LOCK_PI))
        caught("futex wait");
    return real(realSyscall, "syscall")(n, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 256;

struct Realtime : PluginTest {
    khost::Block b;
    khost::EventList events, outEvents;
    size_t clock = 0;

    void SetUp() override {
        PluginTest::SetUp();
        // Warm the stack walker, which loads its library on first use.
        void* f[4];
        backtrace(f, 4);
        outEvents.bytes.reserve(1 << 16);
        outEvents.offsets.reserve(1 << 12);
        ASSERT_TRUE(inst.plugin->activate(inst.plugin, kRate, 1, 1024));
        ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    }
    void TearDown() override {
        inst.plugin->stop_processing(inst.plugin);
        inst.plugin->deactivate(inst.plugin);
    }

    std::vector<float> hard; // when set, the signal both channels play instead of the bass line

    // Queues a parameter change for the next block (outside the trap).
    void set(clap_id id, double v) { events.pushValue(id, v); }

    // One block of a bass line, the right channel a little different unless
    // `same`, processed with the trap set. Fails on the first thing caught
    // inside process.
    void play(uint32_t inCh, uint32_t outCh, bool same) {
        b.setup(inCh, outCh, kBlock);
        for (uint32_t c = 0; c < inCh; ++c)
            for (uint32_t i = 0; i < kBlock; ++i) {
                const double t = double(clock + i) / kRate;
                b.in32[c][i] = hard.empty() ? float(0.4 * std::sin(2 * M_PI * 55 * t) * (same || c == 0 ? 1.0 : 0.9))
                                            : hard[size_t(clock + i) % hard.size()];
            }
        clock += kBlock;
        outEvents.clear();
        tTrap = caught;
        tInProcess = true;
        khost::process(inst, b, &events, &outEvents);
        tInProcess = false;
        tTrap = nullptr;
        events.clear();
        expectNothingCaught();
    }

    // A block, then the main thread's callbacks.
    void block(uint32_t inCh = 2, uint32_t outCh = 2, bool same = false) {
        play(inCh, outCh, same);
        while (khost::serveCallback(inst)) {
        }
    }

    void blocks(int n, uint32_t inCh = 2, uint32_t outCh = 2, bool same = false) {
        for (int k = 0; k < n && !HasFatalFailure(); ++k)
            block(inCh, outCh, same);
    }

    // Plays until the main thread has been asked for `calls` times, serving
    // each: the first starts a worker job, the second comes once the audio
    // thread has taken its pack. False after `seconds` of waiting.
    bool untilCalls(int calls, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (calls > 0 && std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
            play(2, 2, false);
            if (khost::serveCallback(inst))
                --calls;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return calls == 0;
    }

    void expectNothingCaught() {
        if (gCaught.hits.load() == 0)
            return;
        std::string stack;
        char** names = backtrace_symbols(gCaught.frames, gCaught.depth);
        for (int k = 0; k < gCaught.depth; ++k)
            stack += std::string("  ") + (names ? names[k] : "?") + "\n";
        free(names);
        FAIL() << gCaught.what << " inside process while " << gCaught.situation << " (" << gCaught.hits.load()
               << " in all); call stack (addr2line -e the module for its frames):\n"
               << stack;
    }
};

// A whole session, situation by situation.
TEST_F(Realtime, ProcessNeverAllocatesFreesOrLocks) {
    gSituation = "starting (the reset to the settled amplifier)";
    blocks(4, 2, 2, true);

    gSituation = "splitting the channels (the right amplifier copied from the left)";
    blocks(8);
    gSituation = "playing steadily in stereo";
    blocks(40);
    gSituation = "merging the channels";
    blocks(200, 2, 2, true);
    gSituation = "going mono";
    blocks(10, 1, 1);
    gSituation = "going stereo again";
    blocks(10);

    gSituation = "automating every knob every block";
    for (int k = 0; k < 120 && !HasFatalFailure(); ++k) {
        const double u = 0.5 + 0.5 * std::sin(0.1 * k);
        set(P_VOL1, 10 * u);
        set(P_BASS1, k % 40 < 5 ? 0.0 : 10 * (1 - u));  // ends of the track: full compiles
        set(P_TREBLE1, 10 * u * u);
        set(P_VOL2, 10 - 10 * u);
        set(P_BASS2, 5 + 5 * std::cos(0.07 * k));
        set(P_TREBLE2, k % 30 < 3 ? 10.0 : 3.0);
        set(P_MISMATCH, 10 * u);
        set(P_LEVEL, 50 + 100 * u);
        set(P_OUTPUT, -6 * u);
        block();
    }

    // Hot signals at 1x: most steps are solved by continuation, some by the
    // fallbacks.
    gSituation = "playing hard (a plucked attack, noise and a 7 kHz tone at 5 V, volume 10)";
    set(P_VOL1, 10);
    set(P_LEVEL, 5000);
    for (int kind : {keelbench::kHardPluck, keelbench::kHardNoise, keelbench::kHardSine7k}) {
        hard = keelbench::hardSignal(kind, 0.1, kRate);
        blocks(10);
    }
    hard.clear();
    set(P_VOL1, 5);
    set(P_LEVEL, 100);
    blocks(10);

    struct Switch {
        const char* situation;
        clap_id id;
        double value;
    } switches[] = {
        {"switching the jack to guitar", P_JACK, 1}, {"switching the jack to instrument", P_JACK, 2},
        {"switching the taper", P_TAPER, 2},         {"switching the jack to bass", P_JACK, 0},
        {"switching the speaker on", P_SPEAKER, 1},  {"switching the power off", P_POWER, 0},
        {"switching the power on", P_POWER, 1},      {"switching the mains to 50 Hz", P_MAINS, 1},
        {"switching the tap after the preamp", P_TAP, 1}, {"turning a knob on the tap", P_VOL1, 2},
        {"switching the jack on the tap", P_JACK, 2}, {"switching the tap back", P_TAP, 0},
        {"switching the taper back", P_TAPER, 0},
    };
    for (const Switch& s : switches) {
        gSituation = s.situation;
        set(s.id, s.value);
        blocks(30);
    }
    gSituation = "two switches in quick succession";
    set(P_JACK, 1);
    block();
    set(P_TAPER, 1);
    blocks(30);

    gSituation = "the host's reset";
    inst.plugin->reset(inst.plugin);
    blocks(20);
    gSituation = "the host's reset with the knobs away from the settled amplifier's";
    set(P_VOL1, 9);
    set(P_JACK, 2);
    block();
    inst.plugin->reset(inst.plugin);
    blocks(20);
    gSituation = "a stall between blocks (a reset)";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    blocks(10);

    gSituation = "taking over a resettled amplifier";
    EXPECT_TRUE(untilCalls(2, 120)) << "no resettled amplifier arrived";

    struct Rebuild {
        const char* situation;
        clap_id id;
        double value;
        clap_id knob;  // turned after the hand-over, fewer blocks than a resettle waits for
    } rebuilds[] = {
        {"taking over a rebuilt amplifier (2x)", P_OVERSAMPLING, 1, P_TREBLE2},
        {"taking over a rebuilt amplifier (8x)", P_OVERSAMPLING, 3, P_BASS2},
        {"taking over a rebuilt amplifier (16x)", P_OVERSAMPLING, 4, P_TREBLE2},
        {"taking over a rebuilt amplifier (1x again)", P_OVERSAMPLING, 0, P_VOL2},
        {"taking over a rebuilt amplifier (full supply)", P_SUPPLY, 1, P_BASS1},
        {"taking over a rebuilt amplifier (simple supply again)", P_SUPPLY, 0, P_TREBLE1},
    };
    for (const Rebuild& r : rebuilds) {
        gSituation = r.situation;
        set(r.id, r.value);
        EXPECT_TRUE(untilCalls(2, 300)) << "no rebuilt amplifier arrived";
        gSituation = "playing after a hand-over with a knob moving";
        for (int k = 0; k < 40 && !HasFatalFailure(); ++k) {
            set(r.knob, 0.25 * k);
            block();
        }
    }
}

} // namespace

// The LV2 edition's run under the same trap, its module loaded from the
// built bundle: control ports moved, switches, a block longer than the
// host's announced maximum, NaN in a port, an unconnected input, a state
// restored between blocks and rebuilds through a worker that only counts
// its requests (it allocates nothing when run schedules), served between blocks.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <map>
#include <vector>

namespace {

struct Lv2Realtime : ::testing::Test {
    void* so = nullptr;
    const LV2_Descriptor* desc = nullptr;
    LV2_Handle h = nullptr;
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle self, const char* uri) -> LV2_URID {
                         auto& ids = static_cast<Lv2Realtime*>(self)->ids;
                         auto it = ids.find(uri);
                         return it != ids.end() ? it->second : (ids[uri] = LV2_URID(ids.size() + 1));
                     }};
    std::atomic<int> requests{0};
    LV2_Worker_Schedule schedule{this, [](LV2_Worker_Schedule_Handle self, uint32_t, const void*) {
                                     static_cast<Lv2Realtime*>(self)->requests.fetch_add(1);
                                     return LV2_WORKER_SUCCESS;
                                 }};
    int32_t maxBlock = 256;
    std::vector<LV2_Options_Option> options;
    std::vector<float> inL, inR, outL, outR;
    float latency = 0;
    float controls[64] = {};
    size_t clock = 0;

    void SetUp() override {
        void* f[4];
        backtrace(f, 4);
        // Loaded once and kept, as the .clap is: the leak checker cannot look
        // into a module after it is unloaded.
        static void* module = dlopen(KEEL_LV2_MODULE, RTLD_NOW | RTLD_LOCAL);
        so = module;
        ASSERT_TRUE(so) << dlerror();
        auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(so, "lv2_descriptor"));
        ASSERT_TRUE(entry);
        desc = entry(1);  // the stereo edition: in_l, in_r, out_l, out_r, latency, then the controls
        ASSERT_TRUE(desc);
        options = {{LV2_OPTIONS_INSTANCE, 0, map.map(this, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                    map.map(this, LV2_ATOM__Int), &maxBlock},
                   {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        LV2_Feature mapF{LV2_URID__map, &map}, optF{LV2_OPTIONS__options, options.data()},
            workF{LV2_WORKER__schedule, &schedule};
        const LV2_Feature* features[] = {&mapF, &optF, &workF, nullptr};
        h = desc->instantiate(desc, kRate, "", features);
        ASSERT_TRUE(h);
        for (uint32_t p = 0; p < 4; ++p)
            desc->connect_port(h, p, nullptr);
        desc->connect_port(h, 4, &latency);
        // A playing amplifier: the knobs at 5, power on, 100 mV; the rest at 0.
        for (int id : {P_VOL1, P_TREBLE1, P_BASS1, P_VOL2, P_TREBLE2, P_BASS2})
            controls[id] = 5;
        controls[P_POWER] = 1;
        controls[P_LEVEL] = 100;
        // The controls in table order from port 5; the hidden standby switch
        // and the level's dBu view have none.
        uint32_t port = 5;
        for (int id = 0; id < kParamCount; ++id)
            if (id != P_STANDBY && id != P_LEVEL_DBU)
                desc->connect_port(h, port++, &controls[id]);
        desc->activate(h);
    }
    void TearDown() override {
        if (h) {
            desc->deactivate(h);
            desc->cleanup(h);
        }
    }

    // One run of `frames` with the trap set; `right` false leaves the right input unconnected.
    void play(uint32_t frames, bool right = true) {
        inL.assign(frames, 0);
        inR.assign(frames, 0);
        outL.assign(frames, 0);
        outR.assign(frames, 0);
        for (uint32_t i = 0; i < frames; ++i) {
            const double t = double(clock + i) / kRate;
            inL[i] = float(0.4 * std::sin(2 * M_PI * 55 * t));
            inR[i] = 0.9f * inL[i];
        }
        clock += frames;
        desc->connect_port(h, 0, inL.data());
        desc->connect_port(h, 1, right ? inR.data() : nullptr);
        desc->connect_port(h, 2, outL.data());
        desc->connect_port(h, 3, outR.data());
        tTrap = caught;
        tInProcess = true;
        desc->run(h, frames);
        tInProcess = false;
        tTrap = nullptr;
        if (gCaught.hits.load() != 0) {
            std::string stack;
            char** names = backtrace_symbols(gCaught.frames, gCaught.depth);
            for (int k = 0; k < gCaught.depth; ++k)
                stack += std::string("  ") + (names ? names[k] : "?") + "\n";
            free(names);
            FAIL() << gCaught.what << " inside run while " << gCaught.situation << "\n" << stack;
        }
    }
    // Serves the worker's requests as a host's worker thread does.
    bool serve() {
        const int n = requests.exchange(0);
        const auto* w = static_cast<const LV2_Worker_Interface*>(desc->extension_data(LV2_WORKER__interface));
        for (int k = 0; k < n; ++k) {
            const char token = 0;
            w->work(h, nullptr, nullptr, 1, &token);
        }
        return n > 0;
    }
    void blocks(int n, uint32_t frames = 256) {
        for (int k = 0; k < n && !HasFatalFailure(); ++k) {
            play(frames);
            serve();
        }
    }
    // Plays until the worker has been asked `calls` times; false after `seconds`.
    bool untilRequests(int calls, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (calls > 0 && std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
            play(256);
            if (serve())
                --calls;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return calls == 0;
    }
};

TEST_F(Lv2Realtime, RunNeverAllocatesFreesOrLocks) {
    gCaught.hits.exchange(0);
    gSituation = "LV2: starting";
    blocks(10);
    gSituation = "LV2: moving every knob every block";
    for (int k = 0; k < 60 && !HasFatalFailure(); ++k) {
        const float u = 0.5f + 0.5f * std::sin(0.1f * k);
        controls[P_VOL1] = 10 * u;
        controls[P_BASS1] = 10 * (1 - u);
        controls[P_TREBLE2] = 10 * u * u;
        controls[P_OUTPUT] = -6 * u;
        blocks(1);
    }
    gSituation = "LV2: switching the jack and the speaker";
    controls[P_JACK] = 2;
    controls[P_SPEAKER] = 1;
    blocks(30);
    gSituation = "LV2: a block longer than the announced maximum";
    play(1000);
    gSituation = "LV2: NaN in a control port";
    controls[P_VOL2] = std::nanf("");
    blocks(5);
    gSituation = "LV2: an unconnected input";
    play(256, false);

    gSituation = "LV2: a state restored between blocks";
    const auto* st = static_cast<const LV2_State_Interface*>(desc->extension_data(LV2_STATE__interface));
    ASSERT_TRUE(st);
    struct Src {
        LV2_URID key, type;
        std::string text;
    } src{map.map(this, "http://brasswick.com/lv2/grundel-keelhorn#state"), map.map(this, LV2_ATOM__String),
          "keelhorn state 1\n1=3\n16=1\nend 2\n"};
    auto retrieve = [](LV2_State_Handle sh, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
        auto* s = static_cast<Src*>(sh);
        if (key != s->key)
            return nullptr;
        *size = s->text.size() + 1;
        *type = s->type;
        *flags = LV2_STATE_IS_POD;
        return s->text.c_str();
    };
    EXPECT_EQ(st->restore(h, retrieve, &src, 0, nullptr), LV2_STATE_SUCCESS);
    blocks(20);

    for (double os : {1.0, 2.0, 3.0, 4.0, 0.0}) {
        gSituation = "LV2: taking over a rebuilt amplifier";
        controls[P_OVERSAMPLING] = float(os);
        EXPECT_TRUE(untilRequests(2, 300)) << "no rebuilt amplifier arrived";
        gSituation = "LV2: playing after a hand-over";
        blocks(20);
    }
    EXPECT_EQ(latency, 31.0f);
}

} // namespace
