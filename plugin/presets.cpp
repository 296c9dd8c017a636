// User preset files: their text form, reading, the user folder and atomic saving.
#include "plugin/presets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/state.h"

namespace {

constexpr const char* kNameKey = "name=";
constexpr const char* kDescriptionKey = "description=";
constexpr const char* kTagsKey = "tags=";
constexpr const char* kFormatKey = "format=";
// The preset format this version writes and reads. A version that changes
// what a preset file holds writes a higher number in a "format=" line; files
// without one are of format 1.
constexpr long kPresetFormat = 1;

std::string sysMessage(const std::string& path, const char* what, int err) {
    return path + ": " + what + " (" + std::strerror(err) + ")";
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// A header value as data: control bytes become spaces, outer spaces go, and
// it is cut to `limit` bytes (not inside a UTF-8 sequence).
std::string cleanText(const std::string& s, size_t limit) {
    std::string t;
    for (char c : s)
        t += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    const size_t a = t.find_first_not_of(' ');
    if (a == std::string::npos)
        return "";
    t = t.substr(a, t.find_last_not_of(' ') - a + 1);
    if (t.size() > limit) {
        size_t n = limit;
        while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xc0) == 0x80)
            --n;
        t.resize(n);
    }
    return t;
}

// Kinds of body line: a parameter's "id=value" (an id 0 to 18 in digits and
// a finite number, spaces after it allowed), a saved state's input peak line,
// a line of that form for an id this version does not know, or neither.
enum { LINE_OTHER = 0, LINE_PARAM = 1, LINE_PEAK = 2, LINE_UNKNOWN_ID = 3 };

int bodyLine(const std::string& line) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || eq > 6)
        return LINE_OTHER;
    for (size_t k = 0; k < eq; ++k)
        if (line[k] < '0' || line[k] > '9')
            return LINE_OTHER;
    const int id = std::atoi(line.substr(0, eq).c_str());
    const std::string value = line.substr(eq + 1);
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || value.find_first_not_of(" \t", size_t(end - value.c_str())) != std::string::npos ||
        !std::isfinite(v))
        return LINE_OTHER;
    return id < kParamCount ? LINE_PARAM : id == kPeakKey ? LINE_PEAK : LINE_UNKNOWN_ID;
}

// ASCII letters equal but for case.
bool equalNoCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t k = 0; k < n; ++k) {
        char x = a[k], y = b[k];
        x = (x >= 'A' && x <= 'Z') ? char(x - 'A' + 'a') : x;
        y = (y >= 'A' && y <= 'Z') ? char(y - 'A' + 'a') : y;
        if (x != y)
            return false;
    }
    return true;
}

// The length of the valid UTF-8 sequence of two to four bytes at `s[at]`, or 0.
size_t utf8Sequence(const std::string& s, size_t at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || at + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[at + k]) & 0xc0) != 0x80)
            return 0;
    const unsigned char d = static_cast<unsigned char>(s[at + 1]);
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d > 0x8f))
        return 0;
    return n;
}

bool isPresetStateLine(const std::string& line) {
    std::string name;
    bool user = false, edited = false;
    return parsePresetStateLine(line, name, user, edited);
}

std::string stem(const std::string& path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    const std::string ext = std::string(".") + kPresetExtension;
    if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
        base.resize(base.size() - ext.size());
    return base;
}

// Creates a folder and its parents as far as they are missing.
bool makeDirs(const std::string& dir, PresetError& err) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            err = {sysMessage(part, "cannot create the folder", errno), errno};
            return false;
        }
    }
    return true;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

std::string stateLines(const double* values) {
    std::string text;
    char line[64];
    for (int id = 0; id < kParamCount; ++id) {
        if (id == P_LEVEL_DBU)
            continue;  // the level is saved once, in mV (see storeValue)
        std::snprintf(line, sizeof line, "%d=%.17g\n", id, values[id]);
        text += line;
    }
    return text;
}

std::string presetFileText(const std::string& name, const std::string& description,
                           const std::vector<std::string>& tags, const double* values) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on a
    // character array added in front of a temporary string.
    std::string text = kNameKey;
    text += cleanText(name, kMaxPresetName);
    text += '\n';
    if (!description.empty()) {
        text += kDescriptionKey;
        text += cleanText(description, kMaxPresetDescription);
        text += '\n';
    }
    if (!tags.empty()) {
        text += kTagsKey;
        const size_t first = text.size();
        for (const std::string& t : tags) {
            if (text.size() > first)
                text += ',';
            text += cleanText(t, kMaxPresetName);
        }
        text += '\n';
    }
    return text + stateLines(values);
}

