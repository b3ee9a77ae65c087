// Reading a JSON Schema for the converter: the text checked before parsing, keywords read and merged over
// the schema objects that apply at one position, references resolved. Messages locate a keyword by
// searching the document for its node, which keeps JSON pointers off the conversion path.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include "common/json_text_scan.h"
#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {
namespace {

// Keys listed here put no limit on a value, so flatten(), has_assertions() and read_not() pass
// over them. '$id', '$anchor', '$defs' and 'definitions' belong here because they matter to
// references and not to values; ref_alone() therefore treats '$id' and '$anchor' apart.
bool is_annotation(std::string_view key) {
    static const std::unordered_set<std::string_view> names = {
        "title", "description", "$schema",  "$id",       "$comment", "examples", "$anchor",
        "default", "deprecated", "readOnly", "writeOnly", "$defs",    "definitions"};
    return names.count(key) != 0;
}

// Keywords that only say where more keywords come from.
bool is_combinator(std::string_view key) {
    // has_assertions() leaves these out for a direct part, whose combinators were already
    // expanded. A key added here needs its own branch in flatten(), which otherwise takes it for a
    // non-empty array of alternatives and records it as a choice.
    return key == "$ref" || key == "allOf" || key == "anyOf" || key == "oneOf" || key == "dependentRequired" ||
           key == "dependentSchemas" || key == "if" || key == "then" || key == "else";
}

// Keywords that constrain values and that only the drafts from 2019-09 on know: draft 7 ignores them.
bool after_draft7(std::string_view key) {
    // Used in two ways: dialect_of() counts these keywords as signs of a later draft, and
    // flatten() refuses them in a document read as draft 7.
    static const std::unordered_set<std::string_view> names = {
        "prefixItems",  "dependentRequired", "dependentSchemas", "unevaluatedProperties", "unevaluatedItems",
        "minContains", "maxContains"};
    return names.count(key) != 0;
}

// A non-negative integer (capped just above kNoBound), or UINT64_MAX for anything else.
std::uint64_t read_count(const Json& v) {
    // The cap keeps a huge count from reaching UINT64_MAX, which callers read as an error, and
    // leaves room for later arithmetic. One above kNoBound is still distinguishable from the
    // largest bound that matters.
    if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), kNoBound + 1);
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return std::min<std::uint64_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()), kNoBound + 1);
    }
    // A float with a whole value is a valid count: 3.0 gives 3, while 2.5 and -1.0 end as
    // UINT64_MAX. Values that are not numbers take the -1.0 path and end there too.
    const double d = v.is_number_float() ? v.get<double>() : -1.0;
    if (d >= 0 && std::floor(d) == d) return static_cast<std::uint64_t>(std::min<double>(d, kNoBound + 1));
    return UINT64_MAX;
}

}  // namespace

// Printing and parsing again turns the ordered objects into nlohmann::json ones, whose members are
// sorted by name, so {"a":1,"b":2} equals {"b":2,"a":1}. The library compares numbers of different
// kinds by value, which makes 1 equal 1.0. Both steps recurse, so the nesting of the values has to
// be bounded beforehand.
bool same_json(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

// The result is a single bit, so callers can test it against a mask of allowed types and compare
// it with one enumerator.
unsigned value_type(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return kNull;
        case Json::value_t::boolean: return kBoolean;
        case Json::value_t::string: return kString;
        case Json::value_t::object: return kObject;
        case Json::value_t::array: return kArray;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // 2.0 counts as an integer and 2.5 as a fraction. The finiteness test comes first
            // because infinity equals its own floor and would otherwise pass for an integer.
            return std::isfinite(d) && std::floor(d) == d ? kInteger : kFraction;
        }
        // Signed and unsigned integers end here; nlohmann keeps them as two separate types.
        default: return kInteger;
    }
}

namespace {


// Escapes one key for a JSON pointer. Going character by character keeps the "~" of a freshly
// written "~1" from being escaped again: "a/b~c" becomes "a~1b~0c".
std::string pointer_token(std::string_view key) {
    std::string out;
    for (const char c : key) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return out;
}

// Checked on the text, before parsing, because the parser itself would suffer: nlohmann copies an
// object's members one by one when the object grows, recursively, so a deep value followed by another
// member exhausts the stack; and it looks each new member name up linearly, so huge objects take
// quadratic time.
void check_text_shape(std::string_view text) {
    std::vector<std::size_t> members;  // per open array or object; SIZE_MAX for arrays
    JsonTextScan scan;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = scan.structural(text, i);
        if (c == '[' || c == '{') {
            // An object starts at 1 because its members outnumber its commas by one: 4096 members
            // have 4095 commas and reach exactly 4096, and the next comma is refused. An empty
            // object counts as one member, which does no harm to an upper limit.
            members.push_back(c == '{' ? 1 : SIZE_MAX);
            if (members.size() > static_cast<std::size_t>(kMaxTextDepth)) {
                reject("nesting depth limit ({} levels of JSON) exceeded at offset {}", kMaxTextDepth, i);
            }
        } else if (c == ']' || c == '}') {
            // A closing bracket without an opening one is passed over here and left for the parser
            // to report with its own message.
            if (!members.empty()) members.pop_back();
        } else if (c == ',' && !members.empty() && members.back() != SIZE_MAX && ++members.back() > kMaxMembers) {
            // The SIZE_MAX test stands before the increment in the condition above, so an array's
            // marker is not counted up and cannot wrap round to zero.
            reject("object member limit ({}) exceeded at offset {}", kMaxMembers, i);
        }
    }
}

}  // namespace

