// A long session as a host would run it, with everything a host and a user
// throw at the plug-in mixed at random: block sizes 1..2048, bass notes,
// noise bursts, silence, DC, non-finite and far too hot samples, automation of
// every parameter (switches, oversampling and supply included), state saved
// and loaded mid-stream, resets, stalls, and the editor opened, ticked,
// dragged at random and closed again. Every block is checked; at the end the
// instance is torn down and must leave nothing behind.
//
// KEEL_SOAK_SECONDS sets the simulated length of the main run (the default is
// the bounded CI form); KEEL_SOAK_SEED replays one random sequence.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "amp/amp.h"
#include "plugin/plugin.h"
#include "tests/common/module.h"
#include "tests/common/xserver.h"
#include "tests/plugin/gestures.h"
#include "tests/plugin/threads.h"
#include "tests/plugin/timers.h"
#include "tools/host/host.h"

// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include <X11/Xlib.h>

#include "tests/plugin/host_window.h"

#include "tests/common/xpointer.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kMaxBlock = 2048;

// The bound on every output sample, relative to the output level. The
// amplifier never lets a sample beyond its blow-up level out: it replaces it
// by silence and restores its settled circuit (its recovery from a blown-up
// simulation). That level is 10 for the whole amplifier, which gives about
// 3.5 flat out (its speaker voltage over 24), and 500 while the after-preamp
// tap is heard, whose healthy output goes past 200 in transients. Fades only
// attenuate, and the output level glides between the levels it was set to.
// So |x| < (blow-up level) x (the largest recent output level); the level's
// +24 dB maximum (x15.85) is why the bound scales with it.
double blowUpLevel(bool tap) { return tap ? keel::kBlowUpTap : keel::kBlowUpWhole; }

double envSeconds(const char* name, double dflt) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return dflt;
    const double s = std::strtod(v, nullptr);
    return s > 0 ? s : dflt;
}

long rssKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Threads of the process before a session. The thread sanitizer starts a
// thread of its own along with the program's first other thread; one short
// thread first has it counted here rather than seen as left behind.
int threadsAtStart() {
    std::thread([] {}).join();
    return threadCount();
}

enum Kind { kBass, kNoise, kSilence, kDc, kNonFinite, kHot, kKinds };
const char* const kKindName[kKinds] = {"bass", "noise", "silence", "dc", "non-finite", "hot"};

struct Soak {
    khost::Instance& inst;
    std::mt19937_64 rng;
    double seconds;                  // simulated length of the random part
    bool withEditor = false;
    std::function<void(Soak&)> afterBlock;  // extra checks of an in-process run

    // signal
    int kind = kSilence;
    int64_t segLeft = 0;
    bool stereo = false, wide = false;
    double amp = 0.5, freq = 55, phase = 0, env = 0, dc = 0;
    int64_t noteLeft = 0;

    // bookkeeping
    int64_t clock = 0;               // samples processed
    int64_t mutedWhilePlaying = 0;   // samples of audible input with exact-zero output, in a row
    int64_t worstMuted = 0;
    int64_t slowSamples = 0;         // samples a 4x, 8x or 16x setting has lasted
    int64_t slowLimit = 0;
    double maxOut = 0, maxOverGain = 0;
    GestureTracker gestures;
    // (end of block, output level as a factor times the blow-up level of the path heard)
    std::vector<std::pair<int64_t, double>> bounds;
    double cpu[5] = {};              // thread CPU seconds in process calls per oversampling factor
    std::vector<std::string> states;
    int loads = 0, saves = 0, resets = 0, stalls = 0, editorOpens = 0, drags = 0, ticks = 0, blocks = 0;
    int64_t kindSamples[kKinds] = {};
    int64_t osSamples[5] = {};
    int64_t fullSupplySamples = 0;

    // editor
    Display* dpy = nullptr;
    Window parent = 0, child = 0;
    bool editorOpen = false;
    int64_t editorLeft = 0, nextTick = 0;
    bool buttonDown = false;
    int dragX = 0, dragY = 0;

