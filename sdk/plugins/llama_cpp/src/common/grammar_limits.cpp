#include "common/grammar_limits.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Longest chain of references from `root`, a rule that is already on the chain counting as a dead end
// (recursion is legal in a grammar; its depth is bounded by the input, not by the text). Iterative.
int reference_depth(const std::vector<std::vector<int>>& refs, int root) {
    const std::size_t n = refs.size();
    std::vector<int> height(n, -1);     // -1: not finished
    std::vector<bool> on_chain(n, false);
    struct Frame {
        int rule;
        std::size_t next;
        int best;
    };
    std::vector<Frame> chain{{root, 0, 0}};
    on_chain[static_cast<std::size_t>(root)] = true;
    int deepest = 0;
    while (!chain.empty()) {
        deepest = std::max(deepest, static_cast<int>(chain.size()));
        if (deepest > kMaxGrammarReferenceDepth) return deepest;
        Frame& frame = chain.back();
        const auto& out = refs[static_cast<std::size_t>(frame.rule)];
        if (frame.next < out.size()) {
            const int child = out[frame.next++];
            const auto c = static_cast<std::size_t>(child);
            if (on_chain[c]) continue;
            if (height[c] >= 0) {
                frame.best = std::max(frame.best, height[c]);
                if (static_cast<int>(chain.size()) + height[c] > kMaxGrammarReferenceDepth) {
                    return static_cast<int>(chain.size()) + height[c];
                }
                continue;
            }
            on_chain[c] = true;
            chain.push_back(Frame{child, 0, 0});
            continue;
        }
        const int done = frame.best + 1;
        height[static_cast<std::size_t>(frame.rule)] = done;
        on_chain[static_cast<std::size_t>(frame.rule)] = false;
        chain.pop_back();
        if (!chain.empty()) chain.back().best = std::max(chain.back().best, done);
    }
    return deepest;
}

}  // namespace

std::string grammar_limit_breach(std::string_view text) {
    if (text.size() > kMaxGrammarBytes) return "text longer than " + std::to_string(kMaxGrammarBytes) + " bytes";

    std::unordered_map<std::string_view, int> ids;
    std::vector<std::vector<int>> refs;
    const auto id_of = [&](std::string_view name) {
        const auto [at, added] = ids.try_emplace(name, static_cast<int>(refs.size()));
        if (added) refs.emplace_back();
        return at->second;
    };
    std::vector<std::pair<int, int>> references;  // (from, to), resolved once every rule is known
    int current = -1;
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
            const std::size_t start = i;
            while (i < text.size() && is_word_char(text[i])) ++i;
            const std::string_view name = text.substr(start, i - start);
            if (starts_definition(text, i)) {
                current = id_of(name);
                depth = 0;
                groups.assign(1, Group{});
            } else {
                item_starts();
                if (current >= 0) references.emplace_back(current, id_of(name));
            }
        } else {
            ++i;
        }
    }
    for (const auto& [from, to] : references) refs[static_cast<std::size_t>(from)].push_back(to);
    const auto root = ids.find("root");
    if (root != ids.end() && reference_depth(refs, root->second) > kMaxGrammarReferenceDepth) {
        return "rule references chained deeper than " + std::to_string(kMaxGrammarReferenceDepth);
    }
    return {};
}

}  // namespace zelko::llama_plugin
