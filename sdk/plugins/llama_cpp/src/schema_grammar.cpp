// JSON Schema to GBNF. A schema position is compiled as the conjunction of the schema objects that apply
// there (allOf members, $ref targets, anyOf branches distributed over their siblings), so merging needs no
// rewritten copies of the schema. Messages locate a keyword by searching the document for its node, which
// keeps JSON pointers off the conversion path.
#include "schema_grammar.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

using Json = nlohmann::ordered_json;
using namespace schema_detail;

// Carries the text of a rejection up through the recursive compile calls to schema_to_gbnf, which
// logs it and reports an error status. A position that merely accepts no value is another matter:
// it comes back as nullopt, because an enclosing anyOf or an optional property can still do
// without it.
class Rejected : public std::exception {
public:
    explicit Rejected(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Never returns, so code after a failed check can rely on the checked condition, and functions
// that end in a call need no dummy result.
template <typename... Args>
[[noreturn]] void reject(fmt::format_string<Args...> format, Args&&... args) {
    throw Rejected(fmt::format(format, std::forward<Args>(args)...));
}

// One bit per type, so a list of types is an OR and a conjunction of schemas is an AND. "number"
// is 16 | 32 = 48; joined with "integer" it leaves 48 & 16 = 16, which is an integer.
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

// These keys are skipped without a look at their values. Because $defs and definitions are among
// them, a definition is compiled only when a $ref leads to it, and an unsupported keyword in an
// unused definition does not reject the schema.
bool is_annotation(std::string_view key) {
    static const std::unordered_set<std::string_view> names = {
        "title", "description", "$schema",  "$id",       "$comment", "examples",
        "default", "deprecated", "readOnly", "writeOnly", "$defs",    "definitions"};
    return names.count(key) != 0;
}

// Keywords that only say where more keywords come from.
bool is_combinator(std::string_view key) { return key == "$ref" || key == "allOf" || key == "anyOf" || key == "oneOf"; }

// Rules emitted when used; value, object, array, string and ws read as in the built-in JSON grammar.
enum Prim : unsigned { kValue, kObjectRule, kArrayRule, kStringRule, kChar, kNumber, kIntegerRule, kKeyTail,
                       kDate, kTime, kDateTime, kUuid, kWs, kPrimCount };

constexpr unsigned bit(Prim p) { return 1u << p; }

// `needs` has the bits of the rules that the body names directly; run() adds the indirect ones. A
// body that names a further rule needs its bit here, or the grammar may refer to a rule that is
// never written.
struct PrimRule {
    const char* name;
    const char* body;
    unsigned needs;
};

// Indexed by Prim, so the rows must stay in the order of that enum. The date rule handles 29
// February apart from the other days: 2024 passes because 24 is a multiple of four, 2000 because
// its century 20 is one, and 1900 fails because 19 is not.
constexpr std::array<PrimRule, kPrimCount> kPrims = {{
    {"value", R"(object | array | string | number | ("true" | "false" | "null") ws)",
     bit(kObjectRule) | bit(kArrayRule) | bit(kStringRule) | bit(kNumber)},
    {"object", R"("{" ws (string ":" ws value ("," ws string ":" ws value)*)? "}" ws)", bit(kStringRule) | bit(kValue)},
    {"array", R"("[" ws (value ("," ws value)*)? "]" ws)", bit(kValue)},
    {"string", R"("\"" char* "\"" ws)", bit(kChar)},
    // Lone surrogate escapes are left out: JSON parsers refuse them.
    {"char",
     R"([\x20-\x21\x23-\x5B\x5D-\x7E\x80-\uD7FF\uE000-\U0010FFFF] | "\\" (["\\/bfnrt] | "u" ([0-9a-cA-Ce-fE-F] [0-9a-fA-F]{3} | [dD] [0-7] [0-9a-fA-F]{2} | [dD] [89abAB] [0-9a-fA-F]{2} "\\u" [dD] [c-fC-F] [0-9a-fA-F]{2})))",
     0},
    // Exponents of at most two digits keep every number within the range of a double.
    {"number", R"(("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9] [0-9]?)? ws)", 0},
    {"integer", R"("-"? ([0-9] | [1-9] [0-9]{0,15}) ws)", 0},
    {"key-tail", R"([\x20-\x21\x23-\x5B\x5D-\x7E\x80-\uD7FF\uE000-\U0010FFFF]* "\"")", 0},
    {"date",
     R"([0-9]{4} "-" ("0" [13578] "-" ("0" [1-9] | [12] [0-9] | "3" [01]) | "1" [02] "-" ("0" [1-9] | [12] [0-9] | "3" [01]) | ("0" [469] | "11") "-" ("0" [1-9] | [12] [0-9] | "30") | "02-" ("0" [1-9] | "1" [0-9] | "2" [0-8])) | ([0-9]{2} ("0" [48] | [2468] [048] | [13579] [26]) | ("0" [048] | [2468] [048] | [13579] [26]) "00") "-02-29")",
     0},
    {"time",
     R"(([01] [0-9] | "2" [0-3]) ":" [0-5] [0-9] ":" [0-5] [0-9] ("." [0-9]{1,9})? ("Z" | [+-] ([01] [0-9] | "2" [0-3]) ":" [0-5] [0-9]))",
     0},
    {"date-time", R"(date "T" time)", bit(kDate) | bit(kTime)},
    {"uuid", R"([0-9a-fA-F]{8} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{12})", 0},
    {"ws", R"(| " " | "\n" [ \t]{0,20})", 0},
}};

// GBNF for a single double quote, the delimiter of a JSON string in the generated text.
const std::string kQuote = R"("\"")";
// Ends in a blank so that the next expression can be appended directly.
const std::string kComma = R"("," ws )";
constexpr std::uint64_t kNoBound = 0x7FFFFFFF;  // larger upper bounds cannot matter to a generated text

// One schema object taking part at a position. `direct`: only its own assertions count; its $ref,
// allOf, anyOf and oneOf were already expanded by whoever put it here.
struct Part {
    // Identifies the schema by its address in the parsed document; two equal schemas at different
    // places are different parts.
    const Json* node;
    bool direct = false;
    // Length of the $ref chain that led here, checked against kMaxRefChain. allOf members inherit
    // it, while a branch of anyOf or oneOf starts again at zero.
    int hops = 0;
};

using Key = std::vector<std::pair<const Json*, bool>>;

// Kept per schema object instead of merged, because additionalProperties applies only to names
// missing from the properties beside it. With allOf, a name declared in one member can still fall
// under another member's additionalProperties.
struct ObjectPart {
    const Json* properties = nullptr;
    const Json* additional = nullptr;
};

// Kept per schema object for the same reason: items covers the positions after the prefixItems of
// its own object, and those prefixes can differ in length.
struct ArrayPart {
    const Json* prefix = nullptr;
    const Json* items = nullptr;
};

