// The module's one exported symbol: the entry record hosts look up by name.
#include "plugin/plugin.h"

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    entry_init,
    entry_deinit,
    entry_factory,
};
