// $ref within one document: a reference is resolved against the base URI of the schema it sits in (the
// nearest $id, RFC 3986 section 5.2), then found among the document's resources by its URI; its fragment is
// a JSON pointer or an anchor of that resource. Other documents are never fetched.
#include <algorithm>

#include "schema_grammar/schema_internal.h"

namespace zelko::llama_plugin::schema_detail {
namespace {

// Decodes in a single pass, so "%2525" becomes "%25" and is not decoded again. A '%' without two
// hex digits behind it is kept as it is.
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

// An absent part differs from an empty one: "a?" has an empty query and "a" has none. resolved()
// decides by presence, and to_text() writes the delimiter only for parts that are present.
struct Uri {
    std::optional<std::string> scheme, authority, query, fragment;
    std::string path;
};

// RFC 3986 appendix B.
Uri parse_uri(std::string_view s) {
    Uri u;
    const std::size_t colon = s.find(':');
    // A colon ends a scheme only if it comes before any '/', '?' or '#', so "a/b:c" is a plain
    // path. Without such a delimiter find_first_of() returns npos, which is greater than the
    // colon's position.
    if (colon != std::string_view::npos && colon > 0 && s.find_first_of("/?#") > colon) {
        u.scheme = std::string(s.substr(0, colon));
        s.remove_prefix(colon + 1);
    }
    // The fragment is cut off before the query, because a '?' behind the '#' belongs to the
    // fragment.
    if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
        u.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    if (const std::size_t question = s.find('?'); question != std::string_view::npos) {
        u.query = std::string(s.substr(question + 1));
        s = s.substr(0, question);
    }
    if (s.substr(0, 2) == "//") {
        // Without a further '/' the authority runs to the end and the path is empty; std::min
        // turns npos into the length.
        const std::size_t end = std::min(s.find('/', 2), s.size());
        u.authority = std::string(s.substr(2, end - 2));
        s.remove_prefix(end);
    }
    u.path = std::string(s);
    return u;
}

// Moves the path to out one segment at a time. For "/a/b/../c", out grows to "/a/b", the "/../"
// cuts it back to "/a", and the result is "/a/c".
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") in.remove_prefix(3);
        else if (in.substr(0, 2) == "./") in.remove_prefix(2);
        else if (in.substr(0, 3) == "/./") in.remove_prefix(2);
        else if (in == "/.") in = "/";
        else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Drops the last segment together with its slash. If out is already empty nothing
            // happens, so "/../a" becomes "/a".
            const std::size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 so that the leading '/' moves along with its segment. At
            // least one character is consumed per round, which ends the loop.
            const std::size_t next = in.find('/', 1);
            const std::size_t end = next == std::string_view::npos ? in.size() : next;
            out += in.substr(0, end);
            in.remove_prefix(end);
        }
    }
    return out;
}

// index() makes the keys of resources_ with this function and resolve() looks them up with it, so
// both have to write a URI the same way. The comparison is by exact text.
std::string to_text(const Uri& u) {
    std::string out;
    if (u.scheme) out += *u.scheme + ":";
    if (u.authority) out += "//" + *u.authority;
    out += u.path;
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

// RFC 3986 section 5.2.2, with an empty base standing for this document.
Uri resolved(const std::string& base_text, std::string_view reference) {
    const Uri r = parse_uri(reference);
    const Uri base = parse_uri(base_text);
    Uri t;
    // A reference with a scheme is complete and takes nothing from the base.
    if (r.scheme) {
        t = r;
        t.path = remove_dot_segments(r.path);
        return t;
    }
    t.scheme = base.scheme;
    t.fragment = r.fragment;
    if (r.authority) {
        t.authority = r.authority;
        t.path = remove_dot_segments(r.path);
        t.query = r.query;
        return t;
    }
    t.authority = base.authority;
    // "#name" gets here: it keeps the path and query of the base and so stays within the same
    // resource.
    if (r.path.empty()) {
        t.path = base.path;
        t.query = r.query ? r.query : base.query;
        return t;
    }
    if (r.path[0] == '/') {
        t.path = remove_dot_segments(r.path);
    } else {
        std::string merged;
        if (base.authority && base.path.empty()) {
            merged = "/" + r.path;
        } else {
            // A relative path replaces everything behind the last slash of the base: "c" against
            // "a/b" gives "a/c". If the base has no slash, the reference's path stands alone.
            const std::size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + r.path;
        }
        t.path = remove_dot_segments(merged);
    }
    t.query = r.query;
    return t;
}

// The values of these keywords are data and not schemas, so index() does not look for "$id",
// "$anchor" or "$ref" in them.
bool value_only(const std::string& key) { return key == "enum" || key == "const" || key == "default" || key == "examples"; }

}  // namespace

