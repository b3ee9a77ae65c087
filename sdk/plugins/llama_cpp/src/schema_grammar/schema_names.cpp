// Member names judged by patterns: 'patternProperties' gives a schema to the names a pattern matches and
// leaves the others to 'additionalProperties', so the grammar needs the complement of each pattern. Every
// pattern becomes an automaton (Thompson construction, determinised lazily), and the automata run side by
// side over a shared partition of the code points, so that each state of the product knows which
// patterns a name closing there matches.
#include <algorithm>
#include <map>
#include <set>

#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {
namespace {

// Each pattern is parsed into an NFA, and the declared names, the allowed names and the length
// bounds are kept beside it. The first query cuts the code points into intervals that no edge or
// stored name splits, and step() then determinises each pattern one interval at a time, caching
// what it finds. matches() and permits() walk a single name through those tables; build() explores
// the combinations reachable from the empty name and returns them as numbered states. Names belong
// in before the first query, since only add_pattern() asks for a new partition.
constexpr std::size_t kMaxNfaStates = 4096;   // one pattern, repetitions written out
constexpr std::size_t kMaxDfaStates = 1024;   // one pattern, determinised
constexpr char32_t kLastCodePoint = 0x10FFFF;

// A state is an index into both vectors, so add() has to grow them together. An edge consumes one
// code point out of its chars; an epsilon move consumes nothing.
struct Nfa {
    struct Edge {
        CodePoints chars;
        int to;
    };
    std::vector<std::vector<Edge>> edges;
    std::vector<std::vector<int>> epsilon;
    int start = 0;
    int done = 0;   // matched, whatever follows (a branch not anchored at the end)
    int final = 0;  // matched if the name closes here

    int add() {
        edges.emplace_back();
        epsilon.emplace_back();
        return static_cast<int>(edges.size()) - 1;
    }
};

// Appends states to an Nfa it does not own. The methods start at `from` and leave the state they
// reached in `to`; false means the state limit was hit and the automaton is half built, so
// add_pattern() drops it.
class NfaBuilder {
public:
    explicit NfaBuilder(Nfa& nfa) : nfa_(nfa) {}

    bool sequence(const RegexSequence& items, int from, int& to) {
        for (const RegexItem& item : items) {
            // `from` goes in by value and comes back through the reference, so one variable can
            // serve as both. `this->` is needed because the loop variable hides the method.
            if (!this->item(item, from, from)) return false;
        }
        to = from;
        return true;
    }

private:
    bool fresh(int& state) {
        // Each copy of a repeated item takes at least one state here, so a huge count such as
        // {1000000} stops at the limit instead of running on.
        if (nfa_.edges.size() >= kMaxNfaStates) return false;
        state = nfa_.add();
        return true;
    }

    bool once(const RegexItem& item, int from, int& to) {
        if (!fresh(to)) return false;
        if (!item.is_group) {
            nfa_.edges[from].push_back({item.chars, to});
            return true;
        }
        // Every alternative leaves from the same state and joins at `to`. An empty alternative
        // ends where it began, which makes it a plain epsilon move past the group.
        for (const RegexSequence& alternative : item.alternatives) {
            int end;
            if (!sequence(alternative, from, end)) return false;
            nfa_.epsilon[end].push_back(to);
        }
        return true;
    }

    // Writes the repetition out: `min` copies in a row, then either a loop or the optional copies.
    // For {2,4} that is two copies, then an exit to `end` after the second, third and fourth.
    bool item(const RegexItem& item, int from, int& to) {
        for (unsigned i = 0; i < item.min; ++i) {
            if (!once(item, from, from)) return false;
        }
        if (item.max == kRegexUnbounded) {
            int loop, end;
            // The loop needs a state of its own. In (?:a*|b) both alternatives leave from `from`,
            // and looping back there would let "aab" through.
            if (!fresh(loop)) return false;
            nfa_.epsilon[from].push_back(loop);
            if (!once(item, loop, end)) return false;
            nfa_.epsilon[end].push_back(loop);
            to = loop;
            return true;
        }
        int end;
        // `end` exists before the optional copies so that each of them can leave for it; with min
        // equal to max it is simply the one way out.
        if (!fresh(end)) return false;
        nfa_.epsilon[from].push_back(end);
        for (unsigned i = item.min; i < item.max; ++i) {
            if (!once(item, from, from)) return false;
            nfa_.epsilon[from].push_back(end);
        }
        to = end;
        return true;
    }

