// Internals of the JSON Schema converter, shared by its source files:
//   schema_grammar.cpp   the grammar: one rule per schema position, objects, arrays, strings, alternatives
//   schema_keywords.cpp  the schema document: parsing under limits, locations, $ref, merged keywords
//   schema_strings.cpp   GBNF text and the characters of JSON strings: code point sets, member names
//   schema_pattern.cpp   `pattern`: the supported ECMA-262 regular expression subset
//   schema_numbers.cpp   numeric bounds: exact decimals and the digit grammars between them
//   schema_disjoint.cpp  `oneOf`: proving that two alternatives cannot both match
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/utf8_append.h"

namespace zelko::llama_plugin::schema_detail {

using Json = nlohmann::ordered_json;

// Limits that keep hostile schemas harmless; the rejection message names the one that was hit.
// Nested schemas, groups in a pattern, and enum/const values: the converter recurses once per level, a few
// KiB each, and must fit within the smallest stack an application may give a thread (256 KiB) with room
// left for the rest of the call.
inline constexpr int kMaxDepth = 32;
// Nested arrays and objects in the schema text, checked before parsing: parsed values are copied, compared
// and printed recursively, a few hundred bytes a level.
inline constexpr int kMaxTextDepth = 256;
inline constexpr std::size_t kMaxMembers = 4096;          // members of one object in the schema text
inline constexpr int kMaxRefChain = 32;                   // $ref followed by $ref without other content
inline constexpr std::size_t kMaxGrammarBytes = 1u << 20; // grammar text, plus kSubschemaCost per sub-schema
inline constexpr std::size_t kSubschemaCost = 16;         // so that work that produces no text is bounded too
inline constexpr std::size_t kMaxAlternatives = 256;      // anyOf/oneOf combinations in one schema
// Counts written as "x{m,n}" (minLength, maxItems, {m,n} in a pattern...): llama.cpp refuses a larger minimum and
// silently drops a larger maximum.
inline constexpr unsigned kMaxRepetition = 2000;
// Optional repetitions of a group of several symbols ("," value for maxItems, one member for maxProperties):
// llama.cpp refuses "rules that are going to be repeated multiplied by the new repetition" beyond its sane
// defaults well below 2000 (an array with maxItems 1999 is refused, 1500 loads).
inline constexpr unsigned kMaxRepeatedGroup = 1000;
// Values of one enum: each is an alternative open before its first character, as many as the grammar limits
// allow at one place.
inline constexpr std::size_t kMaxEnumValues = 8192;
// Optional members of one object: skipping each is one more rule reference before a character is read, and
// the grammar limits allow a chain of 256 (255 optional members pass); the rest is left to what surrounds it.
inline constexpr std::size_t kMaxOptionalMembers = 192;
inline constexpr std::uint64_t kNoBound = 0x7FFFFFFF;     // larger upper bounds cannot matter to a generated text

// Why a schema is refused; the message becomes the reason logged.
class Rejected : public std::exception {
public:
    explicit Rejected(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

template <typename... Args>
[[noreturn]] void reject(fmt::format_string<Args...> format, Args&&... args) {
    throw Rejected(fmt::format(format, std::forward<Args>(args)...));
}

// ---- Numeric bounds (schema_numbers.cpp) -----------------------------------------------------------

// A JSON number as exact decimal digits: `whole` without leading zeros ("0" below one), `fraction`
// without trailing zeros; zero is never negative. A double is taken as its shortest round-trip text.
struct Decimal {
    bool negative = false;
    std::string whole = "0";
    std::string fraction;
};

Decimal to_decimal(const Json& number);
int compare(const Decimal& a, const Decimal& b);  // -1, 0, 1 by value

struct Bound {
    Decimal value;
    bool inclusive = true;
    const Json* node = nullptr;  // the keyword's value, for messages
};

// minimum/maximum/exclusiveMinimum/exclusiveMaximum, merged: the tightest of each side.
struct NumberRange {
    std::optional<Bound> lower, upper;

    bool bounded() const { return lower || upper; }
    void tighten_lower(const Bound& bound);
    void tighten_upper(const Bound& bound);
    bool contains(const Decimal& value) const;
    // Whether some number lies within both ranges (as real numbers).
    bool meets(const NumberRange& other) const;
};

// GBNF for the JSON numbers within `range` (only integers when `integers`), without the trailing ws, as
// described by range_limits(); nullopt when no such number lies within it.
std::optional<std::string> range_gbnf(const NumberRange& range, bool integers);
// How numbers under a bound are written, for messages.
std::string range_limits(bool integers);

// multipleOf: whether `value` is an exact multiple of `divisor` (> 0).
bool is_multiple(const Decimal& value, const Decimal& divisor);
// GBNF for the JSON numbers that are multiples of `divisor` (only integers when `integers`; no sign when
// `non_negative`), without the trailing ws, written with at most 16 digits for integers and 15 for other
// numbers, without exponent. Helper rules go through `add_rule`. nullopt with `error` set when the divisor
// needs more states than allowed.
std::optional<std::string> multiple_gbnf(const Decimal& divisor, bool integers, bool non_negative,
                                         const std::function<std::string(std::string)>& add_rule, std::string& error);

// ---- The schema document (schema_keywords.cpp) ----------------------------------------------------

enum TypeBits : unsigned {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kInteger = 16,
    kFraction = 32,  // numbers that are not integers; "number" is kInteger | kFraction
    kString = 64,
    kAllTypes = 127,
};

// The type bit of a JSON value (1.0 is an integer).
unsigned value_type(const Json& v);
// JSON values compared as JSON Schema does: member order aside, 1 equal to 1.0.
bool same_json(const Json& a, const Json& b);

// One schema object taking part at a position. `direct`: only its own assertions count; its $ref,
// allOf, anyOf and oneOf were already expanded by whoever put it here.
struct Part {
    const Json* node;
    bool direct = false;
    int hops = 0;
};

struct ObjectPart {
    const Json* properties = nullptr;
    const Json* additional = nullptr;
    const Json* patterns = nullptr;  // patternProperties
    const Json* owner = nullptr;     // the schema object these keywords sit in
};

struct ArrayPart {
    const Json* prefix = nullptr;  // prefixItems, or the array form of items
    const Json* items = nullptr;   // the elements after the prefix
    const Json* additional = nullptr;  // additionalItems: the elements after an array-form items
    bool items_array = false;
    const Json* owner = nullptr;
};

// The keywords of a conjunction of schema objects, merged. Pointers to keyword values locate messages.
struct Flat {
    std::vector<Part> visited;
    const Json* impossible = nullptr;  // a `false` schema taking part
    unsigned types = kAllTypes;
    const Json* type_node = nullptr;
    std::optional<std::vector<const Json*>> values;
    const Json* values_node = nullptr;
    bool constrained = false;  // a keyword that applies to one type only
    // Per type, the first keyword an enum/const value cannot be checked against.
    std::pair<const char*, const Json*> opaque_string{}, opaque_object{}, opaque_array{};
    std::uint64_t min_length = 0;
    std::optional<std::uint64_t> max_length;
    const Json* max_length_node = nullptr;
    const Json* min_length_node = nullptr;
    const Json* pattern = nullptr;
    const Json* format = nullptr;
    std::vector<ObjectPart> objects;
    std::vector<std::string> required;
    std::unordered_set<std::string_view> required_names;
    std::uint64_t min_properties = 0;
    std::optional<std::uint64_t> max_properties;
    const Json* max_properties_node = nullptr;
    const Json* properties_count_node = nullptr;  // the first minProperties/maxProperties
    std::vector<const Json*> property_names;       // propertyNames schemas
    const Json* names_node = nullptr;              // the first patternProperties/propertyNames
    // unevaluatedProperties/unevaluatedItems: (the schema object holding it, its value)
    std::vector<std::pair<const Json*, const Json*>> unevaluated_properties, unevaluated_items;
    std::vector<ArrayPart> arrays;
    std::uint64_t min_items = 0;
    std::optional<std::uint64_t> max_items;
    const Json* max_items_node = nullptr;
    const Json* min_items_node = nullptr;
    const Json* unique_items = nullptr;  // uniqueItems: true
    const Json* contains = nullptr;
    std::uint64_t min_contains = 0;  // 1 from a 'contains' without 'minContains'
    std::optional<std::uint64_t> max_contains;
    const Json* min_contains_node = nullptr;
    const Json* max_contains_node = nullptr;
    NumberRange range;
    const Json* multiple_of = nullptr;
    std::vector<const Json*> excluded;  // values under 'not' ('const'/'enum')
    unsigned excluded_booleans = 0;      // 1: true, 2: false
    const Json* not_node = nullptr;
    std::vector<const Json*> choices;  // anyOf/oneOf arrays
    std::vector<const Json*> one_ofs;  // the oneOf arrays among them
};

// Parses the schema text. Throws Rejected for text that is not JSON or that breaks the text limits.
Json parse_schema(std::string_view text);

// Whether a schema object says anything beyond annotations (and, when `direct`, beyond combinators).
bool has_assertions(const Part& part);

// Reads a parsed schema, which must outlive it. What is outside the subset throws Rejected, with a message
// that names the keyword and its location.
class Schema {
public:
    explicit Schema(const Json& root) : root_(root), dialect_(dialect_of(root)) {}

    const Json& root() const { return root_; }

    // "/a/b" (a JSON pointer), or "(root)" for the root and for nodes outside the document.
    std::string where(const Json* node) const;

    // Follows references that carry nothing else, so that every use of a definition shares its rule.
    void follow_refs(Part& part) const;

    // The merged keywords of `parts` and of what their $ref and allOf bring in.
    Flat flatten(std::vector<Part> parts) const;

    // schema_references.cpp: the target of a $ref value, resolved against the base URI of its schema ($id)
    // within this document.
    const Json& resolve(const Json& ref) const;
    // Whether the schema object `node` (which has a $ref) is its $ref alone: in a draft 7 document a $ref
    // ignores every keyword beside it, $id included. Throws Rejected where the document's draft cannot be
    // told and the keywords beside this $ref would make a difference.
    bool ref_alone(const Json& node) const;

    // Whether an enum/const value passes the other keywords of `f`.
    bool satisfies(const Json& value, const Flat& f) const;
    // The same, where keywords that satisfies() cannot check count as passed (a value it refuses certainly
    // fails `f`).
    bool may_satisfy(const Json& value, const Flat& f) const;

private:
    // How a $ref reads: beside other keywords from 2019-09 on, alone before. kEither: no '$schema' says, and
    // the document shows signs of both; it is read as a later draft, but a $ref with keywords beside it
    // that would make a difference is refused.
    enum class Dialect { kLater, kDraft7, kEither };
    static Dialect dialect_of(const Json& root);

    bool pure_ref(const Part& part) const;
    void index() const;
    const Json& dependency(const std::string& name, const Json& value, bool names) const;
    const Json& condition(const Json& owner, const Json& test) const;
    Json reference_to(const Json& node) const;
    void read_not(Flat& f, const Json& v) const;
    void read_keyword(Flat& f, const std::string& k, const Json& v, ObjectPart& object, ArrayPart& array,
                      const Json* owner) const;
    void check_value_depth(const Json& value) const;
    bool check_value(const Json& value, const Flat& f, bool opaque_rejects) const;

    const Json& root_;
    const Dialect dialect_;
    // dependentRequired/dependentSchemas entries rewritten as choices, by entry; map nodes do not move.
    mutable std::map<const Json*, Json> dependencies_;
    mutable bool indexed_ = false;
    mutable std::map<std::string, const Json*> resources_;  // by absolute URI without fragment; "" the document
    mutable std::map<std::pair<std::string, std::string>, std::vector<const Json*>> anchors_;  // (resource, name)
    mutable std::unordered_map<const Json*, std::string> bases_;  // the base URI of each $ref value
};

// ---- oneOf alternatives (schema_disjoint.cpp) -------------------------------------------------------

// The first pair of alternatives of the `oneOf` array `one_of` that may both match a value satisfying
// `context` too; nullopt when every pair is proved apart. The proof is a list of sufficient conditions:
// disjoint types, enum/const values, numeric ranges, lengths, counts and formats, a required member the
// other alternative forbids, required members or required elements whose schemas are themselves apart.
std::optional<std::pair<std::size_t, std::size_t>> overlapping_alternatives(const Schema& schema,
                                                                            const std::vector<Part>& context,
                                                                            const Json& one_of);

// The lengths of the strings of a supported format, in characters.
std::pair<std::uint64_t, std::uint64_t> format_lengths(std::string_view format);

// ---- GBNF text and JSON string characters (schema_strings.cpp) ------------------------------------

// GBNF string literal "..." for UTF-8 text.
std::string gbnf_literal(std::string_view text);
std::string join(const std::vector<std::string>& items, std::string_view separator);
// "x?", "x*", "x{2,5}"...; "" when the count must be zero. No `high`: no upper bound.
std::string repeated(const std::string& atom, std::uint64_t low, std::optional<std::uint64_t> high);

// Unicode code points as sorted, disjoint, non-adjacent closed ranges.
using CodePoints = std::vector<std::pair<char32_t, char32_t>>;

inline CodePoints single(char32_t cp) { return {{cp, cp}}; }
CodePoints normalized(CodePoints set);
CodePoints complement(const CodePoints& set);  // within U+0000..U+10FFFF
// Whether a JSON string may carry the code point unescaped.
bool is_raw(char32_t cp);
// One character of a JSON string whose decoded value lies in `set`: unescaped where JSON allows it, else
// its escape sequence; "" for an empty set.
std::string json_char_expr(const CodePoints& set);

using ::zelko::llama_plugin::append_utf8;
// The code points of valid UTF-8 text; `offsets`, when given, receives the byte offset of each, then the size.
std::vector<char32_t> decode_utf8(std::string_view text, std::vector<std::size_t>* offsets = nullptr);

// GBNF for a member name (from its opening quote to its closing quote) that differs from every name in
// `declared` (non-empty) and is written without escape sequences. `tail` is the rule for the rest of a
// name once it has left all declared names: unescaped characters, then the closing quote.
std::string names_except(const std::vector<std::string>& declared, const std::string& tail,
                         const std::function<std::string(std::string)>& add_rule);

// ---- Patterns (schema_pattern.cpp) -----------------------------------------------------------------

// A parsed regular expression: an item is a character set or a group of alternatives, with a repetition.
inline constexpr unsigned kRegexUnbounded = 0xFFFFFFFFu;
struct RegexItem;
using RegexSequence = std::vector<RegexItem>;
struct RegexItem {
    bool is_group = false;
    CodePoints chars;
    std::vector<RegexSequence> alternatives;
    unsigned min = 1;
    unsigned max = 1;  // kRegexUnbounded: no upper bound
};

struct RegexBranch {
    RegexSequence sequence;
    bool anchored_start = false;
    bool anchored_end = false;
};

// The top-level alternatives of a pattern of the supported subset; nullopt with `error` set otherwise.
std::optional<std::vector<RegexBranch>> parse_pattern(std::string_view pattern, std::string& error);

// Converts an ECMA-262 regular expression of the supported subset into a GBNF expression for the content
// of a JSON string (between the quotes). Names rules through `add_rule` (body → rule name) and uses
// `any_char` as the rule for one arbitrary string character. Returns false with `error` set
// ("unsupported regular expression construct: ... at offset N") when the pattern is outside the subset.
bool pattern_to_gbnf(std::string_view pattern, const std::string& any_char,
                     const std::function<std::string(std::string)>& add_rule, std::string& expr,
                     std::string& error);

// ---- Member names judged by patterns (schema_names.cpp) ---------------------------------------------

// The member names an object may write beside its declared ones, as one deterministic automaton over the
// decoded characters of a name: the product of every pattern's automaton (searched anywhere unless
// anchored, as ECMA-262 does), the trie of the declared names (left out) and the limits of 'propertyNames'
// (names from an 'enum', a length range, patterns every name must match).
class NameAutomaton {
public:
    NameAutomaton();
    ~NameAutomaton();
    NameAutomaton(const NameAutomaton&) = delete;
    NameAutomaton& operator=(const NameAutomaton&) = delete;

    // Index of the pattern, or nullopt with `error` set when it is outside the supported subset or its
    // automaton grows beyond the limit. `required`: every name must match it.
    std::optional<std::size_t> add_pattern(std::string_view pattern, bool required, std::string& error);
    void exclude(const std::string& declared_name);
    void allow_only(const std::vector<std::string>& names);  // may be called again: the names in all lists
    void lengths(std::uint64_t low, std::optional<std::uint64_t> high);

    // Which patterns match `name`, and whether the limits of 'propertyNames' let it through.
    std::vector<bool> matches(std::string_view name);
    bool permits(std::string_view name);

    struct State {
        std::vector<std::pair<CodePoints, std::size_t>> next;
        bool can_end = false;          // the name may close here: not declared, and permitted
        std::vector<bool> matched;     // per pattern, where the name closes here
    };
    // The product from its start (state 0); nullopt when it has more than `limit` states.
    std::optional<std::vector<State>> build(std::size_t limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelko::llama_plugin::schema_detail