// The shape check has to come first, since it protects the parser itself. The last two arguments
// of parse() ask for exceptions and refuse comments in the text; a parse error is rethrown as
// Rejected so that callers handle one kind of failure.
Json parse_schema(std::string_view text) {
    check_text_shape(text);
    try {
        return Json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const Json::parse_error& e) {
        throw Rejected(fmt::format("invalid JSON: {}", e.what()));
    }
}

bool has_assertions(const Part& part) {
    // A boolean schema counts as an assertion. So does a node that is no schema at all, which
    // flatten() then refuses with its location.
    if (!part.node->is_object()) return true;
    return std::any_of(part.node->items().begin(), part.node->items().end(), [&](const auto& item) {
        return !is_annotation(item.key()) && !(part.direct && is_combinator(item.key()));
    });
}

// A depth-first walk keeps the memory to the depth of the document.
std::string Schema::where(const Json* target) const {
    // One level of the walk. `next` is the child to visit next and `index` its position, which
    // becomes the path token when the node is an array.
    struct Frame {
        const Json* node;
        Json::const_iterator next;
        std::size_t index;
    };
    std::vector<Frame> stack;
    std::vector<std::string> path;
    // `path` holds one token less than `stack` holds frames, because the root has no token. That
    // is why popping the last frame below finds `path` empty.
    if (root_.is_structured()) stack.push_back({&root_, root_.begin(), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->end()) {
            stack.pop_back();
            if (!path.empty()) path.pop_back();
            continue;
        }
        const Json& child = *frame.next;
        std::string token = frame.node->is_object() ? pointer_token(frame.next.key()) : std::to_string(frame.index);
        // The frame is advanced before a child is pushed: push_back may move the frames, after
        // which `frame` must not be used. The token is built earlier still, while `next` points at
        // the child.
        ++frame.next;
        ++frame.index;
        // Nodes are told apart by address, not by value, so two equal subschemas get their own
        // locations. A copy of a node is not found by this walk, and callers must pass the node
        // itself.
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
    // The choices written for dependencies, if/then/else and 'not' are located at the keyword they stand for.
    for (const auto& [origin, written] : dependencies_) {
        // This part of the search runs after the document walk has failed. A node inside a
        // rewritten choice is reported at the keyword that is the entry's key, so users read a
        // location that exists in their schema.
        std::vector<const Json*> nodes = {&written};
        while (!nodes.empty()) {
            const Json* node = nodes.back();
            nodes.pop_back();
            if (node == target) return where(origin);
            if (node->is_structured()) {
                for (const auto& child : *node) nodes.push_back(&child);
            }
        }
    }
    // The root has no parent in the walk and so is not matched above; it arrives here together
    // with nodes that belong to no known tree.
    return "(root)";
}

// The draft is read from '$schema' when it names one; otherwise from the keywords in schema positions:
// 'definitions' and an '$id' '#name' are signs of draft 7 (and the drafts before it), '$defs', '$anchor',
// the dynamic references and after_draft7()'s keywords signs of the later drafts.
Schema::Dialect Schema::dialect_of(const Json& root) {
    // A recognised '$schema' settles the question at once, whatever keywords follow. One with an
    // unfamiliar URI falls through to the signs, just as a missing one does.
    const auto s = root.is_object() ? root.find("$schema") : root.end();
    if (s != root.end() && s->is_string()) {
        const std::string& uri = s->get_ref<const std::string&>();
        for (const char* draft : {"json-schema.org/draft-04/", "json-schema.org/draft-06/", "json-schema.org/draft-07/"}) {
            if (uri.find(draft) != std::string::npos) return Dialect::kDraft7;
        }
        // The prefix "draft/20" covers the drafts named by year, such as 2019-09 and 2020-12.
        if (uri.find("json-schema.org/draft/20") != std::string::npos) return Dialect::kLater;
    }
    // The values of these keywords map free names to schemas, so the walk pushes the children and
    // not the map itself. Otherwise a property that happens to be called "definitions" would be
    // taken for a sign of draft 7.
    static const std::unordered_set<std::string_view> maps = {"properties", "patternProperties", "$defs",
                                                              "definitions", "dependentSchemas", "dependencies"};
    // The values of these are a schema or an array of schemas. Data under 'enum', 'const',
    // 'default' or 'examples' is in neither list and is not walked, so keys inside it cannot pass
    // for keywords.
    static const std::unordered_set<std::string_view> schemas = {
        "allOf", "anyOf", "oneOf", "prefixItems", "items", "not", "if", "then", "else", "contains",
        "additionalProperties", "additionalItems", "propertyNames", "unevaluatedProperties", "unevaluatedItems"};
    bool draft7_signs = false, later_signs = false;
    std::vector<const Json*> stack = {&root};
    while (!stack.empty()) {
        const Json* node = stack.back();
        stack.pop_back();
        if (!node->is_object()) continue;
        for (const auto& item : node->items()) {
            const std::string& k = item.key();
            const Json& v = item.value();
            if (k == "definitions" || (k == "$id" && v.is_string() && v.get_ref<const std::string&>().size() > 1 &&
                                       v.get_ref<const std::string&>()[0] == '#')) {
                draft7_signs = true;
            }
            // rfind() with position 0 tests for a prefix, so '$dynamicRef' and '$dynamicAnchor'
            // both count, and likewise the names that begin with '$recursive'.
            if (after_draft7(k) || k == "$defs" || k == "$anchor" || k.rfind("$dynamic", 0) == 0 ||
                k.rfind("$recursive", 0) == 0) {
                later_signs = true;
            }
            if (maps.count(k) && v.is_object()) {
                for (const auto& child : v) stack.push_back(&child);
            } else if (schemas.count(k) && v.is_array()) {
                for (const auto& child : v) stack.push_back(&child);
            } else if (schemas.count(k)) {
                stack.push_back(&v);
            }
        }
    }
    // A document without any sign reads as a later draft. Signs of draft 7 alone make it draft 7,
    // and a mix gives kEither, which leaves the decision to ref_alone() at each $ref.
    return !draft7_signs ? Dialect::kLater : later_signs ? Dialect::kEither : Dialect::kDraft7;
}

// `node` must hold a '$ref', because the message locates it. A false result for kEither means that
// nothing beside the reference would change its reading, so treating the document as a later draft
// gives the same outcome.
bool Schema::ref_alone(const Json& node) const {
    if (dialect_ != Dialect::kEither) return dialect_ == Dialect::kDraft7;
    // Both readings agree where only annotations and definitions sit beside the $ref.
    for (const auto& item : node.items()) {
        const std::string& k = item.key();
        // '$id' and '$anchor' are annotations elsewhere but not here: beside a '$ref' they are
        // ignored by draft 7 and have an effect in later drafts, '$id' by changing the base URI.
        if (k == "$ref" || k == "$defs" || k == "definitions" || (is_annotation(k) && k != "$id" && k != "$anchor")) continue;
        reject("keyword '$ref' at {} has '{}' beside it, which draft 7 ignores and later drafts apply, and the schema "
               "uses keywords of both ('definitions' or an '$id' '#name', and keywords added in 2019-09): name its "
               "draft in '$schema'",
               where(&*node.find("$ref")), k);
    }
    return false;
}

// True when following the reference loses nothing: either the draft ignores what stands beside it,
// or only annotations do. A direct part is excluded because its '$ref' was expanded already.
// ref_alone() may throw from here.
bool Schema::pure_ref(const Part& part) const {
    if (part.direct || !part.node->is_object() || !part.node->contains("$ref")) return false;
    return ref_alone(*part.node) ||
           std::all_of(part.node->items().begin(), part.node->items().end(),
                       [](const auto& item) { return item.key() == "$ref" || is_annotation(item.key()); });
}

// Replaces the node of `part` by the target until something other than a lone reference is
// reached. The hop count stays in the part, so a chain continued by flatten() goes on counting
// towards the same limit.
void Schema::follow_refs(Part& part) const {
    std::vector<const Json*> chain;
    while (pure_ref(part)) {
        const Json& ref = (*part.node)["$ref"];
        // Tested before the hop limit, so that a real cycle gets the message about a cycle and not
        // the one about a long chain.
        if (std::find(chain.begin(), chain.end(), part.node) != chain.end()) {
            reject("$ref cycle at {}: the references lead back to themselves", where(&ref));
        }
        if (++part.hops > kMaxRefChain) reject("reference chain limit ({}) exceeded at {}", kMaxRefChain, where(&ref));
        chain.push_back(part.node);
        part.node = &resolve(ref);
    }
}

// Merges with an explicit stack in place of recursion. Combinators of a direct part are checked
// for form but not expanded. 'allOf' and '$ref' targets join the same conjunction, while 'anyOf',
// 'oneOf', conditions and dependencies are collected in `choices` for the caller to expand.
Flat Schema::flatten(std::vector<Part> parts) const {
    Flat f;
    std::set<std::pair<const Json*, bool>> seen;
    // Reversed, since parts are taken from the back: they are then processed in the order given,
    // and fields that keep the first node of a keyword are predictable.
    std::vector<Part> work(parts.rbegin(), parts.rend());
    while (!work.empty()) {
        const Part p = work.back();
        work.pop_back();
        // Besides saving work, this ends reference loops through 'allOf', such as a schema whose
        // 'allOf' refers back to itself. The flag is part of the key because a direct visit skips
        // the combinators that another visit must still expand.
        if (!seen.emplace(p.node, p.direct).second) continue;
        if (p.node->is_boolean()) {
            // A true schema adds nothing to the conjunction; a false one makes it unsatisfiable,
            // and the first one is kept for messages.
            if (!p.node->get<bool>() && !f.impossible) f.impossible = p.node;
            continue;
        }
        if (!p.node->is_object()) reject("schema must be an object or a boolean at {}", where(p.node));
        // Recorded as direct because this call takes care of the node's combinators. Passing
        // `visited` to another flatten(), perhaps with a chosen alternative added, then repeats
        // the assertions without expanding the choices again.
        f.visited.push_back({p.node, true, p.hops});
        // These gather the keywords of a single schema object. 'additionalProperties' and 'items'
        // refer to the 'properties' and 'prefixItems' beside them, so they must not mix with those
        // of another object in the conjunction.
        ObjectPart object;
        ArrayPart array;
        object.owner = array.owner = p.node;
        std::vector<Part> members;
        const bool ref_only = p.node->contains("$ref") && ref_alone(*p.node);
        for (const auto& item : p.node->items()) {
            const std::string& k = item.key();
            const Json& v = item.value();
            if (is_annotation(k) || (ref_only && k != "$ref")) continue;
            // Draft 7 would ignore it; here nothing is ignored in silence. (Only a '$schema' makes a document
            // with such keywords draft 7.)
            if (dialect_ == Dialect::kDraft7 && after_draft7(k)) {
                reject("keyword '{}' at {} is not a keyword of draft 7, which '$schema' names", k, where(&v));
            }
            if (k == "if" || k == "then" || k == "else") {
 if (!v.is_object() && !v.is_boolean()) reject("keyword '{}' must be a schema at {}", k, where(&v));
                // The whole conditional is handled at 'if', whose owner supplies 'then' and
                // 'else'.
                if (k == "if" && !p.direct) f.choices.push_back(&condition(*p.node, v));
                continue;  // 'then' and 'else' say nothing without 'if'
            }
            if (k == "dependentRequired" || k == "dependentSchemas") {
                if (!v.is_object()) reject("keyword '{}' must be an object at {}", k, where(&v));
                for (const auto& item : v.items()) {
                    const Json& d = item.value();
                    if (k == "dependentRequired" &&
                        (!d.is_array() || !std::all_of(d.begin(), d.end(), [](const Json& n) { return n.is_string(); }))) {
                        reject("keyword 'dependentRequired' must map names to arrays of strings at {}", where(&d));
                    }
                    if (k == "dependentSchemas" && !d.is_object() && !d.is_boolean()) {
                        reject("keyword 'dependentSchemas' must map names to schemas at {}", where(&d));
                    }
                    // Each entry becomes a choice of its own, so a value has to fit one
                    // alternative of every entry. The forms are checked above even for a direct
                    // part, which adds no choice.
                    if (!p.direct) f.choices.push_back(&dependency(item.key(), d, k == "dependentRequired"));
                }
                continue;
            }
            if (is_combinator(k)) {
                if (k != "$ref" && (!v.is_array() || v.empty())) {
                    reject("keyword '{}' must be a non-empty array at {}", k, where(&v));
                }
                // The form was checked above, and whoever made the part direct has already
                // expanded the keyword.
                if (p.direct) continue;
                if (k == "$ref") {
                    // Hops grow along '$ref' and pass unchanged through 'allOf', so the limit also
                    // holds for references that have other keywords beside them.
                    if (p.hops + 1 > kMaxRefChain) reject("reference chain limit ({}) exceeded at {}", kMaxRefChain, where(&v));
                    members.push_back({&resolve(v), false, p.hops + 1});
                } else if (k == "allOf") {
                    for (const auto& member : v) members.push_back({&member, false, p.hops});
                } else {
                    // A 'oneOf' goes into both lists: as a choice it is expanded like 'anyOf', and
                    // `one_ofs` marks the arrays whose alternatives must also exclude one another.
                    f.choices.push_back(&v);
                    if (k == "oneOf") f.one_ofs.push_back(&v);
                }
                continue;
            }
            read_keyword(f, k, v, object, array, p.node);
        }
        // Draft 7 tuples: additionalItems speaks for the elements after an array-form items only.
        if (array.items_array) array.items = array.additional;
        // An object that has only 'required' or counts adds no entry here, since those are merged
        // into `f` directly.
        if (object.properties || object.additional || object.patterns) f.objects.push_back(object);
        if (array.prefix || array.items) f.arrays.push_back(array);
        // Reversed again, so the members are processed in document order and before the parts
        // still waiting.
        work.insert(work.end(), members.rbegin(), members.rend());
    }
    return f;
}

// Merges one keyword into `f`, tightening what is already there; keywords that cannot be
// intersected are refused when two values differ. Those that depend on their neighbours go to
// `object` and `array`, which flatten() stores once the whole schema object is read. `owner` is
// that object.
void Schema::read_keyword(Flat& f, const std::string& k, const Json& v, ObjectPart& object, ArrayPart& array,
                          const Json* owner) const {
    // Reads the keyword's value as a count and marks the schema as constrained. Callers store the
    // result under the tighter of two bounds.
    const auto count = [&] {
        const std::uint64_t n = read_count(v);
        if (n == UINT64_MAX) reject("keyword '{}' must be a non-negative integer at {}", k, where(&v));
        f.constrained = true;
        return n;
    };
    // Notes a keyword that check_value() cannot evaluate on an enum or const value. The first one
    // per type is kept, because the message names a single keyword.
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
        // Several types in one array are joined, and separate 'type' keywords are intersected.
        // "number" (16 | 32 = 48) met with "integer" (16) leaves 16, while "string" (64) with
        // "null" (1) leaves 0, which no value satisfies.
        f.types &= bits;
        if (!f.type_node) f.type_node = &v;
    } else if (k == "enum" || k == "const") {
        if (k == "enum" && !v.is_array()) reject("keyword 'enum' must be an array at {}", where(&v));
        if (k == "enum" && v.size() > kMaxEnumValues) {
            reject("enum value limit ({}) exceeded by 'enum' at {}", kMaxEnumValues, where(&v));
        }
        // Has to precede the sort, whose comparisons recurse into the values.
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
            // Both lists are sorted by the same order, as set_intersection() requires. The
            // pointers kept are those of the earlier list. An empty result still leaves `values`
            // engaged, which means that no value remains and differs from having no 'enum' at all.
            std::set_intersection(f.values->begin(), f.values->end(), values.begin(), values.end(),
                                  std::back_inserter(both), less);
            f.values = std::move(both);
        } else {
            f.values = std::move(values);
        }
        if (!f.values_node) f.values_node = &v;
    } else if (k == "minLength") {
        f.min_length = std::max(f.min_length, count());
        if (!f.min_length_node) f.min_length_node = &v;
    } else if (k == "maxLength") {
        const std::uint64_t n = count();
        // The node must be chosen before the value is updated, as it compares with the old
        // maximum. With 10, then 5, then 8, both end at 5 and at the node of the 5.
        if (!f.max_length || n < *f.max_length) f.max_length_node = &v;
        f.max_length = std::min(f.max_length.value_or(n), n);
    } else if (k == "minItems") {
        f.min_items = std::max(f.min_items, count());
        if (!f.min_items_node) f.min_items_node = &v;
    } else if (k == "maxItems") {
        const std::uint64_t n = count();
        if (!f.max_items || n < *f.max_items) f.max_items_node = &v;
        f.max_items = std::min(f.max_items.value_or(n), n);
    } else if (k == "minProperties" || k == "maxProperties") {
        const std::uint64_t n = count();
        if (k == "minProperties") f.min_properties = std::max(f.min_properties, n);
        else {
            if (!f.max_properties || n < *f.max_properties) f.max_properties_node = &v;
            f.max_properties = std::min(f.max_properties.value_or(n), n);
        }
        if (!f.properties_count_node) f.properties_count_node = &v;
    } else if (k == "uniqueItems") {
        if (!v.is_boolean()) reject("keyword 'uniqueItems' must be a boolean at {}", where(&v));
        // A false value is checked for its form and otherwise adds nothing.
        if (v.get<bool>()) {
            if (!f.unique_items) f.unique_items = &v;
            opaque(f.opaque_array, "uniqueItems");
        }
    } else if (k == "contains") {
        schema("contains");
        // Equal values may meet, for example when one definition is reached twice; two different
        // ones would need separate counts of matching elements.
        if (f.contains && *f.contains != v) reject("cannot combine two different 'contains' values at {}", where(&v));
        if (!f.contains) f.contains = &v;
        // 'contains' alone asks for one match. The neighbour is looked up in the owner, because
        // 'minContains': 0 must be able to keep the minimum at 0 whichever of the two keywords
        // comes first.
        if (!owner->contains("minContains")) f.min_contains = std::max<std::uint64_t>(f.min_contains, 1);
        opaque(f.opaque_array, "contains");
    } else if (k == "minContains" || k == "maxContains") {
        // Read before the neighbour is looked up, so a malformed count is refused even where it
        // would have no effect.
        const std::uint64_t n = count();
        // Without 'contains' beside them they say nothing.
        if (owner->contains("contains")) {
            if (k == "minContains") {
                // The node follows the largest minimum, so a message points at the value in force.
                // The comparison needs the old minimum and thus comes before the update.
                if (n >= f.min_contains) f.min_contains_node = &v;
                f.min_contains = std::max(f.min_contains, n);
            } else {
                f.max_contains = std::min(f.max_contains.value_or(n), n);
                if (!f.max_contains_node) f.max_contains_node = &v;
            }
        }
    } else if (k == "pattern" || k == "format") {
        if (!v.is_string()) reject("keyword '{}' must be a string at {}", k, where(&v));
        if (k == "format") {
            const auto& name = v.get_ref<const std::string&>();
            if (name != "date" && name != "time" && name != "date-time" && name != "uuid" && name != "ipv4" &&
                name != "hostname" && name != "duration" && name != "ipv6" && name != "email" && name != "uri" &&
                name != "uri-reference") {
                reject("unsupported format '{}' at {}", name, where(&v));
            }
        }
        // A reference to the field itself, so the assignment below stores into `f` for either
        // keyword.
        const Json*& slot = k == "pattern" ? f.pattern : f.format;
        if (slot != nullptr && *slot != v) reject("cannot combine two different '{}' values at {}", k, where(&v));
        if (slot == nullptr) slot = &v;
        opaque(f.opaque_string, k == "pattern" ? "pattern" : "format");
    } else if (k == "properties") {
        if (!v.is_object()) reject("keyword 'properties' must be an object at {}", where(&v));
        object.properties = &v;
        opaque(f.opaque_object, "properties");
    } else if (k == "patternProperties") {
        if (!v.is_object()) reject("keyword 'patternProperties' must be an object at {}", where(&v));
        for (const auto& item : v.items()) {
            if (!item.value().is_object() && !item.value().is_boolean()) {
                reject("keyword 'patternProperties' must map patterns to schemas at {}", where(&item.value()));
            }
        }
        object.patterns = &v;
        if (!f.names_node) f.names_node = &v;
        opaque(f.opaque_object, "patternProperties");
    } else if (k == "propertyNames") {
        schema("propertyNames");
        f.property_names.push_back(&v);
        if (!f.names_node) f.names_node = &v;
        opaque(f.opaque_object, "propertyNames");
    } else if (k == "unevaluatedProperties" || k == "unevaluatedItems") {
        schema(k.c_str());
        (k == "unevaluatedProperties" ? f.unevaluated_properties : f.unevaluated_items).emplace_back(owner, &v);
        if (k == "unevaluatedProperties") opaque(f.opaque_object, "unevaluatedProperties");
        else opaque(f.opaque_array, "unevaluatedItems");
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
            // The views in `required_names` point into the strings of the schema document, not
            // into `f.required`, whose strings may move as the vector grows. Names required twice
            // are kept once, in the order of first mention.
            if (f.required_names.insert(s).second) f.required.push_back(s);
        }
        f.constrained = true;
    } else if (k == "items") {
        if (v.is_array()) {
            // The same conflict is tested under 'prefixItems', because the two keywords can come
            // in either order.
            if (array.prefix) reject("the array form of 'items' at {} cannot be combined with 'prefixItems'", where(&v));
            array.prefix = &v;
            array.items_array = true;
        } else {
            schema("items");
            array.items = &v;
        }
        opaque(f.opaque_array, "items");
    } else if (k == "prefixItems") {
        if (!v.is_array()) reject("keyword 'prefixItems' must be an array at {}", where(&v));
        if (array.items_array) reject("keyword 'prefixItems' at {} cannot be combined with the array form of 'items'", where(&v));
        array.prefix = &v;
        opaque(f.opaque_array, "prefixItems");
    } else if (k == "additionalItems") {
        schema("additionalItems");
        // Stored without further effect: flatten() uses it when 'items' has the array form and
        // drops it otherwise.
        array.additional = &v;
    } else if (k == "not") {
        schema("not");
        read_not(f, v);
    } else if (k == "multipleOf") {
        // Written as a negated "greater than" so that zero and negative numbers are refused
        // together; division by the value needs it above zero.
        if (!v.is_number() || !(v.get<double>() > 0)) reject("keyword 'multipleOf' must be a number above zero at {}", where(&v));
        // Compared as exact decimals, so 2 and 2.0 are the same divisor and may meet.
        if (f.multiple_of && compare(to_decimal(*f.multiple_of), to_decimal(v)) != 0) {
            reject("cannot combine two different 'multipleOf' values at {}", where(&v));
        }
        if (!f.multiple_of) f.multiple_of = &v;
        f.constrained = true;
    } else if (k == "minimum" || k == "maximum" || k == "exclusiveMinimum" || k == "exclusiveMaximum") {
        if (v.is_boolean()) {
            reject("the boolean form of '{}' at {} (draft 4) is not supported: give the bound itself as its value", k,
                   where(&v));
        }
        if (!v.is_number()) reject("keyword '{}' must be a number at {}", k, where(&v));
        // Whether the bound itself is allowed follows from the keyword's name. Merging is left to
        // NumberRange, which must weigh inclusive against exclusive bounds at the same value.
        const Bound bound{to_decimal(v), k == "minimum" || k == "maximum", &v};
        if (k == "minimum" || k == "exclusiveMinimum") f.range.tighten_lower(bound);
        else f.range.tighten_upper(bound);
        f.constrained = true;
    } else {
        // The message gives the location of the owner, since the keyword's name is already in the
        // text. Refusing unknown keywords here keeps a misspelt constraint from being ignored.
        reject("unsupported keyword '{}' at {}", k, where(owner));
    }
}

