// Object keywords of the schema converter: properties, patternProperties, additionalProperties,
// required, property counts and names, dependent keywords and unevaluatedProperties.
#include "schema_grammar/schema_converter.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin::schema_detail {

// Collects what decides a member's schema by its name: one automaton holding the patternProperties
// expressions and the propertyNames limits, plus the schema behind each pattern. The given keys
// are excluded at the end, because compile_object writes those members itself and other members
// must not repeat them.
std::unique_ptr<Converter::NameRules> Converter::name_rules(const Flat& f, const std::vector<std::string>& keys) {
    auto rules = std::make_unique<NameRules>();
    std::string error;
    for (std::size_t o = 0; o < f.objects.size(); ++o) {
        if (!f.objects[o].patterns) continue;
        for (const auto& item : f.objects[o].patterns->items()) {
            if (!rules->automaton.add_pattern(item.key(), false, error)) {
                reject("{} in 'patternProperties' at {}", error, schema_.where(&item.value()));
            }
            // Stored in the same order as the add_pattern calls, because pattern_parts uses one
            // index for both the match flags and this list. The object index is kept so that a
            // match can switch off additionalProperties of that object alone.
            rules->patterns.emplace_back(o, &item.value());
        }
    }
    if (!f.property_names.empty()) {
        std::vector<Part> parts;
        for (const Json* n : f.property_names) parts.push_back({n});
        // Several propertyNames schemas must hold together, so they are flattened into one before
        // being read.
        const Flat names = schema_.flatten(std::move(parts));
        const Json* at = f.property_names.front();
        // Names are strings, so a schema that rules strings out leaves no legal name. The
        // automaton is then left half set up, which is why callers test nothing before they use
        // it.
        if (names.impossible || !(names.types & kString)) {
            rules->nothing = true;
            return rules;
        }
        if (names.format || !names.choices.empty() || !names.excluded.empty()) {
            reject("keyword 'propertyNames' at {} is supported only with 'pattern', 'minLength', 'maxLength', "
                   "'enum' or 'const' (and 'type')", schema_.where(at));
        }
        if (names.pattern && !rules->automaton.add_pattern(names.pattern->get_ref<const std::string&>(), true, error)) {
            reject("{} in 'pattern' at {}", error, schema_.where(names.pattern));
        }
        if (names.values) {
            std::vector<std::string> allowed;
            for (const Json* v : *names.values) {
                // A value such as 3 in an enum can never equal a member name, so non-strings are
                // dropped here.
                if (v->is_string()) allowed.push_back(v->get<std::string>());
            }
            rules->automaton.allow_only(allowed);
        }
        rules->automaton.lengths(names.min_length, names.max_length);
    }
    for (const auto& key : keys) rules->automaton.exclude(key);
    return rules;
}

// Appends the schemas that a name picks up beyond its own declaration: that of each matching
// pattern, then additionalProperties of each object that neither declares the name nor has a
// pattern matching it. For an object with pattern ^a and additionalProperties false, the name ab
// gets only the pattern's schema, while b gets false.
void Converter::pattern_parts(const Flat& f, const NameRules& rules, const std::vector<bool>& matched,
                              const std::vector<bool>& declared_in, std::vector<Part>& parts) {
    std::vector<bool> covered = declared_in;
    for (std::size_t i = 0; i < rules.patterns.size(); ++i) {
        if (!matched[i]) continue;
        parts.push_back({rules.patterns[i].second});
        covered[rules.patterns[i].first] = true;
    }
    for (std::size_t o = 0; o < f.objects.size(); ++o) {
        if (!covered[o] && f.objects[o].additional) parts.push_back({f.objects[o].additional});
    }
}

