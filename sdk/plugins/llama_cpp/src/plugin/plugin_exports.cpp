// The plug-in's three entry points, the only symbols the library exports.
#include <cstdint>

#include "plugin/plugin.h"
#include "zelko/internal/plugin_export.h"
#include "zelko/plugin_abi.h"

#if defined(_WIN32)
#define ZELKO_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ZELKO_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

ZELKO_PLUGIN_EXPORT std::uint32_t zelko_plugin_abi_version(void) { return ZELKO_PLUGIN_ABI_VERSION; }

ZELKO_PLUGIN_EXPORT const char* zelko_plugin_id(void) { return zelko::build_config::kPluginIdLlamaCpp; }

ZELKO_PLUGIN_EXPORT zelko_PluginTable* zelko_plugin_open(void) {
    return zelko::plugin_export::open_package<zelko::llama_plugin::LlamaCppPlugin>();
}

}  // extern "C"
