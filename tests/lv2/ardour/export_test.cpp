// The LV2 editions in Ardour, headless: a take recorded through a track with
// the plug-in (record.lua, through ardour7-lua and the dummy back end), the
// session exported by ardour7-export, and the export held against the .clap
// module's render of the same take with the same settings (keelhorn render).
//
// What Ardour feeds the plug-in: its export pre-roll of silence (set to 3 s
// here), then the take. The render gets the same: 3 s of silence, then the
// take, and the pre-roll is cut from its output. After 2 s of silence both
// instances stand still until the take begins, so the pre-roll's length past
// that does not matter.
//
// The bound is one float step at the signal's peak. Both instances run the
// same double amplifier, but reach the take's first sample along different
// paths: Ardour's instance is made, gets the session's state and port values
// and runs silence and its own blocks, none of which the render repeats
// exactly. Their states there differ in the last bits of their doubles, which
// tips the rounding to float of a few output samples to the neighbouring
// value: one step at the sample's own magnitude, at most the step at the peak
// (measured over 20 runs: none to 1204 of about 285000 samples, by 5.96e-8
// at most, at peaks of 1.1 to 1.27, where the step is 1.19e-7). A fade, a
// gain, a shift, a reset or a lost parameter differs by far more, in most
// samples.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/audio.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;
constexpr int kPrerollSeconds = 3;
constexpr const char* kTimeout = "timeout -k 10 60 ";

bool onPath(const char* program) {
    return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string tail(const fs::path& log) {
    std::string text = fileBytes(log);
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// A fresh directory under TMPDIR (or /tmp), removed unless the test failed.
struct TempDir {
    fs::path path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/keel-ardour-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            path = name.data();
    }
    ~TempDir() {
        if (path.empty())
            return;
        if (::testing::Test::HasFailure()) {
            std::printf("kept for inspection: %s\n", path.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Ardour reads its configuration from, and writes its caches to, the
// directories below HOME and XDG_*; all of them lie in the test's own
// directory, so no user's configuration or plug-in cache takes part. Only the
// build's bundle is on LV2_PATH, so an installed copy cannot answer for it.
void isolateArdour(const fs::path& dir) {
    for (const char* d : {"home", "config/ardour7", "cache", "data"})
        fs::create_directories(dir / d);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("LV2_PATH", KEEL_LV2_PATH, 1);
    std::ofstream(dir / "config/ardour7/config")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour>\n  <Config>\n"
        << "    <Option name=\"export-preroll\" value=\"" << kPrerollSeconds << "\"/>\n"
        << "  </Config>\n</Ardour>\n";
}

// ardour7-export (7.3) now and then hangs before its first block, its main
// thread waiting for the butler in the export's start, the butler waiting in
// its transport work, no plug-in code on any stack: about one export in ten
// here, of this session with the plug-in and without it alike. An export
// takes about 4 s; one still running after 40 s is stopped and tried again.
// With `pause` the export is stopped (SIGSTOP) for 0.6 s after 1.5 s, as a
// slow disk or a busy machine stops a bounce: a host that free-wheels says so
// through the plug-in's lv2:freeWheeling port, and the pause must not reset
// the amplifier as a stalled real-time host would.
int exportSession(const fs::path& session, const fs::path& out, const fs::path& log, bool pause) {
    const std::string run = "ardour7-export -b float -o " + quoted(out) + " " + quoted(session) + " amp";
    const std::string cmd =
        "timeout -k 5 40 " +
        (pause ? "sh -c " + quoted(run + " & p=$!; sleep 1.5; kill -STOP $p; sleep 0.6; kill -CONT $p; wait $p")
               : run) +
        " > " + quoted(log) + " 2>&1";
    int rc = -1;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        rc = std::system(cmd.c_str());
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 124)
            break;
        std::printf("ardour7-export hung (attempt %d of 3)\n", attempt);
    }
    return rc;
}

// ardour7-lua (7.3) now and then dies while it records: seen as an uncaught
// boost::bad_optional_access thrown by Ardour's DiskWriter::finish_capture in
// its butler thread as the transport stops, and as a segmentation fault right
// after the session's engine starts (each about once in 150 runs here, under
// load). A recording that died by a signal is made
// again in a fresh session, up to three times; one that fails otherwise
// fails the test at once.
int recordTake(const fs::path& session, const fs::path& log) {
    const std::string cmd =
        kTimeout + std::string("ardour7-lua ") + quoted(KEEL_ARDOUR_SCRIPT) + " > " + quoted(log) + " 2>&1";
    int rc = -1;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::error_code ec;
        fs::remove_all(session, ec);
        rc = std::system(cmd.c_str());
        // The shell reports a child killed by signal n as 128 + n.
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) <= 128 || WEXITSTATUS(rc) == 124)
            break;
        std::printf("ardour7-lua died by signal %d while recording (attempt %d of 3):\n%s\n",
                    WEXITSTATUS(rc) - 128, attempt, tail(log).c_str());
    }
    return rc;
}

