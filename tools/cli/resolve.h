// Turns a parameter name or id and a value or value text, as typed on the
// command line, into a parameter id and a value, using only what the plug-in
// itself reports through its params extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli/args.h"
#include "tools/host/host.h"

namespace kcli {

// What the host needs to know of one parameter.
struct ParamInfo {
    clap_id id = 0;
    std::string name;
    double min = 0;
    double max = 0;
    double def = 0;
    uint32_t flags = 0;
};

// The match of names as typed on the command line, for parameter names,
// value texts and preset names: exact, then case-insensitive, then a unique
// case-insensitive prefix. Returns the index, -1 for no match, -2 for an
// ambiguous one (two names equal but for case, or several a prefix begins;
// those are listed in `candidates`).
int matchName(const std::vector<std::string>& names, const std::string& text, std::vector<std::string>& candidates);

// All parameters the plug-in reports, in its order (empty without params).
std::vector<ParamInfo> listParams(khost::Instance& inst);

// Finds a parameter by its id (digits only) or its name: an exact match,
// else a case-insensitive one, else a unique case-insensitive prefix.
// Returns the index into `params`, or -1 with `error` set.
int findParam(const std::vector<ParamInfo>& params, const std::string& name, std::string& error);

// Turns a value or value text into a value of `p`. A text that reads fully as
// a number is taken as it stands; otherwise the plug-in's text_to_value is
// asked and its answer accepted only when value_to_text of it confirms the
// text; stepped parameters also match their value texts like names. The
// value must lie within [min, max]. False with `error` set otherwise.
bool parseValue(khost::Instance& inst, const ParamInfo& p, const std::string& text, double& out,
                std::string& error);

// A resolved --set: the parameter id and its value.
struct ParamValue {
    clap_id id = 0;
    double value = 0;
};

// Resolves every --set against the plug-in's parameters, in order. False
// with `error` set at the first that does not resolve.
bool resolveSets(khost::Instance& inst, const std::vector<ParamSetting>& sets, std::vector<ParamValue>& out,
                 std::string& error);

} // namespace kcli
