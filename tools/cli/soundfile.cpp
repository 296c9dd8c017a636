#include "tools/cli/soundfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kcli {

namespace {

std::string sysError() { return std::strerror(errno); }

// The temporary files a signal removes. The handler reads only these fixed
// slots and calls only async-signal-safe functions (unlink, write, raise);
// a slot is filled and emptied with the signals blocked, so the handler never
// sees one half-written.
constexpr int kTempSlots = 4;
constexpr size_t kTempPathMax = 4096;
struct TempSlot {
    char path[kTempPathMax];
    volatile sig_atomic_t armed;
};
TempSlot gTemps[kTempSlots];
volatile sig_atomic_t gTerminal = 0;  // stderr is a terminal: clear the progress bar first
constexpr int kTempSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onTempSignal(int sig) {
    for (TempSlot& t : gTemps)
        if (t.armed)
            ::unlink(t.path);
    static const char clear[] = "\r\033[K";
    static const char line[] = "keelhorn: interrupted; no file was written\n";
    if (gTerminal)
        (void)!::write(STDERR_FILENO, clear, sizeof clear - 1);
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Blocks the cleanup signals for its lifetime.
struct SignalsBlocked {
    sigset_t old;
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kTempSignals)
            sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// The slot that holds `path` from here on, or -1 when none is free (or the
// path is too long): a signal then leaves that file behind.
int armTemp(const std::string& path) {
    if (path.size() >= kTempPathMax)
        return -1;
    for (int k = 0; k < kTempSlots; ++k)
        if (!gTemps[k].armed) {
            std::memcpy(gTemps[k].path, path.c_str(), path.size() + 1);
            gTemps[k].armed = 1;
            return k;
        }
    return -1;
}

void disarmTemp(int slot) {
    if (slot >= 0 && slot < kTempSlots)
        gTemps[slot].armed = 0;
}

// Gives the lower-case text after the last dot, so "a/Take.WAV" yields "wav". A dot in a directory
// name does not count: "mix.v2/take" yields an empty string.
std::string extensionOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string e = path.substr(dot + 1);
    for (char& c : e)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return e;
}

} // namespace

// libsndfile's message without its "System error : " prefix and final full stop.
std::string sfMessage(SNDFILE* sf) {
    std::string m = sf_strerror(sf);
    const std::string prefix = "System error : ";
    if (m.compare(0, prefix.size(), prefix) == 0)
        m.erase(0, prefix.size());
    while (!m.empty() && (m.back() == '.' || m.back() == ' ' || m.back() == '\n'))
        m.pop_back();
    return m;
}

void removeTempsOnSignals() {
    gTerminal = isatty(STDERR_FILENO) ? 1 : 0;
    struct sigaction sa {};
    sa.sa_handler = onTempSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kTempSignals)
        sigaddset(&sa.sa_mask, s);
    for (int s : kTempSignals) {
        struct sigaction old {};
        // A signal the shell set to be ignored (a background job's SIGINT) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &sa, nullptr);
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool makeTemp(const std::string& target, TempFile& t, std::string& error) {
    t = TempFile{};
    t.target = target;
    std::vector<char> name(target.begin(), target.end());
    const char suffix[] = ".keelhorn-XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof(suffix));  // with the terminating zero
    SignalsBlocked blocked;  // no signal between creating the file and noting it
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write '" + target + "': " + sysError();
        return false;
    }
    // mkstemp makes the file private; give it the mode a newly created file gets.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        // Not fatal: the file stays private to the user.
    }
    t.path = name.data();
    t.fd = fd;
    t.slot = armTemp(t.path);
    return true;
}

bool commitTemp(TempFile& t, std::string& error) {
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
    }
    {
        // Renamed and forgotten at once: a signal removes either the
        // temporary file or nothing.
        SignalsBlocked blocked;
        if (std::rename(t.path.c_str(), t.target.c_str()) == 0) {
            disarmTemp(t.slot);
            t.slot = -1;
            t.path.clear();
            return true;
        }
    }
    error = "cannot write '" + t.target + "': " + sysError();
    discardTemp(t);
    return false;
}

void discardTemp(TempFile& t) {
    if (t.fd >= 0)
        ::close(t.fd);
    t.fd = -1;
    SignalsBlocked blocked;
    if (!t.path.empty())
        ::unlink(t.path.c_str());
    disarmTemp(t.slot);
    t.slot = -1;
    t.path.clear();
}