// What record.lua prints about the take, in samples.
struct Take {
    int64_t position = -1, start = -1, length = -1;
    int64_t rangeStart = -1, rangeEnd = -1;
    std::vector<std::string> sources;
};

Take parseTake(const std::string& log) {
    Take t;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string word;
        w >> word;
        if (word == "region")
            w >> t.position >> t.start >> t.length;
        else if (word == "range")
            w >> t.rangeStart >> t.rangeEnd;
        else if (word == "source")
            t.sources.push_back(line.substr(7));
    }
    return t;
}

// The take as the plug-in gets it in the export, interleaved: the pre-roll's
// silence, then the session range with the region at its place in it.
std::vector<float> exportInput(const Take& t, int64_t preroll) {
    const size_t ch = t.sources.size();
    std::vector<float> x(size_t(preroll + t.rangeEnd - t.rangeStart) * ch, 0.0f);
    for (size_t c = 0; c < ch; ++c) {
        Audio src;
        EXPECT_TRUE(readAudio(t.sources[c], src)) << t.sources[c];
        EXPECT_EQ(src.info.channels, 1) << t.sources[c];
        EXPECT_GE(src.info.frames, t.start + t.length) << t.sources[c];
        for (int64_t k = 0; k < t.length && t.start + k < int64_t(src.samples.size()); ++k) {
            const int64_t at = preroll + t.position - t.rangeStart + k;
            if (at >= preroll && at < int64_t(x.size() / ch))
                x[size_t(at) * ch + c] = src.samples[size_t(t.start + k)];
        }
    }
    return x;
}