bool parsePresetText(const std::string& text, PresetFile& out, PresetError& err) {
    out = PresetFile{};
    if (text.empty()) {
        err = {"the file is empty", 0};
        return false;
    }
    if (text.size() > kMaxState) {
        err = {"the file is larger than " + std::to_string(kMaxState) + " bytes", 0};
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        err = {"the file holds binary data, not a preset", 0};
        return false;
    }
    size_t start = 0, lineNo = 0;
    bool any = false;
    bool set[kParamCount] = {};
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // The header lines are taken out here: the state loader would read
        // any line with an "=" after no number as a value of parameter 0.
        if (startsWith(line, kFormatKey)) {
            const std::string v = line.substr(std::strlen(kFormatKey));
            char* end = nullptr;
            const long format = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != 0 || format < 1) {
                err = {"line " + std::to_string(lineNo) + " gives no preset format", 0};
                return false;
            }
            if (format > kPresetFormat) {
                err = {"the preset is of format " + std::to_string(format) + ", from a newer version of the plug-in; "
                       "this version reads format " + std::to_string(kPresetFormat),
                       0};
                return false;
            }
        } else if (startsWith(line, kNameKey)) {
            out.name = cleanText(line.substr(std::strlen(kNameKey)), SIZE_MAX);
            if (out.name.size() > kMaxPresetName) {
                err = {"the name is " + std::to_string(out.name.size()) + " bytes long; a preset name has at most " +
                       std::to_string(kMaxPresetName),
                       0};
                return false;
            }
        } else if (startsWith(line, kDescriptionKey)) {
            out.description = cleanText(line.substr(std::strlen(kDescriptionKey)), kMaxPresetDescription);
        } else if (startsWith(line, kTagsKey)) {
            const std::string list = line.substr(std::strlen(kTagsKey));
            size_t a = 0;
            while (a <= list.size()) {
                size_t b = list.find(',', a);
                if (b == std::string::npos)
                    b = list.size();
                const std::string tag = cleanText(list.substr(a, b - a), kMaxPresetName);
                if (!tag.empty())
                    out.tags.push_back(tag);
                a = b + 1;
            }
        } else if (isPresetStateLine(line)) {
            // A saved state's line naming the preset it came from: a preset
            // file is a preset of its own.
        } else if (const int kind = bodyLine(line)) {
            // A saved state's input peak belongs to the player's instrument,
            // not to a sound: a preset leaves the running peak alone.
            if (kind == LINE_UNKNOWN_ID) {
                err = {"line " + std::to_string(lineNo) + " sets parameter " + line.substr(0, line.find('=')) +
                           ", which this version does not have: the preset is from a newer version of the plug-in",
                       0};
                return false;
            }
            if (kind == LINE_PARAM) {
                out.body += line + "\n";
                set[std::atoi(line.c_str())] = true;
                any = true;
            }
        } else if (stateFrameLine(line)) {
            // The first and last lines of a saved state copied into the
            // folder: they frame the state and say nothing of the sound.
        } else {
            err = {"line " + std::to_string(lineNo) + " is no preset line", 0};
            return false;
        }
    }
    if (!any) {
        err = {"the file sets no parameter", 0};
        return false;
    }
    // A preset that names only some parameters (written by hand) leaves the
    // others at their defaults. The state loader's own fill-ins are for
    // states saved before those parameters existed, not for presets.
    char fill[64];
    for (int id = 0; id < kParamCount; ++id)
        if (!set[id] && id != P_LEVEL_DBU && !(id == P_LEVEL && set[P_LEVEL_DBU])) {
            std::snprintf(fill, sizeof fill, "%d=%.17g\n", id, PD[id].def);
            out.body += fill;
        }
    return true;
}

bool readPresetFile(const std::string& path, PresetFile& out, PresetError& err) {
    // Non-blocking, so that a FIFO in the folder cannot hang the reader; only
    // regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = {sysMessage(path, "cannot open", errno), errno};
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        err = {sysMessage(path, "cannot read", errno), errno};
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        err = {path + ": not a regular file", 0};
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            err = {sysMessage(path, "cannot read", e), e};
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
        if (text.size() > kMaxState)
            break;  // parsing refuses it as too large
    }
    ::close(fd);
    if (!parsePresetText(text, out, err)) {
        err.message = path + ": " + err.message;
        return false;
    }
    if (out.name.empty())
        out.name = cleanText(stem(path), kMaxPresetName);
    out.modified = int64_t(st.st_mtime);
    return true;
}

