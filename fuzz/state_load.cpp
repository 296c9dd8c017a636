// st_load on untrusted bytes, served by a stream whose reads come in chunks
// the input chooses: short reads, reads of 0 or a negative result before the
// end, and reads that claim more than was asked for. Whatever comes in, the
// load must leave every value finite and in range, refuse too long a state
// without a change, and a saved state must load back bit-exact.
#include <cmath>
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
    if (code == 1)
        return -1;
    size_t n = std::min<size_t>(size, st.bytes.size() - st.pos);
    if (code != 2)
        n = std::min<size_t>(n, code);
    std::memcpy(buffer, st.bytes.data() + st.pos, n);
    st.pos += n;
    if (code == 2 && n > 0)
        return int64_t(n) + int64_t(size);
    return int64_t(n);
}

void snapshot(khost::Instance& inst, double* out) {
    for (clap_id id = 0; id < kParamCount; ++id)
        KFUZZ_CHECK(inst.params->get_value(inst.plugin, id, &out[id]));
}

bool sameBits(const double* a, const double* b) { return std::memcmp(a, b, sizeof(double) * kParamCount) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kfuzz::Input in(data, size);
    Stream st;
    const uint8_t nChunks = in.u8() % 8;
    for (uint8_t k = 0; k < nChunks; ++k)
        st.chunks.push_back(in.u8());
    // The text, repeated to reach states longer than any sane one.
    const uint8_t repeat = in.u8();
    const std::string text = in.rest();
    const size_t copies = repeat >= 250 && !text.empty() ? 65536 / text.size() + (repeat - 249) : 1;
    for (size_t k = 0; k < copies; ++k)
        st.bytes += text;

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
    if (!ok) {
        KFUZZ_CHECK(sameBits(before, after));
        return 0;
    }
    for (int id = 0; id < kParamCount; ++id)
        KFUZZ_CHECK(std::isfinite(after[id]) && after[id] >= PD[id].min && after[id] <= PD[id].max);
    const double peak = self(inst.plugin)->peak.load();
    KFUZZ_CHECK(std::isfinite(peak) && peak >= 0 && peak <= 1000);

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
