// Dense row-major matrix of doubles, the engine's one matrix type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dk {

struct Mat {
    int32_t rows = 0;
    int32_t cols = 0;            // also the row stride
    std::vector<double> data;    // rows * cols elements, row-major

    Mat() = default;
    // Zero-filled r x c matrix.
    Mat(int32_t r, int32_t c) : rows(r), cols(c), data(std::size_t(r > 0 ? r : 0) * std::size_t(c > 0 ? c : 0), 0.0) {}

    // Makes this an r x c zero matrix in the storage it has (no allocation
    // when that holds r * c elements).
    void zero(int32_t r, int32_t c) {
        rows = r;
        cols = c;
        data.assign(std::size_t(r > 0 ? r : 0) * std::size_t(c > 0 ? c : 0), 0.0);
    }

    double& operator()(int32_t i, int32_t j) { return data[std::size_t(i) * std::size_t(cols) + std::size_t(j)]; }
    double operator()(int32_t i, int32_t j) const { return data[std::size_t(i) * std::size_t(cols) + std::size_t(j)]; }
};

} // namespace dk