    Nfa& nfa_;
};

// A set of names stored by code point. Node 0 is the root, and the empty name makes the root
// itself terminal.
struct Trie {
    struct Node {
        std::map<char32_t, int> children;
        bool terminal = false;
    };
    std::vector<Node> nodes{1};

    void insert(const std::vector<char32_t>& cps) {
        int node = 0;
        for (const char32_t cp : cps) {
            auto found = nodes[node].children.find(cp);
            if (found == nodes[node].children.end()) {
                nodes.push_back({});
                // The lookup starts again from nodes[node], because push_back may have moved the
                // nodes and their maps.
                found = nodes[node].children.emplace(cp, static_cast<int>(nodes.size()) - 1).first;
            }
            node = found->second;
        }
        nodes[node].terminal = true;
    }

    // -1: off the trie.
    int step(int node, char32_t low, char32_t high) const {
        // partition() gives each code point on an edge of the trie an interval of its own, so a
        // wider interval cannot lead to a child. Once off the trie, a name stays off.
        if (node < 0 || low != high) return -1;
        const auto found = nodes[node].children.find(low);
        return found == nodes[node].children.end() ? -1 : found->second;
    }
    bool terminal(int node) const { return node >= 0 && nodes[node].terminal; }
};

}  // namespace

struct NameAutomaton::Impl {
    // One pattern with its lazily filled tables. `sets`, `ids` and `next` describe the same states
    // and grow together in intern(); state 0 is the start, because partition() interns it first.
    struct Pattern {
        Nfa nfa;
        bool required = false;
        std::vector<std::vector<int>> sets;       // determinised states: sorted NFA state sets
        std::map<std::vector<int>, int> ids;
        std::vector<std::vector<int>> next;       // per state, per interval; -2 not yet computed
    };
    std::vector<Pattern> patterns;
    Trie declared;
    // Unset means that no list restricts the names, whereas a trie without terminals allows none.
    std::optional<Trie> allowed;
    // Both bounds count code points, not bytes, and are inclusive.
    std::uint64_t low = 0;
    std::optional<std::uint64_t> high;
    std::vector<char32_t> starts;  // the intervals of the code point partition, by first code point
    bool partitioned = false;

    // Adds everything reachable through epsilon moves. The result is sorted and free of
    // duplicates, so equal sets give equal keys in `ids` and accepting() can search by bisection.
    // An empty set stays empty.
    void close(const Nfa& nfa, std::vector<int>& set) const {
        std::vector<int> work = set;
        std::set<int> seen(set.begin(), set.end());
        while (!work.empty()) {
            const int s = work.back();
            work.pop_back();
            for (const int t : nfa.epsilon[s]) {
                if (seen.insert(t).second) work.push_back(t);
            }
        }
        set.assign(seen.begin(), seen.end());
        // Once matched anywhere, a name matches whatever follows: one state for all of those.
        if (seen.count(nfa.done)) set = {nfa.done};
    }

    int intern(Pattern& p, std::vector<int> set) {
        const auto [it, inserted] = p.ids.emplace(set, static_cast<int>(p.sets.size()));
        if (inserted) {
            p.sets.push_back(std::move(set));
            p.next.emplace_back(starts.size(), -2);
        }
        return it->second;
    }

