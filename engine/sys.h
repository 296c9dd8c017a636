// The compiled discrete-time system: dense coupling blocks between the state
// (history currents), the inputs and the port currents, and their sparse forms
// that the runner uses every sample.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mat.h"

namespace dk {

struct Sys {
    // Compressed-row sparse matrix with an optional dense copy for well-filled
    // matrices. The number of rows is rowPtr.size() - 1.
    struct Csr {
        std::vector<int32_t> rowPtr; // rows + 1 entries
        std::vector<int32_t> col;    // column of each stored entry, ascending within a row
        std::vector<double> val;     // value of each stored entry
        int32_t nCols = 0;
        bool dense = false;          // apply() uses `full`
        std::vector<double> full;    // rows * nCols, row-major; only when dense

        int32_t rows() const { return rowPtr.empty() ? 0 : int32_t(rowPtr.size()) - 1; }
        // Sets the column count and picks the representation: dense only when
        // allowed, with more than 7 columns and at least 60 % of entries stored.
        void fin(int nc, bool allowDense);
        // out[r] = sum over row r of val * in[col]; empty rows give 0. No allocation.
        void apply(const double* in, double* out) const;
        void clear();
        // Capacity for every entry of an nr x nc matrix, stored and dense, so
        // that later fills of that size allocate nothing.
        void reserve(int32_t nr, int32_t nc);
    };

    int32_t nNodes = 0;
    int32_t nStates = 0;
    int32_t nPorts = 0;
    int32_t nIn = 0;
    int32_t nOut = 0;
    int32_t nCap = 0;   // capacitors: the first nCap state branches
    double T = 0;       // sample period
    Mat Bx, Bu, Bi;     // state-branch voltages from x, u, i
    Mat Vx, Vu, Vi;     // port voltages from x, u, i (Vi: port coupling)
    Mat Yx, Yu, Yi;     // outputs from x, u, i
    std::vector<double> gCap;     // capacitor companion conductances 2C/T
    std::vector<Mat> gCpl;        // coupled-set companion matrices (T/2) * inv(L)
    std::vector<int32_t> cplFirst; // first state branch of each coupled set
    Mat ViT;            // transpose of Vi: a column of Vi is a contiguous row here
    Csr csrV;           // [Vx Vu]
    Csr csrK;           // Vi
    Csr csrB;           // [Bx Bu Bi]
    Csr csrY;           // [Yx Yu Yi]

    // Stores ViT and builds the four sparse matrices from the dense blocks
    // (exact zeros dropped), all in sparse form.
    void finish();
    // Capacity for the sparse matrices at their present sizes, whatever their
    // fill: a later system of the same sizes is stored without allocating.
    void reserve();
};

} // namespace dk
