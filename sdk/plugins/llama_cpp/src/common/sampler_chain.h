// The sampler chain both generating back-ends (LLM and VLM) build from a zelko_SamplerConfig.
#pragma once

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

}  // namespace zelko::llama_plugin