// 'not' where its complement is a keyword of our own: a type, values left out, a member forbidden.
void Schema::read_not(Flat& f, const Json& v) const {
    if (!f.not_node) f.not_node = &v;
    if (v.is_boolean()) {
        // 'not': true refuses everything. 'not': false refuses nothing and leaves `f` as it is.
        if (v.get<bool>() && !f.impossible) f.impossible = &v;
        return;
    }
    std::vector<std::pair<std::string, const Json*>> assertions;
    for (const auto& item : v.items()) {
        if (!is_annotation(item.key())) assertions.emplace_back(item.key(), &item.value());
    }
    const auto unsupported = [&] {
        reject("keyword 'not' at {} is supported only around one of 'type', 'const', 'enum' or 'required' with one "
               "name", where(&v));
    };
    if (assertions.empty()) {
        // A schema of annotations alone accepts every value, so its negation accepts none.
        if (!f.impossible) f.impossible = &v;
        return;
    }
    // With two assertions the negation would be "fails one or the other", a choice that cannot be
    // merged into `f` as a single constraint.
    if (assertions.size() != 1) unsupported();
    const auto& [key, value] = assertions[0];
    if (key == "type") {
        // A fresh Flat starts with all types, so after read_keyword() its mask holds just the
        // types named. For 'not': {"type": "integer"} the 16 is cleared from 127, which leaves 111
        // and still allows fractions.
        Flat inner;
        ObjectPart object;
        ArrayPart array;
        read_keyword(inner, key, *value, object, array, &v);
        f.types &= ~inner.types;
        if (!f.type_node) f.type_node = value;
    } else if (key == "const" || key == "enum") {
        if (key == "enum" && !value->is_array()) reject("keyword 'enum' must be an array at {}", where(value));
        check_value_depth(*value);
        f.constrained = true;
        // Null is a type with one value, so excluding it removes the type. Booleans need both
        // values excluded, perhaps by separate 'not' keywords, hence the bits that add up in
        // `excluded_booleans`. Other values stay in `excluded` for comparison.
        const auto exclude = [&](const Json& x) {
            f.excluded.push_back(&x);
            if (x.is_null()) f.types &= ~static_cast<unsigned>(kNull);
            if (x.is_boolean()) f.excluded_booleans |= x.get<bool>() ? 1u : 2u;
        };
        if (key == "const") {
            exclude(*value);
        } else {
            for (const auto& x : *value) exclude(x);
        }
        // More than one name is not taken: the negation would then mean that at least one of them
        // is absent, which is a choice and not a single forbidden member.
        if (f.excluded_booleans == 3) f.types &= ~static_cast<unsigned>(kBoolean);
    } else if (key == "required" && value->is_array() && value->size() == 1 && (*value)[0].is_string()) {
        // The forbidden member is written as a 'properties' map, {"m": false}. It is kept in
        // `dependencies_` because ObjectPart holds a pointer that must outlive this call, and a
        // later visit to the same keyword reuses it.
        const auto found = dependencies_.find(value);
        const Json& forbidden = found != dependencies_.end()
                                    ? found->second
                                    : dependencies_.emplace(value, Json{{(*value)[0].get<std::string>(), false}}).first->second;
        f.objects.push_back({&forbidden, nullptr});
        // 'required' holds for every value that is not an object, so its negation only for objects.
        f.types &= kObject;
        if (!f.type_node) f.type_node = value;
        f.constrained = true;
        if (!f.opaque_object.second) f.opaque_object = {"not", &v};
    } else {
        unsupported();
    }
}

