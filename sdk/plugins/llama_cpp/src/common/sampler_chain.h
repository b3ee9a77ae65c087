// The sampler chain both generating back-ends (LLM and VLM) build from a zelko_SamplerConfig.
#pragma once

#include <cstdint>
#include <vector>

#include "common/grammar_budget.h"
#include "common/llama_handles.h"
#include "zelko/llm.h"

namespace zelko::llama_plugin {

// The built-in JSON grammar of json_mode: a JSON object (443 bytes).
extern const char kJsonGrammar[];

// Validates `config` and builds the chain (grammar, penalties, top-k, top-p, min-p, temperature and a
// seeded draw, or greedy). Null config: greedy only. Returns null with `status` set on failure;
// `has_grammar` tells whether a grammar stage was added (the prompt is then not fed to the chain).
SamplerPtr make_sampler_chain(const llama_vocab* vocab, const zelko_SamplerConfig* config, int& status,
                              bool& has_grammar);

// What sample_next returns when the grammar admits no token at all.
inline constexpr llama_token kNoTokenAllowed = -2;
// What sample_next returns when checking one token against the grammar took longer than
// kGrammarStepBudgetUs.
inline constexpr llama_token kGrammarTooCostly = -3;

// llama_sampler_sample on output `index` of `context` (-1: the last), except that a grammar stage (the
// chain's first, when `has_grammar`) that leaves no token gives kNoTokenAllowed instead of an abort inside
// llama.cpp, and one that takes longer than its budget gives kGrammarTooCostly. LLAMA_TOKEN_NULL when no
// token could be drawn. `candidates` is scratch space kept between calls.
llama_token sample_next(llama_sampler* chain, llama_context* context, std::int32_t index, bool has_grammar,
                        std::vector<llama_token_data>& candidates);

// True when `token` is one of sample_next's grammar outcomes; then logs why as "<who>: ..." and sets
// `status`: `no_token_status` when the grammar admits nothing, ZELKO_ERROR_INVALID_INPUT when it is too
// costly to check.
bool grammar_stopped(llama_token token, const char* who, int no_token_status, int& status);

}  // namespace zelko::llama_plugin
