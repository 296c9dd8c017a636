#include "tools/cli/resolve.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kcli {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (lower(a[k]) != lower(b[k]))
            return false;
    return true;
}

// True when `prefix` begins `s`, ignoring ASCII case.
bool startsNoCase(const std::string& s, const std::string& prefix) {
    return prefix.size() <= s.size() && equalNoCase(s.substr(0, prefix.size()), prefix);
}

std::string joined(const std::vector<std::string>& list) {
    std::string s;
    for (const auto& x : list)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

// A number in the shortest form that still reads back the same.
std::string numberText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.15g", v);
    return buf;
}

// Parses a leading number: the value and where it ends (0 when none).
size_t leadingNumber(const std::string& s, double& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    if (errno == ERANGE || !end || !std::isfinite(v))
        return 0;
    return size_t(end - s.c_str());
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool stepped(const ParamInfo& p) { return p.flags & (CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM); }

// The value texts of a stepped parameter, one per whole value from min to max
// (none when the range is not small and whole).
std::vector<std::pair<double, std::string>> valueNames(khost::Instance& inst, const ParamInfo& p) {
    std::vector<std::pair<double, std::string>> names;
    if (!stepped(p) || !(p.max - p.min <= 256) || p.min != std::floor(p.min))
        return names;
    for (double v = p.min; v <= p.max; v += 1)
        names.push_back({v, khost::valueText(inst, p.id, v)});
    return names;
}

std::string rangeText(const ParamInfo& p) { return numberText(p.min) + " to " + numberText(p.max); }

} // namespace

int matchName(const std::vector<std::string>& names, const std::string& text, std::vector<std::string>& candidates) {
    for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == text)
            return int(k);
    int found = -1;
    for (size_t k = 0; k < names.size(); ++k)
        if (equalNoCase(names[k], text)) {
            if (found >= 0)
                return -2;  // two names differing only in case: refuse to guess
            found = int(k);
        }
    if (found >= 0)
        return found;
    for (size_t k = 0; k < names.size(); ++k)
        if (startsNoCase(names[k], text))
            candidates.push_back(names[k]);
    if (candidates.size() == 1) {
        for (size_t k = 0; k < names.size(); ++k)
            if (names[k] == candidates[0])
                return int(k);
    }
    return candidates.empty() ? -1 : -2;
}

std::vector<ParamInfo> listParams(khost::Instance& inst) {
    std::vector<ParamInfo> list;
    if (!inst.params)
        return list;
    uint32_t n = inst.params->count(inst.plugin);
    for (uint32_t k = 0; k < n && k < 100000; ++k) {
        clap_param_info_t info{};
        if (!inst.params->get_info(inst.plugin, k, &info))
            continue;
        info.name[sizeof(info.name) - 1] = 0;  // the name is ours to read even if unterminated
        list.push_back({info.id, info.name, info.min_value, info.max_value, info.default_value, info.flags});
    }
    return list;
}

int findParam(const std::vector<ParamInfo>& params, const std::string& name, std::string& error) {
    bool digits = !name.empty() && name.size() <= 10;
    for (char c : name)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        unsigned long id = std::strtoul(name.c_str(), nullptr, 10);
        for (size_t k = 0; k < params.size(); ++k)
            if (params[k].id == id)
                return int(k);
        error = "no parameter has the id " + name;
        return -1;
    }
    std::vector<std::string> names, candidates;
    for (const auto& p : params)
        names.push_back(p.name);
    int k = matchName(names, name, candidates);
    if (k >= 0)
        return k;
    if (k == -2)
        error = "parameter name '" + name + "' is ambiguous: " + (candidates.empty() ? name : joined(candidates));
    else
        error = "unknown parameter '" + name + "' (keelhorn info lists them)";
    return -1;
}

