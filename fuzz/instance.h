// The plug-in created in-process, through its own factory, on a khost host
// record: the fuzz targets call the plug-in exactly as a host would, but
// without loading the module, so the sanitizers see the plug-in's code.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "plugin/plugin.h"
#include "fuzz/fuzz_input.h"
#include "tools/host/host.h"

namespace kfuzz {

// The factory as the entry record hands it out.
inline const khost::Module& inProcessModule() {
    static const khost::Module m = [] {
        khost::Module mod;
        mod.factory = static_cast<const clap_plugin_factory_t*>(entry_factory(CLAP_PLUGIN_FACTORY_ID));
        return mod;
    }();
    return m;
}

inline void createOrDie(khost::Instance& inst) {
    if (!khost::create(inProcessModule(), inst) || !inst.params || !inst.state) {
        std::fprintf(stderr, "fuzz: cannot create the plug-in\n");
        std::abort();
    }
}


} // namespace kfuzz
