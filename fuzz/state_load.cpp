// st_load on untrusted bytes, served by a stream whose reads come in chunks
// the input chooses: short reads, reads of 0 or a negative result before the
// end, and reads that claim more than was asked for. Whatever comes in, the
// load must leave every value finite and in range, refuse without a change
// too long a state, a read error, a read that claims more than was asked
// for, a state with the format line but without its count line, and a text
// with no line of ours, and a saved state must load back bit-exact.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/instance.h"

namespace {

struct Stream {
    std::string bytes;
    size_t pos = 0;
    std::vector<uint8_t> chunks;  // one code per read, cycled
    size_t reads = 0;
    size_t claimed = 0;  // bytes the reads reported, each at most what was asked for
    bool failed = false; // a read reported an error
    bool overlong = false; // a read claimed more than was asked for
};

// A read code: 0 ends the stream early, 1 reports an error, 2 claims more
// bytes than were asked for (it copies only what was asked), anything else
// is the largest chunk of this read.
int64_t readChunked(const clap_istream_t* s, void* buffer, uint64_t size) {
    Stream& st = *static_cast<Stream*>(s->ctx);
    uint8_t code = st.chunks.empty() ? 255 : st.chunks[st.reads % st.chunks.size()];
    ++st.reads;
    if (st.reads > 100000)  // a plug-in that keeps reading after the end
        return 0;
    if (code == 0)
        return 0;
    if (code == 1) {
        st.failed = true;
        return -1;
    }
    size_t n = std::min<size_t>(size, st.bytes.size() - st.pos);
    if (code != 2)
        n = std::min<size_t>(n, code);
    std::memcpy(buffer, st.bytes.data() + st.pos, n);
    st.pos += n;
    const int64_t result = code == 2 && n > 0 ? int64_t(n) + int64_t(size) : int64_t(n);
    st.overlong = st.overlong || uint64_t(result) > size;
    st.claimed += std::min<uint64_t>(uint64_t(result), size);
    return result;
}

void snapshot(khost::Instance& inst, double* out) {
    for (clap_id id = 0; id < kParamCount; ++id)
        KFUZZ_CHECK(inst.params->get_value(inst.plugin, id, &out[id]));
}

// What a load of `text` gives, written out from the state format's rules on
// its own: one record per line feed, key = the decimal number before the
// first "=", value = the number after it; finite values clamped into range,
// the last record of a key wins, keys no record sets get their fallback.
struct Expected {
    double values[kParamCount];
    double peak = 0;
    bool ours = false;  // a record's key, a number, is a parameter id or 999
};

Expected expectedLoad(const std::string& text) {
    Expected e;
    bool set[kParamCount] = {};
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string keyText = line.substr(0, eq), valueText = line.substr(eq + 1);
        char* keyEnd = nullptr;
        const long key = std::strtol(keyText.c_str(), &keyEnd, 10);
        const double v = std::strtod(valueText.c_str(), nullptr);
        e.ours = e.ours || (keyEnd != keyText.c_str() && (key == 999 || (key >= 0 && key < kParamCount)));
        if (key == 999) {
            e.peak = std::isfinite(v) && v > 0 ? std::min(v, 1000.0) : 0.0;
        } else if (key >= 0 && key < kParamCount && std::isfinite(v)) {
            e.values[key] = std::clamp(v, PD[key].min, PD[key].max);
            set[key] = true;
        }
    }
    for (int id = 0; id < kParamCount; ++id) {
        if (set[id])
            continue;
        // States from before the mismatch, supply and input-reference parameters.
        e.values[id] = id == P_MISMATCH ? 0 : id == P_SUPPLY ? 1 : id == P_INREF ? 1 : PD[id].def;
    }
    // The level's two parameters hold one level: the mV record when there is
    // one (or the default), else the dBu record.
    auto clamped = [](int id, double v) { return std::clamp(v, PD[id].min, PD[id].max); };
    // The level comes from the mV line, or from the dBu line when only that
    // is named; the dBu view is then always that of the mV level.
    if (!set[P_LEVEL] && set[P_LEVEL_DBU])
        e.values[P_LEVEL] = clamped(P_LEVEL, levelMvOf(e.values[P_LEVEL_DBU]));
    e.values[P_LEVEL_DBU] = clamped(P_LEVEL_DBU, levelDbuOf(e.values[P_LEVEL]));
    return e;
}

