// JSON Schema to GBNF. A schema position is compiled as the conjunction of the schema objects that apply
// there (allOf members, $ref targets, anyOf branches distributed over their siblings), so merging needs no
// rewritten copies of the schema.
#include "schema_grammar/schema_grammar.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <unordered_map>

#include "schema_grammar/schema_internal.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

using namespace schema_detail;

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
    {"ipv4", R"(ipv4-octet "." ipv4-octet "." ipv4-octet "." ipv4-octet)", bit(kIpv4Octet)},
    {"ipv4-octet", R"("25" [0-5] | "2" [0-4] [0-9] | "1" [0-9] [0-9] | [1-9] [0-9] | [0-9])", 0},
    // At most four labels of at most 62 characters keep every name within the 253 characters allowed.
    {"hostname", R"(hostname-label ("." hostname-label){0,3})", bit(kHostLabel)},
    {"hostname-label", R"([A-Za-z0-9] ([A-Za-z0-9-]{0,60} [A-Za-z0-9])?)", 0},
    {"duration",
     R"("P" (([0-9]+ "Y" ([0-9]+ "M" ([0-9]+ "D")?)? | [0-9]+ "M" ([0-9]+ "D")? | [0-9]+ "D") duration-time? | duration-time | [0-9]+ "W"))",
     bit(kDurationTime)},
    {"duration-time", R"("T" ([0-9]+ "H" ([0-9]+ "M" ([0-9]+ "S")?)? | [0-9]+ "M" ([0-9]+ "S")? | [0-9]+ "S"))", 0},
    {"ipv6",
     R"((h16 ":"){6} ipv6-ls32 | "::" (h16 ":"){5} ipv6-ls32 | h16? "::" (h16 ":"){4} ipv6-ls32 | (h16 (":" h16)?)? "::" (h16 ":"){3} ipv6-ls32 | (h16 (":" h16){0,2})? "::" (h16 ":"){2} ipv6-ls32 | (h16 (":" h16){0,3})? "::" h16 ":" ipv6-ls32 | (h16 (":" h16){0,4})? "::" ipv6-ls32 | (h16 (":" h16){0,5})? "::" h16 | (h16 (":" h16){0,6})? "::")",
     bit(kH16) | bit(kIpv6Ls32)},
    {"ipv6-ls32", R"(h16 ":" h16 | ipv4)", bit(kH16) | bit(kIpv4)},
    {"h16", R"([0-9a-fA-F]{1,4})", 0},
    // A dot-atom local part of at most 63 characters at a domain of at most 187: within every length limit.
    {"email", R"(email-atom ("." email-atom){0,3} "@" email-label ("." email-label){0,3})", bit(kEmailAtom) | bit(kEmailLabel)},
    {"email-atom", R"([A-Za-z0-9!#$%&'*+/=?^_`{|}~-]{1,15})", 0},
    {"email-label", R"([A-Za-z0-9] ([A-Za-z0-9-]{0,44} [A-Za-z0-9])?)", 0},
    {"uri", R"([A-Za-z] [A-Za-z0-9+.-]* ":" uri-hier-part uri-tail)", bit(kUriHierPart) | bit(kUriTail)},
    {"uri-reference", R"(uri | uri-relative-part uri-tail)", bit(kUri) | bit(kUriRelativePart) | bit(kUriTail)},
    {"uri-hier-part", R"("//" uri-authority ("/" uri-segment)* | "/" (uri-pchar+ ("/" uri-segment)*)? | uri-pchar+ ("/" uri-segment)* | "")",
     bit(kUriAuthority) | bit(kUriSegment) | bit(kUriPchar)},
    // A first segment without ':', so that the text cannot be read as a scheme.
    {"uri-relative-part",
     R"("//" uri-authority ("/" uri-segment)* | "/" (uri-pchar+ ("/" uri-segment)*)? | ([A-Za-z0-9._~!$&'()*+,;=@-] | "%" [0-9a-fA-F]{2})+ ("/" uri-segment)* | "")",
     bit(kUriAuthority) | bit(kUriSegment) | bit(kUriPchar)},
    {"uri-authority",
     R"((([A-Za-z0-9._~!$&'()*+,;=:-] | "%" [0-9a-fA-F]{2})* "@")? (uri-ip-literal | ([A-Za-z0-9._~!$&'()*+,;=-] | "%" [0-9a-fA-F]{2})*) (":" [0-9]*)?)",
     bit(kUriIpLiteral)},
    {"uri-ip-literal", R"("[" (ipv6 | "v" [0-9a-fA-F]+ "." [A-Za-z0-9._~!$&'()*+,;=:-]+) "]")", bit(kIpv6)},
    {"uri-segment", R"(uri-pchar*)", bit(kUriPchar)},
    {"uri-pchar", R"([A-Za-z0-9._~!$&'()*+,;=:@-] | "%" [0-9a-fA-F]{2})", 0},
    {"uri-tail", R"(("?" (uri-pchar | [/?])*)? ("#" (uri-pchar | [/?])*)?)", bit(kUriPchar)},
    {"ws", R"(| " " | "\n" [ \t]{0,20})", 0},
}};

