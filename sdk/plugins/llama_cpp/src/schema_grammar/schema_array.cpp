// Array keywords of the schema converter: items, prefixItems, contains with its counts, item counts,
// uniqueItems and unevaluatedItems.
#include "schema_grammar/schema_converter.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin::schema_detail {

// Walks the sets of values already written. Bit i of mask means values[i] has been used, and
// rule[mask] describes the rest of the array from there: unset if the counts cannot be met, empty
// if nothing more may follow, else a rule name. For booleans with minItems 1, mask 0 offers false
// or true, mask 1 (false written) offers the end or a comma and true, and mask 3 only the end.
std::optional<std::string> Converter::compile_unique(const Flat& f, const std::string& hint, const Json* node) {
    constexpr std::size_t kMaxUniqueValues = 8;
    const auto unsupported = [&] {
        reject("keyword 'uniqueItems' at {} is supported only where every element is one of at most {} values "
               "('enum', 'const', booleans or null), without 'prefixItems' or 'contains'",
               schema_.where(f.unique_items), kMaxUniqueValues);
    };
    std::vector<Part> parts;
    for (const auto& ap : f.arrays) {
        if (ap.prefix) unsupported();
        if (ap.items) parts.push_back({ap.items});
    }
    if (f.contains || parts.empty()) unsupported();
    const Flat items = schema_.flatten(parts);
    if (!items.choices.empty()) unsupported();
    std::vector<Json> values;
    if (items.impossible) {
        // no element at all
    } else if (items.values) {
        for (const Json* v : *items.values) {
            if (!schema_.satisfies(*v, items)) continue;
            // Duplicates must go: an enum of [1, 1] would otherwise get two bits and let 1 be
            // written twice.
            if (std::none_of(values.begin(), values.end(), [v](const Json& w) { return same_json(*v, w); })) values.push_back(*v);
        }
    } else if ((items.types & ~(kBoolean | kNull)) == 0 && items.excluded.empty()) {
        if (items.types & kBoolean) values.insert(values.end(), {Json(false), Json(true)});
        if (items.types & kNull) values.emplace_back(nullptr);
    } else {
        unsupported();
    }
    if (values.size() > kMaxUniqueValues) unsupported();
    const std::size_t k = values.size();
    const std::uint64_t low = f.min_items, high = std::min<std::uint64_t>(f.max_items.value_or(k), k);
    std::vector<std::optional<std::string>> rule(std::size_t{1} << k);
    // A mask refers only to masks with one more bit, which are larger numbers, so counting down
    // finds their rules finished.
    for (std::size_t mask = rule.size(); mask-- > 0;) {
        const auto written = static_cast<std::uint64_t>(__builtin_popcountll(mask));
        std::vector<std::string> alternatives;
        if (written >= low && written <= high) alternatives.push_back("");
        for (std::size_t i = 0; i < k && written < high; ++i) {
            const std::size_t next = mask | (std::size_t{1} << i);
            if (next == mask || !rule[next]) continue;
            alternatives.push_back((mask == 0 ? "" : kComma) + literal(values[i]) + (rule[next]->empty() ? "" : " " + *rule[next]));
        }
        // The entry stays unset and masks leading here drop this branch. With two values and
        // minItems 3, that spreads from the full mask back to mask 0.
        if (alternatives.empty()) continue;
        if (alternatives.size() == 1 && alternatives[0].empty()) {
            rule[mask] = "";
        } else {
            std::sort(alternatives.begin(), alternatives.end());  // the empty one first
            rule[mask] = add_rule(hint + "-unique", join(alternatives, " | "), node);
        }
    }
    if (!rule[0]) {
        // The message captures the node pointer rather than f, which may refer to a copy that
        // compile_array destroys on returning.
        why_ = [this, at = f.unique_items] { return "no array satisfies 'uniqueItems' and the counts at " + schema_.where(at); };
        return std::nullopt;
    }
    return R"("[" ws )" + (rule[0]->empty() ? "" : *rule[0] + " ") + R"("]" ws)";
}

