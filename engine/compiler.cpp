/*
 * Compiles a netlist into a discrete-time system, reusing the inverse nodal matrix of the previous
 * compile where possible. compileHead first refreshes sizes, companion data and the nodal matrix;
 * then either each changed resistor is folded into the cached inverse, or the matrix is inverted
 * anew. Both paths end in compileTail, which reads the coupling blocks from that inverse. The
 * cached netlist and inverse must describe the same circuit whenever the cache is marked valid.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/compiler.h"
#include "engine/lu.h"

namespace dk {

namespace {

// Applies the conductance change t between nodes a and b to the cached
// inverse by the Sherman-Morrison formula. False when the update is too close
// to singular to be trusted.
bool rankOne(Mat& inv, int32_t a, int32_t b, double t, std::vector<double>& c, std::vector<double>& w) {
    const int32_t n = inv.rows;
    // With u holding +1 at a and -1 at b (ground has no entry), c becomes inv·u and w becomes
    // u'·inv. Both are taken before inv is overwritten, because the update needs the old values
    // throughout.
    c.assign(size_t(n), 0.0);
    w.assign(size_t(n), 0.0);
    for (int32_t r = 0; r < n; ++r) {
        if (a != 0)
            c[r] += inv(r, a - 1);
        if (b != 0)
            c[r] -= inv(r, b - 1);
    }
    for (int32_t j = 0; j < n; ++j) {
        if (a != 0)
            w[j] += inv(a - 1, j);
        if (b != 0)
            w[j] -= inv(b - 1, j);
    }
    // s is the resistance seen between a and b before the change. Example: a single node with 100
    // ohms to ground has inv = 100; changing to 50 ohms gives t = 0.01, s = 100, den = 2 and f =
    // 0.005, so inv drops by 0.005·100·100 to 50.
    double s = 0;
    if (a != 0)
        s += c[a - 1];
    if (b != 0)
        s -= c[b - 1];
    const double den = 1.0 + s * t;
    // The negated comparison also rejects a NaN denominator. inv is still untouched at this
    // return.
    if (!(std::fabs(den) > 1e-9))
        return false;
    const double f = t / den;
    for (int32_t r = 0; r < n; ++r) {
        const double cr = f * c[r];
        if (cr == 0.0)
            continue;
        double* row = inv.data.data() + size_t(r) * n;
        for (int32_t j = 0; j < n; ++j)
            row[j] -= cr * w[j];
    }
    return true;
}

// What compileHead leaves of a system whose nodal matrix could not be
// inverted: sizes and companion data, no coupling matrices.
void dropCoupling(Sys& s) {
    for (Mat* m : {&s.Bx, &s.Bu, &s.Bi, &s.Vx, &s.Vu, &s.Vi, &s.Yx, &s.Yu, &s.Yi, &s.ViT})
        m->zero(0, 0);
    for (Sys::Csr* c : {&s.csrV, &s.csrK, &s.csrB, &s.csrY})
        c->clear();
}

bool same(const Mat& x, const Mat& y) {
    if (x.data.size() != y.data.size())
        return false;
    // Equality is exact, and a NaN never equals itself, so a matrix holding one counts as changed
    // and leads to a full compile.
    for (size_t k = 0; k < x.data.size(); ++k)
        if (!(x.data[k] == y.data[k]))
            return false;
    return true;
}

} // namespace

bool Compiler::sameTopo(const Net& p, const Net& n) {
    // Equal counts make the indexing below valid. Elements are then matched by position, so the
    // same circuit listed in another order counts as different.
    if (p.nNodes != n.nNodes || p.res.size() != n.res.size() || p.caps.size() != n.caps.size() ||
        p.srcs.size() != n.srcs.size() || p.ports.size() != n.ports.size() || p.outs.size() != n.outs.size() ||
        p.vccs.size() != n.vccs.size() || p.isrcs.size() != n.isrcs.size() || p.cpls.size() != n.cpls.size())
        return false;
    for (size_t k = 0; k < p.res.size(); ++k)
        if (p.res[k].a != n.res[k].a || p.res[k].b != n.res[k].b)
            return false;
    for (size_t k = 0; k < p.caps.size(); ++k)
        if (p.caps[k].a != n.caps[k].a || p.caps[k].b != n.caps[k].b || !(p.caps[k].v == n.caps[k].v))
            return false;
    for (size_t k = 0; k < p.srcs.size(); ++k)
        if (p.srcs[k].n != n.srcs[k].n || !(p.srcs[k].rs == n.srcs[k].rs) || p.srcs[k].in != n.srcs[k].in)
            return false;
    for (size_t k = 0; k < p.ports.size(); ++k)
        if (p.ports[k].a != n.ports[k].a || p.ports[k].b != n.ports[k].b)
            return false;
    for (size_t k = 0; k < p.outs.size(); ++k)
        if (p.outs[k].a != n.outs[k].a || p.outs[k].b != n.outs[k].b)
            return false;
    for (size_t k = 0; k < p.vccs.size(); ++k) {
        const auto &x = p.vccs[k], &y = n.vccs[k];
        if (x.a != y.a || x.b != y.b || x.c != y.c || x.d != y.d || !(x.g == y.g))
            return false;
    }
    for (size_t k = 0; k < p.isrcs.size(); ++k) {
        const auto &x = p.isrcs[k], &y = n.isrcs[k];
        if (x.a != y.a || x.b != y.b || x.in != y.in || !(x.g == y.g))
            return false;
    }
    for (size_t k = 0; k < p.cpls.size(); ++k)
        if (p.cpls[k].w != n.cpls[k].w || !same(p.cpls[k].L, n.cpls[k].L))
            return false;
    return true;
}

// Returns a copy that outlives later compiles, whereas the reference from compileKept is
// overwritten by the next one.
Sys Compiler::compile(const Net& net, double rate) { return compileKept(net, rate); }

const Sys& Compiler::compileKept(const Net& net, double rate) {
    Sys& result = out;
    compileHead(net, rate, result, br, M, work);

    // With the default limit, 16 incremental compiles may follow a full one before the next is
    // forced to invert afresh, which bounds the rounding error piling up in inv. A compile with no
    // changed resistor counts too.
    if (valid && rate == fs && updates < maxUpdates && sameTopo(prev, net)) {
        changed.clear();
        for (size_t k = 0; k < net.res.size(); ++k)
            if (!(net.res[k].v == prev.res[k].v))
                changed.push_back(int32_t(k));
        bool ok = int32_t(changed.size()) <= maxChanged;
        for (size_t m = 0; ok && m < changed.size(); ++m) {
            auto& old = prev.res[changed[m]];
            const double r0 = old.v, r1 = net.res[changed[m]].v;
            // Small resistances make the update ill-conditioned; a value that is
            // not a number would poison the cached inverse. Both go the full way.
            if (std::isnan(r0) || std::isnan(r1) || std::min(r0, r1) < 10.0) {
                ok = false;
                break;
            }
            const double t = 1.0 / r1 - 1.0 / r0;
            if (!rankOne(inv, old.a, old.b, t, colC, rowW)) {
                ok = false;
                break;
            }
            // Recorded right after its update, so prev keeps matching inv resistor by resistor.
            old.v = r1;
        }
        if (ok) {
            ++updates;
            compileTail(net, result, br, inv, zRow);
            return result;
        }
    }

    // Full path, from the fresh nodal matrix (partial updates are discarded).
    // The matrix and the old inverse trade storage.
    std::swap(inv, M);
    // The old inverse is already gone from inv here, so a failure must clear valid; the next
    // compile then takes the full path.
    if (!invert(inv, work)) {
        valid = false;
        dropCoupling(result);
        return result;
    }
    prev = net;
    valid = true;
    updates = 0;
    fs = rate;
    compileTail(net, result, br, inv, zRow);
    return result;
}

void Compiler::reserve(int32_t nodes, size_t resistors) {
    // A negative node count is treated as zero. inv and M need equal capacity because they trade
    // storage, and zRow has one extra element for ground.
    const size_t n = size_t(std::max(nodes, 0));
    for (Mat* m : {&inv, &M, &work})
        m->data.reserve(n * n);
    colC.reserve(n);
    rowW.reserve(n);
    zRow.reserve(n + 1);
    changed.reserve(resistors);
    out.reserve();
}

} // namespace dk
