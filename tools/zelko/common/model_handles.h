// Owners of the runtime's model handles: one type per kind, used by the subcommands and the server alike.
// An owner destroys its handle when it goes; it must go before zelko_deinit. Move-only.
#pragma once

#include "zelko/zelko.h"

namespace zelko::cli {

// Deleter: a type with `static void destroy(Handle*)` (a function address of an imported library is not a
// constant on Windows, so it cannot be the template argument itself).
template <typename Handle, typename Deleter>
class OwnedHandle {
public:
    OwnedHandle() = default;
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    Handle* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Where a create call writes the new handle; whatever was held is destroyed first.
    Handle** out() {
        reset();
        return &handle_;
    }
    void reset() {
        if (handle_ != nullptr) Deleter::destroy(handle_);
        handle_ = nullptr;
    }

private:
    Handle* handle_ = nullptr;
};

struct LlmDeleter {
    static void destroy(zelko_LLM* handle) { zelko_llm_destroy(handle); }
};
struct VlmDeleter {
    static void destroy(zelko_VLM* handle) { zelko_vlm_destroy(handle); }
};
struct EmbeddingDeleter {
    static void destroy(zelko_Embedding* handle) { zelko_embedding_destroy(handle); }
};

using LlmModel = OwnedHandle<zelko_LLM, LlmDeleter>;
using VlmModel = OwnedHandle<zelko_VLM, VlmDeleter>;
using EmbeddingModel = OwnedHandle<zelko_Embedding, EmbeddingDeleter>;

}  // namespace zelko::cli