    void partition() {
        if (partitioned) return;
        partitioned = true;
        // Surrogates get an interval to themselves, which build() can then skip whole. The other
        // bounds come from the edges: [a-c] with a declared name "b" gives starts at a, b, c and
        // d, so each interval lies wholly inside or outside every range.
        std::set<char32_t> bounds = {0, 0xD800, 0xE000};
        const auto add = [&](const CodePoints& set) {
            for (const auto& [a, b] : set) {
                bounds.insert(a);
                if (b < kLastCodePoint) bounds.insert(b + 1);
            }
        };
        for (const Pattern& p : patterns) {
            for (const auto& edges : p.nfa.edges) {
                for (const auto& e : edges) add(e.chars);
            }
        }
        const auto add_trie = [&](const Trie& t) {
            for (const auto& node : t.nodes) {
                for (const auto& child : node.children) add(single(child.first));
            }
        };
        add_trie(declared);
        if (allowed) add_trie(*allowed);
        starts.assign(bounds.begin(), bounds.end());
        for (Pattern& p : patterns) {
            // Transitions are kept per interval: a new partition starts them afresh.
            p.sets.clear();
            p.ids.clear();
            p.next.clear();
            std::vector<int> first = {p.nfa.start};
            close(p.nfa, first);
            intern(p, std::move(first));
        }
    }

    char32_t interval_end(std::size_t k) const { return k + 1 < starts.size() ? starts[k + 1] - 1 : kLastCodePoint; }
    bool surrogate(std::size_t k) const { return starts[k] >= 0xD800 && starts[k] < 0xE000; }

    // -1 when the pattern grew past its limit.
    int step(Pattern& p, int state, std::size_t k) {
        int& cached = p.next[state][k];
        if (cached != -2) return cached;
        std::set<int> targets;
        for (const int s : p.sets[state]) {
            for (const auto& e : p.nfa.edges[s]) {
                // Finds the last range that begins at or before the interval, then checks that it
                // reaches that far. With ranges a-c and x-z and an interval starting at b, the
                // search stops at x-z and the range before it, a-c, is the hit. Testing the first
                // code point is enough, as no range ends inside an interval.
                const auto hit = std::upper_bound(e.chars.begin(), e.chars.end(), starts[k],
                                                  [](char32_t c, const auto& range) { return c < range.first; });
                if (hit != e.chars.begin() && std::prev(hit)->second >= starts[k]) targets.insert(e.to);
            }
        }
        // Without targets the set is empty. That is an ordinary state with its own number, which
        // leads only to itself; it is not the -1 of a limit.
        std::vector<int> set(targets.begin(), targets.end());
        close(p.nfa, set);
        // A full table still serves sets it already knows; only a new one fails, and the -1 is
        // cached like any other answer.
        if (p.sets.size() >= kMaxDfaStates && !p.ids.count(set)) return p.next[state][k] = -1;
        const int id = intern(p, std::move(set));
        p.next[state][k] = id;  // `cached` may dangle: intern() grew the table
        return id;
    }

    // `done` loops on every character and so survives to the end of the name, while `final` has no
    // edges and is lost with the next one: ^ab accepts "abc", ^ab$ does not.
    bool accepting(const Pattern& p, int state) const {
        const auto& set = p.sets[state];
        return std::binary_search(set.begin(), set.end(), p.nfa.done) ||
               std::binary_search(set.begin(), set.end(), p.nfa.final);
    }
    bool dead(const Pattern& p, int state) const { return p.sets[state].empty(); }

    std::size_t interval_of(char32_t cp) const {
        // The first start is 0, so the search always passes at least one entry and the subtraction
        // cannot wrap.
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), cp) - starts.begin()) - 1;
    }

    // Runs a whole name: the final state of every pattern (-1 past a limit), and trie positions.
    std::vector<int> run(std::string_view name, int& allowed_node, std::uint64_t& length) {
        partition();
        std::vector<int> states(patterns.size(), 0);
        allowed_node = 0;
        length = 0;
        for (const char32_t cp : decode_utf8(name)) {
            const std::size_t k = interval_of(cp);
            for (std::size_t i = 0; i < patterns.size(); ++i) {
                // A pattern that ran into its limit stays at -1 while the others go on.
                if (states[i] >= 0) states[i] = step(patterns[i], states[i], k);
            }
            if (allowed) allowed_node = allowed->step(allowed_node, cp, cp);
            ++length;
        }
        return states;
    }
};

