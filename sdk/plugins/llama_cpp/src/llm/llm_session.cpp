// Session files and the figures of the LLM back-end.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/caller_text.h"
#include "common/runtime_stats.h"
#include "llm/llm.h"
#include "llm/session_file.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

int LlamaCppLlm::save_kv_cache(const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* /*output*/) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || !non_empty(input->path)) return ZELKO_ERROR_INVALID_INPUT;
    if (scheduler) {
        const SequenceScheduler::Pause pause(scheduler.get());
        const llama_seq_id seq = scheduler->last_sequence();
        const std::vector<llama_token>& tokens = scheduler->cached(seq);
        if (llama_state_seq_save_file(context.get(), input->path, seq, tokens.data(), tokens.size()) == 0) {
            ZELKO_ERROR("llama_cpp: failed to save session {}", input->path);
            return ZELKO_ERROR_UNKNOWN;
        }
        return ZELKO_SUCCESS;
    }
    // The file holds every token the cache counts, evaluated.
    if (const int status = settle_cache(); status != ZELKO_SUCCESS) return status;
    if (!llama_state_save_file(context.get(), input->path, cached_tokens.data(), cached_tokens.size())) {
        ZELKO_ERROR("llama_cpp: failed to save session {}", input->path);
        return ZELKO_ERROR_UNKNOWN;
    }
    return ZELKO_SUCCESS;
}

namespace {

// A session's token list and its cache cells are written separately, so a damaged file can load with
// cells at positions its tokens do not account for; the next decode would then fail. The cells of a sound
// file hold exactly positions 0 .. count - 1.
bool positions_match(llama_context* context, llama_seq_id seq, std::size_t count, const char* path) {
    llama_memory_t memory = llama_get_memory(context);
    const llama_pos first = llama_memory_seq_pos_min(memory, seq);
    const llama_pos last = llama_memory_seq_pos_max(memory, seq);
    const bool match = count == 0 ? last < 0 : first == 0 && static_cast<std::size_t>(last) + 1 == count;
    if (!match) {
        ZELKO_ERROR("llama_cpp: session file {} refused: its cache holds positions {} to {} for {} tokens", path,
                    first, last, count);
        ZELKO_ERROR("llama_cpp: failed to load session {}", path);
    }
    return match;
}

}  // namespace

int LlamaCppLlm::load_kv_cache(const zelko_KvCacheLoadInput* input, zelko_KvCacheLoadOutput* /*output*/) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || !non_empty(input->path)) return ZELKO_ERROR_INVALID_INPUT;

    const auto capacity = static_cast<std::size_t>(n_ctx_seq);
    std::vector<llama_token> buffer(capacity, 0);
    std::size_t count = 0;
    if (scheduler) {
        const SequenceScheduler::Pause pause(scheduler.get());
        const llama_seq_id seq = scheduler->last_sequence();
        std::vector<llama_token>& tokens = scheduler->cached(seq);
        if (check_session_file(input->path, SessionKind::Sequence, context.get()) != ZELKO_SUCCESS) {
            ZELKO_ERROR("llama_cpp: failed to load session {}", input->path);
            return ZELKO_ERROR_INVALID_MODEL_FORMAT;
        }
        if (load_sequence_file(context.get(), input->path, seq, buffer.data(), capacity, &count) == 0 ||
            count > capacity) {
            ZELKO_ERROR("llama_cpp: failed to load session {}", input->path);
            // What llama.cpp left of the sequence is unknown: it starts empty again.
            llama_memory_seq_rm(llama_get_memory(context.get()), seq, -1, -1);
            tokens.clear();
            return ZELKO_ERROR_INVALID_MODEL_FORMAT;
        }
        if (!positions_match(context.get(), seq, count, input->path)) {
            llama_memory_seq_rm(llama_get_memory(context.get()), seq, -1, -1);
            tokens.clear();
            return ZELKO_ERROR_INVALID_MODEL_FORMAT;
        }
        tokens.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
        return ZELKO_SUCCESS;
    }
    // Refused before llama.cpp reads anything, the cache stays as it was.
    if (check_session_file(input->path, SessionKind::Context, context.get()) != ZELKO_SUCCESS) {
        ZELKO_ERROR("llama_cpp: failed to load session {}", input->path);
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }
    if (!llama_state_load_file(context.get(), input->path, buffer.data(), capacity, &count)) {
        ZELKO_ERROR("llama_cpp: failed to load session {}", input->path);
        // llama.cpp may have cleared or rewritten the memory before failing (a truncated file, a session
        // of another model, trailing bytes). The token list survives only when the load stopped before
        // reading the session's tokens and the memory still ends where the list does.
        const llama_pos last = llama_memory_seq_pos_max(llama_get_memory(context.get()), 0);
        if (count != 0 || static_cast<std::int64_t>(last) != static_cast<std::int64_t>(cached_tokens.size()) - 1) {
            forget_cache();
        }
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }
    if (count > capacity) {
        ZELKO_ERROR("llama_cpp: session contains too many tokens ({})", count);
        forget_cache();
        return ZELKO_ERROR_CONTEXT_LENGTH;
    }
    if (!positions_match(context.get(), 0, count, input->path)) {
        forget_cache();
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }
    cached_tokens.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    unevaluated = LLAMA_TOKEN_NULL;
    return ZELKO_SUCCESS;
}

int LlamaCppLlm::get_model_info(zelko_LlmModelInfo* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->vocab_size = llama_vocab_n_tokens(vocab);
    output->bos_token = llama_vocab_bos(vocab);
    output->add_bos = llama_vocab_get_add_bos(vocab) ? 1 : 0;
    return ZELKO_SUCCESS;
}

int LlamaCppLlm::get_runtime_stats(zelko_LlmRuntimeStats* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    const SequenceScheduler::Pause pause(scheduler.get());
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    fill_runtime_stats(model.get(), context.get(), device_label_text, *output);
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