// Writes the name automaton as grammar rules for members that are not listed by key. Which schemas
// apply is known only once the whole name has been read, so the value is attached to the closing
// quote of each end state instead of following a shared name rule. Returns nullopt if no such
// member can be written.
std::optional<std::string> Converter::pattern_members(const Flat& f, NameRules& rules, const std::string& hint,
                                                      const Json* node, int depth) {
    constexpr std::size_t kMaxNameStates = 2048;
    if (rules.nothing) return std::nullopt;
    auto states = rules.automaton.build(kMaxNameStates);
    if (!states) {
        reject("grammar size limit: the member names allowed at {} need more than {} automaton states",
               schema_.where(f.names_node), kMaxNameStates);
    }
    const std::size_t n = states->size();
    std::map<std::vector<bool>, std::optional<std::string>> values;
    std::vector<const std::optional<std::string>*> value(n, nullptr);
    for (std::size_t s = 0; s < n; ++s) {
        if (!(*states)[s].can_end) continue;
        // End states that matched the same set of patterns share one compiled value. A set whose
        // value cannot be satisfied keeps its nullopt, so it is not compiled again. Pointers into
        // the map stay valid as it grows, since std::map does not move its elements.
        const auto [it, inserted] = values.try_emplace((*states)[s].matched);
        if (inserted) {
            std::vector<Part> parts;
            // These names are declared by no object, so the declared flags are all false.
            pattern_parts(f, rules, it->first, std::vector<bool>(f.objects.size()), parts);
            it->second = parts.empty() ? prim(kValue) : compile(std::move(parts), hint + "-additional", depth + 1);
        }
        if (it->second) value[s] = &it->second;
    }
    // Only states from which a name can close with a value are written.
    std::vector<std::vector<std::size_t>> back(n);
    // Edges are reversed so that the search can walk from the end states that have a value back to
    // the states leading to them.
    for (std::size_t s = 0; s < n; ++s) {
        for (const auto& [chars, t] : (*states)[s].next) back[t].push_back(s);
    }
    std::vector<bool> live(n);
    std::vector<std::size_t> work;
    for (std::size_t s = 0; s < n; ++s) {
        if (value[s]) {
            live[s] = true;
            work.push_back(s);
        }
    }
    while (!work.empty()) {
        const std::size_t t = work.back();
        work.pop_back();
        for (const std::size_t s : back[t]) {
            if (!live[s]) {
                live[s] = true;
                work.push_back(s);
            }
        }
    }
    // State 0 is where a name starts. If it cannot reach a usable end, no additional member exists
    // at all.
    if (!live[0]) return std::nullopt;
    std::vector<std::string> names(n);
    for (std::size_t s = 0; s < n; ++s) {
        // All rule names are fixed before any body is written, since states may refer to later
        // states or to themselves.
        if (live[s]) names[s] = unique_name(hint + "-name");
    }
    for (std::size_t s = 0; s < n; ++s) {
        if (!live[s]) continue;
        std::vector<std::string> alternatives;
        if (value[s]) alternatives.push_back(kQuote + R"( ws ":" ws )" + **value[s]);
        // Edges to dead states are left out, otherwise a body would refer to a rule that is never
        // written. A live state has a value or an edge to another live state, so its body is not
        // empty.
        for (const auto& [chars, t] : (*states)[s].next) {
            if (live[t]) alternatives.push_back("(" + json_char_expr(chars) + ") " + names[t]);
        }
        std::string body = join(alternatives, " | ");
        charge(names[s].size() + body.size() + 6, node);
        rules_.push_back({names[s], std::move(body)});
    }
    return kQuote + " " + names[0];
}