// Whether a text is a whole state by the framing rules, written out on their
// own: a text whose first line is "keelhorn state N" (N a whole number of at
// most 9 digits, at least 1; a CR before the line feed allowed) is whole when
// its last line with anything but blanks, CR, LF and NUL is "end K" with K
// the number of lines between the two. Any other text has no framing.
bool framedWhole(const std::string& text) {
    auto number = [](const std::string& t) -> long {
        if (t.empty() || t.size() > 9)
            return -1;
        for (char c : t)
            if (c < '0' || c > '9')
                return -1;
        return std::atol(t.c_str());
    };
    auto trimCr = [](std::string t) {
        if (!t.empty() && t.back() == '\r')
            t.pop_back();
        return t;
    };
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string first = trimCr(lines[0]);
    if (first.rfind("keelhorn state ", 0) != 0 || number(first.substr(15)) < 1)
        return true;
    auto blank = [](const std::string& t) {
        for (char c : t)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\0')
                return false;
        return true;
    };
    size_t last = lines.size() - 1;
    while (last > 0 && blank(lines[last]))
        --last;
    if (last == 0)
        return false;
    // Blanks after the count's text on its own line are padding too.
    std::string end = lines[last];
    while (!end.empty() && (end.back() == ' ' || end.back() == '\t' || end.back() == '\r' || end.back() == '\0'))
        end.pop_back();
    return end.rfind("end ", 0) == 0 && number(end.substr(4)) == long(last) - 1;
}

bool sameBits(const double* a, const double* b) { return std::memcmp(a, b, sizeof(double) * kParamCount) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kfuzz::Input in(data, size);
    Stream st;
    const uint8_t nChunks = in.u8() % 8;
    for (uint8_t k = 0; k < nChunks; ++k)
        st.chunks.push_back(in.u8());
    // The text, or the text repeated up to a length around the largest state
    // a plug-in accepts (65536 bytes), to see both sides of that limit.
    const uint8_t repeat = in.u8();
    const std::string text = in.rest();
    if (repeat >= 250 && !text.empty()) {
        const size_t target = 65536 + size_t(repeat) - 252;
        while (st.bytes.size() < target)
            st.bytes += text;
        st.bytes.resize(target);
    } else {
        st.bytes = text;
    }

    khost::Instance inst;
    kfuzz::createOrDie(inst);
    // Values that no load produces, to see whether a refused load changed them.
    for (clap_id id = 0; id < kParamCount; ++id) {
        khost::EventList ev;
        ev.pushValue(id, (PD[id].min + PD[id].max) / 3);
        inst.params->flush(inst.plugin, &ev.in, nullptr);
    }
    double before[kParamCount];
    snapshot(inst, before);

    clap_istream_t stream{&st, readChunked};
    const bool ok = inst.state->load(inst.plugin, &stream);
    double after[kParamCount];
    snapshot(inst, after);
    // A stream read whole (no early end, no error, no overlong claim) loads as the rules say.
    const bool whole = st.pos == st.bytes.size() && st.claimed == st.bytes.size() && !st.failed && !st.overlong;
    const Expected e = expectedLoad(st.bytes);
    if (st.failed || st.overlong)
        KFUZZ_CHECK(!ok);
    if (whole)
        KFUZZ_CHECK(ok == (st.bytes.size() <= 65536 && e.ours && framedWhole(st.bytes)));
    if (!ok) {
        // Refused (too much text, a read error, nothing of ours) without a change.
        KFUZZ_CHECK(sameBits(before, after));
        return 0;
    }
    for (int id = 0; id < kParamCount; ++id)
        KFUZZ_CHECK(std::isfinite(after[id]) && after[id] >= PD[id].min && after[id] <= PD[id].max);
    const double peak = self(inst.plugin)->peak.load();
    KFUZZ_CHECK(std::isfinite(peak) && peak >= 0 && peak <= 1000);
    if (whole) {
        for (int id = 0; id < kParamCount; ++id)
            if (std::memcmp(&e.values[id], &after[id], sizeof(double)) != 0) {
                std::fprintf(stderr, "fuzz: id %d loaded as %.17g, expected %.17g\n", id, after[id], e.values[id]);
                std::abort();
            }
        KFUZZ_CHECK(e.peak == peak);
    }

    // Save and load back into a fresh instance: the same values, bit for bit.
    std::string saved;
    KFUZZ_CHECK(khost::saveState(inst, saved));
    khost::Instance again;
    kfuzz::createOrDie(again);
    KFUZZ_CHECK(khost::loadState(again, saved));
    double reloaded[kParamCount];
    snapshot(again, reloaded);
    KFUZZ_CHECK(sameBits(after, reloaded));
    KFUZZ_CHECK(self(again.plugin)->peak.load() == peak);
    return 0;
}