    Soak(khost::Instance& i, uint64_t seed, double secs) : inst(i), rng(seed), seconds(secs) {}
    ~Soak() {
        if (dpy) {
            XDestroyWindow(dpy, parent);
            XCloseDisplay(dpy);
        }
    }

    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }
    bool chance(double p) { return uni(0, 1) < p; }
    double value(clap_id id) {
        double v = 0;
        inst.params->get_value(inst.plugin, id, &v);
        return v;
    }

    // ---- signal ----

    void newSegment() {
        const double w[kKinds] = {0.45, 0.12, 0.2, 0.08, 0.08, 0.07};
        double r = uni(0, 1);
        kind = 0;
        while (kind < kKinds - 1 && r >= w[kind])
            r -= w[kind++];
        double len = kind == kSilence ? (chance(0.4) ? uni(2.1, 4.0) : uni(0.05, 1.5)) : uni(0.1, 3.0);
        segLeft = int64_t(len * kRate);
        stereo = chance(0.3);
        wide = chance(0.2);
        dc = uni(-0.9, 0.9);
        noteLeft = 0;
    }

    float sample() {
        switch (kind) {
        case kSilence: return 0.0f;
        case kDc: return float(dc);
        case kNoise: return float(uni(-1, 1) * amp);
        default: break;
        }
        if (noteLeft-- <= 0) {
            // A plucked note from low B to the 12th fret of the G string.
            freq = 30.87 * std::pow(2.0, pick(41) / 12.0);
            amp = kind == kHot ? uni(2, 60) : uni(0.02, 1.0);
            env = 1;
            noteLeft = int64_t(uni(0.1, 1.2) * kRate);
        }
        env *= 0.99996;
        phase += 2 * M_PI * freq / kRate;
        if (phase > 2 * M_PI)
            phase -= 2 * M_PI;
        float x = float(amp * env * (std::sin(phase) + 0.4 * std::sin(2 * phase) + 0.15 * std::sin(3 * phase)));
        if (kind == kNonFinite && chance(0.01)) {
            const float bad[3] = {NAN, INFINITY, -INFINITY};
            x = bad[pick(3)];
        }
        return x;
    }

    // ---- automation ----

    double randomValue(int id) {
        const ParamDesc& d = PD[id];
        if (chance(0.03)) {
            const double odd[5] = {NAN, -1e9, 1e9, d.min - 1, d.max + 1};
            return odd[pick(5)];
        }
        if (id == P_OVERSAMPLING) {
            // 4x and above run slower than real time: mostly 1x and 2x, short
            // 4x stretches, shorter and rarer ones at 8x and 16x.
            const double r = uni(0, 1);
            return r < 0.55 ? 0 : r < 0.87 ? 1 : r < 0.95 ? 2 : r < 0.98 ? 3 : 4;
        }
        if (d.names)
            return pick(d.count);
        if (chance(0.1))
            return chance(0.5) ? d.min : d.max;
        return uni(d.min, d.max);
    }

    void automation(khost::EventList& ev, uint32_t n) {
        std::vector<std::pair<uint32_t, std::pair<int, double>>> list;
        if (chance(0.06)) {
            const int k = 1 + pick(3);
            for (int j = 0; j < k; ++j) {
                const int id = pick(kParamCount);
                list.push_back({uint32_t(pick(int(n))), {id, randomValue(id)}});
            }
        }
        // Keep 4x, 8x and 16x stretches short, whoever asked for them
        // (automation, state, editor).
        const long os = std::lround(value(P_OVERSAMPLING));
        if (os >= 2) {
            if (slowSamples == 0)
                slowLimit = int64_t((os == 2 ? uni(0.2, 2.0) : uni(0.1, 0.5)) * kRate);
            slowSamples += n;
            if (slowSamples > slowLimit)
                list.push_back({0, {P_OVERSAMPLING, double(pick(2))}});
        } else {
            slowSamples = 0;
        }
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& e : list)
            ev.pushValue(clap_id(e.second.first), e.second.second, e.first);
    }

    // ---- editor ----

    void openEditor() {
        ASSERT_TRUE(::openEditor(inst, parent));
        XSync(dpy, False);
        Window root, par, *kids = nullptr;
        unsigned nk = 0;
        XQueryTree(dpy, parent, &root, &par, &kids, &nk);
        ASSERT_EQ(nk, 1u);
        child = kids[0];
        XFree(kids);
        editorOpen = true;
        editorLeft = int64_t(uni(0.3, 3.0) * kRate);
        nextTick = 0;
        buttonDown = false;
        ++editorOpens;
    }

    void closeEditor() {
        inst.gui->destroy(inst.plugin);  // sometimes with the button still down
        XSync(dpy, False);
        editorOpen = false;
        child = 0;
    }

    void send(int type) { sendPointer(dpy, child, type, dragX, dragY); }

    // One editor tick: maybe a piece of a drag anywhere on the panel, then the timer.
    void tick() {
        if (!buttonDown && chance(0.3)) {
            dragX = pick(1400);
            dragY = pick(727);
            send(ButtonPress);
            buttonDown = true;
            ++drags;
        } else if (buttonDown) {
            if (chance(0.3)) {
                send(ButtonRelease);
                buttonDown = false;
            } else {
                dragY += pick(121) - 60;
                send(MotionNotify);
            }
        }
        XSync(dpy, False);
        const clap_id editorTimer = timerOf(inst.host, kEditorTimerMs);
        ASSERT_NE(editorTimer, CLAP_INVALID_ID);
        inst.timer->on_timer(inst.plugin, editorTimer);
        ++ticks;
    }

    void editor(uint32_t n) {
        if (!withEditor)
            return;
        if (!editorOpen) {
            if (chance(n / kRate * 0.15))
                openEditor();
            return;
        }
        for (nextTick -= n; nextTick <= 0; nextTick += int64_t(0.033 * kRate))
            tick();
        editorLeft -= n;
        if (editorLeft <= 0)
            closeEditor();
    }

    // ---- the run ----

    void setUpEditor() {
        if (!withEditor)
            return;
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1400, 727, 0, 0, 0);
        XMapWindow(dpy, parent);
        XSync(dpy, False);
    }

    void serve() {
        for (int k = 0; k < 8 && khost::serveCallback(inst); ++k) {
        }
    }

    // One block of n samples with its events; checks the output.
    void block(uint32_t n, khost::EventList& in) {
        khost::Block b;
        b.setup(2, 2, n, wide);
        double inPeak = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const float x = sample();
            const float y = stereo && std::isfinite(x) ? float(0.7 * x + uni(-0.01, 0.01)) : x;
            if (std::isfinite(x))
                inPeak = std::max(inPeak, double(std::fabs(x)));
            if (wide) {
                b.in64[0][i] = x;
                b.in64[1][i] = y;
            } else {
                b.in32[0][i] = x;
                b.in32[1][i] = y;
            }
        }
        khost::EventList out;
        const int os = std::clamp<int>(int(std::lround(value(P_OVERSAMPLING))), 0, 4);
        const double c0 = cpuNow();
        ASSERT_EQ(khost::process(inst, b, &in, &out), CLAP_PROCESS_CONTINUE);
        cpu[os] += cpuNow() - c0;
        gestures.take(out);
        ++blocks;

        // Finite and bounded, whatever came in. The output level glides with a
        // 20 ms time constant and the tap crossfades over 20 ms, so the largest
        // bound of the last 0.3 s holds.
        const bool tapHeard = value(P_TAP) > 0.5;
        bounds.push_back({clock + n, blowUpLevel(tapHeard) * std::pow(10.0, std::max(value(P_OUTPUT), 0.0) / 20.0)});
        while (bounds.size() > 1 && bounds[1].first <= clock + n - int64_t(0.3 * kRate))
            bounds.erase(bounds.begin());
        double bound = 0;
        for (auto& g : bounds)
            bound = std::max(bound, g.second);
        const double gain = std::pow(10.0, std::max(value(P_OUTPUT), 0.0) / 20.0);
        double peak = 0;
        bool any = false;
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < n; ++i) {
                const double y = wide ? b.out64[size_t(c)][i] : b.out32[size_t(c)][i];
                ASSERT_TRUE(std::isfinite(y)) << "sample " << i << " of a " << n << "-frame block at " << clock
                                              << " (" << kKindName[kind] << ")";
                peak = std::max(peak, std::fabs(y));
                any = any || y != 0;
            }
        maxOut = std::max(maxOut, peak);
        maxOverGain = std::max(maxOverGain, peak / gain);
        ASSERT_LT(peak, bound * 1.0001) << "at " << clock << " (" << kKindName[kind] << ")";

        // Never stuck silent: audible input with the power on gives sound
        // within a bounded time (fades, mutes and rebuild swaps are far shorter).
        const bool audible = inPeak >= 1e-3 && value(P_POWER) > 0.5;
        if (audible && !any)
            mutedWhilePlaying += n;
        else
            mutedWhilePlaying = 0;
        worstMuted = std::max(worstMuted, mutedWhilePlaying);
        ASSERT_LT(mutedWhilePlaying, int64_t(0.5 * kRate))
            << "exact silence for " << mutedWhilePlaying << " samples of " << kKindName[kind] << " input at "
            << clock;
        clock += n;
        kindSamples[kind] += n;
    }

    uint32_t blockSize() {
        const double r = uni(0, 1);
        if (r < 0.1)
            return uint32_t(1 + pick(16));
        if (r < 0.2)
            return kMaxBlock;
        return uint32_t(1 + pick(int(kMaxBlock)));
    }

    // Runs `secs` simulated seconds; `memory` collects RSS samples every 5 s.
    void run(double secs, std::vector<long>* memory = nullptr) {
        const int64_t end = clock + int64_t(secs * kRate);
        int64_t nextMem = clock;
        int64_t nextStall = clock + int64_t(uni(10, 40) * kRate);
        while (clock < end) {
            if (segLeft <= 0)
                newSegment();
            const uint32_t n = std::min<uint32_t>(blockSize(), uint32_t(std::max<int64_t>(segLeft, 1)));
            khost::EventList in;
            automation(in, n);
            block(n, in);
            if (::testing::Test::HasFatalFailure())
                return;
            segLeft -= n;
            osSamples[std::clamp<long>(std::lround(value(P_OVERSAMPLING)), 0, 4)] += n;
            fullSupplySamples += value(P_SUPPLY) > 0.5 ? n : 0;
            serve();
            if (afterBlock)
                afterBlock(*this);
            if (::testing::Test::HasFatalFailure())
                return;

            if (chance(0.003)) {
                std::string s;
                ASSERT_TRUE(khost::saveState(inst, s));
                states.push_back(s);
                if (states.size() > 4)
                    states.erase(states.begin());
                ++saves;
            }
            if (!states.empty() && chance(0.002)) {
                ASSERT_TRUE(khost::loadState(inst, states[size_t(pick(int(states.size())))]));
                ++loads;
            }
            if (chance(0.002)) {
                inst.plugin->reset(inst.plugin);
                ++resets;
            }
            if (clock >= nextStall) {
                std::this_thread::sleep_for(std::chrono::milliseconds(210 + pick(100)));
                nextStall = clock + int64_t(uni(10, 40) * kRate);
                ++stalls;
            }
            editor(n);
            if (::testing::Test::HasFatalFailure())
                return;
            if (memory && clock >= nextMem) {
                memory->push_back(rssKb());
                nextMem += int64_t(5 * kRate);
            }
        }
    }

    // Every configuration once, so that its prototype exists before memory is watched.
    void tour() {
        // 8x and 16x play fewer blocks over the same time for their build.
        for (int supply = 0; supply < 2; ++supply)
            for (int os = 0; os < 5; ++os) {
                khost::EventList ev;
                ev.pushValue(P_OVERSAMPLING, os);
                ev.pushValue(P_SUPPLY, supply);
                kind = kBass;
                segLeft = int64_t(kRate);
                const int n = os < 3 ? 400 : 100;
                for (int k = 0; k < n; ++k) {
                    block(256, ev);
                    ev.clear();
                    serve();
                    std::this_thread::sleep_for(std::chrono::milliseconds(os < 3 ? 5 : 20));
                }
            }
        segLeft = 0;
    }

    // Ends the session: closes the editor, settles the queued events, deactivates.
    void finish() {
        if (editorOpen)
            closeEditor();
        khost::EventList out;
        inst.params->flush(inst.plugin, nullptr, &out.out);
        gestures.take(out);
        EXPECT_EQ(gestures.stillOpen(), 0) << "a gesture was left open";
        EXPECT_EQ(gestures.begins, gestures.ends);
        inst.plugin->stop_processing(inst.plugin);
        inst.plugin->deactivate(inst.plugin);
    }

    std::string summary() const {
        char buf[1024];
        std::snprintf(buf, sizeof buf,
                      "%.1f s simulated in %d blocks (1x %.0f s, 2x %.0f s, 4x %.0f s, 8x %.1f s, 16x %.1f s, "
                      "full supply %.0f s); "
                      "signal bass %.0f noise %.0f silence %.0f dc %.0f non-finite %.0f hot %.0f s; "
                      "%d saves, %d loads, %d resets, %d stalls, %d editor openings, %d drags, %d ticks, "
                      "%d gestures; peak out %.2f, peak out per gain %.2f; longest muted run %.0f ms; "
                      "process CPU 1x %.1f s, 2x %.1f s, 4x %.1f s, 8x %.1f s, 16x %.1f s",
                      double(clock) / kRate, blocks, osSamples[0] / kRate, osSamples[1] / kRate,
                      osSamples[2] / kRate, osSamples[3] / kRate, osSamples[4] / kRate, fullSupplySamples / kRate,
                      kindSamples[0] / kRate, kindSamples[1] / kRate, kindSamples[2] / kRate, kindSamples[3] / kRate,
                      kindSamples[4] / kRate, kindSamples[5] / kRate, saves, loads, resets, stalls, editorOpens,
                      drags, ticks, gestures.begins, maxOut, maxOverGain, 1000.0 * worstMuted / kRate, cpu[0], cpu[1],
                      cpu[2], cpu[3], cpu[4]);
        return buf;
    }
};