// Finds the schema nodes whose property keywords count as evaluated for an unevaluatedProperties
// in start. References and allOf branches are followed unconditionally. Branches of anyOf, oneOf,
// then, else and dependentSchemas are followed only if this flattening visited them, as a branch
// that was not taken evaluates nothing.
std::unordered_set<const Json*> Converter::evaluated_scope(const Json* start, const Flat& f) const {
    std::unordered_set<const Json*> holds;
    for (const auto& p : f.visited) holds.insert(p.node);
    std::unordered_set<const Json*> seen = {start};
    std::vector<const Json*> work = {start};
    const auto push = [&](const Json* child, bool whole) {
        // The insert into seen comes last, so a child turned down here can still be entered later
        // by another route. It also ends reference cycles, since a node is queued once.
        if (child->is_object() && (whole || holds.count(child)) && seen.insert(child).second) work.push_back(child);
    };
    while (!work.empty()) {
        const Json* n = work.back();
        work.pop_back();
        // Where the reference stands alone, the keywords beside it are not read.
        if (n->contains("$ref") && schema_.ref_alone(*n)) {
            push(&schema_.resolve((*n)["$ref"]), true);
            continue;
        }
        for (const auto& item : n->items()) {
            const std::string& k = item.key();
            const Json& v = item.value();
            if (k == "$ref") {
                push(&schema_.resolve(v), true);
            } else if ((k == "allOf" || k == "anyOf" || k == "oneOf") && v.is_array()) {
                for (const auto& c : v) push(&c, k == "allOf");
            } else if (k == "then" || k == "else") {
                push(&v, false);
            } else if (k == "dependentSchemas" && v.is_object()) {
                for (const auto& d : v) push(&d, false);
            }
        }
    }
    return seen;
}

// Restates unevaluatedProperties as an ordinary object part: names and patterns already evaluated
// in scope map to true, which adds no limit, and all other names fall to additionalProperties with
// the given value. If a, b and pattern ^x are evaluated, then c gets the value but a and x1 do
// not.
std::optional<ObjectPart> Converter::unevaluated_members(const Flat& f, const Json* owner, const Json* value) {
    const auto scope = evaluated_scope(owner, f);
    Json names = Json::object(), patterns = Json::object();
    for (const auto& op : f.objects) {
        if (!scope.count(op.owner)) continue;
        // An additionalProperties in scope already evaluates each name left over, so nothing
        // remains for the keyword to act on.
        if (op.additional) return std::nullopt;
        if (op.properties) {
            for (const auto& item : op.properties->items()) names[item.key()] = true;
        }
        if (op.patterns) {
            for (const auto& item : op.patterns->items()) patterns[item.key()] = true;
        }
    }
    ObjectPart part;
    // The part holds pointers, so the local JSON is handed to keep rather than pointed at
    // directly.
    if (!names.empty()) part.properties = keep(std::move(names));
    if (!patterns.empty()) part.patterns = keep(std::move(patterns));
    part.additional = value;
    return part;
}

std::unique_ptr<const Flat> Converter::with_unevaluated_members(const Flat& f) {
    if (f.unevaluated_properties.empty()) return nullptr;
    auto g = std::make_unique<Flat>(f);
    g->unevaluated_properties.clear();
    for (const auto& [owner, value] : f.unevaluated_properties) {
        const auto part = unevaluated_members(f, owner, value);
        if (!part) continue;
        g->objects.push_back(*part);
        // A set names_node is what makes compile_object take the route by name. Without it the
        // patterns just added would be ignored.
        if (part->patterns && !g->names_node) g->names_node = value;
    }
    return g;
}