NameAutomaton::NameAutomaton() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
NameAutomaton::~NameAutomaton() = default;

// Returns the pattern's index, which is also its position in matches() and in State::matched. The
// pattern is assembled in a local and stored only once complete, so a failure leaves the automaton
// as it was.
std::optional<std::size_t> NameAutomaton::add_pattern(std::string_view pattern, bool required, std::string& error) {
    const auto branches = parse_pattern(pattern, error);
    if (!branches) return std::nullopt;
    Impl::Pattern p;
    p.required = required;
    Nfa& nfa = p.nfa;
    nfa.start = nfa.add();
    const int anywhere = nfa.add();  // before a branch that is not anchored at the start
    nfa.done = nfa.add();
    nfa.final = nfa.add();
    const CodePoints everything = {{0, kLastCodePoint}};
    nfa.edges[anywhere].push_back({everything, anywhere});
    nfa.edges[nfa.done].push_back({everything, nfa.done});
    // Anchored branches leave from `start`, the others from `anywhere`, which loops on every
    // character. For ^a|b that accepts "xb" but not "xa".
    if (std::any_of(branches->begin(), branches->end(), [](const RegexBranch& b) { return !b.anchored_start; })) {
        nfa.epsilon[nfa.start].push_back(anywhere);
    }
    NfaBuilder builder(nfa);
    for (const RegexBranch& branch : *branches) {
        int end;
        if (!builder.sequence(branch.sequence, branch.anchored_start ? nfa.start : anywhere, end)) {
            error = fmt::format("the pattern's automaton grows beyond {} states", kMaxNfaStates);
            return std::nullopt;
        }
        // A branch with an empty sequence ends where it starts: anchored on both sides it matches
        // just the empty name, and anchored on neither it matches every name.
        nfa.epsilon[end].push_back(branch.anchored_end ? nfa.final : nfa.done);
    }
    impl_->patterns.push_back(std::move(p));
    // The new edges may split existing intervals, so the next query recomputes the partition and
    // discards the determinised states of all patterns.
    impl_->partitioned = false;
    return impl_->patterns.size() - 1;
}

// Only build() consults these names, to keep a state from ending there; permits() does not look at
// them.
void NameAutomaton::exclude(const std::string& declared_name) { impl_->declared.insert(decode_utf8(declared_name)); }

// Repeated calls intersect: {a, b} followed by {b, c} leaves {b}, and an empty list leaves
// nothing.
void NameAutomaton::allow_only(const std::vector<std::string>& names) {
    Trie trie;
    for (const auto& name : names) {
        // Names in every list so far.
        if (impl_->allowed) {
            int node = 0;
            for (const char32_t cp : decode_utf8(name)) node = impl_->allowed->step(node, cp, cp);
            if (!impl_->allowed->terminal(node)) continue;
        }
        trie.insert(decode_utf8(name));
    }
    impl_->allowed = std::move(trie);
}

// Repeated calls can only tighten the bounds: 2 to 10 followed by 1 to 5 gives 2 to 5.
void NameAutomaton::lengths(std::uint64_t low, std::optional<std::uint64_t> high) {
    impl_->low = std::max(impl_->low, low);
    if (high) impl_->high = std::min(impl_->high.value_or(*high), *high);
}

std::vector<bool> NameAutomaton::matches(std::string_view name) {
    int allowed_node;
    std::uint64_t length;
    const std::vector<int> states = impl_->run(name, allowed_node, length);
    std::vector<bool> out(states.size());
    // Past a limit the answer is unknown; callers have built the product first, which would have failed.
    for (std::size_t i = 0; i < states.size(); ++i) out[i] = states[i] >= 0 && impl_->accepting(impl_->patterns[i], states[i]);
    return out;
}

bool NameAutomaton::permits(std::string_view name) {
    int allowed_node;
    std::uint64_t length;
    const std::vector<int> states = impl_->run(name, allowed_node, length);
    if (impl_->allowed && !impl_->allowed->terminal(allowed_node)) return false;
    if (length < impl_->low || (impl_->high && length > *impl_->high)) return false;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto& p = impl_->patterns[i];
        // A required pattern that hit its limit counts as not matched, so the name is refused.
        if (p.required && (states[i] < 0 || !impl_->accepting(p, states[i]))) return false;
    }
    return true;
}

