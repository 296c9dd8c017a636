// The module's one exported symbol: the entry record hosts look up by name.
#include "plugin/plugin.h"
#include "plugin/shield.h"

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    shield<entry_init>,
    shield<entry_deinit>,
    shield<entry_factory>,
};
