/*
 * Builds a circuit description in which nodes are known by number and elements refer to those
 * numbers. Element calls pass their node names through Net::node, which looks them up in Names and
 * gives unseen names the next number, then append a record to the matching list. Names is a flat
 * vector kept sorted by name, so lookups are binary searches. Node numbers and port indices
 * therefore depend on the order of the calls.
 */
#include "engine/net.h"

#include <algorithm>
#include <stdexcept>

namespace dk {

namespace {

bool before(const Names::value_type& e, std::string_view name) { return e.first < name; }

} // namespace

Names::iterator Names::find(std::string_view name) {
    // Turns the const result into a mutable iterator by its offset; a missing name gives the
    // offset of the end.
    return list.begin() + (static_cast<const Names&>(*this).find(name) - list.cbegin());
}

Names::const_iterator Names::find(std::string_view name) const {
    auto it = std::lower_bound(list.begin(), list.end(), name, before);
    return it != list.end() && it->first == name ? it : list.end();
}

int32_t Names::at(std::string_view name) const {
    auto it = find(name);
    if (it == end())
        throw std::out_of_range("dk::Names::at");
    return it->second;
}

void Names::emplace(std::string_view name, int32_t index) {
    auto it = std::lower_bound(list.begin(), list.end(), name, before);
    // A name already present keeps its first index.
    if (it != list.end() && it->first == name)
        return;
    // Inserting at the lower bound keeps the order that the searches rely on, but invalidates
    // iterators held into the list.
    list.emplace(it, std::string(name), index);
}

int32_t Net::node(const std::string& name) {
    if (name == "0")
        return 0;
    auto it = nodes.find(name);
    if (it != nodes.end())
        return it->second;
    // Counted up only after the lookup fails, so repeated names leave no gaps in the numbering.
    ++nNodes;
    nodes.emplace(name, nNodes);
    return nNodes;
}

void Net::r(const std::string& a, const std::string& b, double value) {
    int32_t na = node(a);
    int32_t nb = node(b);
    res.push_back({na, nb, resistance(value)});
}

// Grows capacity only; no element or name is taken over from o.
void Net::reserve(const Net& o) {
    nodes.reserve(o.nodes.size());
    res.reserve(o.res.size());
    caps.reserve(o.caps.size());
    cpls.reserve(o.cpls.size());
    srcs.reserve(o.srcs.size());
    ports.reserve(o.ports.size());
    outs.reserve(o.outs.size());
    vccs.reserve(o.vccs.size());
    isrcs.reserve(o.isrcs.size());
}

void Net::c(const std::string& a, const std::string& b, double value) {
    int32_t na = node(a);
    int32_t nb = node(b);
    caps.push_back({na, nb, value});
}

void Net::src(const std::string& n, double rs, int32_t in) {
    srcs.push_back({node(n), rs, in});
}

int32_t Net::port(const std::string& a, const std::string& b) {
    int32_t na = node(a);
    int32_t nb = node(b);
    ports.push_back({na, nb});
    return int32_t(ports.size()) - 1;
}

void Net::out(const std::string& a, const std::string& b) {
    int32_t na = node(a);
    int32_t nb = node(b);
    outs.push_back({na, nb});
}

void Net::coupled(const std::vector<std::pair<std::string, std::string>>& windings, const Mat& L) {
    Cpl cpl;
    cpl.w.reserve(windings.size());
    for (const auto& [a, b] : windings) {
        int32_t na = node(a);
        int32_t nb = node(b);
        cpl.w.emplace_back(na, nb);
    }
    cpl.L = L;
    cpls.push_back(std::move(cpl));
}

// One past the highest input index used by either source list: indices 0 and 3 give 4, no sources
// give 0.
int32_t Net::nInputs() const {
    int32_t n = 0;
    for (const auto& s : srcs)
        n = std::max(n, s.in + 1);
    for (const auto& s : isrcs)
        n = std::max(n, s.in + 1);
    return n;
}

} // namespace dk
