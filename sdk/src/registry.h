// Plug-in loading: one loaded library (DynamicLibrary), one registered plug-in (PluginSlot) and the
// process-wide directory of plug-ins by id (PluginDirectory).
//
// Lifetime rule: a plug-in's package and library stay alive while any model adapter made from it is
// alive. Slots are shared: the directory holds one share, and every model adapter holds one (through its
// package's owner link). When a slot is replaced or unloaded while adapters made from it still live, the
// directory keeps it aside ("retired") and releases it, under its lock, once the last such adapter is gone.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "zelko/internal/backend.h"
#include "zelko/internal/logging.h"

namespace zelko {

// A requested id belongs to a library that discovery found but refused.
class PluginLoadException : public std::exception {
public:
    const char* what() const noexcept override { return "plugin failed to load"; }
};

// A requested id is not registered at all.
class PluginNotFoundException : public std::exception {
public:
    const char* what() const noexcept override { return "plugin not registered"; }
};

class DynamicLibrary {
public:
    DynamicLibrary() noexcept = default;
    // Loads `path` (made absolute first); throws std::runtime_error with the system's reason.
    explicit DynamicLibrary(const std::filesystem::path& path);
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    void close() noexcept;
    // Address of an export, or null when empty or missing.
    void* symbol(const char* name) const noexcept;

private:
    void* module_ = nullptr;
};

class PluginSlot : public std::enable_shared_from_this<PluginSlot> {
public:
    // Loads and checks a plug-in library; throws std::runtime_error naming the failed check.
    static PluginSlot from_library(const std::filesystem::path& path);
    // A plug-in linked into the application; throws std::runtime_error.
    static PluginSlot from_functions(zelko_PluginIdFn id_fn, zelko_PluginOpenFn open_fn);

    PluginSlot(PluginSlot&& other) noexcept = default;
    PluginSlot& operator=(PluginSlot&& other) noexcept;
    PluginSlot(const PluginSlot&) = delete;
    PluginSlot& operator=(const PluginSlot&) = delete;
    ~PluginSlot() = default;  // package, then id, then library: the package's code lives in the library

    // The package, opened on first use; throws std::runtime_error and caches nothing on failure. Call only
    // with the directory's lock held, on a slot owned by a shared_ptr.
    BackendPackage* instance();
    const std::string& id() const noexcept { return id_; }

private:
    PluginSlot() = default;

    DynamicLibrary library_;
    zelko_PluginOpenFn open_ = nullptr;
    std::string id_;
    std::unique_ptr<BackendPackage> package_;
};

class PluginDirectory {
public:
    // The single directory of the process. It is never destroyed: plug-in code must not run from the
    // runtime's exit-time destructors, after the plug-ins' own static objects are gone.
    static PluginDirectory& instance();

    // ZELKO_PLUGIN_PATH, else the runtime library's folder (which is then stored in ZELKO_PLUGIN_PATH).
    std::filesystem::path plugin_root() const;
    // Registers every plug-in under the root that passes the load checks; a refused candidate is logged
    // and remembered. Throws when the root itself cannot be listed.
    void discover();
    // Registers a plug-in linked into the application, replacing one with the same id.
    void adopt(zelko_PluginIdFn id_fn, zelko_PluginOpenFn open_fn);
    // Drops every plug-in and the refused list.
    void unload_all();
    // Registered ids in ascending byte order.
    std::vector<std::string> ids() const;

    // T = BackendPackage: the plug-in's package (owned by the directory). T = a model interface: a new
    // back-end owned by the caller, or null when the plug-in offers none of that kind. Throws
    // PluginNotFoundException, PluginLoadException, or std::runtime_error when the package cannot be opened.
    template <typename T>
    T* get(const std::string& id);

    // Runs `use(BackendPackage&)` with the directory's lock held, so no unload or replacement can free the
    // package meanwhile. Throws as `get`. The package must not call back into the directory.
    template <typename F>
    decltype(auto) with_package(const std::string& id, F&& use) {
        ::zelko::logging::HoldLines hold_lines;
        std::lock_guard lock(mutex_);
        return use(*find_locked(id).instance());
    }

    // Releases retired plug-ins that nothing made from them uses any more. Call after deleting a back-end.
    void release_retired() noexcept;

private:
    PluginDirectory() = default;

    PluginSlot& find_locked(const std::string& id);
    void install_locked(std::shared_ptr<PluginSlot> slot);
    void retire_locked(std::shared_ptr<PluginSlot> slot) noexcept;
    void sweep_retired_locked() noexcept;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PluginSlot>> plugins_;
    std::vector<std::string> rejected_;
    std::vector<std::shared_ptr<PluginSlot>> retired_;
};

template <typename T>
T* PluginDirectory::get(const std::string& id) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex_);
    BackendPackage* package = find_locked(id).instance();
    if constexpr (std::is_same_v<T, BackendPackage>) {
        return package;
    } else if constexpr (std::is_same_v<T, LlmBackend>) {
        return package->create_llm();
    } else if constexpr (std::is_same_v<T, VlmBackend>) {
        return package->create_vlm();
    } else {
        static_assert(std::is_same_v<T, EmbeddingBackend>, "get<T> serves the back-end interfaces");
        return package->create_embedding();
    }
}

}  // namespace zelko