// The keywords of a conjunction of schema objects, merged. Pointers to keyword values locate messages.
struct Flat {
    // Each schema object that took part, marked direct. compile_choices adds one branch per choice
    // to this list and compiles the result, and the mark stops the combinators from being expanded
    // a second time.
    std::vector<Part> visited;
    const Json* impossible = nullptr;  // a `false` schema taking part
    // Starts with every type allowed and only loses bits.
    unsigned types = kAllTypes;
    const Json* type_node = nullptr;
    // Values allowed by enum and const, sorted. nullopt means that neither keyword was seen; an
    // empty list means that no value is left.
    std::optional<std::vector<const Json*>> values;
    const Json* values_node = nullptr;
    bool constrained = false;  // a keyword that applies to one type only
    // Per type, the first keyword an enum/const value cannot be checked against.
    std::pair<const char*, const Json*> opaque_string{}, opaque_object{}, opaque_array{};
    std::uint64_t min_length = 0;
    std::optional<std::uint64_t> max_length;
    const Json* min_length_node = nullptr;
    const Json* pattern = nullptr;
    const Json* format = nullptr;
    std::vector<ObjectPart> objects;
    std::vector<std::string> required;
    // Views into the strings of the parsed document, which outlives this object.
    std::unordered_set<std::string_view> required_names;
    std::vector<ArrayPart> arrays;
    std::uint64_t min_items = 0;
    std::optional<std::uint64_t> max_items;
    const Json* min_items_node = nullptr;
    // One value must satisfy a branch from each of these arrays at the same time.
    std::vector<const Json*> choices;  // anyOf/oneOf arrays
};

// Reads a count written as an integer or as a whole float, so 3.0 gives 3. UINT64_MAX marks a
// value that is no count, such as -1, 2.5 or a string. Larger counts are cut to kNoBound + 1,
// which keeps them apart from that marker and still shows that they exceed kNoBound. For floats
// the cut comes before the cast, since converting 1e300 to an integer would be undefined.
std::uint64_t read_count(const Json& v) {
    if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), kNoBound + 1);
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return std::min<std::uint64_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()), kNoBound + 1);
    }
    const double d = v.is_number_float() ? v.get<double>() : -1.0;
    if (d >= 0 && std::floor(d) == d) return static_cast<std::uint64_t>(std::min<double>(d, kNoBound + 1));
    return UINT64_MAX;
}

// Gives the single type bit of a value. A float without a fractional part counts as an integer, so
// 2.0 passes "type": "integer" and 2.5 does not.
unsigned value_type(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return kNull;
        case Json::value_t::boolean: return kBoolean;
        case Json::value_t::string: return kString;
        case Json::value_t::object: return kObject;
        case Json::value_t::array: return kArray;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            return std::isfinite(d) && std::floor(d) == d ? kInteger : kFraction;
        }
        default: return kInteger;
    }
}