uint64_t seed() {
    const char* s = std::getenv("KEEL_SOAK_SEED");
    return s && *s ? std::strtoull(s, nullptr, 10) : 20240611;
}

bool activate(khost::Instance& inst) {
    return inst.plugin->activate(inst.plugin, kRate, 1, kMaxBlock) && inst.plugin->start_processing(inst.plugin);
}

} // namespace

// The built module through dlopen, as a host has it: the long random session,
// memory that stops growing after the warm-up, and nothing left behind.
TEST(Soak, RandomSessionThroughTheModule) {
    const double seconds = envSeconds("KEEL_SOAK_SECONDS", 60);
    const int threadsBefore = threadsAtStart();
    {
        khost::Instance inst;
        ASSERT_TRUE(khost::create(module(), inst));
        ASSERT_TRUE(activate(inst));
        Soak soak(inst, seed(), seconds);
        soak.withEditor = xserver() != nullptr;
        soak.setUpEditor();
        const auto t0 = std::chrono::steady_clock::now();
        // Warm-up: every configuration's prototype, and a quarter of the session
        // (at least 30 s) for caches, allocator arenas and the editor's images.
        // A short session (the sanitizer builds run one) is all warm-up: it
        // has no time left to watch the memory in.
        const double warmUp = std::min(seconds, std::max(30.0, seconds / 4));
        soak.tour();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        soak.run(warmUp);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << soak.summary();
        std::vector<long> memory;
        soak.run(seconds - warmUp, &memory);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << soak.summary();
        soak.finish();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("soak (seed %llu): %s; %.0f s wall\n", (unsigned long long)seed(), soak.summary().c_str(), wall);
        if (seconds - warmUp < 10) {
            std::printf("no memory watch: the session has %.0f s after its warm-up, 10 s are needed\n",
                        seconds - warmUp);
        } else {
            ASSERT_GE(memory.size(), 2u);
            const long base = memory.front();
            long top = base;
            for (long m : memory)
                top = std::max(top, m);
            std::printf("resident memory after warm-up %ld kB, largest %ld kB, last %ld kB\n", base, top,
                        memory.back());
            EXPECT_LT(top - base, 16 * 1024) << "resident memory kept growing after the warm-up";
        }
    }
    EXPECT_EQ(threadCount(), threadsBefore) << "threads left behind after destroy";
}