std::string userPresetDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/keelhorn/presets";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share/keelhorn/presets";
    return "";
}

bool listPresetFiles(const std::string& dir, std::vector<std::string>& paths, PresetError& err) {
    paths.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT)
            return true;
        err = {sysMessage(dir, "cannot read the folder", errno), errno};
        return false;
    }
    const std::string ext = std::string(".") + kPresetExtension;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.size() <= ext.size() ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        // Anything but a folder is listed, so that a reader reports a
        // dangling link or a special file instead of passing it over.
        const std::string path = dir + "/" + name;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            paths.push_back(path);
    }
    ::closedir(d);
    std::sort(paths.begin(), paths.end());
    return true;
}

std::string presetFileName(const std::string& name) {
    std::string s;
    for (size_t k = 0; k < name.size() && s.size() < kMaxPresetName;) {
        const char c = name[k];
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            // UTF-8 stays as it is; a byte that begins no valid sequence does not.
            const size_t n = utf8Sequence(name, k);
            if (n > 0 && s.size() + n <= kMaxPresetName)
                s.append(name, k, n);
            else if (n == 0)
                s += '_';
            else
                break;  // the cut keeps whole characters
            k += n > 0 ? n : 1;
            continue;
        }
        // Bytes no file name should hold on any system a preset is copied to.
        const bool unsafe = u < 0x20 || u == 0x7f || std::strchr("/\\:*?\"<>|", c) != nullptr;
        s += unsafe ? '_' : c;
        ++k;
    }
    while (!s.empty() && s[0] == '.')
        s[0] = '_';
    if (s.empty())
        s = "preset";
    return s + "." + kPresetExtension;
}

namespace {

// Where a preset of that name is saved. A file in the folder that holds a
// preset of the same name is replaced, whatever its file name (its own name
// first, else the first such in path order), so that saving never makes two
// presets of one name. Else the first free one of "NAME", "NAME 2" ...
// "NAME 99", so that two names that make the same file name never overwrite
// each other. Empty when all are taken.
std::string savePath(const std::string& dir, const std::string& name) {
    const std::string file = presetFileName(name);
    const std::string stemPart = file.substr(0, file.size() - std::strlen(kPresetExtension) - 1);
    const std::string clean = cleanText(name, kMaxPresetName);
    auto holdsName = [&clean](const std::string& path) {
        struct stat st{};
        PresetFile f;
        PresetError e;
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && readPresetFile(path, f, e) &&
               f.name == clean;
    };
    if (holdsName(dir + "/" + file))
        return dir + "/" + file;
    std::vector<std::string> paths;
    PresetError listErr;
    if (listPresetFiles(dir, paths, listErr))
        for (const std::string& path : paths)
            if (holdsName(path))
                return path;
    for (int k = 1; k < 100; ++k) {
        const std::string path =
            dir + "/" + (k == 1 ? file : stemPart + " " + std::to_string(k) + "." + kPresetExtension);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            return path;
    }
    return "";
}

} // namespace

std::string savePresetFile(const std::string& dir, const std::string& name, const std::string& description,
                           const double* values, PresetError& err) {
    const std::string clean = cleanText(name, SIZE_MAX);
    if (clean.empty()) {
        err = {"a preset needs a name", 0};
        return "";
    }
    if (clean.size() > kMaxPresetName) {
        err = {"the name is " + std::to_string(clean.size()) + " bytes long; a preset name has at most " +
                   std::to_string(kMaxPresetName),
               0};
        return "";
    }
    // A user preset under a factory preset's name (in any case) would make
    // both ambiguous to a host's browser and to a name typed in.
    for (int k = 0; k < kFactoryPresetCount; ++k)
        if (equalNoCase(clean, FACTORY_PRESETS[k].name)) {
            err = {"'" + clean + "' is the name of a factory preset; give the user preset another name", 0};
            return "";
        }
    if (dir.empty() || dir[0] != '/') {
        err = {"there is no user preset folder (set XDG_DATA_HOME or HOME)", 0};
        return "";
    }
    if (!makeDirs(dir, err))
        return "";
    const std::string target = savePath(dir, name);
    if (target.empty()) {
        err = {dir + ": too many presets share the file name " + presetFileName(name), 0};
        return "";
    }
    // The temporary name is hidden and lacks the extension, so that no
    // reader of the folder takes a half-written file for a preset.
    std::string temp = dir + "/." + presetFileName(name) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        err = {sysMessage(dir, "cannot create a temporary file in the folder", errno), errno};
        return "";
    }
    const std::string text = presetFileText(name, description, {}, values);
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const int e = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int e2 = ok ? errno : e;
        ::unlink(temp.c_str());
        err = {sysMessage(target, "cannot write", e2), e2};
        return "";
    }
    return target;
}