const std::string kQuote = R"("\"")";
const std::string kComma = R"("," ws )";

using Key = std::vector<std::pair<const Json*, bool>>;

// Rule names: letters, digits and '-'.
std::string sanitized(std::string_view hint) {
    std::string out;
    for (const char c : hint) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
        else if (!out.empty() && out.back() != '-') out += '-';
        if (out.size() >= 40) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "schema" : out;
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

class Converter {
public:
    explicit Converter(const Json& root) : schema_(root) {
        for (const auto& prim : kPrims) used_names_.insert(prim.name);
        used_names_.insert("root");
        for (const char* container : {"$defs", "definitions"}) {
            const auto defs = root.find(container);
            if (defs == root.end() || !defs->is_object()) continue;
            for (const auto& item : defs->items()) definitions_.emplace(&item.value(), item.key());
        }
    }

    std::string run() {
        const auto root = compile({Part{&schema_.root()}}, "root", 0);
        if (!root) reject("schema accepts no value: {}", reason(why_));
        std::string out;
        if (*root != "root") out = "root ::= " + *root + "\n";
        for (const auto& rule : rules_) {
            if (!rule.body.empty()) out += rule.name + " ::= " + rule.body + "\n";
        }
        std::uint64_t used = used_prims_ | bit(kWs);
        for (std::uint64_t before = 0; before != used;) {
            before = used;
            for (unsigned p = 0; p < kPrimCount; ++p) {
                if (used & (std::uint64_t{1} << p)) used |= kPrims[p].needs;
            }
        }
        for (unsigned p = 0; p < kPrimCount; ++p) {
            if (used & (std::uint64_t{1} << p)) out += fmt::format("{} ::= {}\n", kPrims[p].name, kPrims[p].body);
        }
        return out;
    }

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

    std::string unique_name(std::string_view hint) {
        const std::string base = sanitized(hint);
        std::string name = base;
        // Counting per base keeps a thousand "x-tail" rules from retrying every earlier suffix.
        for (int& n = suffixes_[base]; !used_names_.insert(name).second;) name = fmt::format("{}-{}", base, ++n + 1);
        return name;
    }

    const std::string& name_of(Entry& entry) {
        if (entry.name.empty()) entry.name = entry.slot == 0 ? "root" : unique_name(entry.hint);
        return entry.name;
    }

    void charge(std::size_t bytes, const Json* node) {
        size_ += bytes;
        if (size_ > kMaxGrammarBytes) {
            reject("grammar size limit ({} bytes) exceeded at {}", kMaxGrammarBytes, schema_.where(node));
        }
    }

    // A helper rule; identical bodies share one rule.
    std::string add_rule(std::string_view hint, std::string body, const Json* node) {
        if (const auto it = body_names_.find(body); it != body_names_.end()) return it->second;
        std::string name = unique_name(hint);
        charge(name.size() + body.size() + 6, node);
        body_names_.emplace(body, name);
        rules_.push_back({name, std::move(body)});
        return name;
    }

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
        if (depth > kMaxDepth) {
            reject("nesting depth limit ({}) exceeded at {}", kMaxDepth, schema_.where(parts.front().node));
        }
        std::vector<Part> kept;
        for (auto& part : parts) {
            schema_.follow_refs(part);
            if (part.node->is_boolean()) {
                if (part.node->get<bool>()) continue;
                why_ = because_false(part.node);
                return std::nullopt;
            }
            if (!part.node->is_object()) reject("schema must be an object or a boolean at {}", schema_.where(part.node));
            if (has_assertions(part)) kept.push_back(part);
        }
        if (kept.empty()) return prim(kValue);
        if (kept.size() == 1) {
            // A definition's rule is named after the definition.
            if (const auto def = definitions_.find(kept[0].node); def != definitions_.end()) hint = def->second;
        }
        const auto [it, inserted] = memo_.try_emplace(key_of(kept));
        Entry& entry = it->second;
        if (!inserted) {
            if (entry.done) {
                if (!entry.expr) why_ = entry.why;
                return entry.expr;
            }
            if (std::find(head_.begin(), head_.end(), &it->first) != head_.end()) {
                reject("recursive $ref at {} does not consume input before recursing (left recursion)",
                       schema_.where(kept.front().node));
            }
            entry.referenced = true;
            return name_of(entry);
        }
        const Json* node = kept.front().node;
        charge(kSubschemaCost, node);
        entry.hint = std::move(hint);
        entry.slot = rules_.size();
        rules_.push_back({});

        head_.push_back(&it->first);
        // A Flat is large and this frame stays live while the positions inside are compiled: it goes on the
        // heap (built there directly), so that each level of nesting costs the stack little.
        const std::unique_ptr<const Flat> flat(new Flat(schema_.flatten(std::move(kept))));
        auto body = compile_flat(*flat, entry.hint, node, depth);
        head_.pop_back();

        entry.done = true;
        if (!body) {
            if (entry.referenced) {
                reject("schema at {} accepts no value but refers to itself: {}", schema_.where(node), reason(why_));
            }
            entry.why = why_;
            return std::nullopt;
        }
        if (!entry.referenced) {
            if (is_identifier(*body)) return entry.expr = std::move(body);
            if (const auto found = body_names_.find(*body); found != body_names_.end()) return entry.expr = found->second;
        }
        const std::string& name = name_of(entry);
        charge(name.size() + body->size() + 6, node);
        body_names_.emplace(*body, name);
        rules_[entry.slot] = {name, std::move(*body)};
        return entry.expr = name;
    }

    std::optional<std::string> compile_flat(const Flat& f, const std::string& hint, const Json* node, int depth) {
        if (f.impossible) {
            why_ = because_false(f.impossible);
            return std::nullopt;
        }
        if (!f.choices.empty()) return compile_choices(f, hint, depth);
        std::vector<std::string> alts;
        if (f.values) {
            for (const Json* v : *f.values) {
                if (schema_.satisfies(*v, f)) alts.push_back(literal(*v));
            }
            std::sort(alts.begin(), alts.end());
            alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
            if (alts.empty()) {
                why_ = [this, at = f.values_node] {
                    return "no value of the 'enum' or 'const' at " + schema_.where(at) + " satisfies the schema";
                };
                return std::nullopt;
            }
            return join(alts, " | ");
        }
        for (const Json* x : f.excluded) {
            const unsigned type = value_type(*x);
            const unsigned generated = type == kFraction ? kInteger : type;
            if ((generated & f.types) && type != kBoolean) {
                reject("keyword 'not' at {} can leave out a value of this type only from an 'enum' or 'const' beside it",
                       schema_.where(f.not_node));
            }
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
        if (f.types & kInteger) {
            if (auto e = compile_number(f, hint, node)) alts.push_back(std::move(*e));
        }
        if (f.types & kBoolean) {
            alts.push_back(f.excluded_booleans == 1 ? R"("false" ws)" : f.excluded_booleans == 2 ? R"("true" ws)"
                                                                                                : R"(("true" | "false") ws)");
        }
        if (f.types & kNull) alts.push_back(R"("null" ws)");
        if (alts.empty()) {
            if (f.types == 0) {
                why_ = [this, at = f.type_node] {
                    return "the 'type' values at " + schema_.where(at) + " have no type in common";
                };
            }
            return std::nullopt;
        }
        return join(alts, " | ");
    }

    std::optional<std::string> compile_choices(const Flat& f, const std::string& hint, int depth) {
        // A union says what oneOf says only when no value matches two alternatives.
        for (const Json* one_of : f.one_ofs) {
            if (const auto pair = overlapping_alternatives(schema_, f.visited, *one_of)) {
                reject("'oneOf' alternatives {} and {} at {} may both match: only alternatives that no value can "
                       "satisfy together are supported (different types, 'const'/'enum' values, numeric ranges, "
                       "or a required member the other forbids or gives a disjoint schema)",
                       pair->first, pair->second, schema_.where(one_of));
            }
        }
        std::size_t total = 1;
        for (const Json* c : f.choices) {
            total *= c->size();
            if (total > kMaxAlternatives) {
                reject("grammar size limit: 'anyOf'/'oneOf' at {} combine into more than {} alternatives",
                       schema_.where(c), kMaxAlternatives);
            }
        }
        std::vector<std::string> alts;
        for (std::size_t index = 0; index < total; ++index) {
            std::vector<Part> parts = f.visited;
            std::size_t rest = index;
            for (const Json* c : f.choices) {
                parts.push_back({&(*c)[rest % c->size()]});
                rest /= c->size();
            }
            if (auto e = compile(std::move(parts), hint, depth + 1)) {
                if (std::find(alts.begin(), alts.end(), *e) == alts.end()) alts.push_back(std::move(*e));
            }
        }
        if (alts.empty()) {
            why_ = [this, at = f.choices.front()] {
                return "no alternative of the 'anyOf'/'oneOf' at " + schema_.where(at) + " accepts a value";
            };
            return std::nullopt;
        }
        return join(alts, " | ");
    }

    // Exactly this JSON value, with whitespace between tokens as anywhere else.
    static std::string literal(const Json& v) {
        std::vector<std::string> parts;
        if (v.is_object()) {
            for (const auto& item : v.items()) {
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

    std::optional<std::string> compile_string(const Flat& f, const std::string& hint, const Json* node) {
        const bool has_length = f.min_length > 0 || f.max_length.has_value();
        if (f.format) {
            if (f.pattern) reject("keyword 'format' at {} cannot be combined with 'pattern'", schema_.where(f.format));
            const std::string& format = f.format->get_ref<const std::string&>();
            const Prim p = format == "date" ? kDate : format == "time" ? kTime : format == "date-time" ? kDateTime
                         : format == "ipv4" ? kIpv4 : format == "hostname" ? kHostname : format == "duration" ? kDuration
                         : format == "ipv6" ? kIpv6 : format == "email" ? kEmail : format == "uri" ? kUri
                         : format == "uri-reference" ? kUriReference : kUuid;
            // Length bounds are accepted when every string of the format already meets them.
            const auto [shortest, longest] = format_lengths(format);
            if (f.min_length > shortest || f.max_length.value_or(longest) < longest) {
                reject("keyword 'format' at {} cannot be combined with 'minLength'/'maxLength' that exclude some "
                       "'{}' strings ({} to {} characters)", schema_.where(f.format), format, shortest, longest);
            }
            return kQuote + " " + prim(p) + " " + kQuote + " ws";
        }
        if (f.pattern) {
            if (has_length) {
                reject("keyword 'pattern' at {} cannot be combined with 'minLength'/'maxLength'", schema_.where(f.pattern));
            }
            std::string expr, error;
            const auto add = [&](std::string body) { return add_rule(hint + "-pattern", std::move(body), node); };
            if (!pattern_to_gbnf(f.pattern->get_ref<const std::string&>(), prim(kChar), add, expr, error)) {
                reject("{} in 'pattern' at {}", error, schema_.where(f.pattern));
            }
            return kQuote + " " + expr + " " + kQuote + " ws";
        }
        if (!has_length) return prim(kStringRule);
        const auto high = f.max_length && *f.max_length <= kNoBound ? f.max_length : std::nullopt;
        if (high && f.min_length > *high) {
            why_ = [this, at = f.min_length_node] {
                return "'minLength' is greater than 'maxLength' at " + schema_.where(at);
            };
            return std::nullopt;
        }
        if (f.min_length > kMaxRepetition) {
            reject("repetition limit ({}) exceeded by 'minLength' at {}", kMaxRepetition, schema_.where(f.min_length_node));
        }
        if (high && *high > kMaxRepetition) {
            reject("repetition limit ({}) exceeded by 'maxLength' at {}", kMaxRepetition, schema_.where(f.max_length_node));
        }
        const std::string chars = repeated(prim(kChar), f.min_length, high);
        return kQuote + (chars.empty() ? "" : " " + chars) + " " + kQuote + " ws";
    }

    // kInteger is part of every numeric type; kFraction says whether numbers beside integers are allowed.
    std::optional<std::string> compile_number(const Flat& f, const std::string& hint, const Json* node) {
        const bool integers = !(f.types & kFraction);
        if (f.multiple_of) {
            // Bounds would need the product of two automata; zero as the lower bound only drops the sign.
            const bool non_negative = f.range.lower && !f.range.lower->value.negative && f.range.lower->value.whole == "0" &&
                                      f.range.lower->value.fraction.empty() && f.range.lower->inclusive;
            if (f.range.upper || (f.range.lower && !non_negative)) {
                reject("keyword 'multipleOf' at {} cannot be combined with numeric bounds other than 'minimum': 0",
                       schema_.where(f.multiple_of));
            }
            // The same divisor written in many places makes the same rules: built once.
            std::string& known = multiples_[fmt::format("{} {} {}", f.multiple_of->dump(), integers, non_negative)];
            if (!known.empty()) return known;
            std::string error;
            const auto add = [&](std::string body) { return add_rule(hint + "-multiple", std::move(body), node); };
            const auto digits = multiple_gbnf(to_decimal(*f.multiple_of), integers, non_negative, add, error);
            if (!digits) reject("keyword 'multipleOf' at {}: {}", schema_.where(f.multiple_of), error);
            return known = add_rule(hint + (integers ? "-integer" : "-number"), *digits + " ws", node);
        }
        if (!f.range.bounded()) return prim(integers ? kIntegerRule : kNumber);
        if (auto digits = range_gbnf(f.range, integers)) {
            return add_rule(hint + (integers ? "-integer" : "-number"), *digits + " ws", node);
        }
        why_ = [this, integers, at = f.range.lower ? f.range.lower->node : f.range.upper->node] {
            return fmt::format("no {} written with {} lies within the bounds at {}", integers ? "integer" : "number",
                               range_limits(integers), schema_.where(at));
        };
        return std::nullopt;
    }

    // The patterns of patternProperties and the limits of propertyNames, over the decoded member names.
    struct NameRules {
        NameAutomaton automaton;
        std::vector<std::pair<std::size_t, const Json*>> patterns;  // per pattern: object part, its schema
        bool nothing = false;  // propertyNames admits no name
    };

    std::unique_ptr<NameRules> name_rules(const Flat& f, const std::vector<std::string>& keys) {
        auto rules = std::make_unique<NameRules>();
        std::string error;
        for (std::size_t o = 0; o < f.objects.size(); ++o) {
            if (!f.objects[o].patterns) continue;
            for (const auto& item : f.objects[o].patterns->items()) {
                if (!rules->automaton.add_pattern(item.key(), false, error)) {
                    reject("{} in 'patternProperties' at {}", error, schema_.where(&item.value()));
                }
                rules->patterns.emplace_back(o, &item.value());
            }
        }
        if (!f.property_names.empty()) {
            std::vector<Part> parts;
            for (const Json* n : f.property_names) parts.push_back({n});
            const Flat names = schema_.flatten(std::move(parts));
            const Json* at = f.property_names.front();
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
                    if (v->is_string()) allowed.push_back(v->get<std::string>());
                }
                rules->automaton.allow_only(allowed);
            }
            rules->automaton.lengths(names.min_length, names.max_length);
        }
        for (const auto& key : keys) rules->automaton.exclude(key);
        return rules;
    }

    // The schemas that patterns give a member with this name (`matched` per pattern), or additionalProperties
    // of the object parts where no pattern matches and the name is not declared.
    static void pattern_parts(const Flat& f, const NameRules& rules, const std::vector<bool>& matched,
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

    // Members whose names the declared ones leave out, as one rule per state of the name automaton: from
    // the opening quote to the member's value.
    std::optional<std::string> pattern_members(const Flat& f, NameRules& rules, const std::string& hint,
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
            const auto [it, inserted] = values.try_emplace((*states)[s].matched);
            if (inserted) {
                std::vector<Part> parts;
                pattern_parts(f, rules, it->first, std::vector<bool>(f.objects.size()), parts);
                it->second = parts.empty() ? prim(kValue) : compile(std::move(parts), hint + "-additional", depth + 1);
            }
            if (it->second) value[s] = &it->second;
        }
        // Only states from which a name can close with a value are written.
        std::vector<std::vector<std::size_t>> back(n);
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
        if (!live[0]) return std::nullopt;
        std::vector<std::string> names(n);
        for (std::size_t s = 0; s < n; ++s) {
            if (live[s]) names[s] = unique_name(hint + "-name");
        }
        for (std::size_t s = 0; s < n; ++s) {
            if (!live[s]) continue;
            std::vector<std::string> alternatives;
            if (value[s]) alternatives.push_back(kQuote + R"( ws ":" ws )" + **value[s]);
            for (const auto& [chars, t] : (*states)[s].next) {
                if (live[t]) alternatives.push_back("(" + json_char_expr(chars) + ") " + names[t]);
            }
            std::string body = join(alternatives, " | ");
            charge(names[s].size() + body.size() + 6, node);
            rules_.push_back({names[s], std::move(body)});
        }
        return kQuote + " " + names[0];
    }

    // A schema object the converter makes; identical ones are shared, and all live as long as the converter.
    const Json* keep(Json value) {
        std::string text = value.dump();
        return &synthetic_.try_emplace(std::move(text), std::move(value)).first->second;
    }

    // The schema objects whose annotations reach `start`: itself, what it takes in whole ($ref, allOf), and
    // the alternatives, branches and dependent schemas that hold in this conjunction (the others, and 'not'
    // and 'if', give none; leaving out 'if' only makes fewer members count as evaluated).
    std::unordered_set<const Json*> evaluated_scope(const Json* start, const Flat& f) const {
        std::unordered_set<const Json*> holds;
        for (const auto& p : f.visited) holds.insert(p.node);
        std::unordered_set<const Json*> seen = {start};
        std::vector<const Json*> work = {start};
        const auto push = [&](const Json* child, bool whole) {
            if (child->is_object() && (whole || holds.count(child)) && seen.insert(child).second) work.push_back(child);
        };
        while (!work.empty()) {
            const Json* n = work.back();
            work.pop_back();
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

    // unevaluatedProperties as one more object part: the members its scope evaluates take `true`, the
    // others its schema. nullopt when an additionalProperties in scope evaluates every member.
    std::optional<ObjectPart> unevaluated_members(const Flat& f, const Json* owner, const Json* value) {
        const auto scope = evaluated_scope(owner, f);
        Json names = Json::object(), patterns = Json::object();
        for (const auto& op : f.objects) {
            if (!scope.count(op.owner)) continue;
            if (op.additional) return std::nullopt;
            if (op.properties) {
                for (const auto& item : op.properties->items()) names[item.key()] = true;
            }
            if (op.patterns) {
                for (const auto& item : op.patterns->items()) patterns[item.key()] = true;
            }
        }
        ObjectPart part;
        if (!names.empty()) part.properties = keep(std::move(names));
        if (!patterns.empty()) part.patterns = keep(std::move(patterns));
        part.additional = value;
        return part;
    }

    // `f` with its unevaluatedProperties turned into object parts; null when it has none. On the heap, as in
    // compile().
    std::unique_ptr<const Flat> with_unevaluated_members(const Flat& f) {
        if (f.unevaluated_properties.empty()) return nullptr;
        auto g = std::make_unique<Flat>(f);
        g->unevaluated_properties.clear();
        for (const auto& [owner, value] : f.unevaluated_properties) {
            const auto part = unevaluated_members(f, owner, value);
            if (!part) continue;
            g->objects.push_back(*part);
            if (part->patterns && !g->names_node) g->names_node = value;
        }
        return g;
    }

    std::optional<std::string> compile_object(const Flat& given, const std::string& hint, const Json* node, int depth) {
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
            if (known.insert(r).second) keys.push_back(r);
        }
        struct Member {
            std::string expr;
            bool required;
        };
        std::vector<Member> members;
        const std::unique_ptr<NameRules> by_name = f.names_node ? name_rules(f, keys) : nullptr;
        const auto saved_head = std::exchange(head_, {});
        for (const auto& key : keys) {
            std::vector<Part> parts;
            const bool required = f.required_names.count(key) != 0;
            if (by_name) {
                if (by_name->nothing || !by_name->automaton.permits(key)) {
                    if (!required) continue;
                    head_ = saved_head;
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
                    if (const auto found = declared[o].find(key); found != declared[o].end()) parts.push_back({found->second});
                    else if (f.objects[o].additional) parts.push_back({f.objects[o].additional});
                }
            }
            auto expr = parts.empty() ? prim(kValue) : compile(std::move(parts), hint + "-" + key, depth + 1);
            if (!expr) {
                if (!required) continue;
                head_ = saved_head;
                why_ = [this, key, node, inner = why_] {
                    return fmt::format("required property '{}' at {} accepts no value ({})", key, schema_.where(node),
                                       reason(inner));
                };
                return std::nullopt;
            }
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
            extra = compile(std::move(additional), hint + "-additional", depth + 1);
            head_ = saved_head;
        }
        if (extra && !by_name) {
            const auto add = [&](std::string body) { return add_rule(hint + "-key", std::move(body), node); };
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
        if (f.min_properties > required_count ||
            (max_properties && (extra || members.size() > *max_properties))) {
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

    // The member list of an object whose member count is bounded, as a rule per (member, members written so
    // far). Declared members have distinct names and count one each; the other members may repeat a name,
    // so together they count one towards `low` (and each towards `high`, which only makes it safer).
    std::optional<std::string> counted_members(const std::vector<std::string_view>& members, const std::vector<bool>& required,
                                const std::optional<std::string>& extra, std::uint64_t low,
                                std::optional<std::uint64_t> high, const std::string& hint, const Json* node) {
        const std::size_t n = members.size();
        // Counts above `low` matter only under `high`; without one they saturate at `low`.
        const std::uint64_t top = std::min<std::uint64_t>(high ? *high : low, n);
        const std::string more = extra ? add_rule(hint + "-more-member", kComma + *extra, node) : "";
        const auto as_rule = [&](std::vector<std::string> alternatives) -> std::optional<std::string> {
            if (alternatives.empty()) return std::nullopt;
            std::sort(alternatives.begin(), alternatives.end());  // the empty one first
            if (alternatives.size() == 1 && (alternatives[0].empty() || is_identifier(alternatives[0]))) return alternatives[0];
            return add_rule(hint + "-count", join(alternatives, " | "), node);
        };
        const auto at_end = [&](std::uint64_t c) -> std::optional<std::string> {
            if (c + 1 < low) return std::nullopt;
            const std::uint64_t least = c >= low ? 0 : 1;
            if (!extra) return least == 0 ? std::optional<std::string>("") : std::nullopt;
            const auto most = high ? std::optional<std::uint64_t>(*high - c) : std::nullopt;
            if (most && *most < least) return std::nullopt;
            if (c > 0) return as_rule({repeated(more, least, most)});
            if (most == 0u) return "";
            const std::string rest = repeated(more, 0, most ? std::optional<std::uint64_t>(*most - 1) : std::nullopt);
            const std::string run = *extra + (rest.empty() ? "" : " " + rest);
            return as_rule({least == 0 ? "(" + run + ")?" : run});
        };
        std::vector<std::optional<std::string>> next(top + 1), current(top + 1);
        for (std::uint64_t c = 0; c <= top; ++c) next[c] = at_end(c);
        for (std::size_t i = n; i-- > 0;) {
            for (std::uint64_t c = 0; c <= top; ++c) {
                std::vector<std::string> alternatives;
                const std::uint64_t after = high ? c + 1 : std::min(c + 1, top);
                if ((!high || c + 1 <= *high) && after <= top && next[after]) {
                    const std::string& rest = *next[after];
                    alternatives.push_back((c == 0 ? "" : kComma) + std::string(members[i]) + (rest.empty() ? "" : " " + rest));
                }
                if (!required[i] && next[c]) alternatives.push_back(*next[c]);
                current[c] = as_rule(std::move(alternatives));
            }
            std::swap(next, current);
        }
        return next[0];
    }

    // uniqueItems where the items take one of a few values: a rule per set of values already written.
    std::optional<std::string> compile_unique(const Flat& f, const std::string& hint, const Json* node) {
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
        for (std::size_t mask = rule.size(); mask-- > 0;) {
            const auto written = static_cast<std::uint64_t>(__builtin_popcountll(mask));
            std::vector<std::string> alternatives;
            if (written >= low && written <= high) alternatives.push_back("");
            for (std::size_t i = 0; i < k && written < high; ++i) {
                const std::size_t next = mask | (std::size_t{1} << i);
                if (next == mask || !rule[next]) continue;
                alternatives.push_back((mask == 0 ? "" : kComma) + literal(values[i]) + (rule[next]->empty() ? "" : " " + *rule[next]));
            }
            if (alternatives.empty()) continue;
            if (alternatives.size() == 1 && alternatives[0].empty()) {
                rule[mask] = "";
            } else {
                std::sort(alternatives.begin(), alternatives.end());  // the empty one first
                rule[mask] = add_rule(hint + "-unique", join(alternatives, " | "), node);
            }
        }
        if (!rule[0]) {
            why_ = [this, at = f.unique_items] { return "no array satisfies 'uniqueItems' and the counts at " + schema_.where(at); };
            return std::nullopt;
        }
        return R"("[" ws )" + (rule[0]->empty() ? "" : *rule[0] + " ") + R"("]" ws)";
    }

    // Elements `any`, of which at least `wanted` are `contained` (a subset of `any`), `low` to `high` in all:
    // a rule per (contained so far, elements so far); both counts saturate where no bound remains above.
    std::optional<std::string> counted_elements(const std::string& any, const std::string& contained,
                                                std::uint64_t wanted, std::uint64_t low,
                                                std::optional<std::uint64_t> high, const std::string& hint,
                                                const Json* node) {
        if (high && *high < low) return std::nullopt;
        const std::uint64_t top = high ? *high : low;
        const auto live = [&](std::uint64_t c, std::uint64_t t) { return !high || wanted - c <= *high - t; };
        if (!live(0, 0)) return std::nullopt;
        std::vector<std::vector<std::string>> names(wanted + 1, std::vector<std::string>(top + 1));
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

    // `f` with each unevaluatedItems as one more array part: the elements its scope evaluates take `true` (a
    // 'contains' in scope is left out, which only makes fewer elements count as evaluated). Null when it has
    // none; on the heap, as in compile().
    std::unique_ptr<const Flat> with_unevaluated_items(const Flat& f) {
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

    std::optional<std::string> compile_array(const Flat& given, const std::string& hint, const Json* node, int depth) {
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
        const auto saved_head = std::exchange(head_, {});
        std::vector<std::string> prefix;
        for (std::size_t i = 0; i < prefix_size && (!cap || i < *cap); ++i) {
            std::vector<Part> parts;
            for (const auto& ap : f.arrays) {
                if (ap.prefix && i < ap.prefix->size()) parts.push_back({&(*ap.prefix)[i]});
                else if (ap.items) parts.push_back({ap.items});
            }
            auto expr = parts.empty() ? prim(kValue) : compile(std::move(parts), fmt::format("{}-{}", hint, i), depth + 1);
            if (!expr) {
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
                const auto high_more = high ? std::optional<std::uint64_t>(*high - 1) : std::nullopt;
                const std::string tail = repeated(more, low > 0 ? low - 1 : 0, high_more);
                elements = *rest + (tail.empty() ? "" : " " + tail);
                if (low == 0) elements = "(" + elements + ")?";
            }
        }
        for (std::size_t i = prefix.size(); i-- > 0;) {
            std::string e = (i == 0 ? "" : kComma) + prefix[i] + (elements.empty() ? "" : " " + elements);
            // Each optional element gets a rule of its own: groups nested one per element would soon be too deep.
            elements = i < f.min_items ? e : add_rule(hint + "-tail", "(" + e + ")?", node);
        }
        return R"("[" ws )" + (elements.empty() ? "" : elements + " ") + R"("]" ws)";
    }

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

}  // namespace

std::string schema_to_gbnf(std::string_view schema_text, int& status) {
    try {
        const Json schema = parse_schema(schema_text);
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
