// The state: the parameter values and the input reference peak as lines of
// "id=value" text, between a first line that names the format and a last
// line that counts the lines between them. A state cut off anywhere lacks
// its last line and is refused; states written before the two lines existed
// have neither and load as they always did. When the values came from a
// preset, a line naming it comes first among the lines between: a loader of
// an older version reads it as a value of parameter 0, which the line of
// parameter 0 after it replaces.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "plugin/shield.h"
#include "plugin/state.h"

namespace {

constexpr double kPeakMax = 1000;
constexpr size_t kReadChunk = 256;
constexpr int kFormat = 1;

// Lines without an "=", which every loader of the "id=value" lines passes over.
constexpr const char* kHeader = "keelhorn state ";
constexpr const char* kEnd = "end ";

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

std::string withoutCr(std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The whole decimal number a text is, or -1.
long wholeNumber(const std::string& t) {
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::strtol(t.c_str(), nullptr, 10);
}

// A state with the format line must end with its count line, and the count
// must match: anything else is a state cut off or damaged on its way. After
// the count line only blanks, line ends and NUL padding may follow.
bool complete(const std::string& text) {
    const std::string first = withoutCr(text.substr(0, text.find('\n')));
    if (!startsWith(first, kHeader) || wholeNumber(first.substr(std::strlen(kHeader))) < 1)
        return true;  // a state from before the format line: loaded as it always was
    const size_t last = text.find_last_not_of(std::string(" \t\r\n\0", 5));
    if (last == std::string::npos)
        return false;
    const size_t lineStart = text.rfind('\n', last);
    if (lineStart == std::string::npos)
        return false;  // the format line is the only line
    const std::string end = withoutCr(text.substr(lineStart + 1, last + 1 - (lineStart + 1)));
    if (!startsWith(end, kEnd))
        return false;
    const long count = wholeNumber(end.substr(std::strlen(kEnd)));
    long between = 0;
    for (size_t k = text.find('\n'); k < lineStart; k = text.find('\n', k + 1))
        ++between;
    return count >= 0 && count == between;
}

// Values for ids a loaded state does not name. States written before the
// mismatch, supply and input-reference parameters existed sound as they did
// then: no mismatch, the full supply, the fixed 0 dBFS reference.
double missingValue(int id) {
    switch (id) {
    case P_MISMATCH: return 0;
    case P_MAINS: return 0;
    case P_SUPPLY: return 1;
    case P_INREF: return 1;
    default: return PD[id].def;
    }
}

bool st_save(const clap_plugin_t* p, const clap_ostream_t* stream) {
    if (!stream || !stream->write)
        return false;
    Plugin& pl = *self(p);
    serveMain(pl);
    // The header, a preset line of at most kMaxPresetName bytes of name, 22
    // value lines of at most 28 bytes and the end line fit with room to spare.
    char text[2048];
    size_t len = size_t(std::snprintf(text, sizeof text, "%s%d\n", kHeader, kFormat));
    const std::string preset = presetStateLine(pl);
    len += size_t(std::snprintf(text + len, sizeof text - len, "%s", preset.c_str()));
    int lines = preset.empty() ? 0 : 1;
    for (int id = 0; id < kParamCount; ++id) {
        if (id == P_LEVEL_DBU)
            continue;  // the level is saved once, in mV, as every version reads it
        len += size_t(std::snprintf(text + len, sizeof text - len, "%d=%.17g\n", id, pl.values[id].load()));
        ++lines;
    }
    len += size_t(std::snprintf(text + len, sizeof text - len, "%d=%.17g\n", kPeakKey, pl.peak.load()));
    len += size_t(std::snprintf(text + len, sizeof text - len, "%s%d\n", kEnd, lines + 1));
    size_t done = 0;
    while (done < len) {
        // A stream that reports more than it was given has not told how much it took.
        const int64_t n = stream->write(stream, text + done, len - done);
        if (n <= 0 || uint64_t(n) > len - done)
            return false;
        done += size_t(n);
    }
    return true;
}

// What a state's lines set: parameter values, the peak, and whether any line
// was one of ours at all.
struct Loaded {
    double values[kParamCount] = {};
    bool set[kParamCount] = {};
    double peak = 0;
    bool ours = false;  // a line named a key of ours (a parameter id or the peak)
};

// One record. The line is taken with its length, so that a NUL byte inside it
// is an ordinary byte and does not hide the "=" and the value after it.
void loadLine(const std::string& line, Loaded& st) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || startsWith(line, "preset="))
        return;  // the preset's name is no value
    // strtol stops at the "=" at the latest (or at a NUL before it).
    char* end = nullptr;
    long key = std::strtol(line.c_str(), &end, 10);
    double v = std::strtod(line.c_str() + eq + 1, nullptr);
    const bool named = end != line.c_str();  // a number stands before the "="
    if (key == kPeakKey) {
        st.peak = std::isfinite(v) && v > 0 ? std::min(v, kPeakMax) : 0.0;
        st.ours = st.ours || named;
    } else if (key >= 0 && key < kParamCount) {
        st.ours = st.ours || named;
        if (!std::isfinite(v))
            return;
        const ParamDesc& d = PD[key];
        v = v > d.max ? d.max : v;
        v = v < d.min ? d.min : v;
        st.values[key] = v;
        st.set[key] = true;
    }
}

