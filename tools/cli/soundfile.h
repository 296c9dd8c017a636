// Audio files through libsndfile, and files that replace their target only
// once they are complete: written under a temporary name in the target's
// directory, then renamed over it.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace kcli {

// A temporary file next to `target`; `fd` is open for writing.
struct TempFile {
    std::string target;
    std::string path;
    int fd = -1;
};

// Creates the temporary file with the permissions a new file would get.
bool makeTemp(const std::string& target, TempFile& t, std::string& error);
// Renames the temporary file over its target (the descriptor must be closed).
bool commitTemp(TempFile& t, std::string& error);
// Closes and removes the temporary file, leaving the target as it was.
void discardTemp(TempFile& t);

// Reads a whole file of at most `limit` bytes.
bool readSmallFile(const std::string& path, size_t limit, std::string& bytes, std::string& error);

// An audio file open for reading, as float samples.
struct AudioIn {
    SNDFILE* sf = nullptr;
    int channels = 0;
    int rate = 0;
    int64_t frames = 0;  // as the header says; reading stops at the real end
};

// Opens any file libsndfile reads; only mono and stereo are accepted.
bool openAudioIn(const std::string& path, AudioIn& a, std::string& error);
void closeAudioIn(AudioIn& a);
// What went wrong in the last libsndfile call on `sf` (or in opening, for null), as one clause.
std::string sfMessage(SNDFILE* sf);

// The libsndfile format for a file name's extension: WAV as 32-bit float,
// FLAC and AIFF as 24-bit, OGG as Vorbis. False for other extensions.
bool formatForPath(const std::string& path, int& format);
// True for formats that store integer samples (which clip at 0 dBFS).
bool isIntegerFormat(int format);

// An audio file being written under a temporary name.
struct AudioOut {
    SNDFILE* sf = nullptr;
    TempFile file;
    int format = 0;
    int channels = 0;
};

bool openAudioOut(const std::string& target, int channels, int rate, AudioOut& a, std::string& error);
// Writes interleaved frames.
bool writeFrames(AudioOut& a, const float* interleaved, int64_t frames, std::string& error);
// Closes the file and renames it over the target.
bool commitAudioOut(AudioOut& a, std::string& error);
// Closes and removes the temporary file; the target stays untouched.
void discardAudioOut(AudioOut& a);

} // namespace kcli
