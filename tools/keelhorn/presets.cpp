// `keelhorn presets`: the presets a host finds through the module's
// preset-discovery factory, and saving a user preset.
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/presets.h"
#include "tools/cli/args.h"
#include "tools/cli/presets.h"
#include "tools/cli/resolve.h"
#include "tools/keelhorn/commands.h"

namespace {

// Lists the presets a module offers, or saves a new user preset from the values of a fresh
// instance. cmdPresets parses the arguments, opens the module, takes one of the two paths and
// closes the module again. Listing goes through the module's discovery factory. Saving lets the
// plug-in apply the preset and the --set values, then reads the results back and writes those.
void usage(FILE* f) {
    std::fprintf(f,
                 "usage: keelhorn presets [--plugin PATH]\n"
                 "       keelhorn presets --save NAME [--description TEXT] [--preset NAME] [--set NAME=VALUE]...\n"
                 "                        [--plugin PATH]\n"
                 "\n"
                 "Lists the presets the plug-in offers hosts: its factory set and the user presets\n"
                 "in %s.\n"
                 "With --save, saves a user preset there: the parameters start at their defaults,\n"
                 "or at the --preset given, and the --set values apply on top; saving a name\n"
                 "replaces the preset of that name. A factory preset's name is not a user\n"
                 "preset's; factory:NAME and user:NAME name a preset by its place.\n"
                 "\n"
                 "  --plugin PATH   the .clap module (default %s)\n",
                 userPresetDir().empty() ? "$XDG_DATA_HOME/keelhorn/presets" : userPresetDir().c_str(),
                 defaultPluginPath().c_str());
}

std::string joinedTags(const std::vector<std::string>& tags) {
    std::string s;
    for (const std::string& t : tags)
        s += (s.empty() ? "" : ", ") + t;
    return s;
}

// A heading is printed whenever the place differs from that of the preset before, so the list must
// arrive grouped by place: factory, user, factory would give three headings.
void printList(const kcli::PresetList& list) {
    std::string place;
    for (const kcli::PresetInfo& p : list.presets) {
        if (p.place != place) {
            place = p.place;
            // The address comparison finds the first entry, which gets no blank line above its
            // heading. front() is valid here because the loop body runs only for a list that is
            // not empty.
            std::printf("%s%s:\n", &p == &list.presets.front() ? "" : "\n", place.c_str());
        }
        std::printf("  %-18s %s", p.name.c_str(), p.description.c_str());
        if (!p.tags.empty())
            std::printf("  [%s]", joinedTags(p.tags).c_str());
        std::printf("\n");
    }
    if (list.presets.empty())
        std::printf("no presets\n");
}

// Saves a user preset of the values an instance holds after the preset and
// the --set values; returns the exit code.
int save(khost::Module& m, const kcli::PresetsOptions& o) {
    // Local to this function, so it is gone before cmdPresets closes the module, on the error
    // returns too.
    khost::Instance inst;
    std::string error;
    if (!khost::create(m, inst) || !inst.params) {
        std::fprintf(stderr, "keelhorn: the module created no plug-in with parameters\n");
        return 1;
    }
    std::vector<kcli::ParamValue> sets;
    // The --set texts are resolved first, and a failure there stops before the preset is applied.
    // Resolving only fills the vector; the values reach the plug-in with the flush below.
    if (!kcli::resolveSets(inst, o.sets, sets, error) ||
        (!o.preset.empty() && !kcli::applyPreset(kcli::discoveryFactory(m), inst, o.preset, error))) {
        std::fprintf(stderr, "keelhorn: %s\n", error.c_str());
        return 1;
    }
    // Sent after the preset so that --set wins: if the preset puts a parameter at 5 and --set
    // gives 7, then 7 is what gets read back and saved.
    khost::EventList ev;
    for (const kcli::ParamValue& s : sets)
        ev.pushValue(s.id, s.value);
    // flush delivers the parameter events without a process call, so the instance need not be
    // activated for this.
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    double values[kParamCount];
    // The id doubles as the array index, so ids must run from 0 to kParamCount - 1 without gaps. A
    // module lacking one of them ends the command here, before a slot without a value could reach
    // the file.
    for (clap_id id = 0; id < kParamCount; ++id)
        if (!inst.params->get_value(inst.plugin, id, &values[id])) {
            std::fprintf(stderr, "keelhorn: the plug-in has no parameter %u\n", id);
            return 1;
        }
    PresetError err;
    const std::string path = savePresetFile(userPresetDir(), o.save, o.description, values, err);
    // An empty path is the failure signal; the reason is in err.
    if (path.empty()) {
        std::fprintf(stderr, "keelhorn: %s\n", err.message.c_str());
        return 1;
    }
    std::printf("saved the preset '%s' -> %s\n", o.save.c_str(), path.c_str());
    return 0;
}

} // namespace

int cmdPresets(int argc, char** argv) {
    kcli::PresetsArgs a = kcli::parsePresetsArgs(std::vector<std::string>(argv, argv + argc));
    if (a.help) {
        usage(stdout);
        return 0;
    }
    if (!a.error.empty()) {
        std::fprintf(stderr, "keelhorn: %s (try keelhorn presets --help)\n", a.error.c_str());
        return 2;
    }
    khost::Module m;
    if (!khost::open(m, a.opts.plugin.empty() ? defaultPluginPath() : a.opts.plugin)) {
        std::fprintf(stderr, "keelhorn: %s\n", m.error.c_str());
        return 1;
    }
    // Once the module is open, both paths report through rc instead of returning, so that the
    // close at the end is reached.
    int rc = 0;
    if (!a.opts.save.empty()) {
        rc = save(m, a.opts);
    } else {
        kcli::PresetList list;
        std::string error;
        if (!kcli::listPresets(kcli::discoveryFactory(m), list, error)) {
            std::fprintf(stderr, "keelhorn: %s\n", error.c_str());
            rc = 1;
        } else {
            printList(list);
            // Problems met while listing are warnings on stderr; the list is still printed and the
            // exit code stays 0.
            for (const std::string& p : list.problems)
                std::fprintf(stderr, "keelhorn: warning: %s\n", p.c_str());
        }
    }
    khost::close(m);
    return rc;
}
