#include "common/grammar_shape.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelko::llama_plugin {

namespace {

constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kSaturated); }

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : std::min(a * b, kSaturated);
}

constexpr std::uint32_t kRun = UINT32_MAX;
constexpr std::size_t kNone = SIZE_MAX;

// A symbol of an alternative: `copies` references to one rule, each standing for `weight` elements (1, or
// those of the stretch of symbols a repetition writes out in place), or a run of `weight` characters,
// ranges, tokens and '.', which all read one character.
struct Item {
    std::uint32_t rule = kRun;
    std::uint64_t copies = 1;
    std::uint64_t weight = 0;
    std::uint64_t elements() const { return times(copies, weight); }
};

struct Span {
    std::size_t first = 0;
    std::size_t count = 0;
};

struct Rule {
    Span alternatives;           // into Reader::alternatives_
    std::uint64_t elements = 0;  // with each alternative's end
    std::uint32_t owner = 0;     // the named rule whose text wrote it
    bool defined = false;
    bool inlined = false;        // a stretch a repetition writes out in place: no rule in llama.cpp
};

// A rule being read: the named one, then one per open group.
struct Open {
    std::uint32_t rule = 0;
    std::vector<Item> items;          // of all its alternatives so far
    std::vector<std::size_t> starts;  // where each alternative begins in `items`
    std::uint64_t elements = 0;       // of `items`
    // Where the last symbol read begins: an item, and the elements of that item before it (a run holds
    // several symbols). A repetition operator repeats everything from there on, as llama.cpp does: after
    // "x{3}" a "{2}" repeats the three copies.
    std::size_t last_item = kNone;
    std::uint64_t last_offset = 0;
};

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

class Reader {
public:
    Reader(std::string_view text, const GrammarShape& most) : text_(text.substr(0, text.find('\0'))), most_(most) {}

    GrammarShape measure() {
        read_rules();
        GrammarShape shape = totals();
        if (over()) return shape;
        const std::vector<bool> empty = matching_empty();
        std::vector<std::uint64_t> ways(rules_.size(), 0);
        std::vector<std::uint64_t> chain(rules_.size(), 0);
        if (const std::uint32_t cycle = reach_characters(empty, ways, chain); cycle != kRun) {
            shape.left_recursive = std::string(names_[rules_[cycle].owner]);
            return shape;
        }
        shape.widest_step = widest_step(empty, ways);
        for (std::uint32_t r = 0; r < rules_.size(); ++r) {
            if (!rules_[r].inlined) shape.deepest_chain = std::max(shape.deepest_chain, chain[r]);
        }
        return shape;
    }

private:
    // ---- Reading, as llama.cpp's parser reads -------------------------------------------------------

    void read_rules() {
        skip_space(true);
        while (at_ < text_.size() && !over()) {
            const std::string_view name = read_name();
            if (name.empty()) return;
            skip_space(false);
            if (text_.substr(at_, 3) != "::=") return;
            at_ += 3;
            skip_space(true);
            if (!read_alternatives(named(name))) return;
            skip_space(true);
        }
    }

    // The alternatives of rule `id` up to the end of its line. False when the text ends the grammar (an
    // unknown character, an unclosed group, or a limit passed).
    bool read_alternatives(std::uint32_t id) {
        std::size_t depth = 0;
        open(depth, id);
        while (!over()) {
            Open& top = open_[depth];
            skip_space(depth > 0);
            const char c = at_ < text_.size() ? text_[at_] : '\0';
            if (c == '"') {
                add_run(top, read_quoted());
            } else if (c == '[') {
                add_run(top, read_class());
            } else if (c == '<' || (c == '!' && at_ + 1 < text_.size() && text_[at_ + 1] == '<')) {
                while (at_ < text_.size() && text_[at_] != '>') ++at_;
                at_ = std::min(at_ + 1, text_.size());
                add_run(top, 1);
            } else if (c == '.') {
                ++at_;
                add_run(top, 1);
            } else if (is_word_char(c)) {
                add_reference(top, named(read_name()));
            } else if (c == '(') {
                ++at_;
                open(++depth, generated(false));
            } else if (c == ')' && depth > 0) {
                ++at_;
                const std::uint32_t group = open_[depth].rule;
                close(open_[depth]);
                add_reference(open_[--depth], group);
            } else if (c == '|') {
                ++at_;
                top.starts.push_back(top.items.size());
                top.last_item = kNone;
                skip_space(true);
            } else if (c == '*' || c == '+' || c == '?') {
                ++at_;
                repeat(top, c == '+' ? 1 : 0, c == '?' ? 1 : -1);
            } else if (c == '{') {
                std::int64_t counts[2] = {0, -1};
                if (!read_counts(counts, depth > 0)) break;
                repeat(top, static_cast<std::uint64_t>(counts[0]), counts[1]);
            } else if (depth == 0) {
                close(top);
                return true;
            } else {
                break;
            }
        }
        for (std::size_t d = depth + 1; d-- > 0;) close(open_[d]);
        return false;
    }

