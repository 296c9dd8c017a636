// `keelhorn info`: what a host sees of a module.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/host/host.h"
#include "tools/keelhorn/commands.h"

// Settles which module to read and prints what that module reports about itself. cmdInfo takes at
// most one path from its arguments, opens the module and walks the factory's descriptors. For each
// descriptor it builds a short-lived instance, whose extension tables decide whether latency,
// parameters and ports are printed. The path helper also serves the other commands: it prefers the
// module under HOME and falls back to the path built in as KEEL_BUILD_CLAP.
std::string defaultPluginPath() {
    const char* home = std::getenv("HOME");
    if (home) {
        std::string installed = std::string(home) + "/.clap/grundel-keelhorn.clap";
        // The test is for read permission, so a file that exists but cannot be read also leads to
        // the build tree's module.
        if (access(installed.c_str(), R_OK) == 0)
            return installed;
    }
    return KEEL_BUILD_CLAP;
}

namespace {

// Names come out in table order, not bit order: a stepped enum gives "stepped,enum". Bits outside
// the table are dropped, so "-" means that none of the listed flags is set, not that the value is
// zero.
std::string flagText(uint32_t f) {
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {{CLAP_PARAM_IS_STEPPED, "stepped"},   {CLAP_PARAM_IS_HIDDEN, "hidden"},
                 {CLAP_PARAM_IS_READONLY, "readonly"}, {CLAP_PARAM_IS_AUTOMATABLE, "automatable"},
                 {CLAP_PARAM_IS_MODULATABLE, "modulatable"}, {CLAP_PARAM_IS_ENUM, "enum"}};
    std::string s;
    for (const auto& n : names)
        if (f & n.bit)
            s.append(s.empty() ? "" : ",").append(n.name);
    return s.empty() ? "-" : s;
}

// Calls through inst.params unchecked, so the caller must have found the extension first. The
// heading gives the plug-in's own count; a parameter whose get_info fails is skipped, so fewer
// rows may follow.
void printParams(khost::Instance& inst) {
    uint32_t n = inst.params->count(inst.plugin);
    std::printf("\nparameters (%u):\n", n);
    for (uint32_t k = 0; k < n; ++k) {
        clap_param_info_t info{};
        if (!inst.params->get_info(inst.plugin, k, &info))
            continue;
        std::printf("  %2u  %-40s  %g .. %g  default %s  [%s]\n", info.id, info.name, info.min_value,
                    info.max_value, khost::valueText(inst, info.id, info.default_value).c_str(),
                    flagText(info.flags).c_str());
        // Walks the range in steps of one with the maximum included: 0 to 3 prints four lines.
        // This counts on enum values being whole steps from the minimum.
        if (info.flags & CLAP_PARAM_IS_ENUM)
            for (double v = info.min_value; v <= info.max_value; v += 1)
                std::printf("        %g = %s\n", v, khost::valueText(inst, info.id, v).c_str());
    }
}

void printPorts(khost::Instance& inst) {
    std::printf("\naudio ports:\n");
    // Inputs come first: dir 1 stands for input and 0 for output, and the same number becomes the
    // is_input argument of count and get.
    for (int dir = 1; dir >= 0; --dir) {
        uint32_t n = inst.ports->count(inst.plugin, dir == 1);
        for (uint32_t k = 0; k < n; ++k) {
            clap_audio_port_info_t info{};
            if (!inst.ports->get(inst.plugin, k, dir == 1, &info))
                continue;
            std::printf("  %-6s %u  \"%s\"  %u channel%s (%s)%s\n", dir ? "input" : "output", info.id, info.name,
                        info.channel_count, info.channel_count == 1 ? "" : "s",
                        info.port_type ? info.port_type : "?", (info.flags & CLAP_AUDIO_PORT_IS_MAIN) ? ", main" : "");
        }
    }
    // Only the presence of the extension is reported; no configuration is tried on the plug-in.
    if (inst.cap)
        std::printf("  channel counts configurable by the host\n");
}

void infoUsage(FILE* f) {
    std::fprintf(f,
                 "usage: keelhorn info [PLUGIN.clap]\n"
                 "\n"
                 "Shows what a host sees of a CLAP module: each plug-in's descriptor, its\n"
                 "parameters with their ranges, defaults and value texts, its audio ports and\n"
                 "its latency. Without a path it reads %s.\n",
                 defaultPluginPath().c_str());
}

} // namespace

// Returns 0 on success or help, 1 when the module does not open or a plug-in is refused, and 2 for
// a bad argument. Arguments are judged left to right, so a bad one before --help still ends with
// 2.
int cmdInfo(int argc, char** argv) {
    std::string path = defaultPluginPath();
    bool seenPath = false;
    bool onlyPositional = false;
    for (int k = 0; k < argc; ++k) {
        const std::string a = argv[k];
        if (!onlyPositional && (a == "--help" || a == "-h")) {
            infoUsage(stdout);
            return 0;
        }
        // After the first "--" each argument counts as a path, so "info -- -x.clap" opens a file
        // named "-x.clap".
        if (!onlyPositional && a == "--") {
            onlyPositional = true;
            continue;
        }
        const char* problem = nullptr;
        // A lone "-" has size 1 and passes as a path, not as an option.
        if (!onlyPositional && a.size() > 1 && a[0] == '-')
            problem = "unknown option";
        else if (seenPath || a.empty())
            problem = a.empty() ? "an empty module path" : "unexpected argument";
        if (problem) {
            std::fprintf(stderr, "keelhorn: %s '%s' (try keelhorn info --help)\n", problem, a.c_str());
            return 2;
        }
        path = a;
        seenPath = true;
    }
    khost::Module m;
    if (!khost::open(m, path)) {
        std::fprintf(stderr, "keelhorn: %s\n", m.error.c_str());
        return 1;
    }
    const clap_version_t& v = m.entry->clap_version;
    std::printf("module   %s (CLAP %u.%u.%u)\n", path.c_str(), v.major, v.minor, v.revision);
    uint32_t count = m.factory->get_plugin_count(m.factory);
    int rc = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const clap_plugin_descriptor_t* d = m.factory->get_plugin_descriptor(m.factory, k);
        if (!d)
            continue;
        std::printf("\nplug-in  %s\nid       %s\nvendor   %s\nversion  %s\n", d->name, d->id, d->vendor, d->version);
        std::printf("about    %s\nfeatures", d->description);
        // The feature list ends with a null pointer, and the list itself may be null; both cases
        // end the loop.
        for (const char* const* f = d->features; f && *f; ++f)
            std::printf(" %s", *f);
        std::printf("\n");
        // Declared inside the loop so that its destructor runs before khost::close unloads the
        // code the instance points into.
        khost::Instance inst;
        // A refusal is remembered in rc, but the remaining plug-ins are still shown.
        if (!khost::create(m, inst, d->id)) {
            std::fprintf(stderr, "keelhorn: the factory refused to create %s\n", d->id);
            rc = 1;
            continue;
        }
        if (inst.latency)
            std::printf("latency  %u samples\n", inst.latency->get(inst.plugin));
        if (inst.params)
            printParams(inst);
        if (inst.ports)
            printPorts(inst);
    }
    khost::close(m);
    return rc;
}
