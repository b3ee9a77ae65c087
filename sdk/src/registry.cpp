/*
 * Loads plug-in libraries, checks them and keeps them in one map by id, from which callers open
 * packages. A candidate path passes through DynamicLibrary into PluginSlot::from_library, which
 * checks exports and ABI, and then into install_locked; statically linked plug-ins have no library
 * and enter through from_functions. A package is opened only when instance() is first called on a
 * registered slot. The map, the refused list and the retired list share one mutex, which the
 * functions ending in _locked expect to be held. A slot leaving the map is destroyed at once or
 * parked until its adapters drop their shares.
 */
#include "registry.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "bridge_adapters.h"
#include "platform.h"
#include "zelko/internal/logging.h"

namespace zelko {

namespace fs = std::filesystem;

// ---- DynamicLibrary -------------------------------------------------------------------------------

DynamicLibrary::DynamicLibrary(const fs::path& path) : module_(platform::load_library(fs::absolute(path))) {}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // Without this check, self-assignment would close the module and leave the object empty.
    if (this != &other) {
        close();
        module_ = std::exchange(other.module_, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

void DynamicLibrary::close() noexcept {
    // The member is cleared before the module is freed, so a second close(), such as the
    // destructor's after an explicit one, never passes the old handle again.
    platform::free_library(std::exchange(module_, nullptr));
}

void* DynamicLibrary::symbol(const char* name) const noexcept { return platform::find_symbol(module_, name); }

// ---- PluginSlot -----------------------------------------------------------------------------------

namespace {

template <typename Fn>
Fn entry_point(const DynamicLibrary& library, const char* name) noexcept {
    // The cast cannot verify a signature: the export's name alone decides the type. A missing
    // export comes out as null, so callers test the result before calling it.
    return reinterpret_cast<Fn>(library.symbol(name));
}

}  // namespace

PluginSlot& PluginSlot::operator=(PluginSlot&& other) noexcept {
    if (this != &other) {
        // The old package must go while its library is still loaded, because its destructor runs
        // code from there. A defaulted assignment would work in declaration order and replace
        // library_ first.
        package_.reset();
        id_.clear();
        library_.close();
        library_ = std::move(other.library_);
        // The moved-from slot loses its entry point, so instance() on it throws instead of calling
        // into a library it no longer owns.
        open_ = std::exchange(other.open_, nullptr);
        id_ = std::move(other.id_);
        package_ = std::move(other.package_);
    }
    return *this;
}

PluginSlot PluginSlot::from_library(const fs::path& path) {
    ZELKO_TRACE("loading plugin candidate {}", platform::to_utf8(path));
    PluginSlot slot;
    // The slot owns the library from here on, so a throw from any check below unloads it during
    // unwinding.
    slot.library_ = DynamicLibrary(path);

    const auto abi_version = entry_point<zelko_PluginAbiVersionFn>(slot.library_, "zelko_plugin_abi_version");
    if (abi_version == nullptr) throw std::runtime_error("plugin lacks zelko_plugin_abi_version()");
    const std::uint32_t abi = abi_version();
    // The ABI is compared before the id or open function is called, so a mismatched plug-in never
    // gets that far.
    if (abi != ZELKO_PLUGIN_ABI_VERSION) {
        throw std::runtime_error(
            fmt::format("plugin ABI {} does not match runtime ABI {}", abi, ZELKO_PLUGIN_ABI_VERSION));
    }

    const auto id_fn = entry_point<zelko_PluginIdFn>(slot.library_, "zelko_plugin_id");
    if (id_fn == nullptr) throw std::runtime_error("plugin lacks zelko_plugin_id()");
    const char* id = id_fn();
    if (id == nullptr || *id == '\0') throw std::runtime_error("zelko_plugin_id() returned an empty id");
    slot.id_ = id;

    // The open function is only looked up here; calling it waits for the first instance().
    slot.open_ = entry_point<zelko_PluginOpenFn>(slot.library_, "zelko_plugin_open");
    if (slot.open_ == nullptr) throw std::runtime_error("plugin lacks zelko_plugin_open()");

    ZELKO_TRACE("plugin '{}' passed load checks", slot.id_);
    return slot;
}

PluginSlot PluginSlot::from_functions(zelko_PluginIdFn id_fn, zelko_PluginOpenFn open_fn) {
    if (id_fn == nullptr || open_fn == nullptr) throw std::runtime_error("null plugin registration functions");
    const char* id = id_fn();
    if (id == nullptr || *id == '\0') throw std::runtime_error("zelko_plugin_id() returned an empty id");
    PluginSlot slot;
    // library_ stays empty, since the code belongs to the application and there is nothing to
    // unload.
    slot.open_ = open_fn;
    slot.id_ = id;
    return slot;
}

BackendPackage* PluginSlot::instance() {
    // package_ is set only on success, so after a failure the next call runs open_ again.
    if (package_) return package_.get();
    zelko_PluginTable* table = open_ != nullptr ? open_() : nullptr;
    if (table == nullptr) throw std::runtime_error("zelko_plugin_open() returned null");
    // Nothing beyond struct_size may be read, so a short table cannot even be destroyed: it stays the
    // plug-in's.
    if (table->struct_size < ZELKO_PLUGIN_TABLE_MIN_SIZE) {
        throw std::runtime_error("plugin table is smaller than the runtime's contract");
    }
    try {
        // The package gets a weak link to its slot, because the slot owns the package and a strong
        // one would form a cycle. The link is empty unless a shared_ptr already owns the slot.
        package_ = std::make_unique<bridge::TablePackage>(table, weak_from_this());
    } catch (...) {
        if (table->destroy != nullptr) table->destroy(table->self);
        throw;
    }
    return package_.get();
}

// ---- PluginDirectory ------------------------------------------------------------------------------

PluginDirectory& PluginDirectory::instance() {
    static PluginDirectory* const directory = new PluginDirectory();
    return *directory;
}

fs::path PluginDirectory::plugin_root() const {
    fs::path root = platform::plugin_path_from_environment();
    if (!root.empty()) return root;
    root = module_directory();
    ZELKO_TRACE("plugin root from shared library location: {}", platform::to_utf8(root));
    platform::set_plugin_path_environment(root);
    return root;
}

void PluginDirectory::discover() {
    const fs::path root = plugin_root();
    ZELKO_TRACE("scanning {} for plugins", platform::to_utf8(root));
    ::zelko::logging::HoldLines hold_lines;
    // The lock covers the whole scan, including library loading and each plug-in's id function.
    // The mutex is not recursive, so that code must not call back into the directory.
    std::lock_guard lock(mutex_);

    // The root itself must be listable (the iterator throws otherwise); a single entry that cannot be
    // examined is skipped, so one unreadable file does not hide every other plug-in.
    for (const fs::path& entry_path : platform::list_directory(root)) {
        std::error_code ec;
        const fs::file_status status = platform::file_status(entry_path, ec);
        // An entry that vanished after listing reports not_found; it is not logged, matches
        // neither branch below and ends in the last continue.
        if (ec && status.type() != fs::file_type::not_found) {
            ZELKO_DEBUG("skipping plugin folder entry {}: {}", platform::to_utf8(entry_path), ec.message());
            continue;
        }

        fs::path candidate;
        if (fs::is_directory(status)) {
            // A folder counts only if it directly holds a file of this name; deeper levels are not
            // searched.
            candidate = entry_path / platform::kPluginFileName;
            const fs::file_status candidate_status = platform::file_status(candidate, ec);
            if (!fs::is_regular_file(candidate_status)) {
                if (ec && candidate_status.type() != fs::file_type::not_found) {
                    ZELKO_DEBUG("skipping plugin folder entry {}: {}", platform::to_utf8(candidate), ec.message());
                }
                continue;
            }
        } else if (fs::is_regular_file(status)) {
            const fs::path& file = entry_path;
            const std::string name = platform::to_utf8(file.filename());
            if (name.size() < platform::kPluginFilePrefix.size() || !name.starts_with(platform::kPluginFilePrefix) ||
                platform::to_utf8(file.extension()) != platform::kPluginExtension) {
                continue;
            }
            candidate = file;
        } else {
            continue;
        }

        try {
            // A candidate that fails its checks throws before install_locked runs, so a plug-in
            // already registered under the same id stays. If two candidates pass with one id, the
            // later one listed wins.
            install_locked(std::make_shared<PluginSlot>(PluginSlot::from_library(candidate)));
        } catch (const std::exception& e) {
            // The file or folder name is recorded, since a refused library may never have given an
            // id. After folder "abc" is refused, asking for "abc" gives PluginLoadException unless
            // that id is registered.
            rejected_.push_back(platform::to_utf8(entry_path.filename()));
            ZELKO_ERROR("plugin {} rejected: {}", platform::to_utf8(candidate), e.what());
        }
    }

    ZELKO_TRACE("plugin scan complete: {} loaded, {} rejected", plugins_.size(), rejected_.size());
}

void PluginDirectory::adopt(zelko_PluginIdFn id_fn, zelko_PluginOpenFn open_fn) {
    // Built before locking, so id_fn runs without the directory's mutex held.
    auto slot = std::make_shared<PluginSlot>(PluginSlot::from_functions(id_fn, open_fn));
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex_);
    ZELKO_TRACE("adopting statically linked plugin '{}'", slot->id());
    install_locked(std::move(slot));
}

void PluginDirectory::unload_all() {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex_);
    ZELKO_TRACE("unloading {} plugins", plugins_.size());
    // Room for every slot first, so none can be destroyed early for want of memory.
    retired_.reserve(retired_.size() + plugins_.size());
    for (auto& [id, slot] : plugins_) retire_locked(std::move(slot));
    plugins_.clear();
    // This also frees slots retired earlier whose adapters have gone since.
    sweep_retired_locked();
    rejected_.clear();
}

std::vector<std::string> PluginDirectory::ids() const {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    result.reserve(plugins_.size());
    for (const auto& entry : plugins_) result.push_back(entry.first);
    return result;
}

void PluginDirectory::release_retired() noexcept {
    try {
        ::zelko::logging::HoldLines hold_lines;
        std::lock_guard lock(mutex_);
        sweep_retired_locked();
    } catch (...) {
        // The lock could not be taken; the next sweep or unload releases them.
    }
}

PluginSlot& PluginDirectory::find_locked(const std::string& id) {
    const auto found = plugins_.find(id);
    if (found != plugins_.end()) return *found->second;
    if (std::find(rejected_.begin(), rejected_.end(), id) != rejected_.end()) throw PluginLoadException();
    throw PluginNotFoundException();
}

void PluginDirectory::install_locked(std::shared_ptr<PluginSlot> slot) {
    // Reserving before the map changes keeps the push_back in the noexcept retire_locked from
    // having to allocate.
    retired_.reserve(retired_.size() + 1);
    const auto [position, inserted] = plugins_.try_emplace(slot->id(), nullptr);
    // A new id was just given a null entry, so previous is null; for a duplicate id it is the old
    // slot, which must be retired.
    std::shared_ptr<PluginSlot> previous = std::exchange(position->second, std::move(slot));
    if (previous) retire_locked(std::move(previous));
}

// Called with room reserved in retired_. A slot that only the directory holds goes at once; one that
// model adapters still use waits for them.
void PluginDirectory::retire_locked(std::shared_ptr<PluginSlot> slot) noexcept {
    if (!slot) return;
    // A count of 1 is this parameter's own share, so callers must move the pointer in: a copy left
    // behind would make it 2 and park the slot. Weak links do not count.
    if (slot.use_count() == 1) {
        slot.reset();
        return;
    }
    ZELKO_DEBUG("plugin '{}' kept loaded until its {} open model object(s) are destroyed", slot->id(),
                slot.use_count() - 1);
    retired_.push_back(std::move(slot));
}

// use_count cannot rise behind our back: new shares are only taken from registered slots, under the lock.
void PluginDirectory::sweep_retired_locked() noexcept {
    std::erase_if(retired_, [](const std::shared_ptr<PluginSlot>& slot) {
        // Here the single share is the list's own, so erasing the element destroys the slot and
        // with it the package and library.
        if (slot.use_count() != 1) return false;
        ZELKO_DEBUG("releasing retired plugin '{}'", slot->id());
        return true;
    });
}

}  // namespace zelko
