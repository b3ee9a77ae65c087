// The glue between a plug-in's back-end classes and the C tables of the plug-in ABI.
//
// Every table handed out is one heap block: the C table (struct_size counts only the table), directly
// followed by the owning pointer to the object behind it. `self` is the block's own address, so every
// C function finds its object without any lookup. Each C function forwards to one virtual method of the
// object inside a catch-all frame: no exception leaves the plug-in. A table's destroy deletes the object
// and releases the block.
//
// No state and no lock of its own: the objects serialise themselves where they need it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "zelko/internal/backend.h"
#include "zelko/plugin_abi.h"

namespace zelko::plugin_export {

// Status of the exception in flight; only valid inside a catch-all handler.
inline int current_exception_code() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ZELKO_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return ZELKO_ERROR_UNKNOWN;
    }
}

template <typename Interface>
struct TableOf;
template <>
struct TableOf<BackendPackage> {
    using type = zelko_PluginTable;
};
template <>
struct TableOf<LlmBackend> {
    using type = zelko_LlmTable;
};
template <>
struct TableOf<VlmBackend> {
    using type = zelko_VlmTable;
};
template <>
struct TableOf<EmbeddingBackend> {
    using type = zelko_EmbeddingTable;
};

// The owning table block of one object.
template <typename Interface>
struct TableBlock {
    using Table = typename TableOf<Interface>::type;
    Table table;
    std::unique_ptr<Interface> object;
};

template <typename Interface>
Interface* object_of(void* self) noexcept {
    return static_cast<TableBlock<Interface>*>(self)->object.get();
}

// One status-returning C function per virtual method.
template <auto Method>
struct Forward;
template <typename Interface, typename... Args, int (Interface::*Method)(Args...)>
struct Forward<Method> {
    static int call(void* self, Args... args) noexcept {
        if (self == nullptr) return ZELKO_ERROR_INVALID_INPUT;
        try {
            return (object_of<Interface>(self)->*Method)(args...);
        } catch (...) {
            return current_exception_code();
        }
    }
};

template <typename Interface>
void destroy(void* self) noexcept {
    if (self == nullptr) return;
    auto* block = static_cast<TableBlock<Interface>*>(self);
    std::unique_ptr<Interface> object = std::move(block->object);
    object.reset();
    delete block;
}

// Allocates the block for `object` without throwing; null when that fails (the object is then deleted).
template <typename Interface>
TableBlock<Interface>* new_block(std::unique_ptr<Interface>& object) noexcept {
    auto* block = new (std::nothrow) TableBlock<Interface>{};
    if (block == nullptr) {
        object.reset();
        return nullptr;
    }
    static_assert(offsetof(TableBlock<Interface>, object) == sizeof(typename TableOf<Interface>::type),
                  "the owning pointer must sit right behind the table");
    static_assert(sizeof(std::unique_ptr<Interface>) == sizeof(void*), "the owner is a single pointer");
    block->table.struct_size = sizeof(typename TableOf<Interface>::type);
    block->table.self = block;
    block->object = std::move(object);
    return block;
}

inline zelko_LlmTable* wrap(std::unique_ptr<LlmBackend> object) noexcept {
    if (!object) return nullptr;
    auto* block = new_block(object);
    if (block == nullptr) return nullptr;
    zelko_LlmTable& table = block->table;
    table.create = &Forward<&LlmBackend::create>::call;
    table.reset = &Forward<&LlmBackend::reset>::call;
    table.save_kv_cache = &Forward<&LlmBackend::save_kv_cache>::call;
    table.load_kv_cache = &Forward<&LlmBackend::load_kv_cache>::call;
    table.apply_chat_template = &Forward<&LlmBackend::apply_chat_template>::call;
    table.generate = &Forward<&LlmBackend::generate>::call;
    table.get_model_info = &Forward<&LlmBackend::get_model_info>::call;
    table.get_runtime_stats = &Forward<&LlmBackend::get_runtime_stats>::call;
    table.destroy = &destroy<LlmBackend>;
    table.render_chat = &Forward<&LlmBackend::render_chat>::call;
    table.chat = &Forward<&LlmBackend::chat>::call;
    table.tokenize = &Forward<&LlmBackend::tokenize>::call;
    return &block->table;
}

