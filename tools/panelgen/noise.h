// Deterministic randomness and blurs for the panel texture. The generator's
// output must be the same on every run, so everything random comes from one
// seeded SplitMix64 stream.
#pragma once

#include <cstdint>
#include <vector>

namespace panel {

struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uni() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Uniform in [-1, 1).
    double sym() { return 2 * uni() - 1; }
    // Roughly normal (sum of four uniforms), unit variance.
    double gauss() { return (uni() + uni() + uni() + uni() - 2) * 1.7320508075688772; }
};

// In-place box blur of a w x h float field along x (radius r, edges clamped).
void blurX(std::vector<float>& f, int w, int h, int r);
// The same along y.
void blurY(std::vector<float>& f, int w, int h, int r);

} // namespace panel
