// JSON Schema to GBNF. A schema position is compiled as the conjunction of the schema objects that apply
// there (allOf members, $ref targets, anyOf branches distributed over their siblings), so merging needs no
// rewritten copies of the schema.
#include "schema_grammar/schema_grammar.h"

#include "schema_grammar/schema_converter.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace schema_detail {

// Entries stand in the order of Prim, since prim() and run() index the table by it. Each `needs`
// mask names the rules its body refers to directly; run() follows them further. ws is left out of
// the masks because run() emits it regardless. The format rules, such as date or uuid, match only
// the text between the quotes, and compile_string() adds the quotes, while string brings its own.
const std::array<PrimRule, kPrimCount> kPrims = {{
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

// A run of other characters becomes a single '-', and none is put at the front or left at the end:
// "$defs/my item" gives "defs-my-item". A hint with no usable character becomes "schema", so the
// result is never empty.
std::string sanitized(std::string_view hint) {
    std::string out;
    for (const char c : hint) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
        else if (!out.empty() && out.back() != '-') out += '-';
        // Bounds the base name only; unique_name() may still append a suffix.
        if (out.size() >= 40) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "schema" : out;
}

// compile() uses this to tell a bare rule name from a larger expression, so it has to accept every
// character that sanitized() and the names in kPrims use. Literals contain quotes and sequences
// contain spaces, so neither passes.
bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The built-in names and "root" are reserved before any rule is named, because run() emits them
// itself. A schema position hinted "string" therefore becomes "string-2" instead of defining
// string twice.
Converter::Converter(const Json& root) : schema_(root) {
    for (const auto& prim : kPrims) used_names_.insert(prim.name);
    used_names_.insert("root");
    for (const char* container : {"$defs", "definitions"}) {
        const auto defs = root.find(container);
        if (defs == root.end() || !defs->is_object()) continue;
        // Keyed by the address of the node in the caller's document, so that document has to
        // outlive the converter. A root that is a boolean has no containers and leaves the map
        // empty.
        for (const auto& item : defs->items()) definitions_.emplace(&item.value(), item.key());
    }
}

// Compiles first and writes afterwards: only when the whole schema is compiled is it known which
// slots in rules_ hold a body and which built-in rules are used.
std::string Converter::run() {
    const auto root = compile({Part{&schema_.root()}}, "root", 0);
    if (!root) reject("schema accepts no value: {}", reason(why_));
    std::string out;
    // A root that needed a rule of its own is already called "root" by name_of(). Otherwise it
    // came down to another rule's name, as `true` does to value, and the alias supplies the start
    // symbol.
    if (*root != "root") out = "root ::= " + *root + "\n";
    for (const auto& rule : rules_) {
        // compile() reserves a slot before it knows whether a rule is needed. Slots of positions
        // that reduced to an existing name, or that accept no value, stay empty and are skipped.
        if (!rule.body.empty()) out += rule.name + " ::= " + rule.body + "\n";
    }
    // Bodies mention ws as plain text without going through prim(), so its bit is set here
    // unconditionally.
    std::uint64_t used = used_prims_ | bit(kWs);
    // Repeats until a pass adds nothing, because a rule may need one that stands earlier in the
    // table: ipv6-ls32 needs ipv4, whose index the current pass has already gone by.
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

std::string Converter::unique_name(std::string_view hint) {
    const std::string base = sanitized(hint);
    std::string name = base;
    // Counting per base keeps a thousand "x-tail" rules from retrying every earlier suffix.
    for (int& n = suffixes_[base]; !used_names_.insert(name).second;) name = fmt::format("{}-{}", base, ++n + 1);
    return name;
}

// The total only grows over a conversion, and passing the limit ends the conversion by an
// exception. Callers charge before they store a rule, so the text kept stays within the limit.
void Converter::charge(std::size_t bytes, const Json* node) {
    size_ += bytes;
    if (size_ > kMaxGrammarBytes) {
        reject("grammar size limit ({} bytes) exceeded at {}", kMaxGrammarBytes, schema_.where(node));
    }
}

std::string Converter::add_rule(std::string_view hint, std::string body, const Json* node) {
    if (const auto it = body_names_.find(body); it != body_names_.end()) return it->second;
    std::string name = unique_name(hint);
    // The 6 covers " ::= " and the line break that run() writes around the name and body.
    charge(name.size() + body.size() + 6, node);
    body_names_.emplace(body, name);
    rules_.push_back({name, std::move(body)});
    return name;
}

// Sorting and removing repeats makes the key independent of the order and number of parts, so the
// same conjunction reached by different paths finds the same memo entry. The order is by address
// and has no meaning beyond that.
Key Converter::key_of(const std::vector<Part>& parts) {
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

// Parts are reduced to those that constrain something, and the rest is looked up in memo_. A
// finished entry gives its result again, an unfinished one gives its name, which is how recursive
// schemas close their loop, and a new one is flattened and compiled. A nullopt is an ordinary
// outcome that a caller may drop, as compile_choices() does, whereas reject() ends the whole
// conversion.
std::optional<std::string> Converter::compile(std::vector<Part> parts, std::string hint, int depth) {
    if (depth > kMaxDepth) {
        reject("nesting depth limit ({}) exceeded at {}", kMaxDepth, schema_.where(parts.front().node));
    }
    std::vector<Part> kept;
    for (auto& part : parts) {
        schema_.follow_refs(part);
        if (part.node->is_boolean()) {
            // `true` adds nothing to a conjunction, while a single `false` empties it whatever the
            // other parts say.
            if (part.node->get<bool>()) continue;
            why_ = because_false(part.node);
            return std::nullopt;
        }
        if (!part.node->is_object()) reject("schema must be an object or a boolean at {}", schema_.where(part.node));
        if (has_assertions(part)) kept.push_back(part);
    }
    if (kept.empty()) return prim(kValue);
    // Only a lone part takes the definition's name: a definition combined with siblings accepts
    // less than the definition does.
    if (kept.size() == 1) {
        // A definition's rule is named after the definition.
        if (const auto def = definitions_.find(kept[0].node); def != definitions_.end()) hint = def->second;
    }
    // The recursion below adds more entries while `entry` and the key address in head_ are in use.
    // A std::map keeps both valid; a container that moves its elements would not.
    const auto [it, inserted] = memo_.try_emplace(key_of(kept));
    Entry& entry = it->second;
    if (!inserted) {
        if (entry.done) {
            if (!entry.expr) why_ = entry.why;
            return entry.expr;
        }
        // A position still in head_ has been reached again with no '{' or '[' in between, so its
        // rule would begin with itself. Past a bracket the recursion is harmless, as in a list
        // node whose "next" member refers to the node.
        if (std::find(head_.begin(), head_.end(), &it->first) != head_.end()) {
            reject("recursive $ref at {} does not consume input before recursing (left recursion)",
                   schema_.where(kept.front().node));
        }
        // From here on other bodies contain this name, so the entry must end as a rule under it:
        // the shortcuts for unreferenced entries no longer apply, and having no value becomes an
        // error.
        entry.referenced = true;
        return name_of(entry);
    }
    // Taken now because `kept` is moved into flatten() below, and the node is still needed for
    // messages.
    const Json* node = kept.front().node;
    // Charged even if the position emits no text, so the number of distinct positions is bounded
    // too.
    charge(kSubschemaCost, node);
    entry.hint = std::move(hint);
    // An index, not a reference, because rules_ grows during the recursion. The first position to
    // get here is the root, and slot 0 is what makes name_of() call it "root".
    entry.slot = rules_.size();
    rules_.push_back({});

    head_.push_back(&it->first);
    // A Flat is large and this frame stays live while the positions inside are compiled: it goes on the
    // heap (built there directly), so that each level of nesting costs the stack little.
    const std::unique_ptr<const Flat> flat(new Flat(schema_.flatten(std::move(kept))));
    auto body = compile_flat(*flat, entry.hint, node, depth);
    // Removes the key pushed above, so whatever changes head_ while compiling the inside has to
    // restore it before returning.
    head_.pop_back();

    entry.done = true;
    if (!body) {
        // The name is already written into other bodies, and without a rule behind it the grammar
        // would refer to something undefined.
        if (entry.referenced) {
            reject("schema at {} accepts no value but refers to itself: {}", schema_.where(node), reason(why_));
        }
        // why_ is shared and overwritten by later positions; the copy lets a later memo hit report
        // the reason that belongs to this entry.
        entry.why = why_;
        return std::nullopt;
    }
    // Nobody knows this entry by name yet, so it needs no rule if its body is just another rule's
    // name or equals an existing body. {"type": "string"} compiles to string, which is returned as
    // it is.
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

// The order of the cases matters. Choices come first because their branches are compiled again
// together with the siblings, then fixed values, and only then one alternative per allowed type. A
// type that yields nothing is dropped, and the position fails only when no type is left.
std::optional<std::string> Converter::compile_flat(const Flat& f, const std::string& hint, const Json* node,
                                                   int depth) {
    if (f.impossible) {
        why_ = because_false(f.impossible);
        return std::nullopt;
    }
    if (!f.choices.empty()) return compile_choices(f, hint, depth);
    std::vector<std::string> alts;
    if (f.values) {
        for (const Json* v : *f.values) {
            // The remaining keywords are checked on the value here and need no grammar of their
            // own: an 'enum' of 1 and "a" beside 'type': 'string' leaves just "a".
            if (schema_.satisfies(*v, f)) alts.push_back(literal(*v));
        }
        // Sorting brings equal literals together for unique(), and gives the same set of values
        // the same body in whatever order it was listed, so that the rule can be shared.
        std::sort(alts.begin(), alts.end());
        alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
        if (alts.empty()) {
            // The node is copied into the closure because `f` is gone by the time the reason is
            // built. The other reasons capture their nodes for the same purpose.
            why_ = [this, at = f.values_node] {
                return "no value of the 'enum' or 'const' at " + schema_.where(at) + " satisfies the schema";
            };
            return std::nullopt;
        }
        return join(alts, " | ");
    }
    for (const Json* x : f.excluded) {
        const unsigned type = value_type(*x);
        // A fraction is tested by the kInteger bit, which every numeric type carries. Values of a
        // type not allowed here exclude nothing, and booleans are handled by excluded_booleans
        // below.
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
    // True for numbers as well as integers; compile_number() tells them apart by kFraction.
    if (f.types & kInteger) {
        if (auto e = compile_number(f, hint, node)) alts.push_back(std::move(*e));
    }
    if (f.types & kBoolean) {
        // A mask of 1 leaves out true, so only "false" remains; 2 leaves out false.
        alts.push_back(f.excluded_booleans == 1 ? R"("false" ws)" : f.excluded_booleans == 2 ? R"("true" ws)"
                                                                                            : R"(("true" | "false") ws)");
    }
    if (f.types & kNull) alts.push_back(R"("null" ws)");
    if (alts.empty()) {
        // When types were allowed but each gave nothing, why_ already holds the reason of the last
        // one that failed.
        if (f.types == 0) {
            why_ = [this, at = f.type_node] {
                return "the 'type' values at " + schema_.where(at) + " have no type in common";
            };
        }
        return std::nullopt;
    }
    return join(alts, " | ");
}

// Expands the lists into their cross product and compiles each combination together with the
// schemas in `visited`, so every alternative carries all sibling constraints.
std::optional<std::string> Converter::compile_choices(const Flat& f, const std::string& hint, int depth) {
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
        // Checked after each factor, so the product is stopped near the limit instead of growing
        // over all the lists.
        if (total > kMaxAlternatives) {
            reject("grammar size limit: 'anyOf'/'oneOf' at {} combine into more than {} alternatives",
                   schema_.where(c), kMaxAlternatives);
        }
    }
    std::vector<std::string> alts;
    for (std::size_t index = 0; index < total; ++index) {
        std::vector<Part> parts = f.visited;
        // Reads `index` as a number with one digit per list. With lists of 2 and 3 alternatives,
        // index 4 picks 4 % 2 = 0 from the first and, with 4 / 2 = 2 left, 2 % 3 = 2 from the
        // second.
        std::size_t rest = index;
        for (const Json* c : f.choices) {
            parts.push_back({&(*c)[rest % c->size()]});
            rest /= c->size();
        }
        // A combination without a value just drops out. Different combinations can return the same
        // rule name, and repeating it would only make the grammar ambiguous.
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

// Each literal ends in ws, so parts join without further spacing: [1,2] becomes "[" ws "1" ws ","
// ws "2" ws "]" ws. Members are accepted only in the order in which the value iterates them.
std::string Converter::literal(const Json& v) {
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
    // Scalars match only in the spelling dump() gives, including its escapes in strings.
    return gbnf_literal(v.dump()) + " ws";
}

std::optional<std::string> Converter::compile_string(const Flat& f, const std::string& hint, const Json* node) {
    const bool has_length = f.min_length > 0 || f.max_length.has_value();
    if (f.format) {
        if (f.pattern) reject("keyword 'format' at {} cannot be combined with 'pattern'", schema_.where(f.format));
        const std::string& format = f.format->get_ref<const std::string&>();
        // uuid is the fallback of this chain, so a new format needs an arm of its own here or it
        // would be generated as a uuid.
        const Prim p = format == "date" ? kDate : format == "time" ? kTime : format == "date-time" ? kDateTime
                     : format == "ipv4" ? kIpv4 : format == "hostname" ? kHostname : format == "duration" ? kDuration
                     : format == "ipv6" ? kIpv6 : format == "email" ? kEmail : format == "uri" ? kUri
                     : format == "uri-reference" ? kUriReference : kUuid;
        // Length bounds are accepted when every string of the format already meets them.
        const auto [shortest, longest] = format_lengths(format);
        // A missing maxLength counts as `longest` and so never conflicts. A date is 10 characters
        // long, so a minLength of 10 passes, while 11 is rejected.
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
    // A maxLength above kNoBound is treated as if it were absent.
    const auto high = f.max_length && *f.max_length <= kNoBound ? f.max_length : std::nullopt;
    // Contradictory bounds mean no value, not an error, so a union can still use its other
    // alternatives. This comes before the repetition limits, which end the conversion.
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

std::optional<std::string> Converter::compile_number(const Flat& f, const std::string& hint, const Json* node) {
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
    // bounded() was true, so if there is no lower bound there is an upper one to take the node
    // from.
    why_ = [this, integers, at = f.range.lower ? f.range.lower->node : f.range.upper->node] {
        return fmt::format("no {} written with {} lies within the bounds at {}", integers ? "integer" : "number",
                           range_limits(integers), schema_.where(at));
    };
    return std::nullopt;
}

}  // namespace schema_detail

// The boundary where exceptions become a status: a rejected schema or a JSON error is logged and
// gives ZELKO_ERROR_INVALID_INPUT with an empty grammar. Other exceptions, such as a failed
// allocation, pass through to the caller.
std::string schema_to_gbnf(std::string_view schema_text, int& status) {
    using namespace schema_detail;
    try {
        // Held in a local because the converter keeps pointers into it until run() returns.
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