inline zelko_VlmTable* wrap(std::unique_ptr<VlmBackend> object) noexcept {
    if (!object) return nullptr;
    auto* block = new_block(object);
    if (block == nullptr) return nullptr;
    zelko_VlmTable& table = block->table;
    table.create = &Forward<&VlmBackend::create>::call;
    table.reset = &Forward<&VlmBackend::reset>::call;
    table.apply_chat_template = &Forward<&VlmBackend::apply_chat_template>::call;
    table.generate = &Forward<&VlmBackend::generate>::call;
    table.get_capabilities = &Forward<&VlmBackend::get_capabilities>::call;
    table.destroy = &destroy<VlmBackend>;
    table.get_runtime_stats = &Forward<&VlmBackend::get_runtime_stats>::call;
    return &block->table;
}

inline zelko_EmbeddingTable* wrap(std::unique_ptr<EmbeddingBackend> object) noexcept {
    if (!object) return nullptr;
    auto* block = new_block(object);
    if (block == nullptr) return nullptr;
    zelko_EmbeddingTable& table = block->table;
    table.create = &Forward<&EmbeddingBackend::create>::call;
    table.encode = &Forward<&EmbeddingBackend::encode>::call;
    table.get_runtime_stats = &Forward<&EmbeddingBackend::get_runtime_stats>::call;
    table.destroy = &destroy<EmbeddingBackend>;
    table.rerank = &Forward<&EmbeddingBackend::rerank>::call;
    return &block->table;
}

namespace detail {

inline const char* package_version(void* self) noexcept {
    if (self == nullptr) return "unknown";
    try {
        return object_of<BackendPackage>(self)->version();
    } catch (...) {
        return "unknown";
    }
}

// The factory entries: an exception or a null object means "no back-end of this kind".
template <typename Interface, Interface* (BackendPackage::*Factory)()>
typename TableOf<Interface>::type* create_backend(void* self) noexcept {
    if (self == nullptr) return nullptr;
    std::unique_ptr<Interface> object;
    try {
        object.reset((object_of<BackendPackage>(self)->*Factory)());
    } catch (...) {
        return nullptr;
    }
    return wrap(std::move(object));
}

}  // namespace detail

inline zelko_PluginTable* wrap(std::unique_ptr<BackendPackage> object) noexcept {
    if (!object) return nullptr;
    BackendPackage* package = object.get();
    auto* block = new_block(object);
    if (block == nullptr) return nullptr;
    zelko_PluginTable& table = block->table;
    table.version = &detail::package_version;
    table.get_device_list = &Forward<&BackendPackage::get_device_list>::call;
    table.get_device_memory = &Forward<&BackendPackage::get_device_memory>::call;
    table.create_llm = &detail::create_backend<LlmBackend, &BackendPackage::create_llm>;
    table.create_vlm = &detail::create_backend<VlmBackend, &BackendPackage::create_vlm>;
    table.create_embedding = &detail::create_backend<EmbeddingBackend, &BackendPackage::create_embedding>;
    table.destroy = &destroy<BackendPackage>;
    try {
        table.modalities = package->modalities();
    } catch (...) {
        table.modalities = 0;
    }
    return &block->table;
}

// Constructs the package `T` and its table; null when construction or allocation fails.
template <typename T, typename... Args>
zelko_PluginTable* open_package(Args&&... args) noexcept {
    std::unique_ptr<BackendPackage> package;
    try {
        package = std::make_unique<T>(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
    return wrap(std::move(package));
}

}  // namespace zelko::plugin_export
