// The text of one generated token.
#pragma once

#include <llama.h>

#include <string>

namespace zelko::llama_plugin {

// Writes the token's text (special tokens rendered as nothing) into `piece`, which keeps its capacity
// between tokens so the generation loops do not allocate per token. Empty for a token without text.
void token_piece_into(const llama_vocab* vocab, llama_token token, std::string& piece);

}  // namespace zelko::llama_plugin
