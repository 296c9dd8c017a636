// Reading structured values from a fuzzer's bytes: each call takes what it
// needs from the front and yields zeros once the bytes run out, so every
// input, however short, decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

// Stops the fuzzer with a message when an invariant does not hold.
#define KFUZZ_CHECK(cond)                                                                   \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace kfuzz {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    Input(const uint8_t* d, size_t n) : data(d), size(n) {}

    size_t left() const { return size - pos; }

    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    uint64_t u64() { return uint64_t(u32()) | (uint64_t(u32()) << 32); }
    bool flag() { return u8() & 1; }

    // A double from raw bits (any NaN, infinity or denormal included).
    double rawDouble() {
        uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    // Up to n bytes, fewer when the input runs out.
    std::string bytes(size_t n) {
        size_t k = n < left() ? n : left();
        std::string s(reinterpret_cast<const char*>(data + pos), k);
        pos += k;
        return s;
    }

    std::string rest() { return bytes(left()); }
};

// Values that break naive arithmetic, for parameters and samples alike.
inline double specialDouble(uint8_t k) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double table[] = {0.0,
                            -0.0,
                            kNan,
                            -kNan,
                            kInf,
                            -kInf,
                            std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::min(),
                            1e300,
                            -1e300,
                            1e10,
                            -1e10,
                            0.5,
                            1.0,
                            -1.0,
                            2.0,
                            2.5,
                            10.0,
                            5000.0,
                            -36.0,
                            24.0,
                            1.5,
                            0.49999999999999994,
                            double(INT32_MAX) + 1.0,
                            -double(INT64_MAX),
                            9.2233720368547758e18};
    return table[k % (sizeof table / sizeof table[0])];
}

} // namespace kfuzz
