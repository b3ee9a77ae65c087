// The generation loop of the LLM back-end: prefix reuse, context shift, batched decode, sampling and
// stop conditions.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "common/caller_text.h"
#include "common/clock.h"
#include "common/generation_output.h"
#include "common/sampler_chain.h"
#include "common/remote_devices.h"
#include "common/stop_reasons.h"
#include "common/token_piece.h"
#include "llm/llm.h"
#include "zelko/internal/logging.h"
#include "zelko/internal/stop_stream.h"

namespace zelko::llama_plugin {
namespace {

// Tokens of the prompt fed to the sampler so the penalty stage knows the recent history.
constexpr std::size_t kSamplerHistory = 64;

// Adds the text of the `generated`-th token to the stream and delivers what is safe. Null while the
// generation goes on; else the stop reason that ends it (the text kept is then what the caller received
// when the callback asked to stop).
const char* deliver_piece(StopStreamState& stream, const std::string& piece, zelko_TokenCallback on_token,
                          void* user_data, std::int32_t generated, std::int32_t max_tokens) {
    stream.append(piece);
    const bool found = stream.find_and_trim_stop();
    bool go_on = stream.emit_safe(on_token, user_data, found);
    if (go_on && found) return kStopSequence;
    if (go_on && generated < max_tokens) return nullptr;
    if (go_on) go_on = stream.emit_safe(on_token, user_data, true);
    if (go_on) return kStopLength;
    stream.text.resize(std::min(stream.emitted, stream.text.size()));
    return kStopUser;
}

// A config's max_tokens (below 1 keeps the default) and its non-empty stop strings, in order. False when
// the stop list is malformed.
bool read_length_and_stops(const zelko_GenerationConfig& config, std::int32_t& max_tokens, StopStreamState& stream) {
    if (config.max_tokens >= 1) max_tokens = config.max_tokens;
    if (config.stop_count < 0 || (config.stop_count > 0 && config.stop == nullptr)) return false;
    for (std::int32_t i = 0; i < config.stop_count; ++i) {
        const char* stop = config.stop[i];
        if (stop != nullptr && *stop != '\0') stream.stops.emplace_back(stop);
    }
    return true;
}

}  // namespace

int LlamaCppLlm::generate(const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    if (scheduler) return generate_together(input, output);
    std::lock_guard<std::mutex> lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    *output = zelko_LlmGenerateOutput{};
    if (input->token_count < 0 || (input->token_count > 0 && input->tokens == nullptr)) {
        return ZELKO_ERROR_INVALID_INPUT;
    }

    llama_memory_t memory = llama_get_memory(context.get());
    const zelko_GenerationConfig* config = input->config;
    std::int32_t max_tokens = 512;
    StopStreamState stream;
    if (config != nullptr) {
        if (!read_length_and_stops(*config, max_tokens, stream)) return ZELKO_ERROR_INVALID_INPUT;
        if (config->n_keep > 0) n_keep = config->n_keep;
        const std::int32_t n_past = config->n_past;
        const std::size_t held = cached_tokens.size() + (unevaluated != LLAMA_TOKEN_NULL ? 1 : 0);
        if (n_past < 0 || static_cast<std::size_t>(n_past) > held) {
            ZELKO_ERROR("llama_cpp: n_past={} is invalid for {} cached tokens", n_past, held);
            return ZELKO_ERROR_INVALID_INPUT;
        }
        if (n_past > 0 && static_cast<std::size_t>(n_past) < held) unevaluated = LLAMA_TOKEN_NULL;
        if (n_past > 0 && static_cast<std::size_t>(n_past) < cached_tokens.size()) {
            if (!llama_memory_seq_rm(memory, 0, n_past, -1)) {
                ZELKO_ERROR("llama_cpp: backend cannot trim KV cache to n_past={}", n_past);
                return ZELKO_ERROR_NOT_SUPPORTED;
            }
            cached_tokens.resize(static_cast<std::size_t>(n_past));
        }
    }

    std::vector<llama_token> prompt;
    if (input->tokens != nullptr && input->token_count > 0) {
        prompt.assign(input->tokens, input->tokens + input->token_count);
    } else {
        if (input->prompt == nullptr) return ZELKO_ERROR_INVALID_INPUT;
        // Special tokens are added as the vocabulary asks on every call, so a warm handle sees the same
        // tokens as a fresh one and prefix reuse can match them.
        const int status = tokenize(input->prompt, true, prompt);
        if (status != ZELKO_SUCCESS) return status;
    }
    if (prompt.empty()) return ZELKO_ERROR_INVALID_INPUT;

    // The last call's final token is not in memory: when the prompt goes on with it, it is evaluated with
    // the rest of the prompt.
    unevaluated = LLAMA_TOKEN_NULL;
    const std::size_t reuse = reusable_prefix(prompt);
    if (reuse < cached_tokens.size()) {
        if (reuse == 0) {
            llama_memory_clear(memory, true);
        } else if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(reuse), -1)) {
            forget_cache();
        }
        cached_tokens.resize(std::min(reuse, cached_tokens.size()));
    }
    const std::size_t n_eval = prompt.size() - cached_tokens.size();
    if (!cached_tokens.empty()) {
        ZELKO_DEBUG("llama_cpp: prefix cache reused {} tokens, evaluating {}", cached_tokens.size(), n_eval);
    }

    if (!can_shift && (cached_tokens.size() > static_cast<std::size_t>(n_ctx_seq) ||
                       prompt.size() > static_cast<std::size_t>(n_ctx_seq))) {
        ZELKO_ERROR("llama_cpp: prompt would exceed context (used={}, prompt={}, capacity={})", cached_tokens.size(),
                    prompt.size(), n_ctx_seq);
        return ZELKO_ERROR_CONTEXT_LENGTH;
    }

    int status = ZELKO_SUCCESS;
    SamplerChain sampler = make_sampler_chain(vocab, config != nullptr ? config->sampler : nullptr, status, &token_trees);
    if (!sampler) return status;
    if (!sampler.has_grammar()) {
        const std::size_t fed = std::min(kSamplerHistory, prompt.size());
        for (std::size_t i = prompt.size() - fed; i < prompt.size(); ++i) llama_sampler_accept(sampler.get(), prompt[i]);
    }

    const std::int64_t t0 = now_us();
    status = decode(prompt.data() + cached_tokens.size(), static_cast<std::int32_t>(n_eval));
    if (status != ZELKO_SUCCESS) return status;

    const zelko_TokenCallback on_token = input->on_token;
    void* const user_data = input->user_data;
    std::int64_t t1 = now_us();
    const char* reason = kStopLength;
    std::int32_t generated = 0;
    std::string piece;
    piece.reserve(128);
    stream.text.reserve(static_cast<std::size_t>(std::min(max_tokens, 4096)) * 8);
    stream.piece_buffer.reserve(128);

    while (generated < max_tokens) {
        if (cached_tokens.size() >= static_cast<std::size_t>(n_ctx_seq) && evict_for_space(1) == 0) {
            reason = stream.emit_safe(on_token, user_data, true) ? kStopContextLength : kStopUser;
            break;
        }
        const llama_token token = sampler.sample(context.get(), -1);
        if (grammar_stopped(token, "llama_cpp", ZELKO_ERROR_GENERATION, status)) break;
        if (token == LLAMA_TOKEN_NULL) {
            status = ZELKO_ERROR_GENERATION;
            break;
        }
        if (llama_vocab_is_eog(vocab, token)) {
            reason = stream.emit_safe(on_token, user_data, true) ? kStopEos : kStopUser;
            break;
        }
        token_piece_into(vocab, token, piece);
        if (generated == 0) t1 = now_us();
        // The caller gets the piece before its token's forward pass, which is what a streaming reader
        // waits on. A token that ends the call stays in the cache unevaluated (see `unevaluated`), so the
        // cache keeps every token the caller was given and the call returns without one more pass.
        const char* end = deliver_piece(stream, piece, on_token, user_data, ++generated, max_tokens);
        if (end != nullptr) {
            unevaluated = token;
            reason = end;
            break;
        }
        llama_token decoded = token;
        status = decode(&decoded, 1);
        if (status != ZELKO_SUCCESS) break;
    }
    const std::int64_t t2 = now_us();
    if (status != ZELKO_SUCCESS) return status;

    stream.discard_incomplete_utf8_tail();
    char* text = copy_for_caller(stream.text);
    if (text == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;

    fill_generation_output(*output, text, reason, static_cast<std::int64_t>(prompt.size()), generated, t0, t1, t2);
    return ZELKO_SUCCESS;
}