std::string presetNameProblem(const std::string& name) {
    if (name.empty() || name.find_first_not_of(' ') == std::string::npos)
        return "a preset needs a name";
    if (name.size() > kMaxPresetName)
        return "the name is " + std::to_string(name.size()) + " bytes long; a preset name has at most " +
               std::to_string(kMaxPresetName);
    for (size_t k = 0; k < name.size(); ++k) {
        const unsigned char u = static_cast<unsigned char>(name[k]);
        if (u < 0x20 || u == 0x7f)
            return "a preset name cannot hold control characters";
        if (std::strchr("/\\:*?\"<>|", name[k]))
            return std::string("a preset name cannot hold ") + name[k] + " (it names a file, and no file name may)";
        if (u >= 0x80) {
            const size_t n = utf8Sequence(name, k);
            if (n == 0)
                return "the name is no valid UTF-8 text";
            k += n - 1;
        }
    }
    if (name[0] == '.')
        return "a preset name cannot start with a dot (its file would be hidden)";
    if (name.front() == ' ' || name.back() == ' ')
        return "a preset name cannot start or end with a space";
    for (int k = 0; k < kFactoryPresetCount; ++k)
        if (equalNoCase(name, FACTORY_PRESETS[k].name))
            return "'" + name + "' is the name of a factory preset; give the user preset another name";
    return "";
}

std::string presetWriteMessage(const std::string& dir, const PresetError& err) {
    switch (err.osError) {
    case ENOSPC:
    case EDQUOT: return "the disk holding " + dir + " is full: nothing was saved, nothing lost";
    case EROFS: return "the preset folder " + dir + " is read-only: nothing was saved, nothing lost";
    case EACCES:
    case EPERM: return "no permission to write into " + dir + ": nothing was saved, nothing lost";
    default: return err.message;
    }
}

void presetValues(const PresetFile& f, double* values) {
    for (int id = 0; id < kParamCount; ++id)
        values[id] = PD[id].def;
    size_t start = 0;
    while (start < f.body.size()) {
        size_t end = f.body.find('\n', start);
        if (end == std::string::npos)
            end = f.body.size();
        const std::string line = f.body.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const int id = std::atoi(line.c_str());
        if (id >= 0 && id < kParamCount)
            values[id] = std::strtod(line.c_str() + eq + 1, nullptr);
    }
}

std::string renamePresetFile(const std::string& dir, const std::string& path, const std::string& newName,
                             PresetError& err) {
    PresetFile f;
    if (!readPresetFile(path, f, err))
        return "";
    double values[kParamCount];
    presetValues(f, values);
    // Another preset of the new name would be replaced by the save: refused.
    std::vector<std::string> paths;
    PresetError listErr;
    if (listPresetFiles(dir, paths, listErr))
        for (const std::string& p : paths) {
            PresetFile other;
            PresetError e;
            if (p != path && readPresetFile(p, other, e) && other.name == newName) {
                err = {"a user preset named '" + newName + "' exists already", 0};
                return "";
            }
        }
    // The old file is renamed aside first, so the save cannot find it by its
    // name and overwrite it before the new one is safely written.
    const std::string aside = dir + "/." + presetFileName(f.name) + ".renaming";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        err = {sysMessage(path, "cannot rename", errno), errno};
        return "";
    }
    const std::string to = savePresetFile(dir, newName, f.description, values, err);
    if (to.empty()) {
        ::rename(aside.c_str(), path.c_str());
        return "";
    }
    ::unlink(aside.c_str());
    return to;
}

bool deletePresetFile(const std::string& path, PresetError& err) {
    if (::unlink(path.c_str()) != 0) {
        err = {sysMessage(path, "cannot delete", errno), errno};
        return false;
    }
    return true;
}

bool parsePresetStateLine(const std::string& line, std::string& name, bool& user, bool& edited) {
    static const char* const KINDS[4] = {"factory:", "user:", "factory+edited:", "user+edited:"};
    if (!startsWith(line, "preset="))
        return false;
    const std::string rest = line.substr(7);
    for (int k = 0; k < 4; ++k)
        if (startsWith(rest, KINDS[k])) {
            name = cleanText(rest.substr(std::strlen(KINDS[k])), kMaxPresetName);
            user = k & 1;
            edited = k >= 2;
            return true;
        }
    return false;
}
