// par_t2v on any text for any parameter id, then par_v2t of the value it
// gave, into a buffer of exactly the size passed: out-of-range ids are
// refused without touching the outputs, texts never overflow, and a value
// text that fits reads back as (nearly) the value it names.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/instance.h"

namespace {

const clap_plugin_params_t* params(const clap_plugin_t** plugin) {
    static khost::Instance inst;
    static bool made = (kfuzz::createOrDie(inst), true);
    (void)made;
    *plugin = inst.plugin;
    return inst.params;
}

// Value text into a heap buffer of exactly `size` bytes; false if refused.
bool toText(const clap_plugin_params_t* p, const clap_plugin_t* pl, clap_id id, double v, uint32_t size,
            std::string& text, bool& fits) {
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    std::memset(buf.get(), 0x5a, size ? size : 1);
    if (!p->value_to_text(pl, id, v, buf.get(), size)) {
        for (uint32_t k = 0; k < (size ? size : 1); ++k)
            KFUZZ_CHECK(buf[k] == 0x5a);
        return false;
    }
    if (size == 0) {
        KFUZZ_CHECK(buf[0] == 0x5a);
        fits = false;
        return true;
    }
    const size_t len = strnlen(buf.get(), size);
    KFUZZ_CHECK(len < size);  // terminated inside the buffer
    text.assign(buf.get(), len);
    fits = len + 1 < size;  // not cut short (a cut text may end exactly at the last byte)
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const clap_plugin_t* pl = nullptr;
    const clap_plugin_params_t* p = params(&pl);
    kfuzz::Input in(data, size);
    const uint8_t pick = in.u8();
    clap_id id = pick < 200 ? clap_id(pick % (kParamCount + 2)) : in.u32();
    const uint32_t bufSize = in.u8() < 128 ? 256 : in.u16() % 300;
    const std::string text = in.rest();  // a C string: cut at its first NUL

    const double sentinel = -7.25;
    double v = sentinel;
    const bool ok = p->text_to_value(pl, id, text.c_str(), &v);
    if (id >= uint32_t(kParamCount)) {
        KFUZZ_CHECK(!ok && v == sentinel);
        std::string t;
        bool fits = false;
        KFUZZ_CHECK(!toText(p, pl, id, 1.0, bufSize, t, fits));
        return 0;
    }
    const ParamDesc& d = PD[id];
    // A switch: the first value name the text begins with, else refused. A
    // continuous parameter: the number the text begins with, clamped into its
    // range; a text that reads as NaN or infinity is refused. Refused texts
    // leave v untouched.
    double expected = d.names ? NAN : std::strtod(text.c_str(), nullptr);
    for (int k = d.count - 1; k >= 0; --k)
        if (std::strncmp(text.c_str(), d.names[k], std::strlen(d.names[k])) == 0)
            expected = k;
    if (!std::isfinite(expected)) {
        KFUZZ_CHECK(!ok && v == sentinel);
        return 0;
    }
    if (!d.names)
        expected = expected > d.max ? d.max : expected < d.min ? d.min : expected;
    KFUZZ_CHECK(ok);
    KFUZZ_CHECK(std::memcmp(&expected, &v, sizeof v) == 0);
    if (d.names && std::floor(v) == v && v >= 0 && v < d.count && std::strncmp(text.c_str(), d.names[int(v)],
                                                                                std::strlen(d.names[int(v)])) == 0) {
        // A value name: its text reads back as the same index.
        std::string t;
        bool fits = false;
        KFUZZ_CHECK(toText(p, pl, id, v, 256, t, fits));
        KFUZZ_CHECK(t == d.names[int(v)]);
    }

    std::string t;
    bool fits = false;
    KFUZZ_CHECK(toText(p, pl, id, v, bufSize, t, fits));
    if (!fits || !std::isfinite(v))
        return 0;
    double back = sentinel;
    KFUZZ_CHECK(p->text_to_value(pl, id, t.c_str(), &back));
    if (d.names) {
        // A switch names the value it rounds to, clamped into its names.
        const double last = d.count - 1;
        const double c = v < 0 ? 0 : v > last ? last : v;
        KFUZZ_CHECK(back == double(std::lround(c)));
    } else {
        // Continuous texts round to one decimal (whole millivolts for the level).
        KFUZZ_CHECK(std::fabs(back - v) <= 0.5 + std::fabs(v) * 1e-15);
    }
    return 0;
}