// Decodes the fragment of a $ref: in "%24defs" the digits 2 and 4 give 2 * 16 + 4 = 36, the dollar
// sign. A percent sign without two hex digits after it is kept as it is.
std::string percent_decoded(std::string_view text) {
    const auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Rule names: letters, digits and '-'.
std::string sanitized(std::string_view hint) {
    std::string out;
    for (const char c : hint) {
        // Each run of other characters becomes one hyphen, with none at the start or the end: "my
        // key!" gives "my-key".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
        else if (!out.empty() && out.back() != '-') out += '-';
        // Hints grow with every nested property name, so the base of a name is cut at 40
        // characters.
        if (out.size() >= 40) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "schema" : out;
}

// Tells compile() that a body is nothing but the name of another rule. Literals, groups and
// sequences all contain a quote, bracket or blank and fail the test.
bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// "x?", "x*", "x{2,5}"...; "" when the count must be zero.
std::string repeated(const std::string& atom, std::uint64_t low, std::optional<std::uint64_t> high) {
    // An empty result means that the caller must leave the element out, along with the blank
    // before it.
    if (high && *high == 0) return "";
    if (high && low == 1 && *high == 1) return atom;
    if (high && low == 0 && *high == 1) return atom + "?";
    // The operator binds to the one element before it, so `atom` has to be a rule name or a
    // bracketed group. For x, a low of 0, 1 or 3 without an upper bound gives x*, x+ or x{3,}.
    if (!high) return low == 0 ? atom + "*" : low == 1 ? atom + "+" : fmt::format("{}{{{},}}", atom, low);
    if (low == *high) return fmt::format("{}{{{}}}", atom, low);
    return fmt::format("{}{{{},{}}}", atom, low, *high);
}

// Turns one parsed document into grammar text. compile() handles a position: it looks for an
// earlier result, has flatten() merge the schemas that apply there, and passes the merged keywords
// to compile_flat(), whose builders call compile() again for nested values. Nodes are recognised
// by address, so the document must outlive the converter and must not change. Names, sizes and
// results pile up in the members, so an instance serves one run().
class Converter {
public:
    explicit Converter(const Json& root) : root_(root) {
        // Reserved up front, so a definition called "string" or "root" gets a numbered name and
        // cannot clash with a built-in rule or the start rule.
        for (const auto& prim : kPrims) used_names_.insert(prim.name);
        used_names_.insert("root");
        for (const char* container : {"$defs", "definitions"}) {
            const auto defs = root_.find(container);
            if (defs == root_.end() || !defs->is_object()) continue;
            for (const auto& item : defs->items()) definitions_.emplace(&item.value(), item.key());
        }
    }

    std::string run() {
        // The first rule slot goes to this position, and name_of() relies on that to call slot 0
        // "root".
        const auto root = compile({Part{&root_}}, "root", 0);
        if (!root) reject("schema accepts no value: {}", reason(why_));
        std::string out;
        // A root that is only the name of another rule has no rule of its own. {"type": "string"}
        // compiles to "string", so the line "root ::= string" is put in front.
        if (*root != "root") out = "root ::= " + *root + "\n";
        for (const auto& rule : rules_) {
            // An empty body is a slot reserved by compile() for a position that turned out to need
            // no rule.
            if (!rule.body.empty()) out += rule.name + " ::= " + rule.body + "\n";
        }
        // Rule bodies contain "ws" as plain text without going through prim(), so it is always
        // marked as used.
        unsigned used = used_prims_ | bit(kWs);
        // Repeated because a needed rule may stand earlier in the table than the one that needs
        // it. From object alone, the first pass adds string, value and char, and the second adds
        // array and number through value.
        for (int pass = 0; pass < 3; ++pass) {
            for (unsigned p = 0; p < kPrimCount; ++p) {
                if (used & (1u << p)) used |= kPrims[p].needs;
            }
        }
        for (unsigned p = 0; p < kPrimCount; ++p) {
            if (used & (1u << p)) out += fmt::format("{} ::= {}\n", kPrims[p].name, kPrims[p].body);
        }
        return out;
    }

private:
    using Why = std::function<std::string()>;  // why a position accepts no value, built only when shown

    struct Rule {
        std::string name;
        std::string body;
    };

    // Result of one position, created before its body is compiled so that a recursive schema finds
    // it. Until `done` is set, a second visit gets only the name. Afterwards `expr` has the
    // finished expression, or is empty with `why` giving the reason.
    struct Entry {
        std::string hint;
        std::string name;  // given when the rule is emitted or referenced before it is finished
        // Index in rules_ reserved at creation, which puts a rule ahead of those it causes.
        std::size_t slot = 0;
        bool done = false;
        // Another body already contains this entry's name, so a rule under exactly that name has
        // to be written.
        bool referenced = false;
        std::optional<std::string> expr;
        Why why;
    };

    static std::string reason(const Why& why) { return why ? why() : "no value satisfies it"; }

    // "/a/b", or "(root)"; a node outside the document (an implied `true`) shows as the root. A depth-first
    // walk keeps the memory to the depth of the document.
    std::string where(const Json* target) const {
        struct Frame {
            const Json* node;
            Json::const_iterator next;
            std::size_t index;
        };
        std::vector<Frame> stack;
        std::vector<std::string> path;
        if (root_.is_structured()) stack.push_back({&root_, root_.begin(), 0});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.node->end()) {
                stack.pop_back();
                // The root's frame has no token in `path`, so the path is already empty when that
                // frame is dropped.
                if (!path.empty()) path.pop_back();
                continue;
            }
            const Json& child = *frame.next;
            std::string token = frame.node->is_object() ? pointer_token(frame.next.key()) : std::to_string(frame.index);
            ++frame.next;
            ++frame.index;
            // Compares addresses and not values, since equal schemas may occur in several places.
            if (&child == target) {
                std::string out;
                for (const auto& t : path) out += "/" + t;
                return out + "/" + token;
            }
            if (child.is_structured()) {
                path.push_back(std::move(token));
                stack.push_back({&child, child.begin(), 0});
            }
        }
        return "(root)";
    }

    // Escapes a key for a JSON pointer, so that "a/b" shows as "a~1b". resolve() undoes the same
    // escapes.
    static std::string pointer_token(std::string_view key) {
        std::string out;
        for (const char c : key) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        return out;
    }

    // Keeps only the node; the walk through the document in where() happens if the message is
    // really shown.
    Why because_false(const Json* node) {
        return [this, node] { return "'false' schema at " + where(node); };
    }

    // Returns the rule's name and marks the rule for output. Apart from ws, a built-in rule must
    // be named through this call, or run() will not write its definition.
    std::string prim(Prim p) {
        used_prims_ |= bit(p);
        return kPrims[p].name;
    }

    // Different hints may reduce to the same base. The first use of "item" keeps that name, the
    // second raises the counter to 1 and becomes "item-2", and the third becomes "item-3".
    std::string unique_name(std::string_view hint) {
        const std::string base = sanitized(hint);
        std::string name = base;
        // Counting per base keeps a thousand "x-tail" rules from retrying every earlier suffix.
        for (int& n = suffixes_[base]; !used_names_.insert(name).second;) name = fmt::format("{}-{}", base, ++n + 1);
        return name;
    }

    // Names are given out only on demand, so a position that ends up as another rule's name uses
    // up none.
    const std::string& name_of(Entry& entry) {
        if (entry.name.empty()) entry.name = entry.slot == 0 ? "root" : unique_name(entry.hint);
        return entry.name;
    }

    // Adds to a running total that is never reduced, which stops a schema that expands into a huge
    // grammar while it is still being built.
    void charge(std::size_t bytes, const Json* node) {
        size_ += bytes;
        if (size_ > kMaxGrammarBytes) reject("grammar size limit ({} bytes) exceeded at {}", kMaxGrammarBytes, where(node));
    }

    // A helper rule; identical bodies share one rule.
    std::string add_rule(std::string_view hint, std::string body, const Json* node) {
        if (const auto it = body_names_.find(body); it != body_names_.end()) return it->second;
        std::string name = unique_name(hint);
        // The six extra bytes are " ::= " and the line break that run() writes around the rule.
        charge(name.size() + body.size() + 6, node);
        body_names_.emplace(body, name);
        rules_.push_back({name, std::move(body)});
        return name;
    }

    // Finds the schema that a local reference points to. For "#/$defs/a~1b" it steps from the root
    // to "$defs" and then to the key "a/b"; a bare "#" is the root itself. The result is a node of
    // the document and not a copy, so every reference to it shares the same address.
    const Json& resolve(const Json& ref) const {
        if (!ref.is_string()) reject("keyword '$ref' must be a string at {}", where(&ref));
        const std::string& text = ref.get_ref<const std::string&>();
        if (text.empty() || text[0] != '#') {
            reject("unsupported $ref '{}' at {}: only references into this schema ('#...') are supported", text,
                   where(&ref));
        }
        // Percent escapes belong to the URI and are undone before the pointer is split at its
        // slashes.
        const std::string fragment = percent_decoded(std::string_view(text).substr(1));
        if (!fragment.empty() && fragment[0] != '/') {
            reject("unsupported $ref '{}' at {}: anchors are not supported", text, where(&ref));
        }
        const Json* node = &root_;
        for (std::size_t pos = 0; pos < fragment.size();) {
            // `pos` stands on a slash and the token runs to the next one or to the end of the
            // text.
            const std::size_t next = std::min(fragment.find('/', pos + 1), fragment.size());
            std::string token;
            for (std::size_t i = pos + 1; i < next; ++i) {
                // Both escapes are decoded in one pass from left to right, so "~01" gives "~1" and
                // is not decoded again into a slash.
                const bool escape = fragment[i] == '~' && i + 1 < next && (fragment[i + 1] == '0' || fragment[i + 1] == '1');
                token += escape ? (fragment[++i] == '0' ? '~' : '/') : fragment[i];
            }
            pos = next;
            const Json* found = nullptr;
            if (node->is_object()) {
                if (const auto it = node->find(token); it != node->end()) found = &*it;
            } else if (node->is_array() && !token.empty() && token.size() < 10 &&
                       std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                // The token has at most nine digits here, so the conversion cannot overflow.
                if (const std::size_t index = std::stoul(token); index < node->size()) found = &(*node)[index];
            }
            if (found == nullptr) reject("unresolvable $ref '{}' at {}", text, where(&ref));
            node = found;
        }
        if (!node->is_object() && !node->is_boolean()) reject("$ref '{}' at {} does not point to a schema", text, where(&ref));
        return *node;
    }

    // Whether the part restricts anything by itself. Annotations do not, and neither do the
    // combinators of a direct part, since those were expanded already. Anything but an object
    // counts as an assertion.
    static bool has_assertions(const Part& part) {
        if (!part.node->is_object()) return true;
        return std::any_of(part.node->items().begin(), part.node->items().end(), [&](const auto& item) {
            return !is_annotation(item.key()) && !(part.direct && is_combinator(item.key()));
        });
    }

    // True when $ref is the only key besides annotations. A reference with other keywords beside
    // it has to go through flatten(), where both sides are merged.
    static bool is_pure_ref(const Part& part) {
        if (part.direct || !part.node->is_object() || !part.node->contains("$ref")) return false;
        return std::all_of(part.node->items().begin(), part.node->items().end(),
                           [](const auto& item) { return item.key() == "$ref" || is_annotation(item.key()); });
    }

    // Follows references that carry nothing else, so that every use of a definition shares its rule.
    void follow_refs(Part& part) const {
        std::vector<const Json*> chain;
        while (is_pure_ref(part)) {
            const Json& ref = (*part.node)["$ref"];
            // Returning to a node of this chain means that the references never reach a schema
            // with content.
            if (std::find(chain.begin(), chain.end(), part.node) != chain.end()) {
                reject("$ref cycle at {}: the references lead back to themselves", where(&ref));
            }
            if (++part.hops > kMaxRefChain) reject("reference chain limit ({}) exceeded at {}", kMaxRefChain, where(&ref));
            chain.push_back(part.node);
            part.node = &resolve(ref);
        }
    }

    // Identity of a position in memo_. Sorting and removing duplicates makes the same schemas give
    // the same key whatever order they were collected in.
    static Key key_of(const std::vector<Part>& parts) {
        Key key;
        for (const auto& p : parts) key.emplace_back(p.node, p.direct);
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
        // A schema taken whole already contains its own assertions.
        std::erase_if(key, [&](const auto& k) {
            return k.second && std::binary_search(key.begin(), key.end(), std::make_pair(k.first, false));
        });
        return key;
    }

    // The GBNF expression (a rule name) for a position where all `parts` apply; nullopt when no value can
    // satisfy them, with `why_` set.
    std::optional<std::string> compile(std::vector<Part> parts, std::string hint, int depth) {
        // Every nested property, item or branch adds one level, so this bounds the recursion
        // before it can use up the stack.
        if (depth > kMaxDepth) reject("nesting depth limit ({}) exceeded at {}", kMaxDepth, where(parts.front().node));
        std::vector<Part> kept;
        for (auto& part : parts) {
            follow_refs(part);
            if (part.node->is_boolean()) {
                // `true` restricts nothing and drops out of the conjunction, while a single
                // `false` empties the whole position.
                if (part.node->get<bool>()) continue;
                why_ = because_false(part.node);
                return std::nullopt;
            }
            if (!part.node->is_object()) reject("schema must be an object or a boolean at {}", where(part.node));
            if (has_assertions(part)) kept.push_back(part);
        }
        // Nothing is left that restricts the value, so any JSON value will do.
        if (kept.empty()) return prim(kValue);
        if (kept.size() == 1) {
            // A definition's rule is named after the definition.
            if (const auto def = definitions_.find(kept[0].node); def != definitions_.end()) hint = def->second;
        }
        // std::map keeps its elements in place as it grows, so `entry` and the key addresses
        // stored in head_ stay valid through the recursive calls below.
        const auto [it, inserted] = memo_.try_emplace(key_of(kept));
        Entry& entry = it->second;
        if (!inserted) {
            if (entry.done) {
                // why_ may have been overwritten since this entry failed, so its own reason is put
                // back for the caller.
                if (!entry.expr) why_ = entry.why;
                return entry.expr;
            }
            // The entry is still being compiled. If no bracket has been opened since it was
            // entered, its rule would begin with itself and could never consume input, as in
            // {"anyOf": [{"$ref": "#"}, {"type": "null"}]}. Recursion below a brace is fine:
            // {"properties": {"next": {"$ref": "#"}}} just uses the name "root" inside the object.
            if (std::find(head_.begin(), head_.end(), &it->first) != head_.end()) {
                reject("recursive $ref at {} does not consume input before recursing (left recursion)",
                       where(kept.front().node));
            }
            entry.referenced = true;
            return name_of(entry);
        }
        const Json* node = kept.front().node;
        // A flat charge per position, so schemas that produce little text but very many positions
        // still reach the limit.
        charge(kSubschemaCost, node);
        entry.hint = std::move(hint);
        // The slot is taken before the body is compiled, because nested positions append rules of
        // their own meanwhile.
        entry.slot = rules_.size();
        rules_.push_back({});

        head_.push_back(&it->first);
        auto body = compile_flat(flatten(std::move(kept)), entry.hint, node, depth);
        head_.pop_back();

        entry.done = true;
        if (!body) {
            // Another body already names this rule, so it can be neither written nor silently left
            // out.
            if (entry.referenced) reject("schema at {} accepts no value but refers to itself: {}", where(node), reason(why_));
            entry.why = why_;
            return std::nullopt;
        }
        if (!entry.referenced) {
            // A body that is only a rule name, or that equals an existing rule, is replaced by
            // that name and the slot stays empty. This holds only while nobody has been given this
            // entry's own name.
            if (is_identifier(*body)) return entry.expr = std::move(body);
            if (const auto found = body_names_.find(*body); found != body_names_.end()) return entry.expr = found->second;
        }
        const std::string& name = name_of(entry);
        charge(name.size() + body->size() + 6, node);
        body_names_.emplace(*body, name);
        // The vector may have been reallocated by nested calls, which is why the slot is kept as
        // an index and not as a reference.
        rules_[entry.slot] = {name, std::move(*body)};
        return entry.expr = name;
    }

    // Merges all parts into one Flat, following $ref and allOf as it goes. anyOf and oneOf are
    // only collected, since their branches are alternatives and cannot be merged into one set of
    // keywords. Keywords that restrict the same thing are tightened in read_keyword.
    Flat flatten(std::vector<Part> parts) const {
        Flat f;
        std::set<std::pair<const Json*, bool>> seen;
        // The last element is taken first, so the parts go in reversed to come out in the order
        // written. The members found below are added the same way.
        std::vector<Part> work(parts.rbegin(), parts.rend());
        while (!work.empty()) {
            const Part p = work.back();
            work.pop_back();
            // Ends reference loops through allOf or $ref: a schema that is required twice adds
            // nothing the second time.
            if (!seen.emplace(p.node, p.direct).second) continue;
            if (p.node->is_boolean()) {
                if (!p.node->get<bool>() && !f.impossible) f.impossible = p.node;
                continue;
            }
            if (!p.node->is_object()) reject("schema must be an object or a boolean at {}", where(p.node));
            f.visited.push_back({p.node, true, p.hops});
            ObjectPart object;
            ArrayPart array;
            std::vector<Part> members;
            for (const auto& item : p.node->items()) {
                const std::string& k = item.key();
                const Json& v = item.value();
                if (is_annotation(k)) continue;
                if (is_combinator(k)) {
                    if (k != "$ref" && (!v.is_array() || v.empty())) {
                        reject("keyword '{}' must be a non-empty array at {}", k, where(&v));
                    }
                    // The shape of the combinator is still checked for a direct part, but its
                    // contents were expanded earlier.
                    if (p.direct) continue;
                    if (k == "$ref") {
                        if (p.hops + 1 > kMaxRefChain) reject("reference chain limit ({}) exceeded at {}", kMaxRefChain, where(&v));
                        members.push_back({&resolve(v), false, p.hops + 1});
                    } else if (k == "allOf") {
                        for (const auto& member : v) members.push_back({&member, false, p.hops});
                    } else {
                        // anyOf and oneOf share one list and are treated alike from here on.
                        f.choices.push_back(&v);
                    }
                    continue;
                }
                read_keyword(f, k, v, object, array, p.node);
            }
            if (object.properties || object.additional) f.objects.push_back(object);
            if (array.prefix || array.items) f.arrays.push_back(array);
            work.insert(work.end(), members.rbegin(), members.rend());
        }
        return f;
    }

    // Checks one keyword and merges it into `f`. The properties and items families go into
    // `object` and `array` instead, which flatten() appends once all keys of the schema object are
    // read. Any keyword without a branch here rejects the schema, so no restriction is dropped
    // unnoticed.
    void read_keyword(Flat& f, const std::string& k, const Json& v, ObjectPart& object, ArrayPart& array,
                      const Json* owner) const {
        const auto count = [&] {
            const std::uint64_t n = read_count(v);
            if (n == UINT64_MAX) reject("keyword '{}' must be a non-negative integer at {}", k, where(&v));
            f.constrained = true;
            return n;
        };
        // Remembers the first keyword of this kind. satisfies() does not evaluate these keywords
        // against a given value and rejects the schema if one meets an enum or const of that type.
        const auto opaque = [&](std::pair<const char*, const Json*>& slot, const char* keyword) {
            f.constrained = true;
            if (!slot.second) slot = {keyword, &v};
        };
        const auto schema = [&](const char* keyword) {
            if (!v.is_object() && !v.is_boolean()) reject("keyword '{}' must be a schema at {}", keyword, where(&v));
        };
        if (k == "type") {
            const auto one = [&](const Json& name) -> unsigned {
                static const std::pair<std::string_view, unsigned> kNames[] = {
                    {"null", kNull},       {"boolean", kBoolean},            {"object", kObject}, {"array", kArray},
                    {"integer", kInteger}, {"number", kInteger | kFraction}, {"string", kString}};
                if (!name.is_string()) reject("keyword 'type' must name types at {}", where(&name));
                for (const auto& [n, bits] : kNames) {
                    if (name.get_ref<const std::string&>() == n) return bits;
                }
                reject("unsupported type '{}' at {}", name.get_ref<const std::string&>(), where(&name));
            };
            if (v.is_array() && v.empty()) reject("keyword 'type' must not be an empty array at {}", where(&v));
            unsigned bits = 0;
            if (v.is_array()) {
                for (const auto& name : v) bits |= one(name);
            } else {
                bits = one(v);
            }
            // A list of types is a union, but separate type keywords must all hold, hence the AND.
            f.types &= bits;
            if (!f.type_node) f.type_node = &v;
        } else if (k == "enum" || k == "const") {
            if (k == "enum" && !v.is_array()) reject("keyword 'enum' must be an array at {}", where(&v));
            check_value_depth(v);
            std::vector<const Json*> values;
            if (k == "enum") {
                for (const auto& e : v) values.push_back(&e);
            } else {
                values.push_back(&v);
            }
            // Sorted, so that intersecting two long lists stays cheap.
            const auto less = [](const Json* a, const Json* b) { return *a < *b; };
            std::sort(values.begin(), values.end(), less);
            if (f.values) {
                std::vector<const Json*> both;
                // Both lists are sorted by the same comparison, as set_intersection requires.
                // Numbers compare by value, so a const of 1 meets an enum that contains 1.0.
                std::set_intersection(f.values->begin(), f.values->end(), values.begin(), values.end(),
                                      std::back_inserter(both), less);
                f.values = std::move(both);
            } else {
                f.values = std::move(values);
            }
            if (!f.values_node) f.values_node = &v;
        } else if (k == "minLength") {
            // Of several lower bounds the largest wins, and of several upper bounds the smallest:
            // minLength 2 and 5 give 5, maxLength 8 and 6 give 6.
            f.min_length = std::max(f.min_length, count());
            if (!f.min_length_node) f.min_length_node = &v;
        } else if (k == "maxLength") {
            const std::uint64_t n = count();
            f.max_length = std::min(f.max_length.value_or(n), n);
        } else if (k == "minItems") {
            f.min_items = std::max(f.min_items, count());
            if (!f.min_items_node) f.min_items_node = &v;
        } else if (k == "maxItems") {
            const std::uint64_t n = count();
            f.max_items = std::min(f.max_items.value_or(n), n);
        } else if (k == "pattern" || k == "format") {
            if (!v.is_string()) reject("keyword '{}' must be a string at {}", k, where(&v));
            if (k == "format") {
                const auto& name = v.get_ref<const std::string&>();
                if (name != "date" && name != "time" && name != "date-time" && name != "uuid") {
                    reject("unsupported format '{}' at {}", name, where(&v));
                }
            }
            const Json*& slot = k == "pattern" ? f.pattern : f.format;
            // Two patterns or formats would need an intersection of their languages. The same
            // value given twice is harmless and is accepted.
            if (slot != nullptr && *slot != v) reject("cannot combine two different '{}' values at {}", k, where(&v));
            if (slot == nullptr) slot = &v;
            opaque(f.opaque_string, k == "pattern" ? "pattern" : "format");
        } else if (k == "properties") {
            if (!v.is_object()) reject("keyword 'properties' must be an object at {}", where(&v));
            object.properties = &v;
            opaque(f.opaque_object, "properties");
        } else if (k == "additionalProperties") {
            schema("additionalProperties");
            object.additional = &v;
            opaque(f.opaque_object, "additionalProperties");
        } else if (k == "required") {
            if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& n) { return n.is_string(); })) {
                reject("keyword 'required' must be an array of strings at {}", where(&v));
            }
            for (const auto& name : v) {
                const auto& s = name.get_ref<const std::string&>();
                // Duplicates are dropped while the order of first mention is kept, since it
                // decides where undeclared members stand in the object.
                if (f.required_names.insert(s).second) f.required.push_back(s);
            }
            f.constrained = true;
        } else if (k == "items") {
            if (v.is_array()) reject("the array form of 'items' at {} is not supported (use 'prefixItems')", where(&v));
            schema("items");
            array.items = &v;
            opaque(f.opaque_array, "items");
        } else if (k == "prefixItems") {
            if (!v.is_array()) reject("keyword 'prefixItems' must be an array at {}", where(&v));
            array.prefix = &v;
            opaque(f.opaque_array, "prefixItems");
        } else {
            reject("unsupported keyword '{}' at {}", k, where(owner));
        }
    }

    // enum and const values are compared and printed recursively; their nesting is bounded first.
    void check_value_depth(const Json& value) const {
        // Uses its own stack, so a deeply nested value cannot exhaust the call stack during the
        // check itself.
        std::vector<std::pair<const Json*, int>> stack = {{&value, 0}};
        while (!stack.empty()) {
            const auto [v, depth] = stack.back();
            stack.pop_back();
            if (depth > kMaxDepth) reject("nesting depth limit ({}) exceeded at {}", kMaxDepth, where(&value));
            if (v->is_structured()) {
                for (const auto& element : *v) stack.emplace_back(&element, depth + 1);
            }
        }
    }

    // Picks the form of a merged position, and the order of the cases matters. `false` beats
    // everything, choices are expanded before any other keyword is used, and a list of values
    // replaces the type rules. Otherwise each allowed type adds an alternative. On nullopt, why_
    // has been set here or by the builder that failed.
    std::optional<std::string> compile_flat(const Flat& f, const std::string& hint, const Json* node, int depth) {
        if (f.impossible) {
            why_ = because_false(f.impossible);
            return std::nullopt;
        }
        // The other keywords are not lost: each alternative is compiled together with f.visited,
        // which contains them.
        if (!f.choices.empty()) return compile_choices(f, hint, depth);
        std::vector<std::string> alts;
        if (f.values) {
            for (const Json* v : *f.values) {
                if (satisfies(*v, f)) alts.push_back(literal(*v));
            }
            // Sorting brings equal literals together, so a value listed twice gives one
            // alternative.
            std::sort(alts.begin(), alts.end());
            alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
            if (alts.empty()) {
                why_ = [this, at = f.values_node] {
                    return "no value of the 'enum' or 'const' at " + where(at) + " satisfies the schema";
                };
                return std::nullopt;
            }
            return join(alts, " | ");
        }
        if (f.types == kAllTypes && !f.constrained) return prim(kValue);
        if (f.types & kObject) {
            if (auto e = compile_object(f, hint, node, depth)) alts.push_back(std::move(*e));
        }
        if (f.types & kArray) {
            if (auto e = compile_array(f, hint, node, depth)) alts.push_back(std::move(*e));
        }
        if (f.types & kString) {
            if (auto e = compile_string(f, hint, node)) alts.push_back(std::move(*e));
        }
        // kFraction is only ever set along with kInteger, and the number rule matches whole
        // numbers too, so one alternative covers both.
        if (f.types & kFraction) alts.push_back(prim(kNumber));
        else if (f.types & kInteger) alts.push_back(prim(kIntegerRule));
        if (f.types & kBoolean) alts.push_back(R"(("true" | "false") ws)");
        if (f.types & kNull) alts.push_back(R"("null" ws)");
        if (alts.empty()) {
            // With any type left, only the object, array and string builders can have failed, and
            // they leave their own reason in why_.
            if (f.types == 0) {
                why_ = [this, at = f.type_node] { return "the 'type' values at " + where(at) + " have no type in common"; };
            }
            return std::nullopt;
        }
        return join(alts, " | ");
    }

    // Distributes the branches over the keywords beside them: every combination with one branch
    // from each array is compiled as a conjunction of its own. Combinations that accept no value
    // drop out, and the position fails only when all of them do.
    std::optional<std::string> compile_choices(const Flat& f, const std::string& hint, int depth) {
        std::size_t total = 1;
        for (const Json* c : f.choices) {
            total *= c->size();
            // Checked after every factor, so the product is stopped long before it could overflow.
            if (total > kMaxAlternatives) {
                reject("grammar size limit: 'anyOf'/'oneOf' at {} combine into more than {} alternatives", where(c),
                       kMaxAlternatives);
            }
        }
        std::vector<std::string> alts;
        for (std::size_t index = 0; index < total; ++index) {
            std::vector<Part> parts = f.visited;
            std::size_t rest = index;
            for (const Json* c : f.choices) {
                // Reads `index` as a number with one digit per array. With arrays of 2 and 3
                // branches there are 6 combinations; index 5 takes branch 5 % 2 = 1 of the first,
                // and then 5 / 2 = 2 takes branch 2 % 3 = 2 of the second.
                parts.push_back({&(*c)[rest % c->size()]});
                rest /= c->size();
            }
            if (auto e = compile(std::move(parts), hint, depth + 1)) {
                // Combinations that compile to the same rule name are listed once.
                if (std::find(alts.begin(), alts.end(), *e) == alts.end()) alts.push_back(std::move(*e));
            }
        }
        if (alts.empty()) {
            why_ = [this, at = f.choices.front()] {
                return "no alternative of the 'anyOf'/'oneOf' at " + where(at) + " accepts a value";
            };
            return std::nullopt;
        }
        return join(alts, " | ");
    }

    // Whether an enum/const value passes the other keywords of its schema.
    bool satisfies(const Json& v, const Flat& f) const {
        const unsigned type = value_type(v);
        if (!(type & f.types)) return false;
        const auto opaque = [this](const std::pair<const char*, const Json*>& slot) {
            // Reached only for values of the matching type, so an enum of strings beside
            // "properties" is still accepted.
            if (slot.second) {
                reject("keyword '{}' at {} cannot be combined with 'enum' or 'const'", slot.first, where(slot.second));
            }
        };
        if (type == kString) {
            opaque(f.opaque_string);
            const auto& text = v.get_ref<const std::string&>();
            // Counts characters and not bytes by skipping UTF-8 continuation bytes, which have the
            // form 10xxxxxx. The two bytes C3 A9 of "é" count as one.
            const auto length = static_cast<std::uint64_t>(std::count_if(
                text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
            // Without an upper bound the length is compared with itself, which always holds.
            return length >= f.min_length && length <= f.max_length.value_or(length);
        }
        if (type == kArray) {
            opaque(f.opaque_array);
            return v.size() >= f.min_items && v.size() <= f.max_items.value_or(v.size());
        }
        if (type == kObject) {
            opaque(f.opaque_object);
            return std::all_of(f.required.begin(), f.required.end(), [&v](const std::string& k) { return v.contains(k); });
        }
        return true;
    }

    // Exactly this JSON value, with whitespace between tokens as anywhere else.
    static std::string literal(const Json& v) {
        std::vector<std::string> parts;
        if (v.is_object()) {
            for (const auto& item : v.items()) {
                // The key is first written as JSON, with its quotes and escapes, and then quoted
                // again as a GBNF literal. Members appear in the order the schema gives them.
                parts.push_back(gbnf_literal(Json(item.key()).dump()) + R"( ws ":" ws )" + literal(item.value()));
            }
            return R"("{" ws )" + (parts.empty() ? "" : join(parts, " " + kComma) + " ") + R"("}" ws)";
        }
        if (v.is_array()) {
            for (const auto& e : v) parts.push_back(literal(e));
            return R"("[" ws )" + (parts.empty() ? "" : join(parts, " " + kComma) + " ") + R"("]" ws)";
        }
        return gbnf_literal(v.dump()) + " ws";
    }

    // Builds a string from a format, a pattern or length bounds, in that order of preference.
    // Combinations that cannot be expressed are rejected rather than loosened, while bounds that
    // contradict each other give nullopt.
    std::optional<std::string> compile_string(const Flat& f, const std::string& hint, const Json* node) {
        const bool has_length = f.min_length > 0 || f.max_length.has_value();
        if (f.format) {
            if (f.pattern) reject("keyword 'format' at {} cannot be combined with 'pattern'", where(f.format));
            const std::string& format = f.format->get_ref<const std::string&>();
            const Prim p = format == "date" ? kDate : format == "time" ? kTime : format == "date-time" ? kDateTime : kUuid;
            // Length bounds are accepted when every string of the format already meets them.
            const auto [shortest, longest] = p == kDate ? std::pair(10u, 10u) : p == kTime ? std::pair(9u, 24u)
                                           : p == kDateTime ? std::pair(20u, 35u) : std::pair(36u, 36u);
            // The shortest time, 12:30:45Z, has 9 characters. The longest has 8 for the clock, 10
            // for the point and nine digits, and 6 for an offset, which makes 24. Date and "T" add
            // 11, giving 20 to 35. So minLength 20 is fine for date-time and minLength 21 is
            // rejected.
            if (f.min_length > shortest || f.max_length.value_or(longest) < longest) {
                reject("keyword 'format' at {} cannot be combined with 'minLength'/'maxLength' that exclude some "
                       "'{}' strings ({} to {} characters)", where(f.format), format, shortest, longest);
            }
            return kQuote + " " + prim(p) + " " + kQuote + " ws";
        }
        if (f.pattern) {
            if (has_length) {
                reject("keyword 'pattern' at {} cannot be combined with 'minLength'/'maxLength'", where(f.pattern));
            }
            std::string expr, error;
            // Lets the pattern translator move parts of its expression into helper rules, where
            // equal parts share one rule.
            const auto add = [&](std::string body) { return add_rule(hint + "-pattern", std::move(body), node); };
            if (!pattern_to_gbnf(f.pattern->get_ref<const std::string&>(), prim(kChar), add, expr, error)) {
                reject("{} in 'pattern' at {}", error, where(f.pattern));
            }
            return kQuote + " " + expr + " " + kQuote + " ws";
        }
        if (!has_length) return prim(kStringRule);
        // read_count cuts huge bounds to kNoBound + 1, which is treated here as having no upper
        // bound.
        const auto high = f.max_length && *f.max_length <= kNoBound ? f.max_length : std::nullopt;
        if (high && f.min_length > *high) {
            why_ = [this, at = f.min_length_node] { return "'minLength' is greater than 'maxLength' at " + where(at); };
            return std::nullopt;
        }
        if (f.min_length > kMaxLowerBound) {
            reject("repetition limit ({}) exceeded by 'minLength' at {}", kMaxLowerBound, where(f.min_length_node));
        }
        const std::string chars = repeated(prim(kChar), f.min_length, high);
        // With maxLength 0 there is no character part and only the two quotes remain.
        return kQuote + (chars.empty() ? "" : " " + chars) + " " + kQuote + " ws";
    }

    // Builds an object whose members come in one fixed order: declared properties first, then
    // required names without a declaration, then additional ones. The fixed order keeps the
    // grammar small, because no permutations are listed. An optional property that accepts no
    // value is left out, while a required one makes the whole object impossible.
    std::optional<std::string> compile_object(const Flat& f, const std::string& hint, const Json* node, int depth) {
        if (f.objects.empty() && f.required.empty()) return prim(kObjectRule);
        // Members in the order written; ordered_json looks names up linearly, hence the indexes.
        std::vector<std::string> keys;
        // One index per schema object, because whether a name is declared has to be answered
        // separately for each.
        std::vector<std::unordered_map<std::string_view, const Json*>> declared(f.objects.size());
        std::unordered_set<std::string_view> known;
        for (std::size_t o = 0; o < f.objects.size(); ++o) {
            if (!f.objects[o].properties) continue;
            for (const auto& item : f.objects[o].properties->items()) {
                declared[o].emplace(item.key(), &item.value());
                if (known.insert(item.key()).second) keys.push_back(item.key());
            }
        }
        // A required name that no properties keyword declares still has to appear, so it gets a
        // member of its own.
        for (const auto& r : f.required) {
            if (known.insert(r).second) keys.push_back(r);
        }
        struct Member {
            std::string expr;
            bool required;
        };
        std::vector<Member> members;
        // The opening brace consumes input, so the positions entered so far may be used again
        // inside without being left recursive. The saved list has to return on every normal exit,
        // because each enclosing compile() pops its own entry.
        const auto saved_head = std::exchange(head_, {});
        for (const auto& key : keys) {
            std::vector<Part> parts;
            for (std::size_t o = 0; o < f.objects.size(); ++o) {
                // Every schema object has its say about every name, through the declaration or,
                // failing that, through additionalProperties. If none says anything, any value is
                // allowed.
                if (const auto found = declared[o].find(key); found != declared[o].end()) parts.push_back({found->second});
                else if (f.objects[o].additional) parts.push_back({f.objects[o].additional});
            }
            const bool required = f.required_names.count(key) != 0;
            auto expr = parts.empty() ? prim(kValue) : compile(std::move(parts), hint + "-" + key, depth + 1);
            if (!expr) {
                if (!required) continue;
                head_ = saved_head;
                // Copies the inner reason now, because why_ is overwritten by the next failure.
                why_ = [this, key, node, inner = why_] {
                    return fmt::format("required property '{}' at {} accepts no value ({})", key, where(node), reason(inner));
                };
                return std::nullopt;
            }
            members.push_back({gbnf_literal(Json(key).dump()) + R"( ws ":" ws )" + *expr, required});
        }
        std::vector<Part> additional;
        for (const auto& op : f.objects) {
            if (op.additional) additional.push_back({op.additional});
        }
        // No additionalProperties keyword at all means that further members may have any value.
        if (additional.empty()) additional.push_back({&kTrue});
        std::optional<std::string> extra = compile(std::move(additional), hint + "-additional", depth + 1);
        head_ = saved_head;
        if (extra) {
            const auto add = [&](std::string body) { return add_rule(hint + "-key", std::move(body), node); };
            // Takes all of `keys` and not just the members kept, so a property declared `false`
            // cannot come back as an additional one.
            const std::string name =
                keys.empty() ? "(" + kQuote + " " + prim(kChar) + "* " + kQuote + ")" : names_except(keys, prim(kKeyTail), add);
            extra = name + R"( ws ":" ws )" + *extra;
        }

        std::string body;
        // A required member is a fixed point for the commas: optional members before it bring
        // their comma behind them, and all members after it bring theirs in front. For optional a,
        // required b and optional c this gives (a ",")? b ("," c)?, which is well formed whichever
        // options are used.
        const auto first_required = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.required; });
        if (first_required != members.end()) {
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
            // When only additional members appear, the first has no comma and the others follow
            // through the tail.
            if (extra) starts.push_back(*extra + " " + tail);
            // Runs backwards, because the start with member i needs the tail of all members after
            // it. For optional a and b without extras, b is a start by itself, the tail rule
            // becomes ("," b)?, and the other start is a followed by that tail. The result is (a
            // tail | b)?.
            for (std::size_t i = members.size(); i-- > 0;) {
                starts.push_back(members[i].expr + (tail.empty() ? "" : " " + tail));
                if (i == 0) break;
                const std::string step = "(" + kComma + members[i].expr + ")?";
                // As a rule of its own the tail is written once and then named, so the text grows
                // with the number of members and not with its square.
                tail = add_rule(hint + "-tail", tail.empty() ? step : step + " " + tail, node);
            }
            // The starts were collected from the back, so this restores the written order with
            // additional members last.
            std::reverse(starts.begin(), starts.end());
            body = "(" + join(starts, " | ") + ")?";
        }
        return R"("{" ws )" + (body.empty() ? "" : body + " ") + R"("}" ws)";
    }

    // Builds an array from fixed leading positions and a repeated rest. `cap` is the greatest
    // length still possible: it begins as maxItems and shrinks when a position accepts no value.
    // The array is impossible only when minItems exceeds that length.
    std::optional<std::string> compile_array(const Flat& f, const std::string& hint, const Json* node, int depth) {
        if (f.arrays.empty() && f.min_items == 0 && !f.max_items) return prim(kArrayRule);
        if (f.min_items > kMaxLowerBound) {
            reject("repetition limit ({}) exceeded by 'minItems' at {}", kMaxLowerBound, where(f.min_items_node));
        }
        std::size_t prefix_size = 0;
        for (const auto& ap : f.arrays) {
            if (ap.prefix) prefix_size = std::max(prefix_size, ap.prefix->size());
        }
        auto cap = f.max_items && *f.max_items <= kNoBound ? f.max_items : std::nullopt;
        const auto lower_cap = [&cap](std::uint64_t n) { cap = std::min(cap.value_or(n), n); };
        const auto saved_head = std::exchange(head_, {});
        std::vector<std::string> prefix;
        // Positions beyond maxItems can never occur, so they are not compiled and cannot cause a
        // rejection.
        for (std::size_t i = 0; i < prefix_size && (!cap || i < *cap); ++i) {
            std::vector<Part> parts;
            for (const auto& ap : f.arrays) {
                // Each schema object rules position i by its own prefix or, past the end of that,
                // by its items. An object with neither for this position adds nothing.
                if (ap.prefix && i < ap.prefix->size()) parts.push_back({&(*ap.prefix)[i]});
                else if (ap.items) parts.push_back({ap.items});
            }
            auto expr = parts.empty() ? prim(kValue) : compile(std::move(parts), fmt::format("{}-{}", hint, i), depth + 1);
            if (!expr) {
                // An element that cannot exist only ends the array before it. If position 2
                // accepts no value, arrays of up to two elements remain.
                lower_cap(i);
                break;
            }
            prefix.push_back(std::move(*expr));
        }
        std::optional<std::string> rest;
        // The rest matters only when the whole prefix can be present and there is room after it.
        // This also ensures that `high` is at least 1 below.
        if (prefix.size() == prefix_size && (!cap || *cap > prefix_size)) {
            std::vector<Part> parts;
            for (const auto& ap : f.arrays) {
                if (ap.items) parts.push_back({ap.items});
            }
            rest = parts.empty() ? prim(kValue) : compile(std::move(parts), hint + "-item", depth + 1);
        }
        // Nothing can follow the prefix, so its length becomes the limit; "items": false after two
        // prefix items caps the array at 2.
        if (!rest) lower_cap(prefix.size());
        head_ = saved_head;
        if (cap && f.min_items > *cap) {
            why_ = [this, at = f.min_items_node] { return "no array satisfies 'minItems' at " + where(at); };
            return std::nullopt;
        }
        std::string elements;
        if (rest) {
            // The prefix already counts towards minItems, and the subtraction is guarded because
            // the values are unsigned.
            const std::uint64_t low = f.min_items > prefix.size() ? f.min_items - prefix.size() : 0;
            const auto high = cap ? std::optional<std::uint64_t>(*cap - prefix.size()) : std::nullopt;
            const std::string more = add_rule(hint + "-more", kComma + *rest, node);
            if (!prefix.empty()) {
                elements = repeated(more, low, high);
            } else {
                // The first element has no comma and is written apart, so both bounds drop by one.
                // For minItems 2 and maxItems 4 the result is the element followed by more{1,3}.
                const auto high_more = high ? std::optional<std::uint64_t>(*high - 1) : std::nullopt;
                const std::string tail = repeated(more, low > 0 ? low - 1 : 0, high_more);
                elements = *rest + (tail.empty() ? "" : " " + tail);
                // With no minimum the whole list may be missing, leaving an empty array.
                if (low == 0) elements = "(" + elements + ")?";
            }
        }
        // Nests from the last prefix element outwards, because an element can be present only if
        // all before it are. With prefix A and B, items C and minItems 1, the inner step gives
        // ("," B more*)? as optional, and the outer step puts the required A in front.
        for (std::size_t i = prefix.size(); i-- > 0;) {
            std::string e = (i == 0 ? "" : kComma) + prefix[i] + (elements.empty() ? "" : " " + elements);
            elements = i < f.min_items ? e : "(" + e + ")?";
        }
        return R"("[" ws )" + (elements.empty() ? "" : elements + " ") + R"("]" ws)";
    }

    // Stands in for a missing additionalProperties. It lies outside the document, so where() would
    // show it as the root.
    static inline const Json kTrue = true;

    const Json& root_;
    std::vector<Rule> rules_;
    // An ordered map, since its elements must not move: head_ and compile() keep addresses into
    // it.
    std::map<Key, Entry> memo_;
    std::vector<const Key*> head_;  // positions entered since the last '{' or '[' (left recursion check)
    // Maps the text of a rule to its name, so that equal bodies lead to one rule.
    std::unordered_map<std::string, std::string> body_names_;
    std::unordered_set<std::string> used_names_;
    std::unordered_map<std::string, int> suffixes_;
    std::unordered_map<const Json*, std::string> definitions_;  // $defs/definitions entries by node
    unsigned used_prims_ = 0;
    std::size_t size_ = 0;
    // Reason for the latest nullopt. It is valid only right after the failure, so whoever needs it
    // longer copies it.
    Why why_;
};

