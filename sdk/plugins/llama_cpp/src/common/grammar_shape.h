// What llama.cpp's grammar parser builds from a GBNF text, counted without building it. llama.cpp holds a
// grammar as rules of elements (a character, the top of a range, a rule reference, an alternative's end),
// with one rule per group and per count of a repetition ("x{0,3}" becomes three rules), and tracks a
// match as a set of stacks, one per way the text so far can go on. Before each character it expands every
// stack through the rule references it can take without reading one, comparing each new stack with all
// the others: the first step of "x0" | "x1" | ... over 100,000 alternatives holds 100,000 stacks and takes
// seconds, outside the per-token budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelko::llama_plugin {

struct GrammarShape {
    std::uint64_t rules = 0;         // named or referenced, groups, and the rules repetitions write out
    std::uint64_t elements = 0;      // in all rules, repetitions written out, each alternative's end counted
    std::uint64_t alternatives = 0;  // in all rules
    // The most stacks one position opens before a character is read: the ways from a place in a rule to a
    // character through the references met on the way, without leaving the rule. Saturates at 2^62.
    std::uint64_t widest_step = 0;
    // The longest chain of rules each referring to the next before a character is read (the first symbol
    // of an alternative, or one after symbols that can match the empty text), the rule itself counted: the
    // chains llama.cpp's left-recursion check follows, recursing once per rule.
    std::uint64_t deepest_chain = 0;
    // The name of a rule that can reach itself without reading a character, if any. llama.cpp refuses the
    // direct cases only; through a rule that matches the empty text it expands its stacks without end.
    std::string left_recursive;
};

// Reads `text` as llama.cpp's parser does, up to its first NUL byte; of a text llama.cpp would refuse, the
// part it reads. Stops reading as soon as the rules, elements or alternatives pass those of `most`: the
// shape then passes `most` there and is not measured further. Iterative; time and memory linear in what
// it reads within `most`.
GrammarShape measure_grammar(std::string_view text, const GrammarShape& most);

}  // namespace zelko::llama_plugin
