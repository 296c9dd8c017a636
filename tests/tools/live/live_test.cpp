// `keelhorn live` against a real JACK server (the dummy back end) that each
// test starts under its own name: what it plays equals an offline render
// through the same module, its state survives a restart, and its errors
// are one line with nothing written and no client left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "jack_server.h"
#include "test_clients.h"
#include "tools/audio.h"
#include "tools/cli/bass.h"
#include "tools/cli/render.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;

int lineCount(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

// Whether any client whose name begins with `prefix` still has a port.
bool hasPorts(jack_client_t* c, const std::string& prefix) {
    const char** ports = jack_get_ports(c, ("^" + prefix).c_str(), nullptr, 0);
    const bool any = ports && ports[0];
    if (ports)
        jack_free(ports);
    return any;
}

// A server and the test's two clients, for one test.
class LiveJack : public ::testing::Test {
public:
    JackServer server;
    fs::path dir;

protected:
    void SetUp() override {
        // libjack reports each failed connection while the server starts.
        jack_set_error_function([](const char*) {});
        if (!onPath("jackd"))
            GTEST_SKIP() << "jackd is not installed (Debian package jackd2)";
        dir = scratchDir();
        ASSERT_TRUE(server.start((dir / "jackd.log").string())) << readText((dir / "jackd.log").string());
    }

public:
    std::vector<std::string> liveArgs(const std::vector<std::string>& extra) const {
        std::vector<std::string> a = {"live", "--no-gui", "--name", "live"};
        if (std::find(extra.begin(), extra.end(), "--plugin") == extra.end())
            a.insert(a.end(), {"--plugin", KEEL_CLAP_PATH});
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    std::string state(const std::string& name) const { return (dir / name).string(); }

    // Runs a session to its start line, then ends it with SIGTERM. The exit code.
    int session(const std::vector<std::string>& extra, const std::string& tag, Keelhorn& k) {
        k.start(liveArgs(extra), server.env(), dir.string(), tag);
        EXPECT_TRUE(k.waitFor("keelhorn live: client 'live'")) << readText(k.err);
        return k.stop(SIGTERM);
    }
};

// What the witnesses of a take report as missed cycles: the server's log,
// the recorder's xrun callback, the live host's own count (its closing
// line), and breaks in the frame times the test's two clients saw. A
// missed cycle loses input or repeats output, so a take with any of them is
// no ground for comparing. A server too starved to run the signal's cycles
// in twenty times its length counts as well.
struct Missed {
    int server = 0, recorder = 0, live = 0, gaps = 0;
    bool late = false;

    bool any() const { return server > 0 || recorder > 0 || live > 0 || gaps > 0 || late; }
    std::string text() const {
        return "jackd reported " + std::to_string(server) + ", the recorder's xrun callback " +
               std::to_string(recorder) + ", keelhorn live " + std::to_string(live) + ", " + std::to_string(gaps) +
               " breaks in the clients' frame times" + (late ? ", the signal not played in time" : "");
    }
};

// What one live session played: the input the plug-in got from its first
// block on, and its two outputs over the same frames.
struct Take {
    std::vector<float> in, outL, outR;
    size_t fedEnd = 0;  // just past the signal's last sample in `in`
    uint32_t latency = 0;
    Missed missed;      // over the whole session
};

// The xrun count of keelhorn live's closing line; -1 when there is none.
int liveXruns(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("keelhorn live: ([0-9]+) xruns?, ")))
        return -1;
    return std::stoi(m[1]);
}

// Plays `signal` through a live session (with `sets`) from a feeding client
// into a recording one, and lines both up cycle by cycle.
void playThrough(LiveJack& t, const std::vector<float>& signal, const std::vector<std::string>& sets, Take& take);

TEST_F(LiveJack, PlaysWhatAnOfflineRenderGives) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The instrumented amplifier runs at about three quarters of real time on
    // the test machine: takes miss or shift cycles, and nothing lines up.
    GTEST_SKIP() << "a sanitizer build cannot play in real time; the optimised build compares";
