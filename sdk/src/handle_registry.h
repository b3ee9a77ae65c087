// The process-wide table of live model instances behind the opaque C handles. A handle carries a slot
// number (low 32 bits, plus one) and that slot's generation (high 32 bits), so a destroyed, reused or
// wrong-kind handle resolves to null instead of reaching a freed object. The registry stores pointers
// only: whoever retires a handle deletes its object. Every operation is thread-safe.
//
// Calls in progress are counted per handle, and each thread remembers the handles it is inside (a
// streaming callback runs inside its generate call). That is what lets a call from a handle's own callback
// be refused instead of re-entering the back-end, and lets retiring wait for other threads' calls to end
// instead of freeing the object under them.
#pragma once

#include <cstdint>

#include "zelko/internal/backend.h"

namespace zelko {

enum class HandleKind : std::uint8_t { Llm = 0, Vlm = 1, Embedding = 2 };

// How a handle could be used.
enum class HandleUse : std::uint8_t {
    Granted,
    Unknown,         // null, stale, being retired, or of another kind
    SameThread,      // the calling thread is already inside a call on this handle (its own callback)
    InUseElsewhere,  // retire only: another thread is inside a call and this thread is inside a callback
};

// Null object gives the null handle. May throw std::bad_alloc when the table grows (nothing changes then).
zelko_LLM* register_llm_handle(LlmBackend* backend);
zelko_VLM* register_vlm_handle(VlmBackend* backend);
zelko_Embedding* register_embedding_handle(EmbeddingBackend* backend);

// One call on a live handle, from construction to destruction. While any call lives, the handle cannot be
// retired. May throw std::bad_alloc (nothing is claimed then).
class HandleCall {
public:
    HandleCall(std::uint64_t handle, HandleKind kind);
    ~HandleCall();
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;

    HandleUse use() const noexcept { return use_; }
    // The handle's object when granted, else null.
    void* object() const noexcept { return object_; }

private:
    std::uint64_t handle_;
    HandleUse use_ = HandleUse::Unknown;
    void* object_ = nullptr;
};

// Retires a live handle of that kind: new calls on it are refused at once, then this waits until every
// other thread's call on it has returned, and stores its object (now the caller's to delete) in `*object`.
// Refuses without waiting (nothing changes) when the calling thread is inside a call on that handle, or is
// inside any call while another thread uses the handle: two callbacks waiting on each other never return.
HandleUse retire_handle(std::uint64_t handle, HandleKind kind, void** object) noexcept;

// Whether the calling thread is inside a call on any handle (that is, running one of its callbacks).
bool inside_handle_call() noexcept;

// Live handles of all kinds, those being retired included.
std::uint64_t active_handle_count() noexcept;

}  // namespace zelko
