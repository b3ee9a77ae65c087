// Limits a GBNF text must keep before llama.cpp's grammar parser and sampler see it. Both recurse once per
// nested group and per rule reference, and expand a bounded repetition into one rule per count, so a small
// hostile text could otherwise exhaust the stack or the memory of the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko::llama_plugin {

// Text size: the same bound as a grammar file.
inline constexpr std::size_t kMaxGrammarBytes = 4u << 20;
// Groups "( ... )" inside groups.
inline constexpr int kMaxGrammarNesting = 128;
// A chain of rules each referring to the next, from "root".
inline constexpr int kMaxGrammarReferenceDepth = 256;
// The numbers of a repetition "{m}", "{m,}", "{m,n}".
inline constexpr long kMaxGrammarRepetition = 1000;
// The copies all repetitions of one text write out together (each one counts its largest number, plus one):
// within the per-count bound, a few megabytes of "x{1000}" would still expand into gigabytes.
inline constexpr std::uint64_t kMaxGrammarRepetitionCopies = 200000;

// Empty when `text` keeps every limit; otherwise the name of the limit it breaks and its value, for the log
// line ("groups nested deeper than 128"). Never recurses, whatever the text.
std::string grammar_limit_breach(std::string_view text);

}  // namespace zelko::llama_plugin