// Compiles an object by giving each known key its own member expression, building one expression
// for other members, then joining them in a fixed order. Returns nullopt, with why_ set, when a
// required member or the property counts cannot be met.
std::optional<std::string> Converter::compile_object(const Flat& given, const std::string& hint, const Json* node,
                                                     int depth) {
    // widened must outlive every use of f, which refers to it when unevaluatedProperties is
    // present.
    const std::unique_ptr<const Flat> widened = with_unevaluated_members(given);
    const Flat& f = widened ? *widened : given;
    if (f.objects.empty() && f.required.empty() && f.min_properties == 0 && !f.max_properties &&
        f.property_names.empty()) {
        return prim(kObjectRule);
    }
    // Members in the order written; ordered_json looks names up linearly, hence the indexes.
    std::vector<std::string> keys;
    std::vector<std::unordered_map<std::string_view, const Json*>> declared(f.objects.size());
    std::unordered_set<std::string_view> known;
    for (std::size_t o = 0; o < f.objects.size(); ++o) {
        if (!f.objects[o].properties) continue;
        for (const auto& item : f.objects[o].properties->items()) {
            declared[o].emplace(item.key(), &item.value());
            if (known.insert(item.key()).second) keys.push_back(item.key());
        }
    }
    for (const auto& r : f.required) {
        // Names that are required but declared nowhere follow the declared ones. With properties a
        // and b and required c, the order is a, b, c.
        if (known.insert(r).second) keys.push_back(r);
    }
    struct Member {
        std::string expr;
        bool required;
    };
    std::vector<Member> members;
    const std::unique_ptr<NameRules> by_name = f.names_node ? name_rules(f, keys) : nullptr;
    // Member values are compiled with an empty head_. The caller's value has to be put back on
    // each way out, including the early returns below.
    const auto saved_head = std::exchange(head_, {});
    for (const auto& key : keys) {
        std::vector<Part> parts;
        const bool required = f.required_names.count(key) != 0;
        if (by_name) {
            if (by_name->nothing || !by_name->automaton.permits(key)) {
                if (!required) continue;
                head_ = saved_head;
                // The message is built only if asked for, after this call has returned, so the key
                // is captured by copy.
                why_ = [this, key, at = f.names_node] {
                    return fmt::format("required property '{}' is not a name that 'propertyNames' at {} allows", key,
                                       schema_.where(at));
                };
                return std::nullopt;
            }
            std::vector<bool> declared_in(f.objects.size());
            for (std::size_t o = 0; o < f.objects.size(); ++o) {
                if (const auto found = declared[o].find(key); found != declared[o].end()) {
                    parts.push_back({found->second});
                    declared_in[o] = true;
                }
            }
            pattern_parts(f, *by_name, by_name->automaton.matches(key), declared_in, parts);
        } else {
            for (std::size_t o = 0; o < f.objects.size(); ++o) {
                // An object that does not declare the key still limits it through
                // additionalProperties. If one object declares a and another declares only b with
                // additionalProperties X, then a must satisfy both its own schema and X.
                if (const auto found = declared[o].find(key); found != declared[o].end()) parts.push_back({found->second});
                else if (f.objects[o].additional) parts.push_back({f.objects[o].additional});
            }
        }
        auto expr = parts.empty() ? prim(kValue) : compile(std::move(parts), hint + "-" + key, depth + 1);
        if (!expr) {
            // An optional member with no possible value is just left out. Its key stays in keys,
            // so it cannot come back as an additional member.
            if (!required) continue;
            head_ = saved_head;
            // The capture of inner takes the nested reason before why_ is overwritten.
            why_ = [this, key, node, inner = why_] {
                return fmt::format("required property '{}' at {} accepts no value ({})", key, schema_.where(node),
                                   reason(inner));
            };
            return std::nullopt;
        }
        // The key is escaped twice: dump makes it a quoted JSON string, then gbnf_literal makes
        // that text a grammar literal.
        members.push_back({gbnf_literal(Json(key).dump()) + R"( ws ":" ws )" + *expr, required});
    }
    std::optional<std::string> extra;
    if (by_name) {
        extra = pattern_members(f, *by_name, hint, node, depth);
        head_ = saved_head;
    } else {
        std::vector<Part> additional;
        for (const auto& op : f.objects) {
            if (op.additional) additional.push_back({op.additional});
        }
        if (additional.empty()) additional.push_back({&kTrue});
        // An additionalProperties that accepts nothing, such as false, gives nullopt here, and the
        // object is then closed to other names.
        extra = compile(std::move(additional), hint + "-additional", depth + 1);
        head_ = saved_head;
    }
    if (extra && !by_name) {
        const auto add = [&](std::string body) { return add_rule(hint + "-key", std::move(body), node); };
        // Declared names are kept out of the general name expression. Otherwise a declared member
        // could be written under the looser additional schema, or twice.
        const std::string name =
            keys.empty() ? "(" + kQuote + " " + prim(kChar) + "* " + kQuote + ")" : names_except(keys, prim(kKeyTail), add);
        extra = name + R"( ws ":" ws )" + *extra;
    }

    std::string body;
    const auto max_properties = f.max_properties && *f.max_properties <= kNoBound ? f.max_properties : std::nullopt;
    const auto required_count = static_cast<std::uint64_t>(
        std::count_if(members.begin(), members.end(), [](const Member& m) { return m.required; }));
    if (members.size() - required_count > kMaxOptionalMembers) {
        reject("optional member limit ({}) exceeded by the object at {}", kMaxOptionalMembers, schema_.where(node));
    }
    if (extra && max_properties && *max_properties > kMaxRepeatedGroup) {
        reject("repetition limit ({}) exceeded by 'maxProperties' at {}", kMaxRepeatedGroup,
               schema_.where(f.max_properties_node));
    }
    // Counting rules are built only when the plain form could break a bound. With two required
    // members, minProperties 2 already holds; with three members and no others allowed,
    // maxProperties 5 cannot be exceeded.
    if (f.min_properties > required_count ||
        (max_properties && (extra || members.size() > *max_properties))) {
        // Additional members add at most one to the count that can be relied on. Three declared
        // members plus others reach 4, so minProperties 5 is rejected as unsupported; with no
        // others allowed it is unsatisfiable instead.
        const std::uint64_t reachable = members.size() + (extra ? 1 : 0);
        if (f.min_properties > reachable && extra) {
            reject("keyword 'minProperties' at {} asks for more members than the {} declared ones plus one: other "
                   "members count once, since two of them may be written with the same name",
                   schema_.where(f.properties_count_node), members.size());
        }
        if (f.min_properties > reachable || (max_properties && required_count > *max_properties) ||
            f.min_properties > max_properties.value_or(f.min_properties)) {
            why_ = [this, at = f.properties_count_node] {
                return "no object satisfies 'minProperties'/'maxProperties' at " + schema_.where(at);
            };
            return std::nullopt;
        }
        std::vector<std::string_view> exprs;
        std::vector<bool> required;
        for (const auto& m : members) {
            exprs.push_back(m.expr);
            required.push_back(m.required);
        }
        const auto counted = counted_members(exprs, required, extra, f.min_properties, max_properties, hint, node);
        if (!counted) {
            why_ = [this, at = f.properties_count_node] {
                return "no object satisfies 'minProperties'/'maxProperties' at " + schema_.where(at);
            };
            return std::nullopt;
        }
        return R"("{" ws )" + (counted->empty() ? "" : *counted + " ") + R"("}" ws)";
    }
    const auto first_required = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.required; });
    if (first_required != members.end()) {
        // The first required member is always present, so it anchors the commas: optional members
        // before it carry a trailing comma, and everything after it a leading one. For optional a,
        // required b and optional c this gives (a ,)? b (, c)?.
        std::vector<std::string> items;
        for (auto m = members.begin(); m != members.end(); ++m) {
            if (m < first_required) items.push_back("(" + m->expr + " " + kComma + ")?");
            else if (m == first_required) items.push_back(m->expr);
            else if (m->required) items.push_back(kComma + m->expr);
            else items.push_back("(" + kComma + m->expr + ")?");
        }
        if (extra) items.push_back("(" + kComma + *extra + ")*");
        body = join(items, " ");
    } else if (!members.empty() || extra) {
        // No member is sure to come first, so each may open the list; tail rules carry the rest in order.
        std::string tail = extra ? "(" + kComma + *extra + ")*" : "";
        std::vector<std::string> starts;
        if (extra) starts.push_back(*extra + " " + tail);
        // Walks backwards so that tail already covers the members after i. For optional a and b
        // with no others, b alone is a start, then the tail becomes (, b)?, then a with that tail
        // is a start, giving (a tail | b)?.
        for (std::size_t i = members.size(); i-- > 0;) {
            starts.push_back(members[i].expr + (tail.empty() ? "" : " " + tail));
            if (i == 0) break;
            const std::string step = "(" + kComma + members[i].expr + ")?";
            tail = add_rule(hint + "-tail", tail.empty() ? step : step + " " + tail, node);
        }
        std::reverse(starts.begin(), starts.end());
        body = "(" + join(starts, " | ") + ")?";
    }
    return R"("{" ws )" + (body.empty() ? "" : body + " ") + R"("}" ws)";
}