// Writes one rule per state (c, t): c counts elements taken as contained, up to wanted, and t
// counts all elements. Without high, t stops at low and then means "low or more". For wanted 1,
// low 1 and no high, (0,0) goes by contained to (1,1) or by any to (0,1), which repeats until a
// contained element comes; (1,1) may end or take more. Without high, low must be at least 1, since
// a t held at 0 would leave out the commas.
std::optional<std::string> Converter::counted_elements(const std::string& any, const std::string& contained,
                                                       std::uint64_t wanted, std::uint64_t low,
                                                       std::optional<std::uint64_t> high, const std::string& hint,
                                                       const Json* node) {
    if (high && *high < low) return std::nullopt;
    const std::uint64_t top = high ? *high : low;
    // With a bound, a state is kept only if the places left can hold the contained elements still
    // missing. c <= wanted and t <= high, so neither subtraction wraps.
    const auto live = [&](std::uint64_t c, std::uint64_t t) { return !high || wanted - c <= *high - t; };
    if (!live(0, 0)) return std::nullopt;
    std::vector<std::vector<std::string>> names(wanted + 1, std::vector<std::string>(top + 1));
    // Names are given out before any body is written, because bodies refer to later states and,
    // without a bound, to their own.
    for (std::uint64_t c = 0; c <= wanted; ++c) {
        for (std::uint64_t t = 0; t <= top; ++t) {
            if (live(c, t)) names[c][t] = unique_name(hint + "-elements");
        }
    }
    for (std::uint64_t c = 0; c <= wanted; ++c) {
        for (std::uint64_t t = 0; t <= top; ++t) {
            if (names[c][t].empty()) continue;
            std::vector<std::string> alternatives;
            if (c >= wanted && t >= low) alternatives.push_back("");
            const std::uint64_t next_t = high ? t + 1 : std::min(t + 1, top);
            const std::string comma = t == 0 ? "" : kComma;
            if (t + 1 <= top || !high) {
                // An element that fits contained may also be taken as any without being counted,
                // so matches beyond wanted are still accepted.
                if (c < wanted && !names[c + 1][next_t].empty()) alternatives.push_back(comma + contained + " " + names[c + 1][next_t]);
                const std::uint64_t same = std::min(c, wanted);
                if (!names[same][next_t].empty()) {
                    alternatives.push_back(comma + any + " " + names[same][next_t]);
                }
            }
            // An empty body would read as a rule not yet written.
            std::string body = alternatives == std::vector<std::string>{""} ? "\"\"" : join(alternatives, " | ");
            charge(names[c][t].size() + body.size() + 6, node);
            rules_.push_back({names[c][t], std::move(body)});
        }
    }
    return names[0][0];
}

// Rewrites unevaluatedItems as ordinary array parts, so compile_array needs no special case.
// In-scope prefixes of 2 and 3 elements give a part with three true schemas as prefix and the
// keyword's value as items, which then applies from the fourth element on. An in-scope part with
// items already covers the whole array, so the keyword adds nothing.
std::unique_ptr<const Flat> Converter::with_unevaluated_items(const Flat& f) {
    if (f.unevaluated_items.empty()) return nullptr;
    auto g = std::make_unique<Flat>(f);
    g->unevaluated_items.clear();
    for (const auto& [owner, value] : f.unevaluated_items) {
        const auto scope = evaluated_scope(owner, f);
        std::size_t prefix = 0;
        bool every = false;
        for (const auto& ap : f.arrays) {
            if (!scope.count(ap.owner)) continue;
            if (ap.items) every = true;
            if (ap.prefix) prefix = std::max(prefix, ap.prefix->size());
        }
        if (every) continue;
        ArrayPart part;
        if (prefix > 0) part.prefix = keep(Json(std::vector<bool>(prefix, true)));
        part.items = value;
        g->arrays.push_back(part);
    }
    return g;
}