// Loads a state. Nothing changes unless the whole stream was read without an
// error, the state is complete and at least one line of it is ours: an empty
// stream, or one of somebody else's, is no state of this plug-in. A read
// that reports more bytes than it was asked for is an error: what it put in
// the buffer is unknown.
bool st_load(const clap_plugin_t* p, const clap_istream_t* stream) {
    if (!stream || !stream->read)
        return false;
    std::string text;
    char buf[kReadChunk];
    for (;;) {
        const int64_t n = stream->read(stream, buf, sizeof buf);
        if (n < 0 || uint64_t(n) > sizeof buf)
            return false;
        if (n == 0)
            break;
        text.append(buf, size_t(n));
        if (text.size() > kMaxState)
            return false;
    }
    if (!complete(text) || !loadStateText(*self(p), text, true))
        return false;
    restoreCurrentPreset(*self(p), text);
    return true;
}

} // namespace

bool stateFrameLine(const std::string& line) {
    const std::string t = withoutCr(line);
    if (startsWith(t, kHeader))
        return wholeNumber(t.substr(std::strlen(kHeader))) >= 1;
    return startsWith(t, kEnd) && wholeNumber(t.substr(std::strlen(kEnd))) >= 0;
}

bool loadStateText(Plugin& pl, const std::string& text, bool withPeak) {
    if (text.size() > kMaxState)
        return false;
    Loaded st;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        loadLine(text.substr(start, end - start), st);
        start = end + 1;
    }
    if (!st.ours)
        return false;
    for (int id = 0; id < kParamCount; ++id)
        if (id != P_LEVEL && id != P_LEVEL_DBU)
            pl.values[id].exchange(st.set[id] ? st.values[id] : missingValue(id));
    // The level in mV is the saved one; a text that names only the dBu view
    // (written by hand) sets it through that. Either way the dBu view is then
    // the one of the mV level, as a save and load of this state gives it back
    // (the two conversions do not round-trip to the last bit).
    double mv = st.set[P_LEVEL] ? st.values[P_LEVEL] : missingValue(P_LEVEL);
    if (!st.set[P_LEVEL] && st.set[P_LEVEL_DBU]) {
        const double w = levelMvOf(st.values[P_LEVEL_DBU]);
        mv = w < PD[P_LEVEL].min ? PD[P_LEVEL].min : w > PD[P_LEVEL].max ? PD[P_LEVEL].max : w;
    }
    storeValue(pl, P_LEVEL, mv);
    // The audio thread updates the peak from its own reading of it: it takes
    // the loaded one at its next block, so that its update cannot overwrite it.
    if (withPeak) {
        pl.peak.exchange(st.peak);
        pl.peakLoaded.exchange(st.peak);
    }
    pl.dirty.exchange(true);
    askResettle(pl);
    serveMain(pl);  // a new configuration starts its rebuild now, else the resettle
    return true;
}

const clap_plugin_state_t EXT_STATE = {shield<st_save>, shield<st_load>};