// The same session in process, where the instance record can be watched: a
// rebuilt amplifier never waits for its swap longer than its fade (unless the
// instance is idle), no amplifier ever needs a recovery, and deactivation
// leaves no pack, job or worker behind.
TEST(Soak, RandomSessionInProcess) {
    const double seconds = envSeconds("KEEL_SOAK_SECONDS", 60) / 3;
    const int threadsBefore = threadsAtStart();
    {
        khost::Module m;
        m.factory = &FACTORY;
        khost::Instance inst;
        ASSERT_TRUE(khost::create(m, inst));
        Plugin* pl = self(inst.plugin);
        ASSERT_TRUE(activate(inst));
        Soak soak(inst, seed() + 1, seconds);
        const AmpPack* waiting = nullptr;
        int64_t waitingSince = 0;
        const keel::Amp* lastAmp[2] = {};
        int32_t lastHold[2] = {};
        int recoveries = 0;
        soak.afterBlock = [&](Soak& s) {
            if (!pl->pendingPack || pl->pendingPack != waiting || pl->idle.load()) {
                waiting = pl->pendingPack;
                waitingSince = s.clock;
            }
            ASSERT_LT(s.clock - waitingSince, int64_t(0.5 * kRate))
                << "a rebuilt amplifier has waited for its swap since " << waitingSince;
            // A recovery restarts the amplifier's hold-off at 0.1 s.
            const keel::Amp* live[2] = {pl->amp, pl->amp2Stale ? nullptr : pl->amp2};
            for (int c = 0; c < 2; ++c) {
                const keel::Amp* a = live[c];
                if (a && a->holdoff > 0 && (a != lastAmp[c] || a->holdoff > lastHold[c])) {
                    ++recoveries;
                    std::printf("recovery at %lld (%s, tap %g, os %g, level %g dB, vol %g/%g treble %g/%g)\n",
                                (long long)s.clock, kKindName[s.kind], s.value(P_TAP), s.value(P_OVERSAMPLING),
                                s.value(P_OUTPUT), s.value(P_VOL1), s.value(P_VOL2), s.value(P_TREBLE1),
                                s.value(P_TREBLE2));
                }
                lastAmp[c] = a;
                lastHold[c] = a ? a->holdoff : 0;
            }
        };
        soak.run(seconds);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << soak.summary();
        soak.finish();
        std::printf("in process (seed %llu): %s; %d recoveries\n", (unsigned long long)(seed() + 1),
                    soak.summary().c_str(), recoveries);
        // Nothing in a session, however hot or odd, blows a healthy circuit up
        // or comes near its blow-up level: no recovery may run.
        EXPECT_EQ(recoveries, 0);
        EXPECT_EQ(pl->rebuilt.load(), nullptr);
        EXPECT_EQ(pl->resettled.load(), nullptr);
        EXPECT_EQ(pl->retired.load(), nullptr);
        EXPECT_EQ(pl->pendingPack, nullptr);
        EXPECT_FALSE(pl->jobInFlight.load());
        EXPECT_FALSE(pl->worker.joinable());
        EXPECT_EQ(pl->amp, nullptr);
    }
    EXPECT_EQ(threadCount(), threadsBefore) << "threads left behind after destroy";
}