    void skip_space(bool newline_ok) {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\r' && text_[at_] != '\n') ++at_;
            } else if (c == ' ' || c == '\t' || (newline_ok && (c == '\r' || c == '\n'))) {
                ++at_;
            } else {
                return;
            }
        }
    }

    std::string_view read_name() {
        const std::size_t start = at_;
        while (at_ < text_.size() && is_word_char(text_[at_])) ++at_;
        return text_.substr(start, at_ - start);
    }

    // Past one character of a literal or class: an escape, or one UTF-8 sequence by its first byte.
    void skip_char() {
        if (text_[at_] == '\\') {
            const char kind = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
            at_ += kind == 'x' ? 4 : kind == 'u' ? 6 : kind == 'U' ? 10 : 2;
        } else {
            static constexpr int kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
            at_ += static_cast<std::size_t>(kLength[static_cast<unsigned char>(text_[at_]) >> 4]);
        }
        at_ = std::min(at_, text_.size());
    }

    // A literal: one element per character.
    std::uint64_t read_quoted() {
        std::uint64_t characters = 0;
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++characters) skip_char();
        at_ = std::min(at_ + 1, text_.size());
        return characters;
    }

    // A class: one element per character, one more for the top of each range.
    std::uint64_t read_class() {
        std::uint64_t elements = 0;
        ++at_;
        if (at_ < text_.size() && text_[at_] == '^') ++at_;
        while (at_ < text_.size() && text_[at_] != ']') {
            skip_char();
            ++elements;
            if (at_ + 1 < text_.size() && text_[at_] == '-' && text_[at_ + 1] != ']') {
                ++at_;
                skip_char();
                ++elements;
            }
        }
        at_ = std::min(at_ + 1, text_.size());
        return elements;
    }

    // "{m}", "{m,}" or "{m,n}" (-1: no maximum). The grammar limits bound the numbers before this runs.
    bool read_counts(std::int64_t (&counts)[2], bool nested) {
        ++at_;
        const auto number = [&](std::int64_t& out) {
            skip_space(nested);
            if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
            out = 0;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                out = std::min<std::int64_t>(out * 10 + (text_[at_++] - '0'), 1'000'000);
            }
            skip_space(nested);
            return true;
        };
        if (!number(counts[0])) return false;
        counts[1] = counts[0];
        if (at_ < text_.size() && text_[at_] == ',') {
            ++at_;
            counts[1] = -1;
            skip_space(nested);
            if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && !number(counts[1])) return false;
        }
        if (at_ >= text_.size() || text_[at_] != '}' || (counts[1] >= 0 && counts[1] < counts[0])) return false;
        ++at_;
        return true;
    }

    // ---- What llama.cpp writes ----------------------------------------------------------------------

    std::uint32_t named(std::string_view name) {
        const auto [at, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(rules_.size()));
        if (added) {
            rules_.push_back(Rule{{}, 0, at->second, false, false});
            names_.push_back(name);
            ++counted_rules_;
        }
        return at->second;
    }

    // A rule of the one being read (a group, a count of a repetition, or a stretch written out in place).
    std::uint32_t generated(bool inlined) {
        rules_.push_back(Rule{{}, 0, open_[0].rule, false, inlined});
        names_.emplace_back();
        if (!inlined) ++counted_rules_;
        return static_cast<std::uint32_t>(rules_.size() - 1);
    }

    void open(std::size_t depth, std::uint32_t rule) {
        if (open_.size() <= depth) open_.resize(depth + 1);
        Open& frame = open_[depth];
        frame.rule = rule;
        frame.items.clear();
        frame.starts.assign(1, 0);
        frame.elements = 0;
        frame.last_item = kNone;
    }

    void close(Open& frame) {
        pending_elements_ -= frame.elements;
        define(frame.rule, frame.items.data(), frame.items.size(), frame.starts);
    }

    // Sets the alternatives of `id` (a later definition replaces an earlier one, as in llama.cpp).
    void define(std::uint32_t id, const Item* items, std::size_t count, const std::vector<std::size_t>& starts) {
        Rule& rule = rules_[id];
        if (rule.defined && !rule.inlined) {
            alternatives_total_ -= rule.alternatives.count;
            elements_total_ -= rule.elements;
        }
        rule.defined = true;
        rule.alternatives = Span{alternatives_.size(), starts.size()};
        rule.elements = starts.size();
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : count;
            alternatives_.push_back(Span{items_.size() + starts[k], end - starts[k]});
        }
        for (std::size_t i = 0; i < count; ++i) rule.elements = plus(rule.elements, items[i].elements());
        items_.insert(items_.end(), items, items + count);
        if (!rule.inlined) {
            alternatives_total_ += starts.size();
            elements_total_ = plus(elements_total_, rule.elements);
        }
    }

    void add_run(Open& frame, std::uint64_t elements) {
        if (elements == 0) {  // "": llama.cpp refuses a repetition after it
            frame.last_item = kNone;
            return;
        }
        if (frame.items.size() > frame.starts.back() && frame.items.back().rule == kRun) {
            frame.last_item = frame.items.size() - 1;
            frame.last_offset = frame.items.back().weight;
            frame.items.back().weight += elements;
        } else {
            frame.last_item = frame.items.size();
            frame.last_offset = 0;
            frame.items.push_back(Item{kRun, 1, elements});
        }
        frame.elements += elements;
        pending_elements_ += elements;
    }

    void add_reference(Open& frame, std::uint32_t rule) {
        frame.last_item = frame.items.size();
        frame.last_offset = 0;
        frame.items.push_back(Item{rule, 1, 1});
        ++frame.elements;
        ++pending_elements_;
    }

    // S{m,n} as llama.cpp writes it: S m times, then a reference to the first of n - m rules
    // "S' ::= S S'' |" (one "S' ::= S S' |" without a maximum), S being everything since the last symbol began.
    void repeat(Open& frame, std::uint64_t min, std::int64_t max) {
        if (frame.last_item == kNone) return;  // llama.cpp refuses a repetition of nothing
        std::vector<Item>& items = frame.items;
        std::size_t from = frame.last_item;
        if (frame.last_offset > 0) {  // the symbol is the end of a run
            Item tail{kRun, 1, items[from].weight - frame.last_offset};
            items[from].weight = frame.last_offset;
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(++from), tail);
        }
        if (from >= items.size()) return;
        Item symbol = items[from];
        if (items.size() - from > 1) {
            const std::uint32_t stretch = generated(true);
            define(stretch, items.data() + from, items.size() - from, {0});
            symbol = Item{stretch, 1, rules_[stretch].elements - 1};
        }
        for (std::size_t i = from; i < items.size(); ++i) frame.elements -= items[i].elements();
        pending_elements_ -= symbol.elements();
        items.resize(from);
        frame.last_item = from;
        frame.last_offset = 0;
        if (min > 0) {
            Item copies = symbol;
            if (copies.rule == kRun) copies.weight = times(copies.weight, min);
            else copies.copies = times(copies.copies, min);
            items.push_back(copies);
            frame.elements = plus(frame.elements, copies.elements());
            pending_elements_ = plus(pending_elements_, copies.elements());
        }
        const std::uint64_t optional = max < 0 ? 1 : static_cast<std::uint64_t>(max) - min;
        std::uint32_t previous = kRun;
        for (std::uint64_t i = 0; i < optional && !over(); ++i) {
            const std::uint32_t id = generated(false);
            repeated_[0] = symbol;
            std::size_t length = 1;
            if (i > 0 || max < 0) repeated_[length++] = Item{max < 0 ? id : previous, 1, 1};
            define(id, repeated_, length, {0, length});
            previous = id;
        }
        if (previous != kRun) {
            items.push_back(Item{previous, 1, 1});
            ++frame.elements;
            ++pending_elements_;
        }
    }

    GrammarShape totals() const {
        GrammarShape shape;
        shape.rules = counted_rules_;
        shape.elements = plus(elements_total_, pending_elements_);
        shape.alternatives = alternatives_total_;
        return shape;
    }

    bool over() const {
        return counted_rules_ > most_.rules || alternatives_total_ > most_.alternatives ||
               plus(elements_total_, pending_elements_) > most_.elements;
    }

    // ---- What the stacks meet ----------------------------------------------------------------------

    // The rules that match the empty text: those with an alternative of such rules only (a worklist over
    // the references, each looked at once).
    std::vector<bool> matching_empty() const {
        std::vector<bool> empty(rules_.size(), false);
        std::vector<std::size_t> unknown(alternatives_.size(), 0);  // references not yet known to match it
        std::vector<std::uint32_t> rule_of(alternatives_.size(), kRun);
        std::vector<std::size_t> first_use(rules_.size() + 1, 0);  // where each rule's uses begin in `uses`
        std::vector<std::uint32_t> ready;
        const auto each_alternative = [&](auto&& visit) {
            for (std::uint32_t r = 0; r < rules_.size(); ++r) {
                const Span span = rules_[r].alternatives;
                for (std::size_t a = span.first; a < span.first + span.count; ++a) visit(r, a);
            }
        };
        each_alternative([&](std::uint32_t r, std::size_t a) {
            rule_of[a] = r;
            const Span items{alternatives_[a].first, alternatives_[a].count};
            for (std::size_t i = items.first; i < items.first + items.count; ++i) {
                if (items_[i].rule == kRun) {
                    unknown[a] = kNone;
                    return;
                }
            }
            unknown[a] = items.count;
            for (std::size_t i = items.first; i < items.first + items.count; ++i) ++first_use[items_[i].rule + 1];
            if (items.count == 0 && !empty[r]) {
                empty[r] = true;
                ready.push_back(r);
            }
        });
        for (std::size_t r = 0; r < rules_.size(); ++r) first_use[r + 1] += first_use[r];
        std::vector<std::size_t> uses(first_use.back());
        std::vector<std::size_t> filled(first_use.begin(), first_use.end() - 1);
        each_alternative([&](std::uint32_t, std::size_t a) {
            if (unknown[a] == kNone) return;
            for (std::size_t i = alternatives_[a].first; i < alternatives_[a].first + alternatives_[a].count; ++i) {
                uses[filled[items_[i].rule]++] = a;
            }
        });
        while (!ready.empty()) {
            const std::uint32_t r = ready.back();
            ready.pop_back();
            for (std::size_t u = first_use[r]; u < first_use[r + 1]; ++u) {
                const std::size_t a = uses[u];
                if (--unknown[a] == 0 && !empty[rule_of[a]]) {
                    empty[rule_of[a]] = true;
                    ready.push_back(rule_of[a]);
                }
            }
        }
        return empty;
    }

    // The ways from one copy of `item` to a character within it, and whether it matches the empty text.
    std::uint64_t ways_of(const Item& item, const std::vector<bool>& empty,
                          const std::vector<std::uint64_t>& ways) const {
        if (item.rule == kRun) return 1;
        return empty[item.rule] ? times(item.copies, ways[item.rule]) : ways[item.rule];
    }

    // Calls `visit(item, last)` on each symbol of `rule` that its alternatives reach before reading a
    // character: the first of each, and past each that can match the empty text, the next. `last`: the
    // symbol ends its alternative.
    template <typename Visit>
    void each_first_symbol(std::uint32_t rule, const std::vector<bool>& empty, Visit&& visit) const {
        const Span alternatives = rules_[rule].alternatives;
        for (std::size_t a = alternatives.first; a < alternatives.first + alternatives.count; ++a) {
            const Span items = alternatives_[a];
            for (std::size_t i = items.first; i < items.first + items.count; ++i) {
                visit(items_[i], i + 1 == items.first + items.count);
                if (items_[i].rule == kRun || !empty[items_[i].rule]) break;
            }
        }
    }

    // Fills `ways` with the ways from each rule's start to a character (the stacks a reference to it opens)
    // and `chain` with the longest chain of rules from it to one, through the references its alternatives
    // take before reading a character; a stretch written out in place adds no rule to a chain.
    //
    // Those references may go round: "r ::= x r | ..." with x matching the empty text. Where each one on
    // the way round ends its alternative, llama.cpp comes back to a stack it has seen and stops; the rules
    // on such a cycle reach the same characters (counted once for all). Where one on the way round has
    // symbols after it, every turn keeps one more place to come back to, and llama.cpp expands the stacks
    // until memory runs out: that rule is returned (else kRun). The cycles are the strongly connected
    // parts of the references (Tarjan's algorithm, iterative), each finished after those it reaches.
    std::uint32_t reach_characters(const std::vector<bool>& empty, std::vector<std::uint64_t>& ways,
                                   std::vector<std::uint64_t>& chain) const {
        constexpr std::uint32_t kUnseen = UINT32_MAX;
        const auto count = static_cast<std::uint32_t>(rules_.size());
        std::vector<std::uint32_t> order(count, kUnseen), low(count, 0), part(count, kUnseen);
        std::vector<std::uint32_t> open, members;
        std::vector<std::uint32_t> targets;  // the references each rule takes first, by rule
        std::vector<std::size_t> first_target(count + 1, 0);
        for (std::uint32_t r = 0; r < count; ++r) {
            each_first_symbol(r, empty, [&](const Item& item, bool) {
                if (item.rule != kRun) targets.push_back(item.rule);
            });
            first_target[r + 1] = targets.size();
        }
        struct Visit {
            std::uint32_t rule;
            std::size_t next;  // into targets
        };
        std::vector<Visit> visits;
        std::uint32_t seen = 0, parts = 0;
        for (std::uint32_t start = 0; start < count; ++start) {
            if (order[start] != kUnseen) continue;
            order[start] = low[start] = seen++;
            open.push_back(start);
            visits.push_back(Visit{start, first_target[start]});
            while (!visits.empty()) {
                Visit& visit = visits.back();
                if (visit.next < first_target[visit.rule + 1]) {
                    const std::uint32_t to = targets[visit.next++];
                    if (order[to] == kUnseen) {
                        order[to] = low[to] = seen++;
                        open.push_back(to);
                        visits.push_back(Visit{to, first_target[to]});
                    } else if (part[to] == kUnseen) {
                        low[visit.rule] = std::min(low[visit.rule], order[to]);
                    }
                    continue;
                }
                const std::uint32_t rule = visit.rule;
                visits.pop_back();
                if (!visits.empty()) low[visits.back().rule] = std::min(low[visits.back().rule], low[rule]);
                if (low[rule] != order[rule]) continue;
                members.clear();
                do {
                    members.push_back(open.back());
                    part[open.back()] = parts;
                    open.pop_back();
                } while (members.back() != rule);
                if (const std::uint32_t grows = finish_part(members, parts, part, empty, ways, chain); grows != kRun) {
                    return grows;
                }
                ++parts;
            }
        }
        return kRun;
    }

    // The ways and chain of the rules `members` of one strongly connected part, those it reaches finished.
    std::uint32_t finish_part(const std::vector<std::uint32_t>& members, std::uint32_t id,
                              const std::vector<std::uint32_t>& part, const std::vector<bool>& empty,
                              std::vector<std::uint64_t>& ways, std::vector<std::uint64_t>& chain) const {
        std::uint64_t reached = 0, below = 0, rules = 0;
        std::uint32_t grows = kRun;
        for (const std::uint32_t rule : members) {
            if (!rules_[rule].inlined) ++rules;
            each_first_symbol(rule, empty, [&](const Item& item, bool last) {
                if (item.rule != kRun && part[item.rule] == id) {
                    if (!last || item.copies > 1 || rules_[rule].inlined) grows = rule;
                    return;
                }
                reached = plus(reached, ways_of(item, empty, ways));
                if (item.rule != kRun) below = std::max(below, chain[item.rule]);
            });
        }
        for (const std::uint32_t rule : members) {
            ways[rule] = reached;
            chain[rule] = below + rules;
        }
        return grows;
    }

    // The most ways from one place in a rule to a character, over every place.
    std::uint64_t widest_step(const std::vector<bool>& empty, const std::vector<std::uint64_t>& ways) const {
        std::uint64_t widest = ways.empty() ? 0 : *std::max_element(ways.begin(), ways.end());
        for (const Rule& rule : rules_) {
            for (std::size_t a = rule.alternatives.first; a < rule.alternatives.first + rule.alternatives.count; ++a) {
                const Span items = alternatives_[a];
                std::uint64_t after = 0;  // from the next place on
                for (std::size_t i = items.first + items.count; i-- > items.first;) {
                    const Item& item = items_[i];
                    const bool passes = item.rule != kRun && empty[item.rule];
                    after = plus(ways_of(item, empty, ways), passes ? after : 0);
                    widest = std::max(widest, after);
                }
            }
        }
        return widest;
    }

    std::string_view text_;
    GrammarShape most_;
    std::size_t at_ = 0;
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    std::vector<std::string_view> names_;  // of each rule; empty for those llama.cpp generates
    std::vector<Rule> rules_;
    std::vector<Span> alternatives_;  // of every definition, into items_
    std::vector<Item> items_;
    std::vector<Open> open_;
    Item repeated_[2];  // the first alternative of a rule a repetition writes out
    std::uint64_t counted_rules_ = 0;
    std::uint64_t alternatives_total_ = 0;
    std::uint64_t elements_total_ = 0;
    std::uint64_t pending_elements_ = 0;  // in the rules still being read
};

}  // namespace

GrammarShape measure_grammar(std::string_view text, const GrammarShape& most) { return Reader(text, most).measure(); }

}  // namespace zelko::llama_plugin