// Checked on the text, before parsing, because the parser itself would suffer: nlohmann copies an
// object's members one by one when the object grows, recursively, so a deep value followed by another
// member exhausts the stack; and it looks each new member name up linearly, so huge objects take
// quadratic time.
void check_text_shape(std::string_view text) {
    std::vector<std::size_t> members;  // per open array or object; SIZE_MAX for arrays
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the character after a backslash, so that an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // An object starts at 1 and each comma adds 1, so two commas mean three members. An
            // empty object also counts as one, which does not matter for an upper limit.
            members.push_back(c == '{' ? 1 : SIZE_MAX);
            if (members.size() > static_cast<std::size_t>(kMaxTextDepth)) {
                reject("nesting depth limit ({} levels of JSON) exceeded at offset {}", kMaxTextDepth, i);
            }
        } else if (c == ']' || c == '}') {
            // A closing bracket without an opening one is ignored here and left for the parser to
            // report.
            if (!members.empty()) members.pop_back();
        } else if (c == ',' && !members.empty() && members.back() != SIZE_MAX && ++members.back() > kMaxMembers) {
            reject("object member limit ({}) exceeded at offset {}", kMaxMembers, i);
        }
    }
}

}  // namespace

// Runs the three stages in order: the check on the raw text, the parse, and the conversion.
// Success is reported through `status`. A rejected or malformed schema is logged and gives an
// empty text with ZELKO_ERROR_INVALID_INPUT, while other exceptions, such as exhausted memory,
// pass through to the caller.
std::string schema_to_gbnf(std::string_view schema_text, int& status) {
    try {
        check_text_shape(schema_text);
        Json schema;
        try {
            schema = Json::parse(schema_text.begin(), schema_text.end(), nullptr, true, false);
        } catch (const Json::parse_error& e) {
            // Turned into a Rejected so that syntax errors carry their own prefix; the outer
            // handler catches and logs it.
            throw Rejected(fmt::format("invalid JSON: {}", e.what()));
        }
        // The converter keeps pointers into `schema`, which lives until the end of this block. The
        // returned text is independent of both.
        std::string grammar = Converter(schema).run();
        status = ZELKO_SUCCESS;
        return grammar;
    } catch (const Rejected& e) {
        ZELKO_ERROR("llama_cpp: JSON Schema rejected: {}", e.what());
    } catch (const Json::exception& e) {
        ZELKO_ERROR("llama_cpp: JSON Schema rejected: {}", e.what());
    }
    status = ZELKO_ERROR_INVALID_INPUT;
    return "";
}

}  // namespace zelko::llama_plugin