#endif
    const std::vector<float> signal = kcli::demoBass(kRate, 1.5);
    // A take in which cycles were missed (a loaded machine) is played again;
    // when every take missed some, only this comparison is given up.
    constexpr int kTakes = 5;
    Take take;
    int played = 0;
    while (played < kTakes) {
        take = Take{};
        ++played;
        playThrough(*this, signal, {"--set", "Volume 1=6"}, take);
        if (HasFatalFailure())
            return;
        if (!take.missed.any())
            break;
        if (played < kTakes)
            std::printf("take %d missed cycles (%s): played again\n", played, take.missed.text().c_str());
    }
    if (take.missed.any())
        GTEST_SKIP() << "xruns counted: the server missed cycles in every one of " << kTakes
                     << " takes (the last: " << take.missed.text() << "); the machine is too busy to compare";
    const std::vector<float>& in = take.in;
    const std::vector<float>& outL = take.outL;
    const std::vector<float>& outR = take.outR;
    const size_t fedEnd = take.fedEnd;
    const uint32_t latency = take.latency;

    const fs::path inFile = dir / "in.wav", outFile = dir / "offline.wav";
    ASSERT_TRUE(writeAudio(inFile.string(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, in));
    kcli::RenderOptions o;
    o.in = inFile.string();
    o.out = outFile.string();
    o.plugin = KEEL_CLAP_PATH;
    o.block = kPeriod;
    o.sets = {{"Volume 1", "6"}};
    kcli::RenderResult r;
    std::string error;
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    ASSERT_EQ(r.latency, latency);
    Audio y;
    ASSERT_TRUE(readAudio(outFile, y));
    ASSERT_EQ(y.samples.size(), in.size());

    // Compared up to two periods past the signal's end: the session went on
    // for longer, but stopped playing before the recorder did.
    const size_t compared = std::min(in.size() - latency, fedEnd + 2 * kPeriod);
    double worst = 0, peak = 0, worstRight = 0;
    for (size_t j = 0; j < compared; ++j) {
        worst = std::max(worst, double(std::fabs(y.samples[j] - outL[j + latency])));
        peak = std::max(peak, double(std::fabs(y.samples[j])));
    }
    for (size_t j = 0; j < compared; ++j)
        worstRight = std::max(worstRight, double(std::fabs(outL[j] - outR[j])));
    EXPECT_GT(peak, 0.05) << "the signal did not come through";
    EXPECT_LE(worst, 1e-6) << "live and offline differ";
    // The right output plays the plug-in's right channel: the same amplifier.
    EXPECT_LE(worstRight, 1e-3) << "the right output is not the amplifier's";
}

