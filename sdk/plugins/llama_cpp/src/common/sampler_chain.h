// The sampler chain both generating back-ends (LLM and VLM) build from a zelko_SamplerConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/grammar_budget.h"
#include "common/grammar_walk.h"
#include "common/llama_handles.h"
#include "common/token_tree.h"
#include "zelko/llm.h"

namespace zelko::llama_plugin {

// The built-in JSON grammar of json_mode: a JSON object (443 bytes).
extern const char kJsonGrammar[];

// What sample returns when the grammar admits no token at all.
inline constexpr llama_token kNoTokenAllowed = -2;
// What sample returns when checking the candidates against the grammar took longer than
// kGrammarStepBudgetUs.
inline constexpr llama_token kGrammarTooCostly = -3;

// One generate call's sampler chain (grammar, penalties, top-k, top-p, min-p, temperature and a seeded draw,
// or greedy) and what sampling with it keeps between steps. The grammar stage judges only the candidates
// the later stages can reach (grammar_walk.h says which and why the outcome is the same); greedy checks
// the highest logit first and, when it is refused, takes the best allowed token from the prefix forest's
// mask without building the candidate list. A penalty stage runs before the grammar (it only lowers
// recent tokens and leaves a refused one refused), so the walk sees the order the later stages see.
// Thread-safety: used by one thread at a time (the caller's, or the scheduler's while the call runs).
class SamplerChain {
public:
    SamplerChain() = default;
    explicit operator bool() const { return chain_ != nullptr; }
    llama_sampler* get() const { return chain_.get(); }
    // Whether the chain starts with a grammar stage (the prompt is then not fed to the chain).
    bool has_grammar() const { return grammar_; }

    // The next token from output `index` of `context` (-1: the last), accepted by the chain. A grammar that
    // leaves no token gives kNoTokenAllowed instead of an abort inside llama.cpp, one that takes longer
    // than its budget gives kGrammarTooCostly; LLAMA_TOKEN_NULL when no token could be drawn.
    llama_token sample(llama_context* context, std::int32_t index);
    // The same on a candidate array of the whole vocabulary in id order (overwritten).
    llama_token sample(llama_token_data_array& candidates);

    // Candidates the grammar judged at the last step (0 without a grammar).
    std::size_t grammar_checks() const { return checks_; }

private:
    friend SamplerChain make_sampler_chain(const llama_vocab*, const zelko_SamplerConfig*, int&, TokenTreeCache*);
    llama_token draw_checked(llama_token_data_array& candidates, std::int32_t first_stage, std::int64_t started);

    SamplerPtr chain_;
    bool grammar_ = false;
    bool greedy_only_ = false;     // the greedy stage alone
    std::int32_t penalties_ = -1;  // index of the penalty stage
    GrammarReach reach_;
    bool draw_ = false;            // temperature without truncation: draw, then check the drawn token
    std::vector<llama_token_data> candidates_;
    GrammarWalk walk_;
    std::shared_ptr<const TokenTree> tree_;  // null when the grammar names tokens
    std::size_t checks_ = 0;
};

// Validates `config` and builds the chain. Null config: greedy only. Returns an empty chain with `status`
// set on failure. `trees` (the model's, may be null) gives the prefix forest a grammar check can use.
SamplerChain make_sampler_chain(const llama_vocab* vocab, const zelko_SamplerConfig* config, int& status,
                                TokenTreeCache* trees);

// True when `token` is one of SamplerChain::sample's grammar outcomes; then logs why as "<who>: ..." and sets
// `status`: `no_token_status` when the grammar admits nothing, ZELKO_ERROR_INVALID_INPUT when it is too
// costly to check.
bool grammar_stopped(llama_token token, const char* who, int no_token_status, int& status);

}  // namespace zelko::llama_plugin
