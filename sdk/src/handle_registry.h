// The process-wide table of live model instances behind the opaque C handles. A handle carries a slot
// number (low 32 bits, plus one) and that slot's generation (high 32 bits), so a destroyed, reused or
// wrong-kind handle resolves to null instead of reaching a freed object. The registry stores pointers
// only: whoever removes a handle deletes its object. Every operation is thread-safe.
#pragma once

#include <cstdint>

#include "zelko/internal/backend.h"

namespace zelko {

// Null object gives the null handle. May throw std::bad_alloc when the table grows (nothing changes then).
zelko_LLM* register_llm_handle(LlmBackend* backend);
zelko_VLM* register_vlm_handle(VlmBackend* backend);
zelko_Embedding* register_embedding_handle(EmbeddingBackend* backend);

// The object behind a live handle of that kind, or null.
LlmBackend* find_llm_handle(const zelko_LLM* handle) noexcept;
VlmBackend* find_vlm_handle(const zelko_VLM* handle) noexcept;
EmbeddingBackend* find_embedding_handle(const zelko_Embedding* handle) noexcept;

// Retires a live handle of that kind and returns its object (now the caller's to delete), or null and
// nothing changes.
LlmBackend* remove_llm_handle(zelko_LLM* handle) noexcept;
VlmBackend* remove_vlm_handle(zelko_VLM* handle) noexcept;
EmbeddingBackend* remove_embedding_handle(zelko_Embedding* handle) noexcept;

// Live handles of all kinds.
std::uint64_t active_handle_count() noexcept;

}  // namespace zelko