void playThrough(LiveJack& t, const std::vector<float>& signal, const std::vector<std::string>& sets, Take& take) {
    Feeder feed;
    feed.signal = signal;
    Recorder rec(size_t(kRate) * 30);
    ASSERT_TRUE(startClients([&](const char* n) { return t.server.open(n); }, feed, rec));
    const size_t logFrom = t.server.logEnd();
    // Every take starts from the defaults, as the offline render does: the
    // state an earlier take saved holds its input reference peak.
    fs::remove(t.state("live.state"));
    Keelhorn k;
    std::vector<std::string> args = {"--state", t.state("live.state"), "--in", "feed:out", "--out", "rec:left",
                                     "--out", "rec:right"};
    args.insert(args.end(), sets.begin(), sets.end());
    k.start(t.liveArgs(args), t.server.env(), t.dir.string(), "live");
    ASSERT_TRUE(k.waitFor("keelhorn live: client 'live'")) << readText(k.err);
    std::smatch m;
    const std::string startLine = readText(k.out);
    ASSERT_TRUE(std::regex_search(startLine, m, std::regex("48000 Hz, 1024 frames a period.*plug-in ([0-9]+) ")))
        << startLine;
    take.latency = uint32_t(std::stoul(m[1]));

    // The feeder starts once the live host plays (its output at rest is not
    // exactly zero): in a slow build (a sanitizer's) the first block comes
    // well after the start line, and a signal fed before it would be lost.
    const auto playing = std::chrono::steady_clock::now() + 10s;
    bool heard = false;
    for (size_t c = 0; !heard && std::chrono::steady_clock::now() < playing;) {
        const size_t n = rec.count.load();
        for (; c < n && !heard; ++c)
            for (uint32_t i = 0; i < rec.cycles[c].frames && !heard; ++i)
                heard = rec.data[0][rec.cycles[c].at + i] != 0.0f;
        if (!heard)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(heard) << "no output from the live host";
    std::this_thread::sleep_for(200ms);
    feed.armed.store(true);
    const bool fedAll = waitUntil([&] { return feed.pos >= feed.signal.size(); }, 30s);
    std::this_thread::sleep_for(200ms);  // the latency's tail
    EXPECT_EQ(k.stop(SIGTERM), 0) << readText(k.err);
    stopClients(feed, rec);

    // Every cycle of the session has run by now, and the server has logged
    // those it missed; the clients' xrun callbacks may still be on their way,
    // which the other witnesses make up for.
    take.missed.server = t.server.missedCycles(logFrom);
    take.missed.recorder = rec.xruns.load();
    take.missed.live = liveXruns(readText(k.out));
    take.missed.gaps = timeGaps(rec.cycles, rec.count.load()) + timeGaps(feed.cycles, feed.count.load());
    take.missed.late = !fedAll;
    ASSERT_GE(take.missed.live, 0) << "no closing line from keelhorn live:\n" << readText(k.out);
    if (take.missed.any())
        return;  // nothing lines up

    // The plug-in's first block is the first cycle with sound on the outputs
    // (its output at rest is not exactly zero); before it the host played silence.
    const size_t cycles = rec.count.load();
    size_t first = cycles;
    for (size_t c = 0; c < cycles && first == cycles; ++c)
        for (uint32_t i = 0; i < rec.cycles[c].frames; ++i)
            if (rec.data[0][rec.cycles[c].at + i] != 0.0f) {
                first = c;
                break;
            }
    ASSERT_LT(first, cycles) << "no output from the live host";

    // What the plug-in got in each of those cycles: the feeder's signal or silence.
    size_t f = 0;
    bool fedAny = false;
    for (size_t c = first; c < cycles; ++c) {
        const Cycle& rc = rec.cycles[c];
        while (f < feed.count.load() && feed.cycles[f].time < rc.time)
            ++f;
        if (f == feed.count.load())
            break;  // the feeder was closed first
        const Cycle& fc = feed.cycles[f];
        ASSERT_EQ(fc.time, rc.time);
        ASSERT_EQ(fc.frames, rc.frames);
        for (uint32_t i = 0; i < rc.frames; ++i) {
            const uint32_t at = fc.at + i;
            const bool fed = fc.fed && at < feed.signal.size();
            if (fed)
                take.fedEnd = take.in.size() + 1;
            take.in.push_back(fed ? feed.signal[at] : 0.0f);
            take.outL.push_back(rec.data[0][rc.at + i]);
            take.outR.push_back(rec.data[1][rc.at + i]);
        }
        fedAny = fedAny || fc.fed;
    }
    ASSERT_TRUE(fedAny) << "the feeder played before the live host's first block";
    ASSERT_GT(take.in.size(), feed.signal.size());
}

// A bigger block mid-session: the host activates the plug-in anew and the
// signal goes on coming out. The test waits for cycles, not for time, so a
// busy machine makes it slower, not different.
TEST_F(LiveJack, BufferSizeChangeKeepsAudioFlowing) {
    Feeder feed;
    feed.signal = kcli::demoBass(kRate, 20.0);  // longer than the session lasts
    Recorder rec(size_t(kRate) * 30);
    ASSERT_TRUE(startClients([&](const char* n) { return server.open(n); }, feed, rec));
    Keelhorn k;
    k.start(liveArgs({"--state", state("live.state"), "--in", "feed:out", "--out", "rec:left", "--out", "rec:right"}),
            server.env(), dir.string(), "live");
    ASSERT_TRUE(k.waitFor("keelhorn live: client 'live'")) << readText(k.err);
    feed.armed.store(true);
    EXPECT_TRUE(waitUntil([&] { return feed.pos >= uint32_t(kRate / 2); }, 20s)) << "the server runs no cycles";
    ASSERT_EQ(jack_set_buffer_size(feed.client, 2 * kPeriod), 0);
    EXPECT_TRUE(k.waitFor("keelhorn live: now 48000 Hz, 2048 frames a period")) << readText(k.out);
    // The host prints that line once the plug-in plays again: every cycle
    // recorded from here on, but one under way, is the new activation's.
    const size_t resumed = rec.count.load();
    constexpr size_t kAfter = 24;
    EXPECT_TRUE(waitUntil([&] { return rec.count.load() >= resumed + kAfter; }, 20s)) << "the server runs no cycles";
    EXPECT_EQ(k.stop(SIGTERM), 0) << readText(k.err);
    stopClients(feed, rec);
    ASSERT_LT(feed.pos, feed.signal.size()) << "the signal ended before the session";

    // Past the first few cycles of the new activation (the plug-in starts
    // from its settled state), the signal comes through.
    const size_t cycles = rec.count.load();
    size_t small = 0;
    double peak = 0;
    bool finite = true;
    for (size_t c = 0; c < cycles; ++c) {
        const Cycle& rc = rec.cycles[c];
        if (c >= resumed && rc.frames != 2 * kPeriod)
            ++small;
        for (uint32_t i = 0; i < rc.frames; ++i) {
            const float v = rec.data[0][rc.at + i];
            finite = finite && std::isfinite(v);
            if (c >= resumed + 4)
                peak = std::max(peak, double(std::fabs(v)));
        }
    }
    EXPECT_EQ(small, 0u) << "cycles of the old size after the host took the new one";
    EXPECT_TRUE(finite);
    EXPECT_GT(peak, 0.05) << "no signal after the buffer-size change";
}

// Without --in and --out the client takes the first physical capture port
// and feeds the first two playback ports; the plug-in's latency reaches
// JACK on top of what comes in and of what goes out.
TEST_F(LiveJack, ConnectsPhysicalPortsAndReportsItsLatency) {
    Keelhorn k;
    k.start(liveArgs({"--state", state("live.state")}), server.env(), dir.string(), "live");
    ASSERT_TRUE(k.waitFor("keelhorn live: client 'live'")) << readText(k.err);
    std::smatch m;
    const std::string startLine = readText(k.out);
    ASSERT_TRUE(std::regex_search(startLine, m, std::regex("capture ([0-9]+) \\+ plug-in ([0-9]+) \\+ playback ([0-9]+) ")))
        << startLine;
    const uint32_t own = uint32_t(std::stoul(m[2]));
    EXPECT_GT(own, 0u);

    jack_client_t* c = server.open("watch");
    ASSERT_NE(c, nullptr);
    auto connections = [&](const char* port) {
        std::vector<std::string> names;
        const char** list = jack_port_get_all_connections(c, jack_port_by_name(c, port));
        for (const char** p = list; p && *p; ++p)
            names.push_back(*p);
        if (list)
            jack_free(list);
        return names;
    };
    EXPECT_EQ(connections("live:in"), std::vector<std::string>{"system:capture_1"});
    EXPECT_EQ(connections("live:out_1"), std::vector<std::string>{"system:playback_1"});
    EXPECT_EQ(connections("live:out_2"), std::vector<std::string>{"system:playback_2"});

    jack_recompute_total_latencies(c);
    jack_latency_range_t capIn{}, capOut{}, playOut{}, playIn{};
    jack_port_get_latency_range(jack_port_by_name(c, "system:capture_1"), JackCaptureLatency, &capIn);
    jack_port_get_latency_range(jack_port_by_name(c, "live:out_1"), JackCaptureLatency, &capOut);
    jack_port_get_latency_range(jack_port_by_name(c, "live:out_1"), JackPlaybackLatency, &playOut);
    jack_port_get_latency_range(jack_port_by_name(c, "live:in"), JackPlaybackLatency, &playIn);
    EXPECT_EQ(capOut.min, capIn.min + own);
    EXPECT_EQ(capOut.max, capIn.max + own);
    EXPECT_EQ(playIn.min, playOut.min + own);
    EXPECT_EQ(playIn.max, playOut.max + own);
    EXPECT_EQ(uint32_t(std::stoul(m[1])), capIn.max);
    EXPECT_EQ(uint32_t(std::stoul(m[3])), playOut.max);
    jack_client_close(c);
    EXPECT_EQ(k.stop(SIGTERM), 0) << readText(k.err);
}

// SIGTERM saves the state; the next session starts from it.
TEST_F(LiveJack, SigtermSavesTheStateAndARestartRestoresIt) {
    Keelhorn k1, k2, k3;
    ASSERT_EQ(session({"--no-connect", "--state", state("defaults.state")}, "defaults", k1), 0) << readText(k1.err);
    ASSERT_EQ(session({"--no-connect", "--state", state("live.state"), "--set", "Volume 1=6"}, "set", k2), 0)
        << readText(k2.err);
    EXPECT_NE(readText(k2.out).find("state saved to " + state("live.state")), std::string::npos) << readText(k2.out);
    const std::string defaults = readText(state("defaults.state")), saved = readText(state("live.state"));
    ASSERT_FALSE(defaults.empty());
    ASSERT_NE(saved, defaults);
    ASSERT_EQ(session({"--no-connect", "--state", state("live.state")}, "restore", k3), 0) << readText(k3.err);
    EXPECT_EQ(readText(state("live.state")), saved);
    EXPECT_EQ(readText(k3.err), "");
    // No temporary file is left beside the state.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".keelhorn-"), std::string::npos) << e.path();
}

// The state comes from $XDG_CONFIG_HOME/keelhorn/live-CLIENT.state without
// --state, and the folder is made when missing.
TEST_F(LiveJack, StateGoesToTheConfigFolder) {
    Keelhorn k;
    k.start(liveArgs({"--no-connect"}), {server.env()[0], "XDG_CONFIG_HOME=" + (dir / "config").string()},
            dir.string(), "xdg");
    ASSERT_TRUE(k.waitFor("keelhorn live: client 'live'")) << readText(k.err);
    ASSERT_EQ(k.stop(SIGINT), 0) << readText(k.err);
    EXPECT_TRUE(fs::is_regular_file(dir / "config/keelhorn/live-live.state"));
}

// --preset: the preset goes on top of the restored state, --set on top of it,
// and the saved state names the preset (marked edited, since --set moved a
// value); the next session starts from that state and keeps the name. An
// unknown preset is one line and exit 1, with the state file untouched.
TEST_F(LiveJack, PresetLoadsAndTheStateKeepsItsName) {
    const std::string path = state("preset.state");
    Keelhorn k;
    ASSERT_EQ(session({"--no-connect", "--state", path, "--preset", "dark dub", "--set", "Treble 1=9"}, "preset", k),
              0)
        << readText(k.err);
    std::string saved = readText(path);
    EXPECT_NE(saved.find("\npreset=factory+edited:Dark Dub\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\n2=9\n"), std::string::npos) << saved;
    Keelhorn k2;
    ASSERT_EQ(session({"--no-connect", "--state", path}, "again", k2), 0) << readText(k2.err);
    EXPECT_EQ(readText(path), saved);

    Keelhorn k3;
    k3.start(liveArgs({"--no-connect", "--state", path, "--preset", "No Such Preset"}), server.env(), dir.string(),
             "nopreset");
    EXPECT_EQ(k3.finish(), 1);
    EXPECT_EQ(lineCount(readText(k3.err)), 1) << readText(k3.err);
    EXPECT_NE(readText(k3.err).find("No Such Preset"), std::string::npos) << readText(k3.err);
    EXPECT_EQ(readText(path), saved);
}

// A damaged state file: one warning line, the defaults, the file kept as it
// is and the session's state saved beside it.
TEST_F(LiveJack, DamagedStateGivesOneWarningAndTheDefaults) {
    Keelhorn k0;
    ASSERT_EQ(session({"--no-connect", "--state", state("defaults.state")}, "defaults", k0), 0);
    const std::string defaults = readText(state("defaults.state"));
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"binary", std::string("\x00\x01\xff\xfe garbage\n\x7f", 14)},
        {"huge", std::string(size_t(2) << 20, '7')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = state(std::string(c.name) + ".state");
        std::ofstream(path, std::ios::binary) << c.bytes;
        Keelhorn k;
        ASSERT_EQ(session({"--no-connect", "--state", path}, c.name, k), 0) << readText(k.err);
        EXPECT_LE(lineCount(readText(k.err)), 1) << readText(k.err);
        EXPECT_EQ(readText(path), c.bytes);
        EXPECT_EQ(readText(path + ".new"), defaults);
    }
}

