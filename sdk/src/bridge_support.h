// The call shield and the bodies shared by the three model families. No exception crosses the C
// interface: every entry point runs its work inside `shielded`, which clears the thread's last error,
// runs the body and turns an escaping exception into a status code, a last-error text and one error line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "handle_registry.h"
#include "last_error.h"
#include "registry.h"
#include "zelko/internal/backend.h"

namespace zelko::bridge {

// A borrowed reference to a callable returning int; lets the shield itself stay out of line.
class BodyRef {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, BodyRef>)
    BodyRef(F&& body) noexcept  // NOLINT(google-explicit-constructor)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(body)))),
          call_([](void* object) -> int { return (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}

    int operator()() const { return call_(object_); }

private:
    void* object_;
    int (*call_)(void*);
};

// Runs `body` and returns its status, or maps an escaping exception: PluginNotFoundException to
// ZELKO_ERROR_INVALID_PLUGIN, PluginLoadException to ZELKO_ERROR_PLUGIN_LOAD, std::bad_alloc to
// ZELKO_ERROR_OUT_OF_MEMORY, anything else to `fallback`. `op` ("llm.create") prefixes every text.
int shielded(const char* op, int fallback, BodyRef body) noexcept;

template <typename T>
struct HandleTraits;

template <>
struct HandleTraits<LlmBackend> {
    using CHandle = zelko_LLM;
    static constexpr HandleKind kKind = HandleKind::Llm;
    static CHandle* mint(LlmBackend* backend) { return register_llm_handle(backend); }
};

template <>
struct HandleTraits<VlmBackend> {
    using CHandle = zelko_VLM;
    static constexpr HandleKind kKind = HandleKind::Vlm;
    static CHandle* mint(VlmBackend* backend) { return register_vlm_handle(backend); }
};

template <>
struct HandleTraits<EmbeddingBackend> {
    using CHandle = zelko_Embedding;
    static constexpr HandleKind kKind = HandleKind::Embedding;
    static CHandle* mint(EmbeddingBackend* backend) { return register_embedding_handle(backend); }
};

template <typename CHandle>
std::uint64_t handle_value(const CHandle* handle) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// Stores "<op>: <detail>" as the thread's last error and returns `code`: how a call that fails before its
// shield reports why, so that no failing call leaves an earlier failure's text behind. Never throws (the
// text is left empty when it cannot be allocated).
int refuse(int code, const char* op, const char* detail) noexcept;

// The status and last-error text of a handle that cannot be used as asked.
int refuse_handle(const char* op, HandleUse use);

// Deletes a back-end that never got (or no longer has) a handle, then lets the directory release a
// retired plug-in that it was the last user of.
template <typename T>
void discard_backend(T* backend) noexcept {
    if (backend == nullptr) return;
    delete backend;
    PluginDirectory::instance().release_retired();
}

// Finds the plug-in named by `input->plugin_id`, creates a back-end of kind T, loads it with `create`
// and mints a handle into `*out`. The caller has checked `input` and `out` and nulled `*out`.
template <typename T, typename Input>
int open_backend(const char* op, const Input* input, typename HandleTraits<T>::CHandle** out) {
    return shielded(op, ZELKO_ERROR_MODEL_LOAD, [&]() -> int {
        const std::string id = input->plugin_id;
        T* created = PluginDirectory::instance().get<T>(id);
        if (created == nullptr) {
            return fail(ZELKO_ERROR_NOT_SUPPORTED,
                        std::string(op) + ": plugin '" + id + "' does not implement this model kind");
        }
        std::unique_ptr<T, void (*)(T*)> backend(created, &discard_backend<T>);
        const int status = backend->create(input);
        if (status != ZELKO_SUCCESS) return status;
        *out = HandleTraits<T>::mint(backend.get());
        backend.release();  // the handle owns it now
        return ZELKO_SUCCESS;
    });
}

// Retires `handle` (waiting for other threads' calls on it to end) and deletes its back-end.
template <typename T>
int close_backend(const char* op, typename HandleTraits<T>::CHandle* handle) {
    return shielded(op, ZELKO_ERROR_UNKNOWN, [&]() -> int {
        if (handle == nullptr) return fail(ZELKO_ERROR_NOT_INITIALIZED, std::string(op) + ": handle is NULL");
        void* object = nullptr;
        const HandleUse use = retire_handle(handle_value(handle), HandleTraits<T>::kKind, &object);
        if (use == HandleUse::Unknown) {
            return fail(ZELKO_ERROR_INVALID_INPUT,
                        std::string(op) + ": handle is stale, already destroyed, or of the wrong model kind");
        }
        if (use != HandleUse::Granted) return refuse_handle(op, use);
        discard_backend(static_cast<T*>(object));
        return ZELKO_SUCCESS;
    });
}

// Inside the shield: checks `handle` and runs `call(T&)` on its back-end, returning its status unchanged.
// The handle cannot be retired until the call returns; a call from inside one of its own callbacks is
// refused with ZELKO_ERROR_BUSY.
template <typename T, typename Call>
int call_backend(const char* op, int fallback, typename HandleTraits<T>::CHandle* handle, Call&& call) {
    return shielded(op, fallback, [&]() -> int {
        if (handle == nullptr) return fail(ZELKO_ERROR_NOT_INITIALIZED, std::string(op) + ": handle is NULL");
        const HandleCall claimed(handle_value(handle), HandleTraits<T>::kKind);
        if (claimed.use() != HandleUse::Granted) return refuse_handle(op, claimed.use());
        return call(*static_cast<T*>(claimed.object()));
    });
}

}  // namespace zelko::bridge
