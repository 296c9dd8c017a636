// Offline renders end to end: through a delaying test plug-in whose output is
// known sample by sample, and through the built module.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "audio.h"
#include "tools/cli/render.h"
#include "tools/cli/soundfile.h"
#include "tools/host/host.h"

namespace fs = std::filesystem;

namespace {

// To line up with the input, a render must leave out this many frames at the start of the output
// and keep the plug-in running as many frames past the end of the input.
constexpr uint32_t kDelayLatency = 37;  // what the test plug-in reports

// A test signal whose every sample differs, different per channel.
std::vector<float> signal(int channels, int frames) {
    // Samples are interleaved: frame i of channel c lies at i * channels + c. For the one to three
    // channels used here the values stay between about -0.9 and 0.51, so formats that end at full
    // scale do not clip them unless a test scales them up. Zero frames give an empty vector.
    std::vector<float> x(size_t(channels) * size_t(frames));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            x[size_t(i) * channels + c] = float(0.5 * std::sin(0.013 * i * (c + 1)) + 0.001 * (i % 7) - 0.2 * c);
    return x;
}

// Everything else keeps its default, so a test that needs the inverted mode, another block size or
// state files sets them on the result.
kcli::RenderOptions delayOptions(const fs::path& in, const fs::path& out) {
    kcli::RenderOptions o;
    o.in = in.string();
    o.out = out.string();
    o.plugin = KEEL_DELAY_CLAP_PATH;
    return o;
}

} // namespace

// The shapes cover the edges of the block loop: blocks of one frame, a length that is a whole
// number of blocks (1024 in 256), a block far longer than the file (20 in 4096), and no frames at
// all. Files of 20 and 10 frames end before the 37 frames of latency have passed, so all of their
// output comes after the input has run out.
TEST(RenderDelay, OutputLinesUpWithInputInEveryShape) {
    const fs::path dir = scratchDir();
    const struct {
        int channels;
        int frames;
        uint32_t block;
        const char* out;
        double tolerance;  // 0: bit-exact float; else the 24-bit step
    } cases[] = {
        {2, 1000, 512, "a.wav", 0},    {1, 1000, 512, "b.wav", 0},       {2, 1000, 1, "c.wav", 0},
        {1, 1024, 256, "d.wav", 0},    {2, 20, 4096, "e.wav", 0},        {2, 3001, 100, "f.flac", 1.0 / (1 << 23)},
        {1, 777, 64, "g.aiff", 1.0 / (1 << 23)}, {1, 10, 16, "h.wav", 0}, {2, 0, 512, "i.wav", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // Named after the output, so that no case reads the input of another.
        const fs::path in = dir / (std::string(c.out) + ".in.wav");
        const std::vector<float> x = signal(c.channels, c.frames);
        ASSERT_TRUE(writeAudio(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.channels, 44100, x));
        kcli::RenderOptions o = delayOptions(in, dir / c.out);
        o.block = c.block;
        // Each expected sample becomes -x, so a render that merely copied the input past the
        // plug-in would fail.
        o.sets = {{"Mode", "Inverted"}};
        kcli::RenderResult r;
        std::string error;
        ASSERT_TRUE(kcli::render(o, r, error)) << error;
        // The length reported is the input's, without the extra frames run to flush the latency.
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.latency, kDelayLatency);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.rate, 44100);

        Audio y;
        ASSERT_TRUE(readAudio(dir / c.out, y));
        EXPECT_EQ(y.info.frames, c.frames);
        EXPECT_EQ(y.info.channels, c.channels);
        EXPECT_EQ(y.info.samplerate, 44100);
        int format = 0;
        ASSERT_TRUE(kcli::formatForPath(c.out, format));
        // Compares container and sample format together, so the name's ending decides both.
        EXPECT_EQ(y.info.format, format);
        ASSERT_EQ(y.samples.size(), x.size());
        // Levels run over the samples of all channels together: one peak and one mean, not one for
        // each channel.
        double peak = 0, sum = 0;
        for (size_t k = 0; k < x.size(); ++k) {
            // Changing the sign of a float loses nothing, so a float WAV can be compared exactly.
            // The other formats round to 24 bits and may be off by one step.
            if (c.tolerance == 0)
                ASSERT_EQ(y.samples[k], -x[k]) << k;
            else
                ASSERT_NEAR(y.samples[k], -x[k], c.tolerance) << k;
            peak = std::max(peak, double(std::fabs(x[k])));
            sum += double(x[k]) * x[k];
        }
        EXPECT_NEAR(r.peak, peak, 1e-7);
        // An empty file has no mean; dividing by its zero samples would give NaN, and the render
        // must report 0.
        EXPECT_NEAR(r.rms, x.empty() ? 0 : std::sqrt(sum / double(x.size())), 1e-7);
    }
}