// The server going away mid-session: a clear line, the state saved, exit 1.
TEST_F(LiveJack, ServerShutdownEndsTheSessionCleanly) {
    Keelhorn k;
    k.start(liveArgs({"--no-connect", "--state", state("live.state")}), server.env(), dir.string(), "live");
    ASSERT_TRUE(k.waitFor("keelhorn live: client 'live'")) << readText(k.err);
    server.stop();
    EXPECT_EQ(k.finish(), 1);
    EXPECT_EQ(readText(k.err).rfind("keelhorn: the JACK server shut down", 0), 0u) << readText(k.err);
    EXPECT_EQ(lineCount(readText(k.err)), 1) << readText(k.err);
    EXPECT_NE(readText(k.out).find("state saved to"), std::string::npos) << readText(k.out);
    EXPECT_TRUE(fs::is_regular_file(state("live.state")));
}

// Sessions that cannot run: one line on stderr, a non-zero exit, the saved
// state as it was, and no client left on the server.
TEST_F(LiveJack, BadInputEndsWithOneLine) {
    const std::string kept = "0=0\n1=6\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;  // on top of the server's
        int rc;
        const char* message;
        bool gui = false;
    } cases[] = {
        {"unknown option", {"--loud"}, {}, 2, "keelhorn: unknown option '--loud' (try keelhorn live --help)\n"},
        {"unknown parameter", {"--set", "Gain=3"}, {}, 1, "keelhorn: unknown parameter 'Gain'"},
        {"missing input port", {"--in", "nosuch:port"}, {}, 1, "keelhorn: there is no JACK port 'nosuch:port'"},
        {"missing output port", {"--in", "system:capture_1", "--out", "nosuch:left"}, {}, 1,
         "keelhorn: there is no JACK port 'nosuch:left'"},
        {"module that does not load", {"--plugin", "/nonexistent/none.clap"}, {}, 1, "keelhorn: "},
        {"no server", {}, {"JACK_DEFAULT_SERVER=keel-none-" + std::to_string(getpid())}, 1,
         "keelhorn: no JACK server 'keel-none-"},
        {"no display", {}, {"DISPLAY="}, 1, "keelhorn: DISPLAY is not set (use --no-gui", true},
    };
    jack_client_t* watch = server.open("watch");
    ASSERT_NE(watch, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = state("kept.state");
        std::ofstream(path, std::ios::binary) << kept;
        std::vector<std::string> args = {"--state", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = server.env();
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> all = liveArgs(args);
        if (c.gui)
            all.erase(std::find(all.begin(), all.end(), "--no-gui"));
        Keelhorn k;
        k.start(all, env, dir.string(), "bad");
        EXPECT_EQ(k.finish(), c.rc);
        const std::string err = readText(k.err);
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        EXPECT_EQ(lineCount(err), 1) << err;
        EXPECT_EQ(readText(k.out), "");
        EXPECT_EQ(readText(path), kept);
        EXPECT_FALSE(hasPorts(watch, "live")) << "a client was left behind";
    }
    jack_client_close(watch);
}