bool readSmallFile(const std::string& path, size_t limit, std::string& bytes, std::string& error) {
    bytes.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot read '" + path + "': " + sysError();
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        // Checked before appending, so `bytes` never grows past the limit; a file of exactly
        // `limit` bytes is accepted.
        if (bytes.size() + n > limit) {
            std::fclose(f);
            error = "'" + path + "' is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
        bytes.append(buf, n);
    }
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. It has to
    // be asked before fclose.
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) {
        error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

namespace {

// Whether libsndfile found the audio data chunk's length in the header
// longer than the file. For WAV, AIFF and their kin it then reads the data
// that is there without an error, and its log keeps the note:
// "data : 192000 (should be 95920)" (WAV, W64, RF64), "SSND : ..." (AIFF).
bool headerLongerThanFile(SNDFILE* sf) {
    char log[8192] = {};
    sf_command(sf, SFC_GET_LOG_INFO, log, sizeof log - 1);
    for (const char* at = log; (at = std::strstr(at, " (should be ")) != nullptr; ++at) {
        const char* start = at;
        while (start > log && start[-1] != '\n')
            --start;
        while (*start == ' ')
            ++start;
        const bool dataChunk = std::strncmp(start, "data : ", 7) == 0 || std::strncmp(start, "SSND : ", 7) == 0;
        if (!dataChunk)
            continue;
        const long long said = std::strtoll(start + 7, nullptr, 10);
        const long long there = std::strtoll(at + std::strlen(" (should be "), nullptr, 10);
        if (said > there)
            return true;
    }
    return false;
}

} // namespace

bool openAudioIn(const std::string& path, AudioIn& a, std::string& error) {
    a = AudioIn{};
    SF_INFO info{};
    a.sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!a.sf) {
        error = "cannot read '" + path + "': " + sfMessage(nullptr);
        return false;
    }
    if (info.channels < 1 || info.channels > 2) {
        error = "'" + path + "' has " + std::to_string(info.channels) + " channels; only mono and stereo are rendered";
        closeAudioIn(a);
        return false;
    }
    if (info.samplerate < 1000 || info.samplerate > 768000) {
        error = "'" + path + "' has an unusable sample rate of " + std::to_string(info.samplerate) + " Hz";
        closeAudioIn(a);
        return false;
    }
    a.channels = info.channels;
    a.rate = info.samplerate;
    a.cut = headerLongerThanFile(a.sf);
    // The header's count guides the progress display and tells a file cut
    // short; a count far beyond any file (a stream of unknown length) is none.
    a.frames = info.frames > 0 && info.frames < (int64_t(1) << 48) ? int64_t(info.frames) : 0;
    return true;
}

void closeAudioIn(AudioIn& a) {
    if (a.sf)
        sf_close(a.sf);
    a.sf = nullptr;
}

// Leaves `format` unchanged when the extension is not known.
bool formatForPath(const std::string& path, int& format) {
    const std::string e = extensionOf(path);
    if (e == "wav")
        format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    else if (e == "flac")
        format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    else if (e == "aif" || e == "aiff")
        format = SF_FORMAT_AIFF | SF_FORMAT_PCM_24;
    else if (e == "ogg" || e == "oga")
        format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    else
        return false;
    return true;
}

bool isIntegerFormat(int format) {
    // The mask drops the container bits, leaving the sample encoding: FLAC with PCM_24 counts as
    // integer, WAV with FLOAT does not.
    int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_PCM_S8 ||
           sub == SF_FORMAT_PCM_U8;
}

bool clipsAtFullScale(int format) {
    return isIntegerFormat(format) || (format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS;
}

bool openAudioOut(const std::string& target, int channels, int rate, AudioOut& a, std::string& error) {
    a = AudioOut{};
    if (!formatForPath(target, a.format)) {
        error = "cannot tell the format of '" + target + "' from its name (use .wav, .flac, .aiff or .ogg)";
        return false;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = a.format;
    // Tested before the temporary file is made, so a refused channel count or rate leaves nothing
    // on disk.
    if (!sf_format_check(&info)) {
        error = "'" + target + "' cannot hold " + std::to_string(channels) + " channel(s) at " +
                std::to_string(rate) + " Hz";
        return false;
    }
    if (!makeTemp(target, a.file, error))
        return false;
    // SF_FALSE keeps sf_close from closing the descriptor; commitTemp or discardTemp does that
    // later.
    a.sf = sf_open_fd(a.file.fd, SFM_WRITE, &info, SF_FALSE);
    if (!a.sf) {
        error = "cannot write '" + target + "': " + sfMessage(nullptr);
        discardTemp(a.file);
        return false;
    }
    a.channels = channels;
    // Integer formats clip overs instead of wrapping them around.
    if (isIntegerFormat(a.format))
        sf_command(a.sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

bool writeFrames(AudioOut& a, const float* interleaved, int64_t frames, std::string& error) {
    if (frames <= 0)
        return true;
    // `frames` counts one sample per channel as one frame, so the buffer must hold frames times
    // channels floats. A short write counts as failure, and the caller still has to discard the
    // file.
    if (sf_writef_float(a.sf, interleaved, frames) != frames) {
        error = "cannot write '" + a.file.target + "': " + sfMessage(a.sf);
        return false;
    }
    return true;
}

bool commitAudioOut(AudioOut& a, std::string& error) {
    // Closing comes before the rename because libsndfile may still write buffered data and the
    // final header here. The handle is gone afterwards, so the message has to come from the
    // returned code.
    int rc = sf_close(a.sf);
    a.sf = nullptr;
    if (rc != 0) {
        error = "cannot write '" + a.file.target + "': " + sf_error_number(rc);
        discardTemp(a.file);
        return false;
    }
    return commitTemp(a.file, error);
}

// The sound file is closed first, while its descriptor is still open, since sf_close may write to
// it.
void discardAudioOut(AudioOut& a) {
    if (a.sf)
        sf_close(a.sf);
    a.sf = nullptr;
    discardTemp(a.file);
}

} // namespace kcli
