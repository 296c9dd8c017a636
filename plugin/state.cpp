// The state: the parameter values and the input reference peak as lines of
// "id=value" text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/plugin.h"
#include "plugin/shield.h"
#include "plugin/state.h"

namespace {

constexpr int kPeakKey = 999;
constexpr double kPeakMax = 1000;
constexpr size_t kReadChunk = 256;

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
    char text[1024];
    size_t len = 0;
    for (int id = 0; id < kParamCount; ++id)
        len += size_t(std::snprintf(text + len, sizeof text - len, "%d=%.17g\n", id, pl.values[id].load()));
    len += size_t(std::snprintf(text + len, sizeof text - len, "%d=%.17g\n", kPeakKey, pl.peak.load()));
    size_t done = 0;
    while (done < len) {
        int64_t n = stream->write(stream, text + done, len - done);
        if (n <= 0)
            return false;
        done += std::min(size_t(n), len - done);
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
    if (eq == std::string::npos)
        return;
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
// error and at least one line of it is ours: an empty stream, or one of
// somebody else's, is no state of this plug-in.
bool st_load(const clap_plugin_t* p, const clap_istream_t* stream) {
    if (!stream || !stream->read)
        return false;
    std::string text;
    char buf[kReadChunk];
    for (;;) {
        int64_t n = stream->read(stream, buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buf, std::min(size_t(n), sizeof buf));
        if (text.size() > kMaxState)
            return false;
    }
    return loadStateText(*self(p), text, true);
}

} // namespace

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
        pl.values[id].exchange(st.set[id] ? st.values[id] : missingValue(id));
    // The audio thread updates the peak from its own reading of it: it takes
    // the loaded one at its next block, so that its update cannot overwrite it.
    if (withPeak) {
        pl.peak.exchange(st.peak);
        pl.peakLoaded.exchange(st.peak);
    }
    pl.dirty.exchange(true);
    serveMain(pl);  // a new configuration starts its rebuild now
    return true;
}

const clap_plugin_state_t EXT_STATE = {shield<st_save>, shield<st_load>};