bool parseValue(khost::Instance& inst, const ParamInfo& p, const std::string& text, double& out,
                std::string& error) {
    const std::string t = trimmed(text);
    const std::string what = "'" + text + "' for " + p.name;
    auto inRange = [&](double x) { return x >= p.min && x <= p.max; };

    // Value texts of a stepped parameter match like parameter names:
    // 1 matched (v set), 0 no match, -1 ambiguous (error set).
    std::vector<std::string> texts;
    auto matchText = [&](double& v) {
        auto names = valueNames(inst, p);
        texts.clear();
        for (const auto& n : names)
            texts.push_back(n.second);
        std::vector<std::string> candidates;
        int k = matchName(texts, t, candidates);
        if (k >= 0) {
            v = names[size_t(k)].first;
            return 1;
        }
        if (k == -2) {
            error = "value " + what + " is ambiguous: " + joined(candidates);
            return -1;
        }
        return 0;
    };

    double v = 0;
    bool found = false;
    size_t used = t.empty() ? 0 : leadingNumber(t, v);
    if (used > 0 && used == t.size()) {
        // A plain number; one outside the range may still begin a value text
        // ("60" for "60 Hz (US original)").
        found = true;
        double w = 0;
        if (!inRange(v) && stepped(p) && matchText(w) == 1)
            v = w;
        // A whole number within a switch's range is its position, unless a
        // value text reads as that number at another position ("2" for
        // Oversampling: position 2 is 4x, the text 2x reads 2). Either
        // reading is plausible, so neither is guessed.
        if (inRange(v) && stepped(p))
            for (const auto& n : valueNames(inst, p)) {
                double shown = 0;
                if (leadingNumber(n.second, shown) > 0 && shown == v && n.first != v) {
                    std::vector<std::string> all;
                    for (const auto& m : valueNames(inst, p))
                        all.push_back(m.second);
                    error = "value " + what + " is ambiguous: " + numberText(v) + " is the position of " +
                            khost::valueText(inst, p.id, v) + ", and " + n.second + " reads as " + numberText(v) +
                            "; give the value text (one of: " + joined(all) + ")";
                    return false;
                }
            }
    } else if (!t.empty() && inst.params) {
        // Ask the plug-in, then check its answer: text_to_value falls back to
        // reading a number, so an unknown word would quietly become 0.
        double w = 0;
        if (inst.params->text_to_value(inst.plugin, p.id, t.c_str(), &w) && std::isfinite(w)) {
            const std::string back = khost::valueText(inst, p.id, w);
            if (stepped(p)) {
                // The plug-in matched a value text that begins the given text.
                found = !back.empty() && startsNoCase(t, back);
            } else if (used > 0) {
                // A number with a unit: the unit must begin the rest of the
                // plug-in's own text for that value ("250 mV", "-6 dB").
                double shown = 0;
                size_t at = leadingNumber(back, shown);
                std::string unit = trimmed(t.substr(used));
                std::string rest = at > 0 ? trimmed(back.substr(at)) : "";
                // The plug-in clamps a number into the range; a number beyond
                // it is kept as typed, for the range check below to report.
                const double c = std::clamp(v, p.min, p.max);
                found = std::fabs(w - c) <= 1e-9 * std::max(1.0, std::fabs(c)) && startsNoCase(rest, unit);
                if (found && c != v)
                    w = v;
            }
            if (found)
                v = w;
        }
        if (!found) {
            int m = matchText(v);
            if (m < 0)
                return false;
            found = m == 1;
            if (!found && !texts.empty()) {
                error = "bad value " + what + " (one of: " + joined(texts) + ")";
                return false;
            }
        }
    }
    if (!found) {
        error = "bad value " + what + " (a number from " + rangeText(p) + ")";
        return false;
    }
    if (!inRange(v)) {
        error = "value " + what + " is outside its range " + rangeText(p);
        return false;
    }
    out = v;
    return true;
}

bool resolveSets(khost::Instance& inst, const std::vector<ParamSetting>& sets, std::vector<ParamValue>& out,
                 std::string& error) {
    out.clear();
    if (sets.empty())
        return true;
    if (!inst.params) {
        error = "the plug-in has no parameters to --set";
        return false;
    }
    const std::vector<ParamInfo> params = listParams(inst);
    for (const ParamSetting& ps : sets) {
        int k = findParam(params, ps.name, error);
        double v = 0;
        if (k < 0 || !parseValue(inst, params[size_t(k)], ps.value, v, error))
            return false;
        out.push_back({params[size_t(k)].id, v});
    }
    return true;
}

} // namespace kcli