// Builds a '$ref' to a node by its location. A "%" is written as "%25" because a URI fragment is
// percent-encoded: the member "50%" gives "#/properties/50%25".
Json Schema::reference_to(const Json& node) const {
    std::string ref = "#";
    for (const char c : where(&node)) ref += c == '%' ? std::string("%25") : std::string(1, c);
    return Json{{"$ref", ref}};
}

// if/then/else as the choice it is: `if` and `then`, or the negation of `if` and `else`. The negation is
// written with 'not' where that keyword is exact, and for the usual test on one required member
// ({"properties": {"m": S}, "required": ["m"]}) as an object without m or with an m that fails S.
const Json& Schema::condition(const Json& owner, const Json& test) const {
    // The address of the 'if' value is the key, so repeated visits return the same choice, and
    // flatten() sees the same nodes when it compares pointers.
    const auto found = dependencies_.find(&test);
    if (found != dependencies_.end()) return found->second;
    // What read_not() takes: a boolean, or one of its keywords alone.
    const auto negatable = [](const Json& schema) {
        if (schema.is_boolean()) return true;
        if (!schema.is_object()) return false;
        std::vector<std::string> assertions;
        for (const auto& item : schema.items()) {
            if (!is_annotation(item.key())) assertions.push_back(item.key());
        }
        return assertions.size() <= 1 &&
               (assertions.empty() || assertions[0] == "type" || assertions[0] == "const" || assertions[0] == "enum" ||
                assertions[0] == "required");
    };
    const auto unsupported = [&] {
        reject("keyword 'if' at {} is supported only around one of 'type', 'const', 'enum' or 'required' with one "
               "name, or around one required member and its schema ('properties' and 'required' naming it, the "
               "schema one of those)", where(&test));
    };
    Json negation;
    if (test.is_boolean()) {
        // 'if': true makes the negation false, so the 'else' alternative accepts nothing; 'if':
        // false makes it true, and 'else' applies to every value.
        negation = !test.get<bool>();
    } else {
        std::vector<std::string> keys;
        for (const auto& item : test.items()) {
            if (!is_annotation(item.key())) keys.push_back(item.key());
        }
        // Sorted so that 'required' may be written before 'properties'. The comparison with both
        // names comes first in the condition below, which guarantees that `member` and `required`
        // were found before they are dereferenced.
        std::sort(keys.begin(), keys.end());
        const auto member = test.find("properties");
        const auto required = test.find("required");
        if (keys == std::vector<std::string>{"properties", "required"} && member->is_object() && member->size() == 1 &&
            required->is_array() && required->size() == 1 && (*required)[0] == Json(member->begin().key())) {
            if (!negatable(member->begin().value())) unsupported();
            const std::string& name = member->begin().key();
            // The object type is needed because 'properties' and 'required' hold for anything that
            // is not an object: a string passes the 'if' and must not reach 'else'. For a member
            // "kind" with {"const": "a"}, what remains is an object without "kind" or one whose
            // "kind" is not "a".
            negation = {{"type", "object"},
                        {"anyOf", Json::array({Json{{"properties", {{name, false}}}},
                                               Json{{"properties", {{name, {{"not", member->begin().value()}}}}}}})}};
        } else {
            if (!negatable(test)) unsupported();
            negation = {{"not", test}};
        }
    }
    // The 'if' and 'then' sides are written as references to the original nodes, not as copies.
    // The negation has to be new text, and where() maps its nodes back to the 'if'.
    Json when = {{"allOf", Json::array({reference_to(test)})}};
    Json otherwise = {{"allOf", Json::array({std::move(negation)})}};
    // A missing 'then' or 'else' adds nothing, so its alternative is limited by the test or its
    // negation alone.
    if (const auto then = owner.find("then"); then != owner.end()) when["allOf"].push_back(reference_to(*then));
    if (const auto other = owner.find("else"); other != owner.end()) otherwise["allOf"].push_back(reference_to(*other));
    return dependencies_.emplace(&test, Json::array({std::move(when), std::move(otherwise)})).first->second;
}

