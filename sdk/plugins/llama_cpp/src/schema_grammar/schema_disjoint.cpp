// `oneOf` is compiled as the union of its alternatives, which says the same only when no value matches two
// of them. Each pair is proved apart from a short list of sufficient conditions; a pair that cannot be told
// apart makes the schema refused, since the grammar would otherwise admit a value that matches both.
#include <algorithm>
#include <map>

#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {
namespace {

// Past this depth both helpers give the cautious answer: disjoint returns false (not proved) and
// may_match returns true (may match). A difference that lies deeper then costs a refused schema,
// not an ambiguous grammar.
constexpr int kMaxProofDepth = 8;             // members and elements followed into
constexpr std::size_t kMaxProofSchemas = 4096;  // distinct conjunctions flattened for one oneOf

// Member and element schemas as conjunctions of parts; empty when any value is allowed.
std::vector<Part> member_parts(const Flat& f, const std::string& name) {
    std::vector<Part> parts;
    for (const auto& op : f.objects) {
        const auto found = op.properties ? op.properties->find(name) : Json::const_iterator();
        if (op.properties && found != op.properties->end()) parts.push_back({&*found});
        // Patterns may give the member another schema than additionalProperties: the proof leaves it open.
        else if (op.additional && !op.patterns) parts.push_back({op.additional});
    }
    return parts;
}

// A prefix covers the positions below its size and `items` the others: with a prefix of two, index
// 1 takes prefix[1] and index 2 takes `items`. An empty result leaves the position unconstrained.
std::vector<Part> element_parts(const Flat& f, std::size_t index) {
    std::vector<Part> parts;
    for (const auto& ap : f.arrays) {
        if (ap.prefix && index < ap.prefix->size()) parts.push_back({&(*ap.prefix)[index]});
        else if (ap.items) parts.push_back({ap.items});
    }
    return parts;
}


// Proves that no value satisfies two conjunctions. `true` is a proof, while `false` only says that
// none was found, so shortcuts may err towards `false`. Part lists are flattened through the cache
// and compared by possible types, then by listed values, then one shared type at a time, where
// members and elements come back to disjoint one level deeper.
class Prover {
public:
    explicit Prover(const Schema& schema) : schema_(schema) {}

    // nullptr when the budget is spent.
    const Flat* flat(const std::vector<Part>& parts) {
        std::vector<std::pair<const Json*, bool>> key;
        for (const auto& p : parts) key.emplace_back(p.node, p.direct);
        const auto found = cache_.find(key);
        if (found != cache_.end()) return &found->second;
        // Conjunctions already in the cache are still served once it is full; only a new one
        // fails, and the callers read that as not proved.
        if (cache_.size() >= kMaxProofSchemas) return nullptr;
        // std::map keeps its elements in place, which disjoint relies on: it holds the result for
        // `a` while the one for `b` is inserted.
        return &cache_.emplace(std::move(key), schema_.flatten(parts)).first->second;
    }

    bool disjoint(const std::vector<Part>& a, const std::vector<Part>& b, int depth) {
        if (a.empty() || b.empty() || depth > kMaxProofDepth) return false;
        const Flat* fa = flat(a);
        const Flat* fb = flat(b);
        return fa && fb && disjoint(*fa, *fb, depth);
    }

private:
    // Types still possible once the listed values that fail the rest of the schema are dropped; 0
    // means that no value is left. If `f` lists "a" and 1 but only "a" may satisfy it, the string
    // bit alone remains.
    unsigned types_of(const Flat& f) const {
        if (f.impossible) return 0;
        unsigned types = f.types;
        if (f.values) {
            unsigned held = 0;
            for (const Json* v : *f.values) {
                if (schema_.may_satisfy(*v, f)) held |= value_type(*v);
            }
            types &= held;
        }
        return types;
    }

    bool disjoint(const Flat& a, const Flat& b, int depth) {
        const unsigned common = types_of(a) & types_of(b);
        if (common == 0) return true;
        if ((a.values || b.values) && values_apart(a, b, depth)) return true;
        // Shared types are proved one at a time, and a single one without a proof fails the pair.
        // The bits run upwards, so the loop ends above the highest shared one.
        for (unsigned type = 1; type <= common; type <<= 1) {
            if ((common & type) && !apart_on(type, a, b, depth)) return false;
        }
        return true;
    }

    bool values_apart(const Flat& a, const Flat& b, int depth) {
        // Callers make sure that at least one side lists values, so the swap happens at most once
        // and `a` holds a list below.
        if (!a.values) return values_apart(b, a, depth);
        for (const Json* x : *a.values) {
            if (!schema_.may_satisfy(*x, a)) continue;
            if (b.values) {
                for (const Json* y : *b.values) {
                    if (schema_.may_satisfy(*y, b) && same_json(*x, *y)) return false;
                }
            } else if (may_match(*x, b, depth)) {
                return false;
            }
        }
        return true;
    }

