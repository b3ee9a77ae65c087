#include "handle_registry.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zelko {

namespace {

enum class Kind : std::uint8_t { Llm = 0, Vlm = 1, Embedding = 2 };

struct Slot {
    void* object;
    std::uint32_t generation;
    Kind kind;
};

std::mutex table_mutex;
std::vector<Slot> slots;
// Last freed, first reused. Its capacity always covers every slot, so pushing on removal cannot allocate.
std::vector<std::uint32_t> free_slots;

std::uint64_t mint(void* object, Kind kind) {
    if (object == nullptr) return 0;
    std::lock_guard lock(table_mutex);
    std::uint32_t index;
    if (!free_slots.empty()) {
        index = free_slots.back();
        free_slots.pop_back();
    } else {
        if (slots.size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("too many model handles");
        }
        free_slots.reserve(slots.size() + 1);
        index = static_cast<std::uint32_t>(slots.size());
        slots.push_back(Slot{nullptr, 0, kind});
    }
    Slot& slot = slots[index];
    slot.object = object;
    slot.kind = kind;
    if (slot.generation == 0) slot.generation = 1;
    return (static_cast<std::uint64_t>(slot.generation) << 32) | static_cast<std::uint32_t>(index + 1u);
}

void* resolve(std::uint64_t handle, Kind kind, bool remove) noexcept {
    const auto low = static_cast<std::uint32_t>(handle);
    if (low == 0) return nullptr;
    const std::uint32_t index = low - 1u;
    const auto generation = static_cast<std::uint32_t>(handle >> 32);
    std::lock_guard lock(table_mutex);
    if (index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    if (slot.object == nullptr || slot.kind != kind || slot.generation != generation) return nullptr;
    void* object = slot.object;
    if (remove) {
        slot.object = nullptr;
        slot.generation = generation + 1u;  // wraps to 0; the next mint makes it 1
        free_slots.push_back(index);
    }
    return object;
}

template <typename CHandle>
std::uint64_t value_of(const CHandle* handle) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

template <typename CHandle>
CHandle* handle_of(std::uint64_t value) noexcept {
    return reinterpret_cast<CHandle*>(static_cast<std::uintptr_t>(value));
}

}  // namespace

zelko_LLM* register_llm_handle(LlmBackend* backend) { return handle_of<zelko_LLM>(mint(backend, Kind::Llm)); }
zelko_VLM* register_vlm_handle(VlmBackend* backend) { return handle_of<zelko_VLM>(mint(backend, Kind::Vlm)); }
zelko_Embedding* register_embedding_handle(EmbeddingBackend* backend) {
    return handle_of<zelko_Embedding>(mint(backend, Kind::Embedding));
}

LlmBackend* find_llm_handle(const zelko_LLM* handle) noexcept {
    return static_cast<LlmBackend*>(resolve(value_of(handle), Kind::Llm, false));
}
VlmBackend* find_vlm_handle(const zelko_VLM* handle) noexcept {
    return static_cast<VlmBackend*>(resolve(value_of(handle), Kind::Vlm, false));
}
EmbeddingBackend* find_embedding_handle(const zelko_Embedding* handle) noexcept {
    return static_cast<EmbeddingBackend*>(resolve(value_of(handle), Kind::Embedding, false));
}

LlmBackend* remove_llm_handle(zelko_LLM* handle) noexcept {
    return static_cast<LlmBackend*>(resolve(value_of(handle), Kind::Llm, true));
}
VlmBackend* remove_vlm_handle(zelko_VLM* handle) noexcept {
    return static_cast<VlmBackend*>(resolve(value_of(handle), Kind::Vlm, true));
}
EmbeddingBackend* remove_embedding_handle(zelko_Embedding* handle) noexcept {
    return static_cast<EmbeddingBackend*>(resolve(value_of(handle), Kind::Embedding, true));
}

std::uint64_t active_handle_count() noexcept {
    std::lock_guard lock(table_mutex);
    std::uint64_t live = 0;
    for (const Slot& slot : slots) {
        if (slot.object != nullptr) ++live;
    }
    return live;
}

}  // namespace zelko
