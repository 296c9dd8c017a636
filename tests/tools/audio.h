// Test helpers: scratch directories and audio files written and read back
// with libsndfile.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A fresh directory per test under the build tree's scratch area.
inline std::filesystem::path scratchDir() {
    // current_test_info() is null outside a running test, so this may only be called from a test
    // body or its fixture's SetUp and TearDown.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir =
        std::filesystem::path(KEEL_TEST_TMP) / "tools" / (std::string(info->test_suite_name()) + "." + info->name());
    // Clears what an earlier run left. A second call within the same test also empties the
    // directory, so call it once and keep the path.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

struct Audio {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

inline bool writeAudio(const std::string& path, int format, int channels, int rate, const std::vector<float>& x) {
    SF_INFO info{};
    // For writing, libsndfile takes the format, channel count and rate from this struct, so they
    // must be set before sf_open.
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf)
        return false;
    // Whole frames only: 7 samples in 2 channels write 3 frames and drop the last sample.
    // `channels` must not be 0.
    sf_count_t frames = sf_count_t(x.size()) / channels;
    bool ok = sf_writef_float(sf, x.data(), frames) == frames;
    // The close comes first in the expression so that the handle is released even after a short
    // write.
    return sf_close(sf) == 0 && ok;
}

inline bool readAudio(const std::string& path, Audio& a) {
    // libsndfile expects a zeroed format when it opens a file for reading, and a reused `a` must
    // not keep old samples.
    a = Audio{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &a.info);
    if (!sf)
        return false;
    a.samples.resize(size_t(a.info.frames) * size_t(a.info.channels));
    sf_count_t got = sf_readf_float(sf, a.samples.data(), a.info.frames);
    sf_close(sf);
    return got == a.info.frames;
}

inline std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened gives an empty string, just like an empty file.
    s << f.rdbuf();
    return s.str();
}

inline void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Names of the files in a directory, to see that nothing was left behind.
inline std::vector<std::string> listDir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // Subdirectories are listed too, by name, without going into them.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets a test compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
}
