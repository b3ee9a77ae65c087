// The JSON-Schema-to-GBNF converter: one object per conversion, which compiles each schema position as
// the conjunction of the schema objects that apply there and emits the rules it needs. Its keywords are
// spread over files along the schema's own seams: schema_grammar.cpp (the conversion, combinators,
// strings, numbers), schema_object.cpp (object keywords) and schema_array.cpp (array keywords).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {

// Rules emitted when used; value, object, array, string and ws read as in the built-in JSON grammar.
enum Prim : unsigned { kValue, kObjectRule, kArrayRule, kStringRule, kChar, kNumber, kIntegerRule, kKeyTail,
                       kDate, kTime, kDateTime, kUuid, kIpv4, kIpv4Octet, kHostname, kHostLabel, kDuration, kDurationTime,
                       kIpv6, kIpv6Ls32, kH16, kEmail, kEmailAtom, kEmailLabel, kUri, kUriReference, kUriHierPart, kUriRelativePart,
                       kUriAuthority, kUriIpLiteral, kUriSegment, kUriPchar, kUriTail, kWs,
                       kPrimCount };

constexpr std::uint64_t bit(Prim p) { return std::uint64_t{1} << p; }

struct PrimRule {
    const char* name;
    const char* body;
    std::uint64_t needs;
};

// Each rule's name, body and the rules it needs, by Prim (defined in schema_grammar.cpp).
extern const std::array<PrimRule, kPrimCount> kPrims;

inline const std::string kQuote = R"("\"")";
inline const std::string kComma = R"("," ws )";

using Key = std::vector<std::pair<const Json*, bool>>;

// Rule names: letters, digits and '-'.
std::string sanitized(std::string_view hint);
bool is_identifier(std::string_view text);

class Converter {
public:
    explicit Converter(const Json& root);

    std::string run();

private:
    using Why = std::function<std::string()>;  // why a position accepts no value, built only when shown

    struct Rule {
        std::string name;
        std::string body;
    };

    struct Entry {
        std::string hint;
        std::string name;  // given when the rule is emitted or referenced before it is finished
        std::size_t slot = 0;
        bool done = false;
        bool referenced = false;
        std::optional<std::string> expr;
        Why why;
    };

    static std::string reason(const Why& why) { return why ? why() : "no value satisfies it"; }

    Why because_false(const Json* node) {
        return [this, node] { return "'false' schema at " + schema_.where(node); };
    }

    std::string prim(Prim p) {
        used_prims_ |= bit(p);
        return kPrims[p].name;
    }

    std::string unique_name(std::string_view hint);

    const std::string& name_of(Entry& entry) {
        if (entry.name.empty()) entry.name = entry.slot == 0 ? "root" : unique_name(entry.hint);
        return entry.name;
    }

    void charge(std::size_t bytes, const Json* node);

    // A helper rule; identical bodies share one rule.
    std::string add_rule(std::string_view hint, std::string body, const Json* node);

    static Key key_of(const std::vector<Part>& parts);

    // The GBNF expression (a rule name) for a position where all `parts` apply; nullopt when no value can
    // satisfy them, with `why_` set.
    std::optional<std::string> compile(std::vector<Part> parts, std::string hint, int depth);

    std::optional<std::string> compile_flat(const Flat& f, const std::string& hint, const Json* node, int depth);

    std::optional<std::string> compile_choices(const Flat& f, const std::string& hint, int depth);

    // Exactly this JSON value, with whitespace between tokens as anywhere else.
    static std::string literal(const Json& v);

    std::optional<std::string> compile_string(const Flat& f, const std::string& hint, const Json* node);

    // kInteger is part of every numeric type; kFraction says whether numbers beside integers are allowed.
    std::optional<std::string> compile_number(const Flat& f, const std::string& hint, const Json* node);

    // The patterns of patternProperties and the limits of propertyNames, over the decoded member names.
    struct NameRules {
        NameAutomaton automaton;
        std::vector<std::pair<std::size_t, const Json*>> patterns;  // per pattern: object part, its schema
        bool nothing = false;  // propertyNames admits no name
    };

