/*
 * Turns a client name into a state path, loads the bytes kept there and later replaces them. The
 * functions share no state: the caller carries the path from one to the next and gets failures
 * back as a return value plus `error` text. The folder has to exist before a write, because the
 * temporary file is created beside the target; reading needs no folder, since a missing one counts
 * as a missing state.
 */
#include "tools/live/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/cli/soundfile.h"

namespace klive {

namespace {

// States are short texts; anything far larger is not one.
constexpr size_t kMaxStateBytes = 1 << 20;

} // namespace

std::string defaultStatePath(const std::string& client) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0])
            return "";
        base = std::string(home) + "/.config";
    }
    if (client == kDefaultClient)
        return base + "/keelhorn/live.state";
    std::string file = "live-";
    for (const char c : client) {
        const unsigned char u = static_cast<unsigned char>(c);
        // '%' is not in the kept set, so it becomes %25 and an escape can't be confused with a
        // literal name: "a/b" gives live-a%2Fb.state, while "a%2Fb" gives live-a%252Fb.state.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_' || u >= 0x80;
        if (keep) {
            file += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            file += hex;
        }
    }
    return base + "/keelhorn/" + file + ".state";
}

bool makeStateFolder(const std::string& path, std::string& error) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;  // the current folder or the root
    const std::string dir = path.substr(0, slash);
    // Each missing component in turn, from the top.
    for (size_t at = 1; at <= dir.size(); ++at) {
        // Only prefixes that end at a slash or at the end of `dir` are created: "/a/b" gives "/a"
        // at 2 and "/a/b" at 4. Starting at 1 skips a leading slash.
        if (at < dir.size() && dir[at] != '/')
            continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create the folder '" + part + "': " + std::strerror(errno);
            return false;
        }
    }
    // mkdir also reports EEXIST when a plain file has the name, so the loop alone doesn't prove
    // that `dir` is a folder.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "'" + dir + "' is not a folder";
        return false;
    }
    return true;
}

int readStateFile(const std::string& path, std::string& bytes, std::string& error) {
    bytes.clear();
    // Other failures, such as a denied search permission, fall through to the read, so that they
    // aren't taken for a first run.
    if (access(path.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return kStateMissing;
    if (!kcli::readSmallFile(path, kMaxStateBytes, bytes, error))
        return kStateUnreadable;
    return kStateRead;
}

bool writeStateFile(const std::string& path, const std::string& bytes, std::string& error) {
    kcli::TempFile t;
    if (!kcli::makeTemp(path, t, error))
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(t.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so it is reported as a full disk; retrying it
        // could loop for ever.
        if (n <= 0) {
            error = "cannot write '" + path + "': " + std::strerror(n < 0 ? errno : ENOSPC);
            kcli::discardTemp(t);
            return false;
        }
        done += size_t(n);
    }
    // The data must reach the disk before the commit puts it in the old state's place. The message
    // is built before the discard, which could change errno.
    if (fsync(t.fd) != 0) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        kcli::discardTemp(t);
        return false;
    }
    return kcli::commitTemp(t, error);
}

} // namespace klive
