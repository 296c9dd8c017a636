// The parameter ids and their number: the one list that the parameter table,
// the host interfaces (CLAP parameter ids, LV2 control ports), the state text
// and the editor all name parameters by. It depends on nothing, so that the
// editor can include it without seeing anything else of the plug-in.
//
// An id is a parameter's position in the table, its CLAP id and its key in
// the state text: ids are only ever added at the end, and a parameter that
// goes out of use keeps its id.
#pragma once

enum ParamId : int {
    P_JACK = 0,
    P_VOL1 = 1,
    P_TREBLE1 = 2,
    P_BASS1 = 3,
    P_VOL2 = 4,
    P_TREBLE2 = 5,
    P_BASS2 = 6,
    P_STANDBY = 7,
    P_POWER = 8,
    P_SPEAKER = 9,
    P_LEVEL = 10,
    P_OVERSAMPLING = 11,
    P_OUTPUT = 12,
    P_MISMATCH = 13,
    P_MAINS = 14,
    P_SUPPLY = 15,
    P_TAPER = 16,
    P_INREF = 17,
    P_TAP = 18,
    P_OFFLINE_OS = 19,
    P_LEVEL_DBU = 20,
};

// The number of parameters: one more than the last id.
inline constexpr int kParamCount = P_LEVEL_DBU + 1;
