// The factory presets built into the module. Every entry sets every
// parameter; the output levels bring each to about -16 dBFS RMS on the demo
// riff (keel_preset_table measures them; the README lists the figures).
#include <cstring>

#include "plugin/presets.h"

// Value order: jack, volume 1, treble 1, bass 1, volume 2, treble 2, bass 2,
// standby, power, speaker, instrument level, oversampling, output level,
// mismatch, mains, supply, taper, input reference, signal tap, offline render
// oversampling, and the instrument level again as its dBu view (levelDbuOf
// of the mV value; never saved, see storeValue).
const FactoryPreset FACTORY_PRESETS[] = {
    {"clean-di", "Clean DI", "Low volume, flat tone stack, no speaker: a clean, direct-box-like tone with headroom",
     {"clean", "speaker-off", "supply-simple", nullptr},
     {0, 3, 5, 5, 5, 5, 5, 0, 1, 0, 100, 0, 10, 8, 0, 0, 0, 0, 0, 0, -20.791812460011077}},
    {"warm-vintage", "Warm Vintage", "Bass up, treble down, through the 15\" speaker: the round tone of old records",
     {"clean", "dark", "speaker-on", "supply-simple", nullptr},
     {0, 4.5, 3.5, 7, 5, 5, 5, 0, 1, 1, 100, 1, 0, 8, 0, 0, 0, 0, 0, 0, -20.791812460011077}},
    {"bright-pick", "Bright Pick", "Treble up and bass trimmed, no speaker: a pick attack that cuts through the mix",
     {"clean", "bright", "speaker-off", "supply-simple", nullptr},
     {0, 4, 8.5, 4.5, 5, 5, 5, 0, 1, 0, 100, 1, 6, 8, 0, 0, 0, 0, 0, 0, -20.791812460011077}},
    {"edge-growl", "Edge Growl", "Volume where the preamp starts to break up: clean when soft, growling when dug in",
     {"drive", "bright", "speaker-on", "supply-simple", nullptr},
     {0, 6.5, 6, 6, 5, 5, 5, 0, 1, 1, 100, 1, -7, 8, 0, 0, 0, 0, 0, 0, -20.791812460011077}},
    {"full-drive", "Full Drive", "Volume all the way up, hot input, 4x oversampling: a fully driven, saturated tone",
     {"drive", "bright", "speaker-on", "supply-simple", nullptr},
     {0, 10, 6.5, 7, 5, 5, 5, 0, 1, 1, 250, 2, -14, 8, 0, 0, 0, 0, 0, 0, -12.833012286570325}},
    {"preamp-tap", "Preamp Tap", "The signal after the preamp, power amp and speaker left out: record it into a separate cabinet",
     {"clean", "speaker-off", "supply-simple", "preamp-tap", nullptr},
     {0, 5, 5.5, 5.5, 5, 5, 5, 0, 1, 0, 100, 0, 2, 8, 0, 0, 0, 0, 1, 0, -20.791812460011077}},
    {"full-supply", "Full Supply Sag", "The mains transformer and rectifier with hum and sag, pushed so the supply breathes",
     {"drive", "speaker-on", "supply-full", nullptr},
     {0, 7, 5, 6, 5, 5, 5, 0, 1, 1, 150, 1, -11, 8, 0, 1, 0, 0, 0, 0, -17.269987278897453}},
    {"dark-dub", "Dark Dub", "Treble nearly off and bass high: a deep, soft tone for dub and slow lines",
     {"clean", "dark", "speaker-on", "supply-simple", nullptr},
     {0, 4, 1.5, 8.5, 5, 5, 5, 0, 1, 1, 100, 0, -0.5, 8, 0, 0, 0, 0, 0, 0, -20.791812460011077}},
    {"channel-two", "Channel 2 Punch", "The instrument channel, mids forward, into the speaker: a punchy rock tone",
     {"drive", "bright", "speaker-on", "supply-simple", nullptr},
     {2, 5, 5, 5, 7, 6.5, 6, 0, 1, 1, 100, 1, -8.5, 8, 0, 0, 0, 0, 0, 0, -20.791812460011077}},
    {"export-50hz", "Export 50 Hz", "The full supply on 50 Hz mains, clean and direct: the export amp's hum under a clean tone",
     {"clean", "speaker-off", "supply-full", nullptr},
     {0, 4, 5, 5, 5, 5, 5, 0, 1, 0, 100, 0, 6, 8, 1, 1, 0, 0, 0, 0, -20.791812460011077}},
};

// Derived from the array, so a new row is counted without an edit here: the total size divided by
// the size of one row gives 10 for the ten rows above. This works only where the array itself is
// visible; on a pointer sizeof would give the pointer's size.
const int kFactoryPresetCount = int(sizeof FACTORY_PRESETS / sizeof FACTORY_PRESETS[0]);

// Looks a preset up by its key, the first string of a row, and not by the display name:
// "warm-vintage" finds the second row, "Warm Vintage" finds nothing. The comparison is exact, case
// included. The result points into the constant table, so it stays valid while the module is
// loaded and must not be freed.
const FactoryPreset* findFactoryPreset(const char* key) {
    // Tested first because strcmp on a null pointer is undefined.
    if (!key)
        return nullptr;
    // Taken by reference, since the address of p is returned; a copy would be gone after the loop.
    // Keys have to be unique: with two equal ones the later row could never be found.
    for (const FactoryPreset& p : FACTORY_PRESETS)
        if (!std::strcmp(p.key, key))
            return &p;
    // An unknown key is an ordinary result, so callers have to test for null.
    return nullptr;
}
