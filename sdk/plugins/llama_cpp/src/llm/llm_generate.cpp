// The generation entry of the LLM back-end: a call's preparation, then the token loop on the handle's
// one sequence (decoded here, on the compute thread) or on a sequence of the scheduler.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "common/caller_text.h"
#include "common/sampler_chain.h"
#include "common/remote_devices.h"
#include "common/stop_reasons.h"
#include "llm/llm.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// Tokens of the prompt fed to the sampler so the penalty stage knows the recent history.
constexpr std::size_t kSamplerHistory = 64;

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

// A call on a sequence of the scheduler, which decodes it together with the other running calls.
class ScheduledSequence final : public TokenSource {
public:
    ScheduledSequence(SequenceScheduler& scheduler, GenerationCall& call) : scheduler(scheduler) {
        scheduled.prompt = &call.prompt;
        scheduled.sampler = &call.sampler;
        scheduled.n_past = call.n_past;
        scheduled.n_keep = call.n_keep;
        scheduled.heartbeats = call.on_token != nullptr;
    }
    ~ScheduledSequence() override {
        if (entered) scheduler.leave(scheduled);
    }
    ScheduledSequence(const ScheduledSequence&) = delete;
    ScheduledSequence& operator=(const ScheduledSequence&) = delete;

    TokenTurn next(llama_token& token, int& status, const char*& reason) override {
        if (!entered) {
            scheduler.enter(scheduled);
            entered = true;
        }
        const TokenTurn turn = scheduler.next_token(scheduled, token);
        status = scheduled.status;
        reason = scheduled.end_reason;
        return turn;
    }

private:
    SequenceScheduler& scheduler;
    ScheduledCall scheduled;
    bool entered = false;
};

}  // namespace

// A call on the handle's one sequence: prompt chunks and tokens decoded one after another.
class LlamaCppLlm::OwnSequence final : public TokenSource {
public:
    OwnSequence(LlamaCppLlm& owner, GenerationCall& call) : owner(owner), call(call), cache(*owner.own_cache) {}
    ~OwnSequence() override {
        if (last != LLAMA_TOKEN_NULL) cache.end_with(last);
    }
    OwnSequence(const OwnSequence&) = delete;
    OwnSequence& operator=(const OwnSequence&) = delete;

    TokenTurn next(llama_token& token, int& status, const char*& reason) override {
        if (!prepared) {
            prepared = true;
            status = cache.prepare(call.prompt, call.n_past);
            if (status != ZELKO_SUCCESS) return TokenTurn::ended;
            fed = cache.size();
        }
        const std::size_t n_batch = llama_n_batch(owner.context.get());
        while (fed < call.prompt.size()) {
            const std::size_t count = std::min(n_batch, call.prompt.size() - fed);
            status = owner.decode(call.prompt.data() + fed, static_cast<std::int32_t>(count));
            if (status != ZELKO_SUCCESS) return TokenTurn::ended;
            fed += count;
            since_heartbeat += count;
            if (fed < call.prompt.size() && call.on_token != nullptr && since_heartbeat >= kHeartbeatTokens) {
                since_heartbeat = 0;
                return TokenTurn::heartbeat;
            }
        }
        if (last != LLAMA_TOKEN_NULL) {
            llama_token decoded = std::exchange(last, LLAMA_TOKEN_NULL);
            status = owner.decode(&decoded, 1);
            if (status != ZELKO_SUCCESS) return TokenTurn::ended;
        }
        if (cache.full() && cache.make_room(1, owner.n_keep.load()) == 0) {
            reason = kStopContextLength;
            return TokenTurn::ended;
        }
        token = call.sampler.sample(owner.context.get(), -1);
        if (grammar_stopped(token, "llama_cpp", ZELKO_ERROR_GENERATION, status)) return TokenTurn::ended;
        if (token == LLAMA_TOKEN_NULL) {
            status = ZELKO_ERROR_GENERATION;
            return TokenTurn::ended;
        }
        if (llama_vocab_is_eog(owner.vocab, token)) {
            reason = kStopEos;
            return TokenTurn::ended;
        }
        last = token;
        return TokenTurn::token;
    }

private:
    LlamaCppLlm& owner;
    GenerationCall& call;
    SequenceCache& cache;
    bool prepared = false;
    std::size_t fed = 0;  // prompt tokens in the cache
    std::size_t since_heartbeat = 0;
    llama_token last = LLAMA_TOKEN_NULL;  // given to the caller, not yet decoded
};

