// Session files and the figures of the LLM back-end.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "common/caller_text.h"
#include "common/runtime_stats.h"
#include "llm/llm.h"
#include "llm/session_file.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

int LlamaCppLlm::with_session_cache(const char* path, const std::function<int(SequenceCache&)>& body) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    if (!non_empty(path)) return ZELKO_ERROR_INVALID_INPUT;
    // The pause must come before latest() is read and last until `body` returns, so that no
    // scheduled generation changes the sequence while its file is written or read.
    const SequenceScheduler::Pause pause(scheduler.get());
    return body(scheduler ? scheduler->latest() : *own_cache);
}

int LlamaCppLlm::save_kv_cache(const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* /*output*/) {
    // A null input becomes a null path, which with_session_cache refuses, after its check for a
    // loaded context.
    const char* path = input != nullptr ? input->path : nullptr;
    return with_session_cache(path, [&](SequenceCache& cache) { return save_session(path, cache); });
}

int LlamaCppLlm::save_session(const char* path, SequenceCache& cache) {
    // The file holds every token the cache counts, evaluated.
    if (const int status = cache.settle(n_keep.load()); status != ZELKO_SUCCESS) return status;
    const std::vector<llama_token>& tokens = cache.tokens();
    // A sole sequence is saved as whole-context state, otherwise the one sequence is saved in the
    // per-sequence format. load_session makes the same choice, so the two must change together.
    // The first call returns a bool, the second a byte count where 0 means failure.
    const bool saved = cache.sole_sequence()
                           ? llama_state_save_file(context.get(), path, tokens.data(), tokens.size())
                           : llama_state_seq_save_file(context.get(), path, cache.sequence(), tokens.data(),
                                                       tokens.size()) != 0;
    if (!saved) {
        ZELKO_ERROR("llama_cpp: failed to save session {}", path);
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
    // llama.cpp reports -1 for both ends when the sequence holds no cells.
    const llama_pos first = llama_memory_seq_pos_min(memory, seq);
    const llama_pos last = llama_memory_seq_pos_max(memory, seq);
    // For 5 tokens the cells must run from 0 to 4, since 4 + 1 == 5; a range of 2 to 4 or 0 to 6
    // is refused. With a count above zero and no cells, `first` is -1 and the test fails before
    // the cast of a negative `last`.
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
    const char* path = input != nullptr ? input->path : nullptr;
    return with_session_cache(path, [&](SequenceCache& cache) { return load_session(path, cache); });
}

int LlamaCppLlm::load_session(const char* path, SequenceCache& cache) {
    const bool whole = cache.sole_sequence();

    // Refused before llama.cpp reads anything, the cache stays as it was.
    if (check_session_file(path, whole ? SessionKind::Context : SessionKind::Sequence, context.get()) !=
        ZELKO_SUCCESS) {
        ZELKO_ERROR("llama_cpp: failed to load session {}", path);
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }
    // The limit is one sequence's share and not the whole context: with 8192 cells split into
    // shares of 2048, a session of 3000 tokens does not fit.
    const auto capacity = static_cast<std::size_t>(n_ctx_seq);
    std::vector<llama_token> buffer(capacity, 0);
    std::size_t count = 0;
    const bool read = whole ? load_context_file(context.get(), path, buffer.data(), capacity, &count)
                            : load_sequence_file(context.get(), path, cache, buffer.data(), capacity, &count) != 0;
    if (!read) {
        ZELKO_ERROR("llama_cpp: failed to load session {}", path);
        // Unlike the refusal above, a read that fails midway may already have changed cells, so
        // the cache has to be checked against what is really there. `count` is still 0 if the
        // reader never set it.
        cache.check_after_failed_load(count);
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }
    // This must precede cache.loaded, which would otherwise be told of more tokens than the buffer
    // holds. The cells may have been replaced by now, so the cache is emptied and the earlier
    // conversation is not restored.
    if (count > capacity) {
        ZELKO_ERROR("llama_cpp: session contains too many tokens ({})", count);
        cache.forget();
        return ZELKO_ERROR_CONTEXT_LENGTH;
    }
    if (!positions_match(context.get(), cache.sequence(), count, path)) {
        cache.forget();
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }
    // The tokens are recorded last, once the cells are known to match them; later prompts are
    // compared with this list to decide what can be reused.
    cache.loaded(buffer.data(), count);
    return ZELKO_SUCCESS;
}

int LlamaCppLlm::get_model_info(zelko_LlmModelInfo* output) {
    ::zelko::logging::HoldLines hold_lines;
    // No pause is taken: the figures come from the vocabulary, which generation does not change,
    // so scheduled calls can go on running. With one sequence the mutex still makes this wait for
    // generate.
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
    // The statistics are read from the live context, so scheduled generations must stand still
    // until the record is filled. Before a model is loaded the scheduler pointer is null, and the
    // check below then returns.
    const SequenceScheduler::Pause pause(scheduler.get());
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    fill_runtime_stats(model.get(), context.get(), device_label_text, *output);
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
