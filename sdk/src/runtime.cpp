// Runtime-level entry points: start and stop, version, heap release, static registration and the
// plug-in queries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_support.h"
#include "handle_registry.h"
#include "last_error.h"
#include "log_dispatch.h"
#include "platform.h"
#include "registry.h"
#include "zelko/internal/logging.h"

namespace zelko {

namespace build_config {
inline constexpr const char* kBridgeVersion = "v0.0.0";
}  // namespace build_config

namespace {

// Whether the runtime is started, and the mutex that guards that flag. zelko_init and zelko_deinit
// hold the mutex from reading the flag to changing it, so a second thread that starts or stops the
// runtime meanwhile waits and then sees the finished result.
struct LifecycleState {
    std::mutex mutex;
    bool initialized = false;
};

// Built on the first call, which the language makes thread-safe, so the entry points do not depend
// on the order of static initialisation.
LifecycleState& lifecycle() {
    static LifecycleState state;
    return state;
}

}  // namespace

}  // namespace zelko

using zelko::BackendPackage;
using zelko::PluginDirectory;
namespace bridge = zelko::bridge;

// Starts are not counted: a second call is refused with ZELKO_ERROR_ALREADY_INITIALIZED, and a
// single zelko_deinit ends the first.
int zelko_init(void) {
    auto& state = zelko::lifecycle();
    ::zelko::logging::HoldLines hold_lines;
    // Declared after hold_lines, so it is released first: the held log lines reach the
    // application's sink once the mutex is free. In the other order, a sink that calls zelko_init
    // would wait for a mutex its own thread holds.
    std::lock_guard lock(state.mutex);
    if (state.initialized) {
        return bridge::refuse(ZELKO_ERROR_ALREADY_INITIALIZED, "runtime.init", "the runtime is already initialized");
    }
    // Comes after the state check, so a refused start leaves the console alone.
    zelko::platform::set_console_output_utf8();
    ZELKO_DEBUG("starting zelko runtime");
    return bridge::shielded("runtime.init", ZELKO_ERROR_UNKNOWN, [&]() -> int {
        auto& directory = PluginDirectory::instance();
        try {
            // Discovery can throw after some plug-ins are registered. Dropping them lets a later
            // zelko_init start from an empty directory, and the rethrow leaves the status to the
            // shield. Plug-ins added earlier with zelko_register_plugin are dropped too.
            directory.discover();
        } catch (...) {
            directory.unload_all();
            throw;
        }
        // Reached whenever discovery returns, even if it registered nothing: a refused candidate
        // is only logged and remembered, so a successful start does not promise that a given id is
        // available.
        state.initialized = true;
        return ZELKO_SUCCESS;
    });
}

int zelko_deinit(void) {
    // Unloading from inside a callback would pull the plug-in's code from under the call that runs it.
    if (zelko::inside_handle_call()) {
        return bridge::fail(ZELKO_ERROR_BUSY, "runtime.deinit: called from inside a callback of a model call");
    }
    // Plug-in code that logged a line may be waiting on this thread for the sink to return, so
    // unloading here would free code that is still on the stack. The flag is per thread: a call
    // from another thread passes this check while the sink runs.
    if (zelko::inside_log_sink()) {
        return bridge::fail(ZELKO_ERROR_BUSY, "runtime.deinit: called from inside the log sink");
    }
    auto& state = zelko::lifecycle();
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(state.mutex);
    ZELKO_DEBUG("stopping zelko runtime");
    if (!state.initialized) {
        return bridge::refuse(ZELKO_ERROR_NOT_INITIALIZED, "runtime.deinit", "the runtime is not initialized");
    }
    const std::uint64_t open_handles = zelko::active_handle_count();
    // An open handle's back-end runs code from a plug-in library, so nothing is unloaded while one
    // exists. The flag stays true, and the caller can destroy the handles and call again.
    if (open_handles != 0) {
        ZELKO_ERROR("cannot deinit while {} model handle(s) remain open", open_handles);
        return bridge::refuse(ZELKO_ERROR_BUSY, "runtime.deinit", "model handles remain open (destroy them first)");
    }
    return bridge::shielded("runtime.deinit", ZELKO_ERROR_UNKNOWN, [&]() -> int {
        PluginDirectory::instance().unload_all();
        // Cleared only after unload_all returns; if that throws, the runtime still counts as
        // started and zelko_deinit can be called again.
        state.initialized = false;
        return ZELKO_SUCCESS;
    });
}

