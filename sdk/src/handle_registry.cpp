#include "handle_registry.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zelko {

namespace {

struct Slot {
    void* object;
    std::uint32_t generation;
    HandleKind kind;
    bool retiring = false;
    std::uint32_t calls = 0;  // calls in progress, on any thread
};

std::mutex table_mutex;
// Signalled when a retiring slot's last call ends.
std::condition_variable calls_ended;
std::vector<Slot> slots;
// Last freed, first reused. Its capacity always covers every slot, so pushing on removal cannot allocate.
std::vector<std::uint32_t> free_slots;

// The handles the calling thread is inside, outermost first. Touched only by its own thread.
thread_local std::vector<std::uint64_t> t_inside;

bool thread_is_inside(std::uint64_t handle) noexcept {
    return std::find(t_inside.begin(), t_inside.end(), handle) != t_inside.end();
}

std::uint64_t mint(void* object, HandleKind kind) {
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
    slot.retiring = false;
    slot.calls = 0;
    if (slot.generation == 0) slot.generation = 1;
    return (static_cast<std::uint64_t>(slot.generation) << 32) | static_cast<std::uint32_t>(index + 1u);
}

// The slot of a live, usable handle of that kind, or null. Call with the table lock held.
Slot* live_slot(std::uint64_t handle, HandleKind kind) noexcept {
    const auto low = static_cast<std::uint32_t>(handle);
    if (low == 0) return nullptr;
    const std::uint32_t index = low - 1u;
    const auto generation = static_cast<std::uint32_t>(handle >> 32);
    if (index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    if (slot.object == nullptr || slot.retiring || slot.kind != kind || slot.generation != generation) return nullptr;
    return &slot;
}

template <typename CHandle>
CHandle* handle_of(std::uint64_t value) noexcept {
    return reinterpret_cast<CHandle*>(static_cast<std::uintptr_t>(value));
}

}  // namespace

zelko_LLM* register_llm_handle(LlmBackend* backend) { return handle_of<zelko_LLM>(mint(backend, HandleKind::Llm)); }
zelko_VLM* register_vlm_handle(VlmBackend* backend) { return handle_of<zelko_VLM>(mint(backend, HandleKind::Vlm)); }
zelko_Embedding* register_embedding_handle(EmbeddingBackend* backend) {
    return handle_of<zelko_Embedding>(mint(backend, HandleKind::Embedding));
}

HandleCall::HandleCall(std::uint64_t handle, HandleKind kind) : handle_(handle) {
    t_inside.reserve(t_inside.size() + 1);  // the only step that can throw, taken before anything changes
    std::lock_guard lock(table_mutex);
    Slot* slot = live_slot(handle, kind);
    if (slot == nullptr) return;
    if (thread_is_inside(handle)) {
        use_ = HandleUse::SameThread;
        return;
    }
    ++slot->calls;
    t_inside.push_back(handle);
    use_ = HandleUse::Granted;
    object_ = slot->object;
}

HandleCall::~HandleCall() {
    if (use_ != HandleUse::Granted) return;
    std::lock_guard lock(table_mutex);
    // Calls end innermost first, so this handle is the last one the thread entered.
    t_inside.pop_back();
    Slot& slot = slots[static_cast<std::uint32_t>(handle_) - 1u];
    if (--slot.calls == 0 && slot.retiring) calls_ended.notify_all();
}

HandleUse retire_handle(std::uint64_t handle, HandleKind kind, void** object) noexcept {
    *object = nullptr;
    std::unique_lock lock(table_mutex);
    Slot* slot = live_slot(handle, kind);
    if (slot == nullptr) return HandleUse::Unknown;
    if (thread_is_inside(handle)) return HandleUse::SameThread;
    if (slot->calls != 0 && !t_inside.empty()) return HandleUse::InUseElsewhere;
    slot->retiring = true;
    // `slots` may grow (and move) while we wait: find the slot again by index afterwards.
    const std::uint32_t index = static_cast<std::uint32_t>(handle) - 1u;
    calls_ended.wait(lock, [index] { return slots[index].calls == 0; });
    Slot& retired = slots[index];
    *object = retired.object;
    retired.object = nullptr;
    retired.retiring = false;
    retired.generation += 1u;  // wraps to 0; the next mint makes it 1
    free_slots.push_back(index);
    return HandleUse::Granted;
}

bool inside_handle_call() noexcept { return !t_inside.empty(); }

std::uint64_t active_handle_count() noexcept {
    std::lock_guard lock(table_mutex);
    std::uint64_t live = 0;
    for (const Slot& slot : slots) {
        if (slot.object != nullptr) ++live;
    }
    return live;
}

}  // namespace zelko
