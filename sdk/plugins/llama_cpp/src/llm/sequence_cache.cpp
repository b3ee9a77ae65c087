// Position bookkeeping of one sequence's KV cache.
#include "llm/sequence_cache.h"

#include <algorithm>

#include "common/llama_handles.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

SequenceCache::SequenceCache(llama_context* context, llama_seq_id seq, std::int32_t capacity, bool can_shift,
                             bool sole)
    : context(context),
      memory(llama_get_memory(context)),
      seq(seq),
      capacity(capacity),
      can_shift(can_shift),
      sole(sole) {
    list.reserve(static_cast<std::size_t>(capacity));
}

int SequenceCache::prepare(const std::vector<llama_token>& prompt, std::int32_t n_past,
                           const std::function<bool(std::size_t own)>& borrow) {
    if (n_past < 0 || static_cast<std::size_t>(n_past) > held()) {
        ZELKO_ERROR("llama_cpp: n_past={} is invalid for {} cached tokens", n_past, held());
        return ZELKO_ERROR_INVALID_INPUT;
    }
    if (n_past > 0 && static_cast<std::size_t>(n_past) < list.size()) {
        if (!llama_memory_seq_rm(memory, seq, n_past, -1)) {
            ZELKO_ERROR("llama_cpp: backend cannot trim KV cache to n_past={}", n_past);
            return ZELKO_ERROR_NOT_SUPPORTED;
        }
        list.resize(static_cast<std::size_t>(n_past));
    }
    // A pending token the prompt goes on with is evaluated as part of the prompt.
    pending = LLAMA_TOKEN_NULL;

    const std::size_t reuse = shared_with(prompt);
    if (!(borrow && borrow(reuse)) && reuse < list.size()) {
        if (reuse == 0 || !llama_memory_seq_rm(memory, seq, static_cast<llama_pos>(reuse), -1)) {
            forget();
        } else {
            list.resize(reuse);
        }
    }
    if (!list.empty()) {
        ZELKO_DEBUG("llama_cpp: prefix cache reused {} tokens, evaluating {}", list.size(),
                    prompt.size() - list.size());
    }
    if (!can_shift && prompt.size() > static_cast<std::size_t>(capacity)) {
        ZELKO_ERROR("llama_cpp: prompt would exceed context (used={}, prompt={}, capacity={})", list.size(),
                    prompt.size(), capacity);
        return ZELKO_ERROR_CONTEXT_LENGTH;
    }
    return ZELKO_SUCCESS;
}

std::size_t SequenceCache::shared_with(const std::vector<llama_token>& prompt) const {
    if (list.empty() || prompt.size() < 2) return 0;
    const std::size_t limit = std::min(prompt.size() - 1, list.size());
    std::size_t same = 0;
    while (same < limit && prompt[same] == list[same]) ++same;
    return same;
}

std::int32_t SequenceCache::make_room(std::int32_t needed, std::int32_t n_keep) {
    if (!can_shift) return 0;
    const auto cached = static_cast<std::int32_t>(list.size());
    const std::int32_t keep = std::min(n_keep, cached);
    const std::int32_t avail = cached - keep;
    const std::int32_t need = needed + cached - capacity + 1;
    const std::int32_t evict = std::min(avail, std::max(avail / 2, need));
    if (evict <= 0) return 0;
    // A refused removal changes nothing; shifting or erasing anyway would desynchronise the token list.
    if (!llama_memory_seq_rm(memory, seq, keep, keep + evict)) return 0;
    llama_memory_seq_add(memory, seq, keep + evict, cached, -evict);
    list.erase(list.begin() + keep, list.begin() + keep + evict);
    ZELKO_INFO("llama_cpp: context shift evicted {} tokens (head {}, cached {} -> {})", evict, keep, cached,
               list.size());
    return evict;
}

void SequenceCache::appended(const llama_token* tokens, std::size_t count) {
    list.insert(list.end(), tokens, tokens + count);
}

void SequenceCache::undo_failed_decode() {
    // A fatal error or an abort leaves the micro-batches already processed in memory.
    if (!llama_memory_seq_rm(memory, seq, static_cast<llama_pos>(list.size()), -1)) forget();
}

void SequenceCache::forget() {
    if (sole) {
        llama_memory_clear(memory, true);
    } else {
        llama_memory_seq_rm(memory, seq, -1, -1);
    }
    list.clear();
    pending = LLAMA_TOKEN_NULL;
}

int SequenceCache::settle(std::int32_t n_keep) {
    if (pending == LLAMA_TOKEN_NULL) return ZELKO_SUCCESS;
    const llama_token token = pending;
    pending = LLAMA_TOKEN_NULL;
    if (full()) make_room(1, n_keep);
    BatchGuard one(1, 0, 1);
    one.batch.n_tokens = 1;
    one.batch.token[0] = token;
    one.batch.pos[0] = static_cast<llama_pos>(list.size());
    one.batch.n_seq_id[0] = 1;
    one.batch.seq_id[0][0] = seq;
    one.batch.logits[0] = 1;
    const std::int32_t rc = llama_decode(context, one.batch);
    if (rc != 0) {
        undo_failed_decode();
        return decode_failure(rc);
    }
    list.push_back(token);
    return ZELKO_SUCCESS;
}

void SequenceCache::copy_prefix_from(const SequenceCache& source, std::size_t count) {
    // Between the per-sequence buffers of a non-unified cache llama.cpp copies whole sequences only (a
    // partial range aborts): copy it all, then cut the tail.
    forget();
    llama_memory_seq_cp(memory, source.seq, seq, -1, -1);
    if (!llama_memory_seq_rm(memory, seq, static_cast<llama_pos>(count), -1)) {
        llama_memory_seq_rm(memory, seq, -1, -1);
        return;
    }
    list.assign(source.list.begin(), source.list.begin() + static_cast<std::ptrdiff_t>(count));
}

void SequenceCache::loaded(const llama_token* tokens, std::size_t count) {
    list.assign(tokens, tokens + count);
    pending = LLAMA_TOKEN_NULL;
}

void SequenceCache::check_after_failed_load(std::size_t tokens_read) {
    // llama.cpp may have cleared or rewritten the memory before failing (a truncated file, a session of
    // another model, trailing bytes). The list survives only when the load stopped before reading the
    // session's tokens and the memory still ends where the list does.
    const llama_pos last = llama_memory_seq_pos_max(memory, seq);
    if (tokens_read != 0 || static_cast<std::int64_t>(last) != static_cast<std::int64_t>(list.size()) - 1) forget();
}

int decode_failure(std::int32_t rc) {
    ZELKO_ERROR("llama_cpp: decode failed with code {}", rc);
    if (rc == 1) return ZELKO_ERROR_CONTEXT_LENGTH;
    if (rc == 2) return ZELKO_ERROR_CANCELLED;
    return ZELKO_ERROR_GENERATION;
}

}  // namespace zelko::llama_plugin