// Several calls at once, each on its own sequence; the scheduler decodes them together. Everything a call
// sees (sampler, stop strings, callback, figures) stays on the calling thread.
int LlamaCppLlm::generate_together(const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) {
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    *output = zelko_LlmGenerateOutput{};
    if (const int status = check_remote_devices("llama_cpp", devices); status != ZELKO_SUCCESS) return status;
    if (input->token_count < 0 || (input->token_count > 0 && input->tokens == nullptr)) {
        return ZELKO_ERROR_INVALID_INPUT;
    }

    const zelko_GenerationConfig* config = input->config;
    std::int32_t max_tokens = 512;
    StopStreamState stream;
    ScheduledCall call;
    if (config != nullptr) {
        if (!read_length_and_stops(*config, max_tokens, stream)) return ZELKO_ERROR_INVALID_INPUT;
        if (config->n_keep > 0) shared_n_keep.store(config->n_keep);
        call.n_past = config->n_past;
    }
    call.n_keep = shared_n_keep.load();

    if (input->tokens != nullptr && input->token_count > 0) {
        call.prompt.assign(input->tokens, input->tokens + input->token_count);
    } else {
        if (input->prompt == nullptr) return ZELKO_ERROR_INVALID_INPUT;
        const int status = tokenize(input->prompt, true, call.prompt);
        if (status != ZELKO_SUCCESS) return status;
    }
    if (call.prompt.empty()) return ZELKO_ERROR_INVALID_INPUT;
    // llama.cpp refuses a whole batch for one bad token: checked here, so other calls never pay for it.
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
    for (const llama_token token : call.prompt) {
        if (token < 0 || token >= n_vocab) {
            ZELKO_ERROR("llama_cpp: decode failed with code {}", -1);
            return ZELKO_ERROR_GENERATION;
        }
    }

    int status = ZELKO_SUCCESS;
    SamplerChain sampler = make_sampler_chain(vocab, config != nullptr ? config->sampler : nullptr, status, &token_trees);
    if (!sampler) return status;
    if (!sampler.has_grammar()) {
        const std::size_t fed = std::min(kSamplerHistory, call.prompt.size());
        for (std::size_t i = call.prompt.size() - fed; i < call.prompt.size(); ++i) {
            llama_sampler_accept(sampler.get(), call.prompt[i]);
        }
    }
    call.sampler = &sampler;

    const zelko_TokenCallback on_token = input->on_token;
    void* const user_data = input->user_data;
    const std::int64_t t0 = now_us();
    std::int64_t t1 = t0;
    const char* reason = kStopLength;
    std::int32_t generated = 0;
    std::string piece;
    piece.reserve(128);
    stream.text.reserve(static_cast<std::size_t>(std::min(max_tokens, 4096)) * 8);
    stream.piece_buffer.reserve(128);

    scheduler->enter(call);
    struct Leave {
        SequenceScheduler& scheduler;
        ScheduledCall& call;
        ~Leave() { scheduler.leave(call); }
    } leave{*scheduler, call};

    while (generated < max_tokens) {
        llama_token token = LLAMA_TOKEN_NULL;
        if (!scheduler->next_token(call, token)) {
            if (call.status != ZELKO_SUCCESS) return call.status;
            reason = stream.emit_safe(on_token, user_data, true) ? call.end_reason : kStopUser;
            break;
        }
        token_piece_into(vocab, token, piece);
        if (generated == 0) t1 = now_us();

        if (const char* end = deliver_piece(stream, piece, on_token, user_data, ++generated, max_tokens)) {
            reason = end;
            break;
        }
    }
    const std::int64_t t2 = now_us();

    stream.discard_incomplete_utf8_tail();
    char* text = copy_for_caller(stream.text);
    if (text == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;
    fill_generation_output(*output, text, reason, static_cast<std::int64_t>(call.prompt.size()), generated, t0, t1,
                           t2);
    return ZELKO_SUCCESS;
}

int LlamaCppLlm::tokenize(const char* text, bool add_special, std::vector<llama_token>& out) const {
    if (text == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    const std::size_t length = std::strlen(text);
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (length > kMax) return ZELKO_ERROR_TOKENIZATION;
    out.resize(std::min(add_special ? length + 2 : length, kMax));
    const auto text_length = static_cast<std::int32_t>(length);
    std::int32_t n = llama_tokenize(vocab, text, text_length, out.data(), static_cast<std::int32_t>(out.size()),
                                    add_special, true);
    if (n == INT32_MIN) {
        out.clear();
        return ZELKO_ERROR_TOKENIZATION;
    }
    if (n < 0) {
        out.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
        n = llama_tokenize(vocab, text, text_length, out.data(), static_cast<std::int32_t>(out.size()), add_special,
                           true);
        if (n < 0) {
            out.clear();
            return ZELKO_ERROR_TOKENIZATION;
        }
    }
    out.resize(static_cast<std::size_t>(n));
    return ZELKO_SUCCESS;
}

std::size_t LlamaCppLlm::reusable_prefix(const std::vector<llama_token>& tokens) const {
    if (cached_tokens.empty() || tokens.size() < 2) return 0;
    // At least the last prompt token is evaluated again, so fresh logits exist for sampling.
    const std::size_t limit = std::min(tokens.size() - 1, cached_tokens.size());
    std::size_t same = 0;
    while (same < limit && tokens[same] == cached_tokens[same]) ++same;
    return same;
}

int LlamaCppLlm::settle_cache() {
    if (unevaluated == LLAMA_TOKEN_NULL) return ZELKO_SUCCESS;
    llama_token token = std::exchange(unevaluated, LLAMA_TOKEN_NULL);
    return decode(&token, 1);
}

int LlamaCppLlm::decode(llama_token* tokens, std::int32_t count) {
    if (count <= 0) return ZELKO_SUCCESS;
    const auto n_batch = static_cast<std::int32_t>(llama_n_batch(context.get()));
    std::int32_t rc = 0;
    llama_token* chunk = tokens;
    std::int32_t size = 0;
    const std::function<void()> step = [&] { rc = llama_decode(context.get(), llama_batch_get_one(chunk, size)); };
    const auto decode_chunk = [&] { compute->run(step); };
    for (std::int32_t start = 0; start < count;) {
        // ggml's RPC back-end aborts the process on a message to a server that is gone: look first.
        if (const int status = check_remote_devices("llama_cpp", devices); status != ZELKO_SUCCESS) return status;
        size = std::min(n_batch, count - start);
        chunk = tokens + start;
        decode_chunk();
        while (rc == 1) {
            if (evict_for_space(size) > 0) {
                decode_chunk();
                continue;
            }
            // A chunk as large as the context never fits beside the kept head: a shifting context then
            // takes it in smaller pieces.
            if (!can_shift || size == 1) break;
            size /= 2;
            decode_chunk();
        }
        if (rc != 0) break;
        cached_tokens.insert(cached_tokens.end(), chunk, chunk + size);
        start += size;
    }
    if (rc == 0) return ZELKO_SUCCESS;

    // A fatal error or an abort leaves the micro-batches already processed in memory: drop them, so the
    // memory holds exactly the listed tokens again.
    llama_memory_t memory = llama_get_memory(context.get());
    if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(cached_tokens.size()), -1)) forget_cache();
    ZELKO_ERROR("llama_cpp: decode failed with code {}", rc);
    if (rc == 1) return ZELKO_ERROR_CONTEXT_LENGTH;
    if (rc == 2) return ZELKO_ERROR_CANCELLED;
    return ZELKO_ERROR_GENERATION;
}

std::int32_t LlamaCppLlm::evict_for_space(std::int32_t needed) {
    if (!can_shift) return 0;
    const auto cached = static_cast<std::int32_t>(cached_tokens.size());
    const std::int32_t keep = std::min(n_keep, cached);
    const std::int32_t avail = cached - keep;
    const std::int32_t need = needed + cached - n_ctx_seq + 1;
    const std::int32_t evict = std::min(avail, std::max(avail / 2, need));
    if (evict <= 0) return 0;

    llama_memory_t memory = llama_get_memory(context.get());
    // A refused removal changes nothing; shifting or erasing anyway would desynchronise the token list.
    if (!llama_memory_seq_rm(memory, 0, keep, keep + evict)) return 0;
    llama_memory_seq_add(memory, 0, keep + evict, cached, -evict);
    cached_tokens.erase(cached_tokens.begin() + keep, cached_tokens.begin() + keep + evict);
    ZELKO_INFO("llama_cpp: context shift evicted {} tokens (head {}, cached {} -> {})", evict, keep, cached,
               cached_tokens.size());
    return evict;
}

}  // namespace zelko::llama_plugin
