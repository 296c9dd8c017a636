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
    int slot = -1;  // where a signal finds it to remove it; -1 none
};

// Creates the temporary file with the permissions a new file would get.
// Until it is committed or discarded, SIGINT, SIGTERM and SIGHUP remove it
// once removeTempsOnSignals has been called.
bool makeTemp(const std::string& target, TempFile& t, std::string& error);
// Renames the temporary file over its target (the descriptor must be closed).
bool commitTemp(TempFile& t, std::string& error);
// Closes and removes the temporary file, leaving the target as it was.
void discardTemp(TempFile& t);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files not yet
// committed, say so in one line, and end the process as the signal does.
// For a single-threaded command; a process that takes signals otherwise
// (blocked and read from a descriptor) never runs the handler.
void removeTempsOnSignals();

// True when both paths name one existing file (the same device and inode,
// through any symbolic or hard link).
bool sameFile(const std::string& a, const std::string& b);

// Reads a whole file of at most `limit` bytes.
bool readSmallFile(const std::string& path, size_t limit, std::string& bytes, std::string& error);

// An audio file open for reading, as float samples.
struct AudioIn {
    SNDFILE* sf = nullptr;
    int channels = 0;
    int rate = 0;
    int64_t frames = 0;  // as the header says; reading stops at the real end
    // The header gives more audio data than the file holds (a file cut
    // short): libsndfile then reads what there is and notes it in its log.
    bool cut = false;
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
// True for formats whose samples end at full scale: the integer ones, and
// Vorbis, whose decoders clip at 0 dBFS.
bool clipsAtFullScale(int format);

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