    // Whether `value` may satisfy `f`, its members and elements followed a few levels down.
    bool may_match(const Json& value, const Flat& f, int depth) {
        if (!schema_.may_satisfy(value, f)) return false;
        if (depth >= kMaxProofDepth || f.values) return true;
        const auto inner = [&](const std::vector<Part>& parts, const Json& v) {
            if (parts.empty()) return true;
            const Flat* g = flat(parts);
            // A spent budget counts as a possible match, again the cautious side.
            return !g || may_match(v, *g, depth + 1);
        };
        if (value.is_object()) {
            for (const auto& item : value.items()) {
                if (!inner(member_parts(f, item.key()), item.value())) return false;
            }
        } else if (value.is_array()) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (!inner(element_parts(f, i), value[i])) return false;
            }
        }
        return true;
    }

    static std::pair<std::uint64_t, std::uint64_t> lengths(const Flat& f) {
        std::uint64_t low = f.min_length, high = f.max_length.value_or(UINT64_MAX);
        if (f.format) {
            const auto [shortest, longest] = format_lengths(f.format->get_ref<const std::string&>());
            low = std::max(low, shortest);
            high = std::min(high, longest);
        }
        return {low, high};
    }

    // True when nothing can stand under `name`, as with a `false` schema there. An unconstrained
    // member or a spent budget gives false.
    bool forbids(const Flat& f, const std::string& name) {
        const auto parts = member_parts(f, name);
        if (parts.empty()) return false;
        const Flat* g = flat(parts);
        return g && types_of(*g) == 0;
    }

    bool apart_on(unsigned type, const Flat& a, const Flat& b, int depth) {
        switch (type) {
            case kInteger:
            case kFraction: return !a.range.meets(b.range);
            case kString: {
                const auto [a_low, a_high] = lengths(a);
                const auto [b_low, b_high] = lengths(b);
                // maxLength 3 against minLength 4 is enough: 3 < 4.
                if (a_high < b_low || b_high < a_low) return true;
                // The dated, numbered and uuid formats share no string; host names, addresses and URIs may
                // look like many others.
                const auto distinct = [](const Json& format) {
                    static const std::string kDistinct[] = {"date", "time", "date-time", "uuid", "ipv4", "duration"};
                    return std::find(std::begin(kDistinct), std::end(kDistinct), format.get_ref<const std::string&>()) !=
                           std::end(kDistinct);
                };
                return a.format && b.format && *a.format != *b.format && distinct(*a.format) && distinct(*b.format);
            }
            case kArray: {
                const auto a_max = a.max_items.value_or(UINT64_MAX), b_max = b.max_items.value_or(UINT64_MAX);
                if (a_max < b.min_items || b_max < a.min_items) return true;
                // Only positions that both arrays must fill can separate them: with minItems 0 on
                // one side this is 0, since the empty array may match both. At most eight
                // positions are tried.
                const std::uint64_t both = std::min<std::uint64_t>({a.min_items, b.min_items, 8});
                for (std::size_t i = 0; i < both; ++i) {
                    if (disjoint(element_parts(a, i), element_parts(b, i), depth + 1)) return true;
                }
                return false;
            }
            case kObject: {
                const auto a_max = a.max_properties.value_or(UINT64_MAX), b_max = b.max_properties.value_or(UINT64_MAX);
                // A side limited to one member cannot match a side that requires two.
                if (a_max < std::max<std::uint64_t>(b.min_properties, b.required.size()) ||
                    b_max < std::max<std::uint64_t>(a.min_properties, a.required.size())) {
                    return true;
                }
                for (const auto& name : a.required) {
                    if (forbids(b, name)) return true;
                    // The tagged union case: both require "kind", one with const "a" and the other
                    // with const "b".
                    if (b.required_names.count(name) &&
                        disjoint(member_parts(a, name), member_parts(b, name), depth + 1)) {
                        return true;
                    }
                }
                return std::any_of(b.required.begin(), b.required.end(),
                                   [&](const std::string& name) { return forbids(a, name); });
            }
            default: return false;  // null, booleans: only values tell them apart
        }
    }

    const Schema& schema_;
    std::map<std::vector<std::pair<const Json*, bool>>, Flat> cache_;
};

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> overlapping_alternatives(const Schema& schema,
                                                                            const std::vector<Part>& context,
                                                                            const Json& one_of) {
    // One prover serves the whole `oneOf`, so an alternative compared with several others is
    // flattened once.
    Prover prover(schema);
    const auto with_context = [&](std::size_t i) {
        std::vector<Part> parts = context;
        // The siblings of the `oneOf` join both sides, since a type or member they fix can be what
        // makes a proof possible.
        parts.push_back({&one_of[i]});
        return parts;
    };
    for (std::size_t i = 0; i < one_of.size(); ++i) {
        const auto a = with_context(i);
        for (std::size_t j = i + 1; j < one_of.size(); ++j) {
            if (!prover.disjoint(a, with_context(j), 0)) return std::pair(i, j);
        }
    }
    return std::nullopt;
}

}  // namespace zelko::llama_plugin::schema_detail