// Works from the last member to the first, keeping for each count c of members already written the
// expression that finishes the list within the bounds, or nullopt if none does. The caller passes
// a low of at least 1 when high is absent, so a saturated count never falls back to 0, which would
// lose the comma.
std::optional<std::string> Converter::counted_members(const std::vector<std::string_view>& members,
                                                      const std::vector<bool>& required,
                                                      const std::optional<std::string>& extra, std::uint64_t low,
                                                      std::optional<std::uint64_t> high, const std::string& hint,
                                                      const Json* node) {
    const std::size_t n = members.size();
    // Counts above `low` matter only under `high`; without one they saturate at `low`.
    const std::uint64_t top = std::min<std::uint64_t>(high ? *high : low, n);
    const std::string more = extra ? add_rule(hint + "-more-member", kComma + *extra, node) : "";
    const auto as_rule = [&](std::vector<std::string> alternatives) -> std::optional<std::string> {
        if (alternatives.empty()) return std::nullopt;
        std::sort(alternatives.begin(), alternatives.end());  // the empty one first
        // A lone empty text or rule name can be reused as it is. Anything else becomes a rule, so
        // that alternatives stay grouped when the result is placed after a member.
        if (alternatives.size() == 1 && (alternatives[0].empty() || is_identifier(alternatives[0]))) return alternatives[0];
        return add_rule(hint + "-count", join(alternatives, " | "), node);
    };
    // Finishes the list once the declared members are done. Additional members may supply only one
    // of the count still needed: with low 3, c = 2 requires at least one more, c = 1 fails, and c
    // = 3 requires none.
    const auto at_end = [&](std::uint64_t c) -> std::optional<std::string> {
        if (c + 1 < low) return std::nullopt;
        const std::uint64_t least = c >= low ? 0 : 1;
        if (!extra) return least == 0 ? std::optional<std::string>("") : std::nullopt;
        // Cannot wrap, because c goes no higher than top, and top is at most high.
        const auto most = high ? std::optional<std::uint64_t>(*high - c) : std::nullopt;
        if (most && *most < least) return std::nullopt;
        if (c > 0) return as_rule({repeated(more, least, most)});
        // No room is left for another member. Returning here also keeps the subtraction below from
        // wrapping.
        if (most == 0u) return "";
        // With nothing written yet, the first additional member takes no leading comma, so it is
        // written apart and the repetition allows one fewer.
        const std::string rest = repeated(more, 0, most ? std::optional<std::uint64_t>(*most - 1) : std::nullopt);
        const std::string run = *extra + (rest.empty() ? "" : " " + rest);
        return as_rule({least == 0 ? "(" + run + ")?" : run});
    };
    std::vector<std::optional<std::string>> next(top + 1), current(top + 1);
    for (std::uint64_t c = 0; c <= top; ++c) next[c] = at_end(c);
    for (std::size_t i = n; i-- > 0;) {
        for (std::uint64_t c = 0; c <= top; ++c) {
            std::vector<std::string> alternatives;
            // With an upper bound the count must stay exact; without one, counts past top behave
            // alike and share an entry.
            const std::uint64_t after = high ? c + 1 : std::min(c + 1, top);
            if ((!high || c + 1 <= *high) && after <= top && next[after]) {
                const std::string& rest = *next[after];
                alternatives.push_back((c == 0 ? "" : kComma) + std::string(members[i]) + (rest.empty() ? "" : " " + rest));
            }
            // Skipping leaves the count unchanged and is open to optional members only. For
            // optional a and b with low 1 and no others, count 0 at b offers only b, while count 1
            // offers nothing or a comma and b; at a the choice is then a with the latter, or the
            // former.
            if (!required[i] && next[c]) alternatives.push_back(*next[c]);
            current[c] = as_rule(std::move(alternatives));
        }
        std::swap(next, current);
    }
    // The whole list starts with no member written. A nullopt here means no selection of members
    // meets the bounds.
    return next[0];
}

}  // namespace zelko::llama_plugin::schema_detail