struct Case {
    const char* name;
    const char* uri;
    int channels;  // the track's inputs and the plug-in's channels
    std::vector<std::string> settings;
    bool pause = false;  // the export stopped for a while halfway
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ArdourExport : public ::testing::TestWithParam<Case> {};

TEST_P(ArdourExport, EqualsTheClapRender) {
    if (!onPath("ardour7-lua") || !onPath("ardour7-export"))
        GTEST_SKIP() << "ardour7-lua or ardour7-export not on PATH";
    const Case& c = GetParam();
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const fs::path& dir = tmp.path;
    isolateArdour(dir);

    std::string lines;
    for (const auto& s : c.settings)
        lines += s + "\n";
    setenv("KEEL_ARDOUR_SESSION", (dir / "session").c_str(), 1);
    setenv("KEEL_ARDOUR_URI", c.uri, 1);
    setenv("KEEL_ARDOUR_CHANNELS", std::to_string(c.channels).c_str(), 1);
    setenv("KEEL_ARDOUR_SIGNAL", "Sine Sweep", 1);
    setenv("KEEL_ARDOUR_SECONDS", "3", 1);
    setenv("KEEL_ARDOUR_SET", lines.c_str(), 1);
    const fs::path recordLog = dir / "record.log";
    ASSERT_EQ(recordTake(dir / "session", recordLog), 0) << tail(recordLog);
    const std::string recorded = fileBytes(recordLog);
    ASSERT_NE(recorded.find("\nsaved\n"), std::string::npos) << tail(recordLog);
    const Take take = parseTake(recorded);
    ASSERT_EQ(take.sources.size(), size_t(c.channels)) << tail(recordLog);
    ASSERT_GT(take.length, kRate) << tail(recordLog);
    ASSERT_GT(take.rangeEnd, take.rangeStart) << tail(recordLog);

    const fs::path exported = dir / "export.wav", exportLog = dir / "export.log";
    ASSERT_EQ(exportSession(dir / "session", exported, exportLog, c.pause), 0) << tail(exportLog);

    const int64_t preroll = int64_t(kPrerollSeconds) * kRate;
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.channels, kRate,
                           exportInput(take, preroll)));
    std::string render = std::string(KEELHORN_PATH) + " render " + quoted(dir / "in.wav") + " " +
                         quoted(dir / "clap.wav") + " --plugin " + quoted(KEEL_CLAP_PATH);
    for (const auto& s : c.settings)
        render += " --set " + quoted(s);
    const fs::path renderLog = dir / "render.log";
    ASSERT_EQ(std::system((kTimeout + render + " > " + quoted(renderLog) + " 2>&1").c_str()), 0) << tail(renderLog);

    Audio a, b;
    ASSERT_TRUE(readAudio(exported, a));
    ASSERT_TRUE(readAudio(dir / "clap.wav", b));
    ASSERT_EQ(a.info.samplerate, kRate);
    ASSERT_EQ(a.info.channels, 2);
    ASSERT_EQ(b.info.channels, c.channels);
    const int64_t frames = take.rangeEnd - take.rangeStart;
    ASSERT_EQ(a.info.frames, frames);
    ASSERT_EQ(b.info.frames, preroll + frames);

    double peak = 0, exportPeak = 0, sum = 0, worst = 0;
    int64_t differing = 0, firstDiffering = -1, worstAt = -1, leftNotRight = 0;
    for (int64_t k = 0; k < frames; ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            const float e = a.samples[size_t(k) * 2 + ch];
            const float r = b.samples[size_t(preroll + k) * size_t(c.channels) + size_t(ch % c.channels)];
            exportPeak = std::max(exportPeak, double(std::fabs(e)));
            peak = std::max({peak, exportPeak, double(std::fabs(r))});
            sum += double(e) * e;
            if (e == r)
                continue;
            ++differing;
            if (firstDiffering < 0)
                firstDiffering = k;
            if (std::fabs(double(e) - r) > worst) {
                worst = std::fabs(double(e) - r);
                worstAt = k;
            }
        }
        leftNotRight += a.samples[size_t(k) * 2] != a.samples[size_t(k) * 2 + 1];
    }
    const double rms = std::sqrt(sum / double(2 * frames));
    const double step = double(std::nextafter(float(peak), INFINITY)) - double(float(peak));
    std::printf("%s: %lld frames, export peak %.4f, RMS %.4f; %lld of %lld samples differ from the CLAP render, "
                "by %.3g at most (%.2f float steps at the peak), the first at frame %lld\n",
                c.name, (long long)frames, exportPeak, rms, (long long)differing, (long long)(2 * frames), worst,
                worst / step, (long long)firstDiffering);
    EXPECT_GT(exportPeak, 0.1) << "the export is (nearly) silent";
    EXPECT_GT(rms, 0.02) << "the export is (nearly) silent";
    EXPECT_LE(worst, step) << "at frame " << worstAt;
    if (c.channels == 1)
        EXPECT_EQ(leftNotRight, 0) << "the mono track's two outputs differ";
    else
        EXPECT_GT(leftNotRight, frames / 2) << "the stereo take's two channels came out alike";
}

INSTANTIATE_TEST_SUITE_P(
    Editions, ArdourExport,
    ::testing::Values(
        Case{"mono", "http://brasswick.com/lv2/grundel-keelhorn#mono", 1,
             {"Input reference=1", "Volume 1=7.5", "Treble 1=3.5", "Bass 1=6", "Output level=-4.5", "Speaker=1"}},
        Case{"stereo", "http://brasswick.com/lv2/grundel-keelhorn#stereo", 2,
             {"Input reference=1", "Input jack=2", "Volume 2=6", "Treble 2=7", "Power tube mismatch=3"}},
        Case{"mono_paused", "http://brasswick.com/lv2/grundel-keelhorn#mono", 1,
             {"Input reference=1", "Volume 1=7.5", "Treble 1=3.5", "Bass 1=6", "Output level=-4.5", "Speaker=1"},
             true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
