// A plug-in that imports a function from zt_dependency.dll, so that loading it needs that library.
#include "zelko/plugin_abi.h"

extern "C" __declspec(dllimport) const char* zt_dependency_id();

extern "C" __declspec(dllexport) uint32_t zelko_plugin_abi_version() { return ZELKO_PLUGIN_ABI_VERSION; }
extern "C" __declspec(dllexport) const char* zelko_plugin_id() { return zt_dependency_id(); }
extern "C" __declspec(dllexport) zelko_PluginTable* zelko_plugin_open() { return nullptr; }
