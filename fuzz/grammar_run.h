// Loads a GBNF text into llama.cpp's grammar sampler on a tiny model's vocabulary and walks it a few
// tokens, as the plug-in's sampler chain does: apply, then accept only a token the grammar left.
#pragma once

#include <cstdint>
#include <string>

namespace zelko_fuzz {

// False when llama.cpp refused the text (no sampler). `choices` picks the token taken at each step among
// the ones the grammar allows; its length is the number of steps.
bool run_grammar(const std::string& gbnf, const std::string& choices);

}  // namespace zelko_fuzz