// A dependency as the choice it is: the member is absent, or it is present with what it brings.
const Json& Schema::dependency(const std::string& name, const Json& value, bool names) const {
    const auto found = dependencies_.find(&value);
    if (found != dependencies_.end()) return found->second;
    Json present = {{"required", Json::array({name})}};
    if (names) {
        // A name repeated in the list, or equal to `name`, does no harm: reading 'required' drops
        // duplicates.
        for (const auto& n : value) present["required"].push_back(n);
    } else {
        present["allOf"] = Json::array({reference_to(value)});
    }
    Json absent = {{"properties", {{name, false}}}};
    return dependencies_.emplace(&value, Json::array({std::move(absent), std::move(present)})).first->second;
}

// enum and const values are compared and printed recursively; their nesting is bounded first.
void Schema::check_value_depth(const Json& value) const {
    // An explicit stack, since recursing would risk the very overflow this check prevents. The
    // value passed in has depth 0, so an 'enum' array itself uses one level of the limit and its
    // elements start at depth 1.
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

// Throws Rejected, and does not return false, when a keyword that cannot be evaluated applies to
// the value's type.
bool Schema::satisfies(const Json& v, const Flat& f) const { return check_value(v, f, true); }

// check_value() does not look at `impossible`, so the false schema is tested here.
bool Schema::may_satisfy(const Json& v, const Flat& f) const { return !f.impossible && check_value(v, f, false); }

// Tests the value against the merged keywords other than `values` and the unexpanded choices.
// `opaque_rejects` decides whether a keyword that cannot be evaluated throws or counts as passed.
bool Schema::check_value(const Json& v, const Flat& f, bool opaque_rejects) const {
    const unsigned type = value_type(v);
    // Comes before the opaque keywords, so a value of an excluded type is dropped quietly: with
    // 'type': "integer" and a 'pattern', the string "a" in an 'enum' fails here and causes no
    // rejection.
    if (!(type & f.types)) return false;
    // Equality is that of JSON Schema, so excluding 1 also excludes 1.0.
    if (std::any_of(f.excluded.begin(), f.excluded.end(), [&v](const Json* x) { return same_json(*x, v); })) return false;
    const auto opaque = [this, opaque_rejects](const std::pair<const char*, const Json*>& slot) {
        if (slot.second && opaque_rejects) {
            reject("keyword '{}' at {} cannot be combined with 'enum' or 'const'", slot.first, where(slot.second));
        }
    };
    if (type == kString) {
        opaque(f.opaque_string);
        const auto& text = v.get_ref<const std::string&>();
        // Lengths count code points, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped,
        // so "é", two bytes long, counts as 1.
        const auto length = static_cast<std::uint64_t>(std::count_if(
            text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        // Without a maximum the length is compared with itself, which holds. The array and object
        // branches use the same device.
        return length >= f.min_length && length <= f.max_length.value_or(length);
    }
    if (type == kArray) {
        opaque(f.opaque_array);
        return v.size() >= f.min_items && v.size() <= f.max_items.value_or(v.size());
    }
    if (type == kObject) {
        opaque(f.opaque_object);
        return v.size() >= f.min_properties && v.size() <= f.max_properties.value_or(v.size()) &&
               std::all_of(f.required.begin(), f.required.end(), [&v](const std::string& k) { return v.contains(k); });
    }
    if (type == kInteger || type == kFraction) {
        const Decimal value = to_decimal(v);
        // Exact decimals matter here: 0.3 is a multiple of 0.1, yet a remainder taken on doubles
        // would not be zero.
        return f.range.contains(value) && (!f.multiple_of || is_multiple(value, to_decimal(*f.multiple_of)));
    }
    // Null and booleans have no further keywords; the type mask and the excluded values have
    // already judged them.
    return true;
}

}  // namespace zelko::llama_plugin::schema_detail