    std::unique_ptr<NameRules> name_rules(const Flat& f, const std::vector<std::string>& keys);

    // The schemas that patterns give a member with this name (`matched` per pattern), or additionalProperties
    // of the object parts where no pattern matches and the name is not declared.
    static void pattern_parts(const Flat& f, const NameRules& rules, const std::vector<bool>& matched,
                              const std::vector<bool>& declared_in, std::vector<Part>& parts);

    // Members whose names the declared ones leave out, as one rule per state of the name automaton: from
    // the opening quote to the member's value.
    std::optional<std::string> pattern_members(const Flat& f, NameRules& rules, const std::string& hint,
                                               const Json* node, int depth);

    // A schema object the converter makes; identical ones are shared, and all live as long as the converter.
    const Json* keep(Json value) {
        std::string text = value.dump();
        return &synthetic_.try_emplace(std::move(text), std::move(value)).first->second;
    }

    // The schema objects whose annotations reach `start`: itself, what it takes in whole ($ref, allOf), and
    // the alternatives, branches and dependent schemas that hold in this conjunction (the others, and 'not'
    // and 'if', give none; leaving out 'if' only makes fewer members count as evaluated).
    std::unordered_set<const Json*> evaluated_scope(const Json* start, const Flat& f) const;

    // unevaluatedProperties as one more object part: the members its scope evaluates take `true`, the
    // others its schema. nullopt when an additionalProperties in scope evaluates every member.
    std::optional<ObjectPart> unevaluated_members(const Flat& f, const Json* owner, const Json* value);

    // `f` with its unevaluatedProperties turned into object parts; null when it has none. On the heap, as in
    // compile().
    std::unique_ptr<const Flat> with_unevaluated_members(const Flat& f);

    std::optional<std::string> compile_object(const Flat& given, const std::string& hint, const Json* node, int depth);

    // The member list of an object whose member count is bounded, as a rule per (member, members written so
    // far). Declared members have distinct names and count one each; the other members may repeat a name,
    // so together they count one towards `low` (and each towards `high`, which only makes it safer).
    std::optional<std::string> counted_members(const std::vector<std::string_view>& members, const std::vector<bool>& required,
                                const std::optional<std::string>& extra, std::uint64_t low,
                                std::optional<std::uint64_t> high, const std::string& hint, const Json* node);

    // uniqueItems where the items take one of a few values: a rule per set of values already written.
    std::optional<std::string> compile_unique(const Flat& f, const std::string& hint, const Json* node);

    // Elements `any`, of which at least `wanted` are `contained` (a subset of `any`), `low` to `high` in all:
    // a rule per (contained so far, elements so far); both counts saturate where no bound remains above.
    std::optional<std::string> counted_elements(const std::string& any, const std::string& contained,
                                                std::uint64_t wanted, std::uint64_t low,
                                                std::optional<std::uint64_t> high, const std::string& hint,
                                                const Json* node);

    // `f` with each unevaluatedItems as one more array part: the elements its scope evaluates take `true` (a
    // 'contains' in scope is left out, which only makes fewer elements count as evaluated). Null when it has
    // none; on the heap, as in compile().
    std::unique_ptr<const Flat> with_unevaluated_items(const Flat& f);

    std::optional<std::string> compile_array(const Flat& given, const std::string& hint, const Json* node, int depth);

    static inline const Json kTrue = true;

    Schema schema_;
    std::vector<Rule> rules_;
    std::map<Key, Entry> memo_;
    std::vector<const Key*> head_;  // positions entered since the last '{' or '[' (left recursion check)
    std::unordered_map<std::string, std::string> body_names_;
    std::unordered_set<std::string> used_names_;
    std::unordered_map<std::string, int> suffixes_;
    std::unordered_map<std::string, std::string> multiples_;  // multipleOf rules by divisor and sign
    std::unordered_map<const Json*, std::string> definitions_;  // $defs/definitions entries by node
    std::map<std::string, Json> synthetic_;  // schema objects made here, by text
    std::uint64_t used_prims_ = 0;
    std::size_t size_ = 0;
    Why why_;
};

}  // namespace zelko::llama_plugin::schema_detail