// Explores breadth first from state 0, the empty name; the numbers in `next` index the returned
// vector. Too many product states, or one pattern past its own limit, gives nullopt rather than a
// partial result.
std::optional<std::vector<NameAutomaton::State>> NameAutomaton::build(std::size_t limit) {
    Impl& m = *impl_;
    m.partition();
    const std::size_t n = m.patterns.size();
    // A product state: pattern states, then the declared-name trie node, the allowed-name trie node and
    // the length so far (saturated where no bound lies above it).
    const std::uint64_t top = m.high ? *m.high + 1 : m.low;
    std::map<std::vector<std::int64_t>, std::size_t> ids;
    std::vector<std::vector<std::int64_t>> keys;
    std::vector<State> out;
    const auto intern = [&](std::vector<std::int64_t> key) -> std::optional<std::size_t> {
        const auto found = ids.find(key);
        if (found != ids.end()) return found->second;
        if (keys.size() >= limit) return std::nullopt;
        ids.emplace(key, keys.size());
        keys.push_back(std::move(key));
        out.emplace_back();
        return keys.size() - 1;
    };
    std::vector<std::int64_t> first(n, 0);
    first.insert(first.end(), {0, 0, 0});
    intern(std::move(first));
    for (std::size_t s = 0; s < keys.size(); ++s) {
        // A copy, because intern() may reallocate `keys` while the successors are being added.
        // `here` is confined to its block for the same reason, as `out` grows too.
        const std::vector<std::int64_t> key = keys[s];
        const int declared_node = static_cast<int>(key[n]);
        const int allowed_node = static_cast<int>(key[n + 1]);
        const std::uint64_t length = static_cast<std::uint64_t>(key[n + 2]);
        {
            State& here = out[s];
            here.can_end = !m.declared.terminal(declared_node) && (!m.allowed || m.allowed->terminal(allowed_node)) &&
                           length >= m.low;
            here.matched.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                here.matched[i] = m.accepting(m.patterns[i], static_cast<int>(key[i]));
                if (m.patterns[i].required && !here.matched[i]) here.can_end = false;
            }
        }
        // A name already at the upper bound gets no successors, though it may still end here.
        if (m.high && length >= *m.high) continue;
        std::map<std::size_t, CodePoints> targets;
        for (std::size_t k = 0; k < m.starts.size(); ++k) {
            if (m.surrogate(k)) continue;
            const char32_t a = m.starts[k], b = m.interval_end(k);
            std::vector<std::int64_t> next(n + 3);
            bool live = true;
            for (std::size_t i = 0; i < n && live; ++i) {
                const int t = m.step(m.patterns[i], static_cast<int>(key[i]), k);
                if (t < 0) return std::nullopt;
                // A name that can no longer match a pattern every name must match goes nowhere.
                if (m.patterns[i].required && m.dead(m.patterns[i], t)) live = false;
                next[i] = t;
            }
            // Leaving the declared names is no dead end: -1 only means that the name can no longer
            // be one of them. Leaving the allowed names is one, as the check below shows.
            next[n] = m.declared.step(declared_node, a, b);
            next[n + 1] = m.allowed ? m.allowed->step(allowed_node, a, b) : 0;
            if (m.allowed && next[n + 1] < 0) live = false;
            next[n + 2] = static_cast<std::int64_t>(std::min(length + 1, top));
            if (!live) continue;
            const auto id = intern(std::move(next));
            if (!id) return std::nullopt;
            targets[*id].emplace_back(a, b);
        }
        // Intervals with the same successor share one transition, so after ^a all characters but
        // the a can end up in a single entry.
        for (auto& [id, chars] : targets) out[s].next.emplace_back(normalized(std::move(chars)), id);
    }
    return out;
}

}  // namespace zelko::llama_plugin::schema_detail