// Compiles the prefix positions, then one expression for the elements after them, lowering cap
// where no value fits. The text is put together from those pieces, or by counted_elements when
// contains must be counted. An empty result means that no array fits, with why_ set.
std::optional<std::string> Converter::compile_array(const Flat& given, const std::string& hint, const Json* node,
                                                    int depth) {
    const std::unique_ptr<const Flat> widened = with_unevaluated_items(given);
    const Flat& f = widened ? *widened : given;
    const bool counts_contained = f.contains && f.min_contains > 0;
    if (f.unique_items) return compile_unique(f, hint, node);
    // A maxContains is never free: it is checked against the element count below.
    if (f.arrays.empty() && f.min_items == 0 && !f.max_items && !counts_contained && !f.max_contains) {
        return prim(kArrayRule);
    }
    if (f.min_items > kMaxRepetition) {
        reject("repetition limit ({}) exceeded by 'minItems' at {}", kMaxRepetition, schema_.where(f.min_items_node));
    }
    std::size_t prefix_size = 0;
    for (const auto& ap : f.arrays) {
        if (ap.prefix) prefix_size = std::max(prefix_size, ap.prefix->size());
    }
    auto cap = f.max_items && *f.max_items <= kNoBound ? f.max_items : std::nullopt;
    const auto lower_cap = [&cap](std::uint64_t n) { cap = std::min(cap.value_or(n), n); };
    // head_ is empty while the elements compile and is put back before either of the two endings
    // below.
    const auto saved_head = std::exchange(head_, {});
    std::vector<std::string> prefix;
    for (std::size_t i = 0; i < prefix_size && (!cap || i < *cap); ++i) {
        std::vector<Part> parts;
        for (const auto& ap : f.arrays) {
            // An element must satisfy all parts at once: each gives its prefix schema for this
            // position or, past the end of its prefix, its items schema.
            if (ap.prefix && i < ap.prefix->size()) parts.push_back({&(*ap.prefix)[i]});
            else if (ap.items) parts.push_back({ap.items});
        }
        auto expr = parts.empty() ? prim(kValue) : compile(std::move(parts), fmt::format("{}-{}", hint, i), depth + 1);
        if (!expr) {
            // An impossible position is no error; the array just has to stop before it.
            // prefixItems of [A, false] gives a cap of 1.
            lower_cap(i);
            break;
        }
        prefix.push_back(std::move(*expr));
    }
    std::optional<std::string> rest;
    if (prefix.size() == prefix_size && (!cap || *cap > prefix_size)) {
        std::vector<Part> parts;
        for (const auto& ap : f.arrays) {
            if (ap.items) parts.push_back({ap.items});
        }
        rest = parts.empty() ? prim(kValue) : compile(std::move(parts), hint + "-item", depth + 1);
    }
    if (!rest) lower_cap(prefix.size());
    // With cap no larger than maxContains the limit cannot be exceeded and needs no rules. cap may
    // also come from an items schema that accepts nothing.
    if (f.max_contains && (!cap || *cap > *f.max_contains) && f.contains) {
        reject("keyword 'maxContains' at {} is supported only where 'maxItems' does not exceed it (the elements "
               "outside 'contains' would need its complement)", schema_.where(f.max_contains_node));
    }
    if (counts_contained) {
        if (prefix_size > 0) {
            reject("keyword 'contains' at {} cannot be combined with 'prefixItems' or the array form of 'items'",
                   schema_.where(f.contains));
        }
        std::vector<Part> parts = {{f.contains}};
        for (const auto& ap : f.arrays) {
            if (ap.items) parts.push_back({ap.items});
        }
        const auto contained = rest ? compile(std::move(parts), hint + "-contained", depth + 1) : std::nullopt;
        head_ = saved_head;
        if (f.min_contains > kMaxRepetition) {
            reject("repetition limit ({}) exceeded by 'minContains' at {}", kMaxRepetition,
                   schema_.where(f.min_contains_node));
        }
        const auto elements = contained ? counted_elements(*rest, *contained, f.min_contains,
                                                            std::max(f.min_items, f.min_contains), cap, hint, node)
                                        : std::nullopt;
        if (!elements) {
            why_ = [this, at = f.contains] { return "no array satisfies 'contains' at " + schema_.where(at); };
            return std::nullopt;
        }
        return R"("[" ws )" + *elements + R"( "]" ws)";
    }
    head_ = saved_head;
    if (cap && f.min_items > *cap) {
        why_ = [this, at = f.min_items_node] { return "no array satisfies 'minItems' at " + schema_.where(at); };
        return std::nullopt;
    }
    // Only the optional copies count against the group limit: an exact count is written out plainly.
    const std::uint64_t required_rest = f.min_items > prefix.size() ? f.min_items - prefix.size() : 0;
    // The subtraction cannot wrap: the prefix loop stops at cap, and a failed position sets cap no
    // lower than the prefix size.
    if (rest && cap && *cap - prefix.size() > required_rest + kMaxRepeatedGroup) {
        reject("repetition limit ({}) exceeded by 'maxItems' at {}", kMaxRepeatedGroup, schema_.where(f.max_items_node));
    }
    std::string elements;
    if (rest) {
        const std::uint64_t low = f.min_items > prefix.size() ? f.min_items - prefix.size() : 0;
        const auto high = cap ? std::optional<std::uint64_t>(*cap - prefix.size()) : std::nullopt;
        const std::string more = add_rule(hint + "-more", kComma + *rest, node);
        if (!prefix.empty()) {
            elements = repeated(more, low, high);
        } else {
            // The first element has no comma, so it is written apart and the counts drop by one:
            // minItems 2 and maxItems 4 give one rest, then 1 to 3 of more. rest exists only when
            // cap exceeds the prefix size, so high is at least 1 here.
            const auto high_more = high ? std::optional<std::uint64_t>(*high - 1) : std::nullopt;
            const std::string tail = repeated(more, low > 0 ? low - 1 : 0, high_more);
            elements = *rest + (tail.empty() ? "" : " " + tail);
            if (low == 0) elements = "(" + elements + ")?";
        }
    }
    // Built from the back, so an optional element encloses what follows it and cannot be skipped
    // while later ones are present. With two positions, minItems 1 and nothing after them,
    // position 1 becomes an optional tail rule and position 0 is written plainly before it.
    for (std::size_t i = prefix.size(); i-- > 0;) {
        std::string e = (i == 0 ? "" : kComma) + prefix[i] + (elements.empty() ? "" : " " + elements);
        // Each optional element gets a rule of its own: groups nested one per element would soon be too deep.
        elements = i < f.min_items ? e : add_rule(hint + "-tail", "(" + e + ")?", node);
    }
    return R"("[" ws )" + (elements.empty() ? "" : elements + " ") + R"("]" ws)";
}

}  // namespace zelko::llama_plugin::schema_detail
