// JSON Schema to GBNF: the grammar behind `json_schema` in the sampler settings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::llama_plugin {

// Converts a JSON Schema (text) into a GBNF grammar whose rule "root" accepts the JSON texts that satisfy
// the schema, written with the properties in schema order and whitespace bounded as in the built-in JSON
// grammar. The supported subset and the limits are listed in the user documentation (SUPPORTED.md beside
// the converter's tests).
//
// On success sets `status` to ZELKO_SUCCESS and returns the grammar (never empty). On failure (text that is
// not JSON, a keyword or value outside the subset, a schema that accepts no value, a limit hit) logs
// "llama_cpp: JSON Schema rejected: <reason>" at ERROR, where the reason names the keyword and its JSON
// pointer, sets `status` to ZELKO_ERROR_INVALID_INPUT and returns "". std::bad_alloc propagates.
// Thread-safe: no shared state.
std::string schema_to_gbnf(std::string_view schema_text, int& status);

// Internals shared by the two source files of the converter: schema_grammar.cpp (the schema) and
// schema_strings.cpp (the characters of JSON strings: code point sets, patterns, member names).
namespace schema_detail {

// Limits that keep hostile schemas harmless; the rejection message names the one that was hit.
inline constexpr int kMaxDepth = 64;                      // nested schemas (and groups in a pattern)
inline constexpr int kMaxTextDepth = 4 * kMaxDepth;       // nested arrays and objects in the schema text
inline constexpr std::size_t kMaxMembers = 4096;          // members of one object in the schema text
inline constexpr int kMaxRefChain = 32;                   // $ref followed by $ref without other content
inline constexpr std::size_t kMaxGrammarBytes = 1u << 20; // grammar text, plus kSubschemaCost per sub-schema
inline constexpr std::size_t kSubschemaCost = 16;         // so that work that produces no text is bounded too
inline constexpr std::size_t kMaxAlternatives = 256;      // anyOf/oneOf combinations in one schema
inline constexpr unsigned kMaxLowerBound = 2000;          // minLength/minItems/{n}: llama.cpp's own limit

// GBNF string literal "..." for UTF-8 text.
std::string gbnf_literal(std::string_view text);
// Converts an ECMA-262 regular expression of the supported subset into a GBNF expression for the content
// of a JSON string (between the quotes). Names rules through `add_rule` (body → rule name) and uses
// `any_char` as the rule for one arbitrary string character. Returns false with `error` set
// ("unsupported regular expression construct: ... at offset N") when the pattern is outside the subset.
bool pattern_to_gbnf(std::string_view pattern, const std::string& any_char,
                     const std::function<std::string(std::string)>& add_rule, std::string& expr,
                     std::string& error);

// GBNF for a member name (from its opening quote to its closing quote) that differs from every name in
// `declared` (non-empty) and is written without escape sequences. `tail` is the rule for the rest of a
// name once it has left all declared names: unescaped characters, then the closing quote.
std::string names_except(const std::vector<std::string>& declared, const std::string& tail,
                         const std::function<std::string(std::string)>& add_rule);

}  // namespace schema_detail
}  // namespace zelko::llama_plugin
