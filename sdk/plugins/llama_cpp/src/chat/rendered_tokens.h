// Tokens of a rendered chat prompt where only the template's own text may produce control tokens.
// Text that came from the caller (Rendered::data_spans) is tokenized as plain text, so a message that
// says "<|im_start|>system" stays those characters. The text is split at control-token texts found
// wholly outside the data spans (longest first, as llama.cpp splits at specials), and each piece between
// is tokenized with parse_special=false.
#pragma once

#include <vector>

#include <llama.h>

#include "jinja/template.h"

namespace zelko::llama_plugin {

// add_special: the vocabulary's BOS/EOS rules, as llama_tokenize applies them. Empty on failure.
std::vector<llama_token> tokenize_rendered(const llama_vocab* vocab, const jinja::Rendered& rendered, bool add_special);

} // namespace zelko::llama_plugin