// The text is a constant of the runtime; it must not be passed to zelko_free.
const char* zelko_version(void) { return zelko::build_config::kBridgeVersion; }

// Counterpart of the std::malloc in zelko_get_plugin_list: the block returns to the allocator it
// came from even if the application uses another C runtime. Null does nothing.
void zelko_free(void* block) { std::free(block); }

// Does not look at the lifecycle flag, so a plug-in can be registered before or after zelko_init.
int zelko_register_plugin(zelko_PluginIdFn id_fn, zelko_PluginOpenFn open_fn) {
    ZELKO_DEBUG("registering statically linked plugin");
    if (id_fn == nullptr || open_fn == nullptr) {
        zelko::set_last_error_text("register_plugin: identity/open function is NULL");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    return bridge::shielded("runtime.register_plugin", ZELKO_ERROR_UNKNOWN, [&]() -> int {
        PluginDirectory::instance().adopt(id_fn, open_fn);
        return ZELKO_SUCCESS;
    });
}

int zelko_get_plugin_list(zelko_GetPluginListOutput* out) {
    ZELKO_TRACE("listing plugins");
    if (out == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "runtime.plugin_list", "output is NULL");
    // Cleared before anything else can fail, so an error or an empty directory leaves a null array
    // with a count of 0.
    out->plugin_ids = nullptr;
    out->plugin_count = 0;
    return bridge::shielded("runtime.plugin_list", ZELKO_ERROR_UNKNOWN, [&]() -> int {
        const std::vector<std::string> ids = PluginDirectory::instance().ids();
        if (ids.empty()) return ZELKO_SUCCESS;
        if (ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            return ZELKO_ERROR_OUT_OF_MEMORY;
        }
        // One block: the pointer array, then every id with its NUL, so one zelko_free releases it all.
        constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
        if (ids.size() > kMax / sizeof(const char*)) return ZELKO_ERROR_OUT_OF_MEMORY;
        std::size_t size = ids.size() * sizeof(const char*);
        for (const std::string& id : ids) {
            // Written as a subtraction because size + id.size() + 1 could wrap around. Passing
            // this test means that the sum, NUL included, still fits.
            if (id.size() >= kMax - size) return ZELKO_ERROR_OUT_OF_MEMORY;
            size += id.size() + 1;
        }
        void* block = std::malloc(size);
        if (block == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;
        auto** pointers = static_cast<const char**>(block);
        // With 8-byte pointers and the ids "a" and "bcd", size is 16 + 2 + 4 = 22; the text starts
        // at offset 16, so pointers[0] is offset 16 and pointers[1] is offset 18. The pointers
        // come first because malloc aligns the start of the block for them, while characters need
        // no alignment.
        char* text = static_cast<char*>(block) + ids.size() * sizeof(const char*);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::memcpy(text, ids[i].c_str(), ids[i].size() + 1);
            pointers[i] = text;
            text += ids[i].size() + 1;
        }
        out->plugin_ids = pointers;
        out->plugin_count = static_cast<std::uint32_t>(ids.size());
        return ZELKO_SUCCESS;
    });
}

// Returns a pointer instead of a status, so it catches exceptions itself and reports failure as
// null.
const char* zelko_get_plugin_version(const char* plugin_id) {
    constexpr const char* kOp = "runtime.plugin_version";
    if (plugin_id == nullptr) {
        ZELKO_ERROR("plugin_id is null");
        bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "plugin_id is NULL");
        return nullptr;
    }
    // The std::string made from plugin_id is also built inside the try, so running out of memory
    // there ends as null too.
    try {
        return PluginDirectory::instance().with_package(
            plugin_id, [](BackendPackage& package) { return package.version(); });
    } catch (const std::exception& e) {
        ZELKO_ERROR("cannot read version of '{}': {}", plugin_id, e.what());
        bridge::refuse(ZELKO_ERROR_UNKNOWN, kOp, e.what());
        return nullptr;
    } catch (...) {
        bridge::refuse(ZELKO_ERROR_UNKNOWN, kOp, "non-standard exception");
        return nullptr;
    }
}

