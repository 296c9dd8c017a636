/*
 * Packs the dense coupling blocks into compressed-row matrices and multiplies those by a vector.
 * For each matrix, finish() records where a row starts, lets appendRow() add that row of each
 * block side by side, closes the last row with a final offset and hands over to fin(), which must
 * run before apply(). Columns follow the order states, inputs, port currents, so the vector given
 * to apply() needs the same layout.
 */
#include "engine/sys.h"

#include <algorithm>

#include "engine/dense.h"

namespace dk {

// Clearing the vectors keeps their capacity, so room set aside by reserve() survives a rebuild.
void Sys::Csr::clear() {
    rowPtr.clear();
    col.clear();
    val.clear();
    nCols = 0;
    dense = false;
    full.clear();
}

void Sys::Csr::reserve(int32_t nr, int32_t nc) {
    const size_t cells = size_t(std::max(nr, 0)) * size_t(std::max(nc, 0));
    rowPtr.reserve(size_t(std::max(nr, 0)) + 1);
    col.reserve(cells);
    val.reserve(cells);
    full.reserve(cells);
}

void Sys::reserve() {
    const int32_t nAll = nStates + nIn + nPorts;
    csrV.reserve(nPorts, nStates + nIn);
    csrK.reserve(nPorts, nPorts);
    csrB.reserve(nStates, nAll);
    csrY.reserve(nOut, nAll);
}

void Sys::Csr::fin(int nc, bool allowDense) {
    nCols = nc;
    full.clear();
    const int32_t nr = rows();
    const size_t stored = val.size();
    // Integer form of the 60 % test: 10 rows of 8 columns need 10 * stored >= 480, so 48 entries
    // go dense and 47 stay sparse.
    if (allowDense && nCols > 7 && nr > 0 && 10 * stored >= 6 * size_t(nr) * size_t(nCols)) {
        dense = true;
        full.assign(size_t(nr) * size_t(nCols), 0.0);
        for (int32_t r = 0; r < nr; ++r)
            for (int32_t k = rowPtr[r]; k < rowPtr[r + 1]; ++k)
                full[size_t(r) * nCols + col[k]] = val[k];
    } else {
        dense = false;
    }
}

void Sys::Csr::apply(const double* in, double* out) const {
    const int32_t nr = rows();
    if (dense) {
        denseApply(full.data(), nr, nCols, nCols, in, out);
        return;
    }
    const int32_t* cp = col.data();
    const double* vp = val.data();
    // Row r is written while later rows still read the input, so in and out must not overlap.
    for (int32_t r = 0; r < nr; ++r) {
        int32_t k = rowPtr[r];
        const int32_t e = rowPtr[r + 1];
        double s0 = 0, s1 = 0;
        // Two partial sums take alternate entries: with five, s0 gets the first, third and fifth,
        // s1 the others.
        for (; k + 1 < e; k += 2) {
            s0 += vp[k] * in[cp[k]];
            s1 += vp[k + 1] * in[cp[k + 1]];
        }
        if (k < e)
            s0 += vp[k] * in[cp[k]];
        out[r] = s0 + s1;
    }
}

namespace {

// Appends the non-zero entries of row r of m at column offset off.
// The lists grow by the whole row first and are cut back to what was stored:
// a row's room never exceeds what reserve() set aside for a dense matrix.
void appendRow(Sys::Csr& c, const Mat& m, int32_t r, int32_t off) {
    size_t n = c.val.size();
    c.col.resize(n + size_t(m.cols));
    c.val.resize(n + size_t(m.cols));
    const double* row = m.data.data() + size_t(r) * size_t(m.cols);
    // Taken after the resizes, which may move the storage.
    int32_t* col = c.col.data();
    double* val = c.val.data();
    for (int32_t j = 0; j < m.cols; ++j) {
        const double x = row[j];
        // Negative zero is dropped too, while NaN compares unequal and is stored.
        if (x != 0.0) {
            col[n] = off + j;
            val[n] = x;
            ++n;
        }
    }
    c.col.resize(n);
    c.val.resize(n);
}

} // namespace

void Sys::finish() {
    ViT.zero(Vi.cols, Vi.rows);
    for (int32_t r = 0; r < Vi.rows; ++r)
        for (int32_t c = 0; c < Vi.cols; ++c)
            ViT(c, r) = Vi(r, c);
    csrV.clear();
    csrK.clear();
    csrB.clear();
    csrY.clear();

    for (int32_t r = 0; r < nPorts; ++r) {
        // Rows holding 2, 0 and 3 entries give offsets 0, 2, 2 and, after the loop, 5.
        csrV.rowPtr.push_back(int32_t(csrV.val.size()));
        appendRow(csrV, Vx, r, 0);
        appendRow(csrV, Vu, r, nStates);
    }
    csrV.rowPtr.push_back(int32_t(csrV.val.size()));
    csrV.fin(nStates + nIn, false);

    for (int32_t r = 0; r < nPorts; ++r) {
        csrK.rowPtr.push_back(int32_t(csrK.val.size()));
        appendRow(csrK, Vi, r, 0);
    }
    csrK.rowPtr.push_back(int32_t(csrK.val.size()));
    csrK.fin(nPorts, false);

    for (int32_t r = 0; r < nStates; ++r) {
        csrB.rowPtr.push_back(int32_t(csrB.val.size()));
        appendRow(csrB, Bx, r, 0);
        appendRow(csrB, Bu, r, nStates);
        // With 3 states and 1 input, the first port current lands in column 4.
        appendRow(csrB, Bi, r, nStates + nIn);
    }
    csrB.rowPtr.push_back(int32_t(csrB.val.size()));
    csrB.fin(nStates + nIn + nPorts, false);

    for (int32_t r = 0; r < nOut; ++r) {
        csrY.rowPtr.push_back(int32_t(csrY.val.size()));
        appendRow(csrY, Yx, r, 0);
        appendRow(csrY, Yu, r, nStates);
        appendRow(csrY, Yi, r, nStates + nIn);
    }
    // With no outputs this is the sole offset, so rows() is 0 and apply() writes nothing.
    csrY.rowPtr.push_back(int32_t(csrY.val.size()));
    csrY.fin(nStates + nIn + nPorts, false);
}

} // namespace dk
