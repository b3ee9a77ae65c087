// What every generate call does whatever sequence it runs on: the call's settings, prompt and sampler
// (GenerationCall), and the loop that turns tokens into streamed text and a stop reason. Only where the
// next token comes from differs (TokenSource): the handle's one sequence, or a sequence of the scheduler.
//
// While the prompt is evaluated the loop hands the caller's callback an empty piece "" every
// kHeartbeatTokens prompt tokens or so (at chunk boundaries): answering false stops the call there, with
// stop_reason "user" and nothing generated.
#pragma once

#include <llama.h>

#include <cstdint>
#include <vector>

#include "common/sampler_chain.h"
#include "zelko/internal/stop_stream.h"
#include "zelko/llm.h"

namespace zelko::llama_plugin {

// Prompt tokens evaluated, at least, between two heartbeats: a prompt chunk when the batch is larger.
// Tiny batches would otherwise ask the callback after every few tokens.
constexpr std::size_t kHeartbeatTokens = 64;

// One generate call, checked and ready to run.
struct GenerationCall {
    std::int32_t max_tokens = 512;
    StopStreamState stream;  // with the call's stop strings
    std::int32_t n_past = 0;
    std::int32_t n_keep = 4;
    std::vector<llama_token> prompt;
    SamplerChain sampler;  // already primed with the prompt's recent tokens
    zelko_TokenCallback on_token = nullptr;
    void* user_data = nullptr;
};

// What a token source answers.
enum class TokenTurn {
    token,      // the next sampled token
    heartbeat,  // a part of the prompt was evaluated and more remains
    ended,      // the call ended: a failure status, or ZELKO_SUCCESS with a stop reason
};

class TokenSource {
public:
    virtual ~TokenSource() = default;
    // The next token of the call. The token given before is decoded first, if the call goes on; the
    // one given last stays with the sequence's cache, unevaluated, when the call ends.
    virtual TokenTurn next(llama_token& token, int& status, const char*& reason) = 0;
};

// Runs `call` on `source` and fills `output` (left all zero on failure). Its status.
int run_token_loop(GenerationCall& call, TokenSource& source, const llama_vocab* vocab,
                   zelko_LlmGenerateOutput& output);

}  // namespace zelko::llama_plugin
