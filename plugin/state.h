// Loading parameter values from state text, shared by the state extension
// and the preset load.
#pragma once

#include <cstddef>
#include <string>

struct Plugin;

// The largest state text that is read; anything longer is refused whole.
constexpr size_t kMaxState = 65536;

// The key of a state's learnt input peak line ("999=peak"), after the
// parameter lines.
constexpr int kPeakKey = 999;

// Loads the "id=value" lines of a state text into the instance, by the rules
// of a state load: values clamped into range, ids the text does not name get
// their missing-state values. `withPeak` also takes the input peak from the
// text (0 when it names none); without it the running peak stays. False, and
// nothing changed, when the text is too long or no line of it is ours.
bool loadStateText(Plugin& pl, const std::string& text, bool withPeak);

// A saved state's first line (the format) or last line (the count of the
// lines between): no value, and no garbage either, for a reader of the
// "id=value" lines that refuses lines it does not know.
bool stateFrameLine(const std::string& line);