// One walk over the document: every resource ($id), every anchor, and the base URI of every $ref.
void Schema::index() const {
    // The walk runs once, on the first resolve(). The tables keep pointers into root_, so the
    // document must not change or move afterwards.
    if (indexed_) return;
    indexed_ = true;
    struct Item {
        const Json* node;
        std::string base;
    };
    // The empty URI names the document itself. A root "$id" adds a second key for the same node,
    // so both find it.
    resources_.emplace("", &root_);
    // An explicit stack instead of recursion, so a deeply nested document does not use up the call
    // stack. Each entry carries the base URI that applies to its node.
    std::vector<Item> stack = {{&root_, ""}};
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        const Json& node = *item.node;
        if (node.is_array()) {
            for (const auto& child : node) {
                if (child.is_structured()) stack.push_back({&child, item.base});
            }
            continue;
        }
        if (!node.is_object()) continue;
        // Draft 7: the keywords beside a $ref, $id and its anchors included, are ignored; '$anchor' is a
        // later draft's.
        const bool draft7 = dialect_ == Dialect::kDraft7;
        const auto id = draft7 && node.contains("$ref") ? node.end() : node.find("$id");
        if (id != node.end() && id->is_string()) {
            const std::string& text = id->get_ref<const std::string&>();
            if (!text.empty() && text[0] == '#') {
                // Such an "$id" only names an anchor and leaves the base URI unchanged.
                anchors_[{item.base, text.substr(1)}].push_back(&node);  // draft 7: "$id": "#name"
            } else {
                Uri u = resolved(item.base, text);
                // An empty fragment is accepted and dropped, so "x#" names the same resource as
                // "x".
                if (u.fragment && !u.fragment->empty()) {
                    reject("unsupported '$id' '{}' at {}: an '$id' with a fragment", text, where(&*id));
                }
                u.fragment.reset();
                // The base changes before the anchor, the "$ref" and the children are handled, so
                // an "$id" applies to its own object too. With the base "s:a/b", the "$id" "c"
                // gives "s:a/c".
                item.base = to_text(u);
                const auto [it, inserted] = resources_.emplace(item.base, &node);
                if (!inserted && it->second != &node) {
                    reject("'$id' '{}' at {} names the same resource as another schema of the document", text, where(&*id));
                }
            }
        }
        if (const auto a = node.find("$anchor"); !draft7 && a != node.end() && a->is_string()) {
            // Duplicates are collected without complaint; resolve() rejects them only if a "$ref"
            // uses the name.
            anchors_[{item.base, a->get<std::string>()}].push_back(&node);
        }
        // The key is the address of the "$ref" value. resolve() has to be given that very node,
        // because a copy would not be found and would count as having no base.
        if (const auto r = node.find("$ref"); r != node.end()) bases_.emplace(&*r, item.base);
        for (const auto& member : node.items()) {
            if (member.value().is_structured() && !value_only(member.key())) stack.push_back({&member.value(), item.base});
        }
    }
}

// Finds the resource by URI first, then follows the fragment within it: empty means the resource
// itself, a leading '/' makes it a JSON pointer, anything else is an anchor name. The code relies
// on reject() not returning.
const Json& Schema::resolve(const Json& ref) const {
    if (!ref.is_string()) reject("keyword '$ref' must be a string at {}", where(&ref));
    index();
    const std::string& text = ref.get_ref<const std::string&>();
    // References the converter writes itself carry document pointers, as do those outside any '$id'.
    const auto base = bases_.find(&ref);
    Uri target = resolved(base == bases_.end() ? std::string() : base->second, text);
    // Percent-decoding comes before the pointer is split and its '~' escapes are read: "/a%7E1b"
    // becomes "/a~1b" and names the member "a/b".
    const std::string fragment = percent_decoded(target.fragment.value_or(""));
    target.fragment.reset();
    const std::string resource = to_text(target);
    const auto found_resource = resources_.find(resource);
    if (found_resource == resources_.end()) {
        reject("unsupported $ref '{}' at {}: only references into this schema ('#...', or a URI that an '$id' of "
               "this schema names) are supported",
               text, where(&ref));
    }
    if (!fragment.empty() && fragment[0] != '/') {
        const auto found = anchors_.find({resource, fragment});
        if (found == anchors_.end()) reject("unresolvable $ref '{}' at {}: no '$anchor' of that name", text, where(&ref));
        if (found->second.size() > 1) {
            reject("$ref '{}' at {} is ambiguous: several schemas have that '$anchor'", text, where(&ref));
        }
        return *found->second.front();
    }
    // A pointer starts at the resource that was found, which need not be the root of the document.
    const Json* node = found_resource->second;
    // pos is at a '/' in every round, and the token runs to the next one. A trailing '/' gives an
    // empty token, which names the member with the empty key.
    for (std::size_t pos = 0; pos < fragment.size();) {
        const std::size_t next = std::min(fragment.find('/', pos + 1), fragment.size());
        std::string token;
        for (std::size_t i = pos + 1; i < next; ++i) {
            // Both escapes are handled in one scan, so "~01" gives "~1" and not "/". Any other '~'
            // stands for itself.
            const bool escape = fragment[i] == '~' && i + 1 < next && (fragment[i + 1] == '0' || fragment[i + 1] == '1');
            token += escape ? (fragment[++i] == '0' ? '~' : '/') : fragment[i];
        }
        pos = next;
        const Json* found = nullptr;
        if (node->is_object()) {
            if (const auto it = node->find(token); it != node->end()) found = &*it;
        } else if (node->is_array() && !token.empty() && token.size() < 10 &&
                   std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // At most nine digits get here, so std::stoul cannot overflow. An index past the end
            // leaves found null and is rejected below.
            if (const std::size_t index = std::stoul(token); index < node->size()) found = &(*node)[index];
        }
        if (found == nullptr) reject("unresolvable $ref '{}' at {}", text, where(&ref));
        node = found;
    }
    if (!node->is_object() && !node->is_boolean()) reject("$ref '{}' at {} does not point to a schema", text, where(&ref));
    return *node;
}

}  // namespace zelko::llama_plugin::schema_detail
