#include "common/grammar_limits.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/grammar_shape.h"

namespace zelko::llama_plugin {

namespace {

// The characters llama.cpp's parser takes as part of a rule name.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Index of the first character after a quoted literal or class starting at `at` (its opener), or the end.
std::size_t skip_quoted(std::string_view text, std::size_t at, char closer) {
    std::size_t i = at + 1;
    while (i < text.size() && text[i] != closer) i += text[i] == '\\' ? 2 : 1;
    return std::min(i + 1, text.size());
}

bool starts_definition(std::string_view text, std::size_t after_name) {
    std::size_t i = after_name;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return text.substr(i, 3) == "::=";
}

// The first bound of what llama.cpp builds that `text` passes, or empty.
std::string shape_breach(std::string_view text) {
    GrammarShape most;
    most.rules = kMaxGrammarRules;
    most.elements = kMaxGrammarElements;
    most.alternatives = kMaxGrammarAlternatives;
    const GrammarShape shape = measure_grammar(text, most);
    if (shape.rules > most.rules) return "more than " + std::to_string(most.rules) + " rules";
    if (shape.elements > most.elements) {
        return "more than " + std::to_string(most.elements) + " elements with repetitions written out";
    }
    if (shape.alternatives > most.alternatives) {
        return "more than " + std::to_string(most.alternatives) + " alternatives in all";
    }
    if (!shape.left_recursive.empty()) {
        // A name may be most of the text: the line shows its start.
        const std::string& name = shape.left_recursive;
        return "rule '" + (name.size() > 64 ? name.substr(0, 64) + "..." : name) +
               "' refers to itself before reading a character";
    }
    if (shape.deepest_chain > static_cast<std::uint64_t>(kMaxGrammarReferenceDepth)) {
        return "rule references chained deeper than " + std::to_string(kMaxGrammarReferenceDepth);
    }
    if (shape.widest_step > kMaxGrammarOpenAlternatives) {
        return "more than " + std::to_string(kMaxGrammarOpenAlternatives) +
               " alternatives open before a character is read";
    }
    return {};
}

}  // namespace

std::string grammar_limit_breach(std::string_view text) {
    if (text.size() > kMaxGrammarBytes) return "text longer than " + std::to_string(kMaxGrammarBytes) + " bytes";

    int depth = 0;
    // Repeating again an item that already repeats a variable number of times ("x++", "(x*)+") gives
    // llama.cpp's stack walk one more way to split every run per level, so checking a token costs
    // exponentially more per level (four levels: seconds per token on a 32,000-token vocabulary) for the
    // same strings one repetition admits.
    struct Group {
        int items = 0;  // in the current alternative
        bool last_repeated = false;  // the item just read repeats a variable number of times
        bool an_alternative_repeats = false;  // one alternative so far is a single repeating item
        void end_alternative() { an_alternative_repeats = an_alternative_repeats || (items == 1 && last_repeated); }
    };
    std::vector<Group> groups(1);
    const auto item_starts = [&] {
        ++groups.back().items;
        groups.back().last_repeated = false;
    };
    // `many`: the operator admits more than one copy ("*", "+", "{2,}"), not only "?" or "{0,1}";
    // `variable`: its counts differ ("{3}" does not, and leaves the item as it was).
    const auto repetition = [&](bool many, bool variable) -> std::string {
        bool& repeated = groups.back().last_repeated;
        if (repeated && many) return "a repetition of a repetition";
        repeated = repeated || variable;
        return {};
    };
    std::uint64_t copies = 0;  // items the repetitions make llama.cpp write out, summed over the text
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (c == '"') {
            item_starts();
            i = skip_quoted(text, i, '"');
        } else if (c == '[') {
            item_starts();
            i = skip_quoted(text, i, ']');
        } else if (c == '<') {
            item_starts();
            i = skip_quoted(text, i, '>');  // token references: <[id]> or <name>
        } else if (c == '(') {
            if (++depth > kMaxGrammarNesting) {
                return "groups nested deeper than " + std::to_string(kMaxGrammarNesting);
            }
            item_starts();
            groups.emplace_back();
            ++i;
        } else if (c == ')') {
            depth = std::max(0, depth - 1);
            if (groups.size() > 1) {
                Group inner = groups.back();
                groups.pop_back();
                // "(x+)" and "(x+ | y)" repeat as "x+" does; "(x+ y)" does not.
                inner.end_alternative();
                groups.back().last_repeated = inner.an_alternative_repeats;
            }
            ++i;
        } else if (c == '|') {
            groups.back().end_alternative();
            groups.back().items = 0;
            groups.back().last_repeated = false;
            ++i;
        } else if (c == '*' || c == '+' || c == '?') {
            if (std::string breach = repetition(c != '?', true); !breach.empty()) return breach;
            ++i;
        } else if (c == '{') {
            // "{m}", "{m,}" or "{m,n}": llama.cpp writes out one copy of the item per count, and a maximum
            // below the minimum sends its expansion loop round (almost) without end.
            ++i;
            long counts[2] = {-1, -1};
            int field = 0;
            while (i < text.size() && text[i] != '}') {
                if (text[i] >= '0' && text[i] <= '9') {
                    long value = 0;
                    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                        value = std::min(value * 10 + (text[i] - '0'), kMaxGrammarRepetition + 1);
                        ++i;
                    }
                    if (value > kMaxGrammarRepetition) {
                        return "repetition count above " + std::to_string(kMaxGrammarRepetition);
                    }
                    counts[field] = value;
                } else {
                    if (text[i] == ',') field = 1;
                    ++i;
                }
            }
            if (counts[1] >= 0 && counts[0] >= 0 && counts[1] < counts[0]) {
                return "repetition {" + std::to_string(counts[0]) + "," + std::to_string(counts[1]) +
                       "} whose maximum is below its minimum";
            }
            const long most = field == 0 ? counts[0] : counts[1];  // -1: no maximum
            const bool variable = most != std::max(counts[0], 0L);
            if (std::string breach = repetition(most < 0 || most > 1, variable); !breach.empty()) return breach;
            copies += static_cast<std::uint64_t>(std::max(counts[0], counts[1]) + 1);
            if (copies > kMaxGrammarRepetitionCopies) {
                return "repetitions writing out more than " + std::to_string(kMaxGrammarRepetitionCopies) +
                       " copies in all";
            }
        } else if (is_word_char(c)) {
            while (i < text.size() && is_word_char(text[i])) ++i;
            if (starts_definition(text, i)) {
                depth = 0;
                groups.assign(1, Group{});
            } else {
                item_starts();
            }
        } else {
            ++i;
        }
    }
    return shape_breach(text);
}

}  // namespace zelko::llama_plugin
