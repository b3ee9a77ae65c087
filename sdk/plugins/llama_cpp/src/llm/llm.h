// The llama.cpp text-generation back-end. One object is one model and one inference context; each
// sequence of the context keeps the KV cache of everything evaluated on it between calls, and a new prompt
// only evaluates what it does not share with the cached tokens.
//
// Thread-safety: with one sequence (n_seq_max <= 1) every public operation holds the object's mutex for
// its whole run (streaming callbacks included), so calls on one object are serialised. With N > 1
// sequences, up to N generate calls run at once, each on a sequence of its own, decoded together by the
// SequenceScheduler; further calls wait in arrival order for a free sequence, and each callback runs on
// the thread of its own call. reset, the session files and the statistics then wait until no generation
// runs (new calls wait for them in turn); template application and model info run at any time. The
// session files of such an object hold the sequence of its most recent finished call (llama.cpp's
// per-sequence state format), and load_kv_cache fills that same sequence. A callback must not call back
// into the same object. Every operation returns a status code of the C interface and logs its own failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/compute_thread.h"
#include "common/llama_handles.h"
#include "common/token_tree.h"
#include "llm/sequence_cache.h"
#include "llm/sequence_scheduler.h"
#include "llm/token_loop.h"
#include "zelko/internal/backend.h"

namespace zelko::llama_plugin {

class LlamaCppLlm final : public LlmBackend {
public:
    LlamaCppLlm() = default;
    ~LlamaCppLlm() override;

    LlamaCppLlm(const LlamaCppLlm&) = delete;
    LlamaCppLlm& operator=(const LlamaCppLlm&) = delete;

    // Loads the model and its context; replaces what the object held only on success.
    // ZELKO_SUCCESS, ZELKO_ERROR_INVALID_INPUT, ZELKO_ERROR_FILE_NOT_FOUND (chat template file),
    // ZELKO_ERROR_UNKNOWN_DEVICE, ZELKO_ERROR_MODEL_LOAD, ZELKO_ERROR_INVALID_MODEL_FORMAT (encoder model).
    int create(const zelko_LlmCreateInput* input) override;
    // Forgets the conversation (KV cache and cached tokens). ZELKO_ERROR_NOT_INITIALIZED without a model.
    int reset() override;
    // Session files in llama.cpp's own state format, carrying the cached tokens.
    int save_kv_cache(const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* output) override;
    int load_kv_cache(const zelko_KvCacheLoadInput* input, zelko_KvCacheLoadOutput* output) override;
    // Chats through the Jinja engine (chat/chat_render.h), with llama.cpp's built-in matcher as the
    // fallback for templates the engine cannot run; the prompt is a heap block for the caller.
    int apply_chat_template(const zelko_LlmApplyChatTemplateInput* input,
                            zelko_LlmApplyChatTemplateOutput* output) override;
    int render_chat(const zelko_LlmRenderChatInput* input, zelko_LlmRenderChatOutput* output) override;
    // Generates and streams text; the output record stays all zero on failure.
    int generate(const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) override;
    int get_model_info(zelko_LlmModelInfo* output) override;
    int get_runtime_stats(zelko_LlmRuntimeStats* output) override;
    // Chat with tools (llm_tool_chat.cpp): renders, then runs one generate call with the tool grammar.
    int chat(const zelko_LlmChatInput* input, zelko_LlmChatOutput* output) override;
    // The caller's text as generate would read it; the ids are a heap block for the caller. Waits for a
    // call that holds the object's mutex (one sequence: a running generate).
    int tokenize(const zelko_LlmTokenizeInput* input, zelko_LlmTokenizeOutput* output) override;

private:
    class OwnSequence;

    void clear_model();
    // Checks the input and makes the call's prompt, sampler chain and stop strings (both ways of
    // generating share this).
    int prepare_call(const zelko_LlmGenerateInput& input, GenerationCall& call);
    int tokenize(const char* text, bool add_special, std::vector<llama_token>& out) const;
    // Evaluates tokens at the end of the one sequence, in batches, shifting the context when needed.
    int decode(llama_token* tokens, std::int32_t count);
    // Runs `body` on the cache a session file holds (the one sequence's, or that of the most recent
    // call's sequence) with the object locked and no generation running, once `path` is checked.
    int with_session_cache(const char* path, const std::function<int(SequenceCache&)>& body);
    int save_session(const char* path, SequenceCache& cache);
    int load_session(const char* path, SequenceCache& cache);

    std::mutex mutex;
    ModelPtr model;
    ContextPtr context;
    const llama_vocab* vocab = nullptr;
    TokenTreeCache token_trees;  // the vocabulary's prefix forest, for grammar checks
    std::vector<ggml_backend_dev_t> devices;
    std::string chat_template;
    std::string device_label_text = "CPU";
    std::int32_t n_ctx = 0;
    // Cells each sequence may use (llama_n_ctx_seq): every capacity check compares with this.
    std::int32_t n_ctx_seq = 0;
    bool can_shift = false;
    // Tokens at the head of a sequence that a context shift keeps; a call's positive n_keep replaces it.
    std::atomic<std::int32_t> n_keep{4};
    // With one sequence (n_seq_max <= 1): its cache, and the thread that runs every llama_decode of the
    // generation loop (the scheduler has a thread of its own for that).
    std::unique_ptr<SequenceCache> own_cache;
    std::unique_ptr<ComputeThread> compute;
    // With more than one sequence: the scheduler, whose slots hold the sequences' caches.
    std::unique_ptr<SequenceScheduler> scheduler;
};

}  // namespace zelko::llama_plugin
