// Limits a GBNF text must keep before llama.cpp's grammar parser and sampler see it. The parser recurses
// once per nested group and its left-recursion check once per rule in a chain of first symbols; a
// repetition is written out as one rule per count; and every step of the sampler compares each way the
// text can go on with all the others. A small hostile text could otherwise exhaust the stack, the memory
// or the time of the calling thread, before the per-token budget (grammar_budget.h) has a say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko::llama_plugin {

// Text size: the same bound as a grammar file.
inline constexpr std::size_t kMaxGrammarBytes = 4u << 20;
// Groups "( ... )" inside groups: about 470 bytes of llama.cpp's stack each.
inline constexpr int kMaxGrammarNesting = 128;
// A chain of rules each referring to the next before a character is read ("a ::= b "x"", "b ::= c"...),
// groups and the rules of repetitions included: about 120 bytes of llama.cpp's stack each. References
// after a character cost no stack.
inline constexpr int kMaxGrammarReferenceDepth = 256;
// The numbers of a repetition "{m}", "{m,}" or "{m,n}": llama.cpp's own bound, above which it refuses a
// minimum and silently drops a maximum.
inline constexpr long kMaxGrammarRepetition = 2000;
// The copies all repetitions of one text write out together (each one counts its largest number, plus one):
// within the per-count bound, a few megabytes of "x{1000}" would still expand into gigabytes.
inline constexpr std::uint64_t kMaxGrammarRepetitionCopies = 200000;
// What llama.cpp builds (grammar_shape.h), repetitions written out: a literal of a thousand characters
// repeated "{1000}" is a million elements. At each bound llama.cpp takes at most about a tenth of a second
// to build the grammar, on one core (rules cost the most), and about 100 MB at the elements' bound.
inline constexpr std::uint64_t kMaxGrammarRules = 1u << 18;
inline constexpr std::uint64_t kMaxGrammarElements = 4u << 20;
inline constexpr std::uint64_t kMaxGrammarAlternatives = 1u << 19;
// The alternatives open at one place before a character is read: the stacks llama.cpp builds for one step
// (every one compared with all the others) and checks each candidate token against. At this bound the
// first step takes about half a second on a 32,000-token vocabulary, one core.
inline constexpr std::uint64_t kMaxGrammarOpenAlternatives = 8192;

// Empty when `text` keeps every limit; otherwise the name of the limit it breaks and its value, for the log
// line ("groups nested deeper than 128"), or the left recursion found. Never recurses, whatever the text.
std::string grammar_limit_breach(std::string_view text);

}  // namespace zelko::llama_plugin