// Samples that are not finite (a float input can hold them) pass to the
// output file as they are but count in neither the peak nor the RMS: the
// levels are those of the finite samples alone.
TEST(RenderDelay, LevelsLeaveNonFiniteSamplesOut) {
    const fs::path dir = scratchDir();
    std::vector<float> x = signal(1, 2000);
    double peak = 0, sum = 0;
    int finite = 0;
    // Every third sample is replaced, infinity at even positions and NaN at odd ones: 0 is
    // infinite, 3 is NaN, 6 is infinite. Of 2000 samples 667 are replaced and 1333 stay finite. A
    // single NaN let into the sum would turn the whole RMS into NaN, and one infinity would become
    // the peak.
    for (size_t k = 0; k < x.size(); ++k) {
        if (k % 3 == 0)
            x[k] = k % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        if (std::isfinite(x[k])) {
            peak = std::max(peak, double(std::fabs(x[k])));
            sum += double(x[k]) * x[k];
            ++finite;
        }
    }
    const fs::path in = dir / "nonfinite.in.wav";
    ASSERT_TRUE(writeAudio(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, x));
    kcli::RenderResult r;
    std::string error;
    // No mode is set, since neither the peak nor the RMS depends on the sign.
    ASSERT_TRUE(kcli::render(delayOptions(in, dir / "nonfinite.wav"), r, error)) << error;
    EXPECT_NEAR(r.peak, peak, 1e-7);
    // The mean is over the 1333 finite samples; dividing by all 2000 would give too low a level.
    EXPECT_NEAR(r.rms, std::sqrt(sum / finite), 1e-7);
}

// Vorbis is lossy, so samples are not compared. The length must still be exactly 4800 frames,
// without the latency or any padding of the codec.
TEST(RenderDelay, OggVorbisKeepsLengthAndChannels) {
    const fs::path dir = scratchDir();
    const std::vector<float> x = signal(2, 4800);
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, x));
    kcli::RenderResult r;
    std::string error;
    ASSERT_TRUE(kcli::render(delayOptions(dir / "in.wav", dir / "out.ogg"), r, error)) << error;
    Audio y;
    ASSERT_TRUE(readAudio(dir / "out.ogg", y));
    EXPECT_EQ(y.info.format, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    EXPECT_EQ(y.info.frames, 4800);
    EXPECT_EQ(y.info.channels, 2);
}