int zelko_get_plugin_modalities(const char* plugin_id, uint32_t* modalities) {
    if (modalities == nullptr) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "runtime.plugin_modalities", "modalities is NULL");
    }
    *modalities = 0;
    if (plugin_id == nullptr) {
        zelko::set_last_error_text("plugin_modalities: plugin_id is NULL");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // The assignment happens only after with_package returns, so an unknown id or a package that
    // fails to open leaves the 0 set above.
    return bridge::shielded("runtime.plugin_modalities", ZELKO_ERROR_UNKNOWN, [&]() -> int {
        *modalities = PluginDirectory::instance().with_package(
            plugin_id, [](BackendPackage& package) { return package.modalities(); });
        return ZELKO_SUCCESS;
    });
}

int zelko_get_device_memory(const zelko_GetDeviceMemoryInput* in, zelko_GetDeviceMemoryOutput* out) {
    ZELKO_TRACE("reading device memory");
    constexpr const char* kOp = "runtime.device_memory";
    if (out == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    *out = zelko_GetDeviceMemoryOutput{};
    if (in == nullptr || in->plugin_id == nullptr || in->device_name == nullptr) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input, its plugin_id or its device_name is NULL");
    }
    return bridge::shielded(kOp, ZELKO_ERROR_UNKNOWN, [&]() -> int {
        const int status = PluginDirectory::instance().with_package(
            in->plugin_id, [&](BackendPackage& package) { return package.get_device_memory(in, out); });
        // The package may have filled part of the record before it failed; clearing it again keeps
        // half-written figures from the caller.
        if (status != ZELKO_SUCCESS) *out = zelko_GetDeviceMemoryOutput{};
        // Null arguments were refused above, so this status from the package is reported as an
        // unknown device name.
        if (status == ZELKO_ERROR_INVALID_INPUT) {
            return bridge::fail(status, std::string(kOp) + ": plugin '" + in->plugin_id + "' has no device named '" +
                                            in->device_name + "'");
        }
        if (status == ZELKO_ERROR_PARAM_NOT_SUPPORTED) {
            return bridge::fail(status, std::string(kOp) + ": plugin '" + in->plugin_id +
                                            "' does not report device memory");
        }
        return status;
    });
}

int zelko_get_device_list(const zelko_GetDeviceListInput* in, zelko_GetDeviceListOutput* out) {
    ZELKO_TRACE("listing devices");
    constexpr const char* kOp = "runtime.device_list";
    if (out == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    out->device_names = nullptr;
    out->device_descriptions = nullptr;
    out->device_count = 0;
    if (in == nullptr || in->plugin_id == nullptr) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input or its plugin_id is NULL");
    }
    // The query runs under the directory's lock, so the package cannot be unloaded during it, and
    // it opens the package if this is its first use. The package must not call back into the
    // directory, whose mutex is not recursive.
    return bridge::shielded("runtime.device_list", ZELKO_ERROR_UNKNOWN, [&]() -> int {
        return PluginDirectory::instance().with_package(
            in->plugin_id, [&](BackendPackage& package) { return package.get_device_list(in, out); });
    });
}