int LlamaCppLlm::generate(const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    // With several sequences, calls run at once through the scheduler, without the mutex.
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (!scheduler) lock.lock();
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    *output = zelko_LlmGenerateOutput{};
    if (const int status = check_remote_devices("llama_cpp", devices); status != ZELKO_SUCCESS) return status;

    GenerationCall call;
    if (const int status = prepare_call(*input, call); status != ZELKO_SUCCESS) return status;
    if (scheduler) {
        ScheduledSequence source(*scheduler, call);
        return run_token_loop(call, source, vocab, *output);
    }
    OwnSequence source(*this, call);
    return run_token_loop(call, source, vocab, *output);
}

int LlamaCppLlm::prepare_call(const zelko_LlmGenerateInput& input, GenerationCall& call) {
    if (input.token_count < 0 || (input.token_count > 0 && input.tokens == nullptr)) {
        return ZELKO_ERROR_INVALID_INPUT;
    }
    const zelko_GenerationConfig* config = input.config;
    if (config != nullptr) {
        if (!read_length_and_stops(*config, call.max_tokens, call.stream)) return ZELKO_ERROR_INVALID_INPUT;
        if (config->n_keep > 0) n_keep.store(config->n_keep);
        call.n_past = config->n_past;
    }
    call.n_keep = n_keep.load();

    if (input.tokens != nullptr && input.token_count > 0) {
        call.prompt.assign(input.tokens, input.tokens + input.token_count);
    } else {
        if (input.prompt == nullptr) return ZELKO_ERROR_INVALID_INPUT;
        // Special tokens are added as the vocabulary asks on every call, so a warm handle sees the same
        // tokens as a fresh one and prefix reuse can match them.
        const int status = tokenize(input.prompt, true, call.prompt);
        if (status != ZELKO_SUCCESS) return status;
    }
    if (call.prompt.empty()) return ZELKO_ERROR_INVALID_INPUT;
    // llama.cpp refuses a whole batch for one bad token: checked here, before any cache is touched (and
    // before other calls of a shared step could pay for it).
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
    for (const llama_token token : call.prompt) {
        if (token < 0 || token >= n_vocab) return decode_failure(-1);
    }

    int status = ZELKO_SUCCESS;
    call.sampler = make_sampler_chain(vocab, config != nullptr ? config->sampler : nullptr, status, &token_trees);
    if (!call.sampler) return status;
    if (!call.sampler.has_grammar()) {
        const std::size_t fed = std::min(kSamplerHistory, call.prompt.size());
        for (std::size_t i = call.prompt.size() - fed; i < call.prompt.size(); ++i) {
            llama_sampler_accept(call.sampler.get(), call.prompt[i]);
        }
    }
    call.on_token = input.on_token;
    call.user_data = input.user_data;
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

int LlamaCppLlm::decode(llama_token* tokens, std::int32_t count) {
    if (count <= 0) return ZELKO_SUCCESS;
    SequenceCache& cache = *own_cache;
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
            if (cache.make_room(size, n_keep.load()) > 0) {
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
        cache.appended(chunk, static_cast<std::size_t>(size));
        start += size;
    }
    if (rc == 0) return ZELKO_SUCCESS;
    cache.undo_failed_decode();
    return decode_failure(rc);
}

}  // namespace zelko::llama_plugin