// A state folder that cannot be made: the session runs, and its end says
// why the state could not be saved, with exit 1.
TEST_F(LiveJack, UnwritableStateFolderIsOneLineAtTheEnd) {
    std::ofstream(dir / "file") << "not a folder";
    Keelhorn k;
    EXPECT_EQ(session({"--no-connect", "--state", (dir / "file/live.state").string()}, "live", k), 1);
    const std::string err = readText(k.err);
    EXPECT_EQ(err.rfind("keelhorn: the state was not saved: ", 0), 0u) << err;
    EXPECT_EQ(lineCount(err), 1) << err;
}

// SIGINT right after the start, whatever step it meets: no crash, nothing
// saved, no client left behind.
TEST_F(LiveJack, SigintDuringStartUpLeavesNothing) {
    jack_client_t* watch = server.open("watch");
    ASSERT_NE(watch, nullptr);
    for (int delayMs : {0, 20, 60, 150}) {
        SCOPED_TRACE(delayMs);
        const std::string path = state("never-" + std::to_string(delayMs) + ".state");
        Keelhorn k;
        k.start(liveArgs({"--no-connect", "--state", path}), server.env(), dir.string(), "int");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const int rc = k.stop(SIGINT);
        if (rc == 0) {
            // The session had started: it ends normally and saves.
            EXPECT_NE(readText(k.out).find("keelhorn live: client"), std::string::npos);
            EXPECT_TRUE(fs::exists(path));
        } else {
            EXPECT_EQ(rc, 130) << readText(k.err);
            EXPECT_FALSE(fs::exists(path));
            EXPECT_LE(lineCount(readText(k.err)), 1) << readText(k.err);
        }
        EXPECT_FALSE(hasPorts(watch, "live"));
    }
    jack_client_close(watch);
}

} // namespace
