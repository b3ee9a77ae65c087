// The template text as tokens: literal text (already trimmed by the whitespace rules of trim_blocks,
// lstrip_blocks and the - and + markers) and the tokens inside {{ }} and {% %}. Comments are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelko::jinja {

struct Token {
    enum class Type { text, variable_begin, variable_end, block_begin, block_end, name, string, integer,
                      number, op, end };
    Type type;
    std::string value; // text, name, operator, or a string literal's decoded characters
    int line;
};

// Throws TemplateError (syntax) for an unterminated tag, comment or string, or an unknown character.
std::vector<Token> lex(std::string_view source);

} // namespace zelko::jinja