// A file cut short renders what it holds and says so; whole files do not.
TEST(RenderDelay, AnInputCutShortIsTold) {
    const fs::path dir = scratchDir();
    const std::vector<float> x = signal(1, 1000);
    const struct {
        const char* name;
        int format;
        int keepFrames;  // frames left after the cut; -1 the whole file
        // Used only to work out the cut. FLAC is compressed and has no fixed size per frame, so
        // its row holds 0 and is only used whole.
        int bytesPerFrame;
    } cases[] = {
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 600, 4},
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 5, 2},
        {"none-left.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 2},
        {"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 300, 3},
        {"whole.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, -1, 4},
        {"whole.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, -1, 3},
        {"whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path full = dir / (std::string("full-") + c.name), cut = dir / c.name;
        ASSERT_TRUE(writeAudio(full, c.format, 1, 48000, x));
        std::string bytes = fileBytes(full);
        // Whatever is not sample data counts as header and is kept, so the header still promises
        // 1000 frames. For pcm16.wav the data takes 2000 bytes and the cut leaves the header plus
        // 10. With 0 frames left only the header remains, which must still render, to an empty
        // output, and be reported as cut.
        if (c.keepFrames >= 0) {
            const size_t data = x.size() * size_t(c.bytesPerFrame);
            // Guards the subtraction below, which is unsigned and would wrap around if the file
            // were smaller than its data.
            ASSERT_GT(bytes.size(), data);
            // AIFF's sound chunk ends the file as libsndfile writes it; so does WAV's data.
            bytes = bytes.substr(0, bytes.size() - data + size_t(c.keepFrames * c.bytesPerFrame));
        }
        writeBytes(cut, bytes);
        kcli::RenderResult r;
        std::string error;
        ASSERT_TRUE(kcli::render(delayOptions(cut, dir / (std::string("out-") + c.name + ".wav")), r, error))
            << error;
        EXPECT_EQ(r.frames, c.keepFrames >= 0 ? c.keepFrames : 1000);
        EXPECT_EQ(r.inputCut, c.keepFrames >= 0);
    }
}

// Formats that end at full scale clip what lies beyond it and count it; a
// float WAV keeps it.
TEST(RenderDelay, OversAreClippedAndCountedWhereTheFormatEndsAtFullScale) {
    const fs::path dir = scratchDir();
    // Scaled by three, the first channel reaches about 1.5 and the second about -2.1, which is why
    // an unclipped output must show a peak above 2.0.
    std::vector<float> x = signal(2, 4800);
    int64_t overs = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        x[k] *= 3.0f;
        // Counts single samples, not frames, and only those strictly beyond full scale. The
        // inverted mode keeps every magnitude, so the count taken on the input holds for the
        // output too.
        overs += std::fabs(x[k]) > 1.0f ? 1 : 0;
    }
    // Makes sure there is something to clip; with no overs the clipping cases would prove nothing.
    ASSERT_GT(overs, 100);
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, x));
    const struct {
        const char* out;
        bool clips;
    } cases[] = {{"out.wav", false}, {"out.flac", true}, {"out.aiff", true}, {"out.ogg", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        kcli::RenderOptions o = delayOptions(dir / "in.wav", dir / c.out);
        o.sets = {{"Mode", "Inverted"}};
        kcli::RenderResult r;
        std::string error;
        ASSERT_TRUE(kcli::render(o, r, error)) << error;
        // The Vorbis count is exact as well, so it has to be taken on the samples before encoding,
        // not on what the codec gives back.
        EXPECT_EQ(r.clipped, c.clips ? overs : 0);
        Audio y;
        ASSERT_TRUE(readAudio(dir / c.out, y));
        double peak = 0;
        for (float v : y.samples)
            peak = std::max(peak, double(std::fabs(v)));
        if (c.clips)
            EXPECT_LT(peak, 1.1);  // Vorbis rings a little around the clipped peaks
        else
            EXPECT_GT(peak, 2.0);
    }
}

// An output (or a saved state) that is a file the render reads is refused
// before anything is written, by any name that leads to it.
TEST(RenderDelay, AnOutputThatIsAnInputIsRefused) {
    const fs::path dir = scratchDir();
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, signal(1, 480)));
    writeBytes(dir / "start.state", "gain=-6\n");
    // The link's target is relative and resolves against the link's own folder, so it leads to the
    // input whatever the working directory is.
    fs::create_symlink("in.wav", dir / "link.wav");
    // A hard link is a second name of equal rank, with no path leading back to in.wav. Comparing
    // resolved paths would miss it; only the identity of the file itself gives it away.
    fs::create_hard_link(dir / "in.wav", dir / "hard.wav");
    // The folder has to exist, or the path "sub/../in.wav" would not lead anywhere when opened.
    fs::create_directories(dir / "sub");
    const std::string in = (dir / "in.wav").string(), state = (dir / "start.state").string();
    const std::string before = fileBytes(dir / "in.wav");
    // The error is a fragment that starts at the quote closing the path, since the path in front
    // of it differs from case to case. The rows cover the output against the input, the saved
    // state against the input and against the loaded state, and the output against the saved
    // state.
    const struct {
        std::string out, stateIn, stateOut;
        const char* error;
    } cases[] = {
        {in, "", "", "' is the input file; write to another file"},
        {(dir / "link.wav").string(), "", "", "' is the input file"},
        {(dir / "hard.wav").string(), "", "", "' is the input file"},
        {(dir / "sub/../in.wav").string(), "", "", "' is the input file"},
        {(dir / "out.wav").string(), "", (dir / "link.wav").string(), "' is the input file"},
        {(dir / "out.wav").string(), state, state, "' is the --state file"},
        {(dir / "out.wav").string(), "", (dir / "out.wav").string(), "' is the --save-state file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out + " " + c.stateOut);
        kcli::RenderOptions o = delayOptions(dir / "in.wav", c.out);
        o.stateIn = c.stateIn;
        o.stateOut = c.stateOut;
        kcli::RenderResult r;
        std::string error;
        EXPECT_FALSE(kcli::render(o, r, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Checked after each case, so that a refusal that came too late, with a file already
        // truncated or created, shows up at the row that caused it.
        EXPECT_EQ(fileBytes(dir / "in.wav"), before);
        EXPECT_EQ(fileBytes(state), "gain=-6\n");
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
    // Refused renders must not leave working files with this mark in their names either.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".keelhorn-"), std::string::npos) << e.path();
}

TEST(RenderDelay, ATruncatedInputRendersWhatItHolds) {
    // The header promises 1000 frames; the file ends after 600 of them.
    const fs::path dir = scratchDir();
    const std::vector<float> x = signal(2, 1000);
    ASSERT_TRUE(writeAudio(dir / "full.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, x));
    const std::string bytes = fileBytes(dir / "full.wav");
    // 1000 stereo frames of 4-byte floats make 8000 bytes. The cut keeps the header and 600 * 2 *
    // 4 = 4800 of them.
    const size_t dataBytes = x.size() * sizeof(float);
    ASSERT_GT(bytes.size(), dataBytes);
    writeBytes(dir / "cut.wav", bytes.substr(0, bytes.size() - dataBytes + 600 * 2 * sizeof(float)));
    kcli::RenderOptions o = delayOptions(dir / "cut.wav", dir / "out.wav");
    o.sets = {{"Mode", "Inverted"}};
    kcli::RenderResult r;
    std::string error;
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    EXPECT_EQ(r.frames, 600);
    EXPECT_TRUE(r.inputCut);
    Audio y;
    ASSERT_TRUE(readAudio(dir / "out.wav", y));
    ASSERT_EQ(y.info.frames, 600);
    // Runs over the shorter output. It covers the last 37 frames too, so flushing the latency has
    // to begin where the data really ended and not where the header says it does.
    for (size_t k = 0; k < y.samples.size(); ++k)
        ASSERT_EQ(y.samples[k], -x[k]) << k;
}

TEST(RenderDelay, ParametersReachThePluginAndStateRoundTrips) {
    const fs::path dir = scratchDir();
    const int frames = 2000;
    const uint32_t block = 300;
    const std::vector<float> x = signal(1, frames);
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, x));

    // A value text with a unit, and an enum by a case-insensitive prefix.
    kcli::RenderOptions o = delayOptions(dir / "in.wav", dir / "first.wav");
    o.block = block;
    // The parameter names vary as well: "gain" differs in case from the "Gain" used further down,
    // and the number "7" must reach the mode, which the saved state shows as mode=1.
    o.sets = {{"gain", "-12 dB"}, {"7", "inv"}};
    o.stateOut = (dir / "saved.state").string();
    // The file already exists, so saving has to replace its content and not add to it or refuse.
    writeBytes(o.stateOut, "old");
    kcli::RenderResult r;
    std::string error;
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    Audio first;
    ASSERT_TRUE(readAudio(dir / "first.wav", first));
    // The gain is 10^(-12/20), about 0.251, negative because the mode is inverted. It is worked
    // out in double and rounded to float once; the comparison below is exact, so any other order
    // of rounding could fail it.
    const float g = float(-std::pow(10.0, -12.0 / 20));
    for (size_t k = 0; k < x.size(); ++k)
        ASSERT_EQ(first.samples[k], x[k] * g) << k;
    // The plug-in asked for a main-thread callback in every block and got
    // each one; it heard that the render is offline, and every block's
    // steady_time continued the one before.
    const int blocks = (frames + int(kDelayLatency) + int(block) - 1) / int(block);
    // The 2000 frames and 37 of latency fill 2037 / 300 blocks, rounded up to 7, so callbacks=7 is
    // expected. The flushing at the end thus counts as ordinary blocks.
    EXPECT_EQ(fileBytes(o.stateOut),
              "gain=-12\nmode=1\ncallbacks=" + std::to_string(blocks) + "\nrender=1\nclockGaps=0\n");

    // The saved state alone reproduces the render ...
    kcli::RenderOptions again = delayOptions(dir / "in.wav", dir / "again.wav");
    // No --set is given this time, so gain and mode can only come from the file.
    again.stateIn = o.stateOut;
    ASSERT_TRUE(kcli::render(again, r, error)) << error;
    Audio second;
    ASSERT_TRUE(readAudio(dir / "again.wav", second));
    EXPECT_EQ(second.samples, first.samples);

    // ... and --set values apply on top of it.
    again.out = (dir / "override.wav").string();
    again.sets = {{"Gain", "0"}};
    ASSERT_TRUE(kcli::render(again, r, error)) << error;
    Audio third;
    ASSERT_TRUE(readAudio(again.out, third));
    // A gain of 0 dB is a factor of 1, and the sign is still inverted, so the mode from the state
    // survived a --set on another parameter.
    for (size_t k = 0; k < x.size(); ++k)
        ASSERT_EQ(third.samples[k], -x[k]) << k;

    // A state the plug-in refuses is an error, and nothing is written.
    writeBytes(dir / "bad.state", "garbage");
    // The output exists beforehand, which shows that a refused state leaves the old file untouched
    // and not merely that no new one appears.
    writeBytes(dir / "keep.wav", "keep");
    kcli::RenderOptions refused = delayOptions(dir / "in.wav", dir / "keep.wav");
    refused.stateIn = (dir / "bad.state").string();
    EXPECT_FALSE(kcli::render(refused, r, error));
    EXPECT_EQ(error, "the plug-in refused the state in '" + refused.stateIn + "'");
    EXPECT_EQ(fileBytes(dir / "keep.wav"), "keep");
}

TEST(RenderModule, FilesOfEveryFormatThroughTheBuiltModule) {
    const fs::path dir = scratchDir();
    const struct {
        int channels;
        int rate;
        int inFormat;
        const char* out;
    } cases[] = {
        {2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "stereo.flac"},
        {1, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "mono.wav"},
        {1, 96000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "mono.aiff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // The odd 13 frames keep the lengths off round block sizes: 8833, 9613 and 19213 frames.
        const int frames = c.rate / 5 + 13;
        // The slash binds tighter than +=, which appends to the joined path without a separator,
        // giving names such as stereo.flac.in.wav.
        const fs::path in = dir / (std::string(c.out) + ".in") += (c.inFormat & SF_FORMAT_FLAC) ? ".flac" : ".wav";
        ASSERT_TRUE(writeAudio(in, c.inFormat, c.channels, c.rate, signal(c.channels, frames)));
        kcli::RenderOptions o;
        o.in = in.string();
        o.out = (dir / c.out).string();
        o.plugin = KEEL_CLAP_PATH;
        o.sets = {{"Volume 1", "7"}, {"Power", "On"}, {"Output level", "-6 dB"}, {"Speaker", "on"}};
        kcli::RenderResult r;
        std::string error;
        ASSERT_TRUE(kcli::render(o, r, error)) << error;
        EXPECT_EQ(r.frames, frames);
        // The latency is the same number of frames at all three sample rates.
        EXPECT_EQ(r.latency, 31u);
        Audio y;
        ASSERT_TRUE(readAudio(o.out, y));
        EXPECT_EQ(y.info.frames, frames);
        EXPECT_EQ(y.info.channels, c.channels);
        EXPECT_EQ(y.info.samplerate, c.rate);
        int format = 0;
        ASSERT_TRUE(kcli::formatForPath(c.out, format));
        EXPECT_EQ(y.info.format, format);
        // What the module makes of the signal is not known sample by sample, so the values are
        // only required to be finite.
        for (float s : y.samples)
            ASSERT_TRUE(std::isfinite(s));
    }
}

TEST(RenderModule, AnExistingOutputIsReplacedOnlyBySuccess) {
    const fs::path dir = scratchDir();
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, signal(2, 4800)));
    ASSERT_TRUE(writeAudio(dir / "three.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 48000, signal(3, 480)));
    // The length is given because the header holds zero bytes; taken as a C string, it would end
    // after five characters.
    writeBytes(dir / "garbage.wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + std::string(200, '\x7f'));
    writeBytes(dir / "out.wav", "previous render");
    writeBytes(dir / "out.mp3", "previous render");
    const std::string in = (dir / "in.wav").string();
    const std::string out = (dir / "out.wav").string();

    const struct {
        // An empty plug-in path stands for the built module.
        std::string in, out, plugin;
        std::vector<kcli::ParamSetting> sets;
        std::string error;  // the whole message, or its start when it ends in "..."
    } cases[] = {
        {in, out, "", {{"Volume 1", "11"}}, "value '11' for Volume 1 is outside its range 0 to 10"},
        {in, out, "", {{"Volume 1", "7"}, {"Gain", "3"}}, "unknown parameter 'Gain' (keelhorn info lists them)"},
        {in, out, "", {{"Power", "maybe"}}, "bad value 'maybe' for Power (one of: Off, On)"},
        {(dir / "missing.wav").string(), out, "", {},
         "cannot read '" + (dir / "missing.wav").string() + "': No such file or directory"},
        {(dir / "garbage.wav").string(), out, "", {}, "cannot read '" + (dir / "garbage.wav").string() + "': ..."},
        {(dir / "three.wav").string(), out, "", {},
         "'" + (dir / "three.wav").string() + "' has 3 channels; only mono and stereo are rendered"},
        {in, (dir / "out.mp3").string(), "", {},
         "cannot tell the format of '" + (dir / "out.mp3").string() +
             "' from its name (use .wav, .flac, .aiff or .ogg)"},
        {in, out, (dir / "none.clap").string(), {}, (dir / "none.clap").string() + "..."},
        {in, (dir / "no-such-dir" / "out.wav").string(), "", {},
         "cannot write '" + (dir / "no-such-dir" / "out.wav").string() + "': No such file or directory"},
    };
    // Taken once all the inputs and old outputs are in place, so any difference later comes from a
    // render.
    const std::vector<std::string> before = listDir(dir);
    for (const auto& c : cases) {
        kcli::RenderOptions o;
        o.in = c.in;
        o.out = c.out;
        o.plugin = c.plugin.empty() ? KEEL_CLAP_PATH : c.plugin;
        o.sets = c.sets;
        kcli::RenderResult r;
        std::string error;
        EXPECT_FALSE(kcli::render(o, r, error)) << c.error;
        // A trailing "..." marks messages whose end is not fixed here; it is cut off and only the
        // part before it is compared.
        if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...")
            EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << error;
        else
            EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(fileBytes(dir / "out.wav"), "previous render");
        // Even an output whose format is refused must keep the file that already has its name.
        EXPECT_EQ(fileBytes(dir / "out.mp3"), "previous render");
        EXPECT_EQ(listDir(dir), before) << "a temporary file was left behind";
    }

    // Success replaces it, with the permissions a new file gets.
    kcli::RenderOptions o;
    o.in = in;
    o.out = out;
    o.plugin = KEEL_CLAP_PATH;
    kcli::RenderResult r;
    std::string error;
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    Audio y;
    ASSERT_TRUE(readAudio(out, y));
    EXPECT_EQ(y.info.frames, 4800);
    // The output existed before, so a successful replacement must leave the same set of names,
    // with no temporary file beside it.
    EXPECT_EQ(listDir(dir), before);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // With a mask of 022 this expects 0644. A temporary file made with mkstemp starts as 0600, and
    // those permissions must not carry over to the finished output.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A render whose blocks come with pauses longer than the plug-in's stall gap
// (a slow disk, a busy machine) writes the same file as one without.
TEST(RenderModule, PausesBetweenBlocksChangeNothing) {
    const fs::path dir = scratchDir();
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, signal(1, 9600)));
    kcli::RenderOptions o;
    o.in = (dir / "in.wav").string();
    o.plugin = KEEL_CLAP_PATH;
    o.block = 256;
    o.sets = {{"Volume 1", "8"}};
    kcli::RenderResult r;
    std::string error;
    o.out = (dir / "straight.wav").string();
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    o.out = (dir / "paused.wav").string();
    int calls = 0;
    ASSERT_TRUE(kcli::render(o, r, error, [&](double) {
        // Sleeps on calls 5, 17, 29 and so on, 12 apart, so that ordinary blocks run between the
        // pauses.
        if (++calls % 12 == 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    })) << error;
    // The 9600 frames make 37.5 blocks of 256. At least 36 calls means that the callback ran about
    // once a block and that three or more pauses really took place.
    EXPECT_GE(calls, 36);
    Audio straight, paused;
    ASSERT_TRUE(readAudio(dir / "straight.wav", straight));
    ASSERT_TRUE(readAudio(dir / "paused.wav", paused));
    ASSERT_EQ(straight.samples.size(), paused.samples.size());
    // Compares bits, so even 0.0 against -0.0 would count as a difference. The sizes are asserted
    // first because memcmp reads that many bytes from both.
    EXPECT_TRUE(std::memcmp(straight.samples.data(), paused.samples.data(), sizeof(float) * straight.samples.size()) == 0);
}

// The built module's state through --save-state and --state; while the module
// offers no state extension, both options must fail clearly before anything
// is written.
TEST(RenderModule, StateOptions) {
    const fs::path dir = scratchDir();
    ASSERT_TRUE(writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, signal(1, 2400)));
    kcli::RenderOptions o;
    o.in = (dir / "in.wav").string();
    o.out = (dir / "out.wav").string();
    o.plugin = KEEL_CLAP_PATH;
    o.sets = {{"Volume 2", "3"}, {"Power supply", "Full"}};
    o.stateOut = (dir / "a.state").string();

    khost::Module m;
    ASSERT_TRUE(khost::open(m, KEEL_CLAP_PATH)) << m.error;
    bool offersState = false;
    {
        // Scoped in its own block so that the instance is gone before the module it came from is
        // closed.
        khost::Instance inst;
        ASSERT_TRUE(khost::create(m, inst));
        offersState = inst.state != nullptr;
    }
    khost::close(m);

    kcli::RenderResult r;
    std::string error;
    if (!offersState) {
        EXPECT_FALSE(kcli::render(o, r, error));
        EXPECT_EQ(error, "the plug-in does not offer saving and loading its state, so --save-state cannot be used");
        o.stateOut.clear();
        // Any readable file will do as the state: the render has to fail because the extension is
        // absent, before the content matters. The save option is cleared first so that the message
        // is about --state.
        o.stateIn = (dir / "in.wav").string();
        EXPECT_FALSE(kcli::render(o, r, error));
        EXPECT_EQ(error, "the plug-in does not offer saving and loading its state, so --state cannot be used");
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
        EXPECT_FALSE(fs::exists(dir / "a.state"));
        return;
    }
    // The saved text holds the values set; loading it and saving again gives it back.
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    const std::string saved = fileBytes(o.stateOut);
    // The saved text uses numbers: "Volume 2" appears as 4, and "Power supply" as 15 with its
    // choice "Full" written as 1.
    EXPECT_NE(saved.find("4=3\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("15=1\n"), std::string::npos) << saved;
    // Without the settings, the values in b.state can only have come through a.state. The two must
    // match byte for byte, so number texts may not drift from one save to the next.
    o.sets.clear();
    o.stateIn = o.stateOut;
    o.stateOut = (dir / "b.state").string();
    ASSERT_TRUE(kcli::render(o, r, error)) << error;
    EXPECT_EQ(fileBytes(o.stateOut), saved);
}

// 192000 frames at 48000 Hz last 4.00 s, and 4 / 0.52 = 7.69 prints as 7.7x. The levels are built
// from decibels as 10^(dB/20), so the line must show the same figures again.
TEST(RenderSummary, OneLineWithLevels) {
    kcli::RenderResult r;
    r.frames = 192000;
    r.rate = 48000;
    r.channels = 2;
    r.seconds = 0.52;
    r.peak = std::pow(10.0, -3.1 / 20);
    r.rms = std::pow(10.0, -14.2 / 20);
    EXPECT_EQ(kcli::summaryLine(r, "out.wav"),
              "rendered 4.00 s of 48000 Hz stereo in 0.52 s (7.7x real time), peak -3.1 dBFS, RMS -14.2 dBFS "
              "-> out.wav");
    r.channels = 1;
    // Silence has no finite level in decibels, and the line must say -inf.
    r.peak = r.rms = 0;
    EXPECT_EQ(kcli::summaryLine(r, "x.flac"),
              "rendered 4.00 s of 48000 Hz mono in 0.52 s (7.7x real time), peak -inf dBFS, RMS -inf dBFS -> x.flac");
    EXPECT_EQ(kcli::dbfsText(1.0), "0.0");
    // A level beyond full scale is positive and prints without a plus sign: 20 * log10(2) is 6.02,
    // shown as 6.0.
    EXPECT_EQ(kcli::dbfsText(2.0), "6.0");
}
