// Jinja2's filters and tests, and the tojson filter as model tooling defines it (Python's json.dumps
// with ensure_ascii=False, so text stays as it was written).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "jinja/builtins.h"
#include "jinja/strings.h"

namespace zelko::jinja {

namespace {

// Implements the filters and tests a template applies with | and is, plus the JSON writer behind
// tojson. apply_filter and apply_test compare the name against one branch after another and throw
// an unsupported error when none fits. Filters over sequences take their items from iterate() and
// build a new list, and attribute arguments are resolved through attribute_path(). Ordering goes
// through sort_key() and less(), so sort, dictsort, min and max agree on case and on which types
// can be compared. map and the select family call back into the two dispatchers with the leftover
// arguments. Text that may carry a data mark travels as Text, and where it is rebuilt in a plain
// string the mark is put back afterwards.
void json_string(Text& out, const Text& t) {
    const std::size_t begin = out.s.size();
    out.s += '"';
    for (const char c : t.s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out.s += "\\\""; break;
        case '\\': out.s += "\\\\"; break;
        case '\n': out.s += "\\n"; break;
        case '\r': out.s += "\\r"; break;
        case '\t': out.s += "\\t"; break;
        case '\b': out.s += "\\b"; break;
        case '\f': out.s += "\\f"; break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out.s += buf;
            } else {
                out.s += c;
            }
        }
    }
    out.s += '"';
    // Escaping changes positions, so the mark is not carried over piece by piece: if the source
    // holds any data, the whole quoted string counts as data. The part just written is cut off and
    // appended again through append_data, while unmarked text stays as written.
    if (t.has_data()) {
        Text marked;
        marked.append_data(out.s.substr(begin));
        out.s.resize(begin);
        out.append(marked);
    }
}

// One writer serves one document: write() and key() recurse and append to the shared out. A null
// indent means everything goes on one line. Brackets and separators are added straight to out.s,
// without passing through append_data.
struct JsonWriter {
    Renderer& r;
    const std::string* indent;
    bool sort_keys;
    std::string item_separator, key_separator;
    Text out;

    // Dereferences indent, so callers must have checked that it is not null.
    void newline(std::size_t level) {
        out.s += '\n';
        for (std::size_t i = 0; i < level; ++i) out.s += *indent;
    }

    // JSON allows only strings as object keys, so none, booleans and numbers are written in
    // quotes, as Python does: the key 1 becomes "1". Lists, dicts and other kinds are refused.
    void key(const Value& k) {
        switch (k.kind) {
        case Value::Kind::string: json_string(out, *k.text); return;
        case Value::Kind::none: out.s += "\"null\""; return;
        case Value::Kind::boolean: out.s += k.boolean ? "\"true\"" : "\"false\""; return;
        case Value::Kind::integer:
        case Value::Kind::number: {
            out.s += '"';
            // Reuses write() so that a number looks the same as a key and as a value; the quotes
            // are added around it.
            write(k, 0);
            out.s += '"';
            return;
        }
        default: r.fail("keys must be str, int, float, bool or None, not " + type_name(k));
        }
    }

    void write(const Value& v, std::size_t level) {
        r.check_size(out.s.size());
        // Bounds the recursion so that deeply nested data ends in a template error instead of
        // using up the native stack. The allowance is four times the renderer's recursion limit.
        if (level > r.limits().recursion * 4) r.fail("value nests too deeply for tojson");
        switch (v.kind) {
        case Value::Kind::none: out.s += "null"; return;
        case Value::Kind::boolean: out.s += v.boolean ? "true" : "false"; return;
        case Value::Kind::integer: out.s += std::to_string(v.integer); return;
        // NaN and the infinities are spelled the way Python's json.dumps spells them, although
        // strict JSON has no such values.
        case Value::Kind::number:
            if (std::isnan(v.number)) out.s += "NaN";
            else if (std::isinf(v.number)) out.s += v.number < 0 ? "-Infinity" : "Infinity";
            else python_float(out.s, v.number);
            return;
        case Value::Kind::string: json_string(out, *v.text); return;
        case Value::Kind::list: {
            // An empty list is written without a line break even when an indent is set; empty
            // dicts are treated alike.
            if (v.list->items.empty()) {
                out.s += "[]";
                return;
            }
            out.s += '[';
            bool first = true;
            for (const Value& item : v.list->items) {
                if (!first) out.s += item_separator;
                first = false;
                // Items sit one level deeper than their brackets. With an indent of two spaces,
                // [1, 2] puts 1 and 2 on lines of their own with two spaces in front, and the
                // closing bracket goes back to the outer level.
                if (indent) newline(level + 1);
                write(item, level + 1);
            }
            if (indent) newline(level);
            out.s += ']';
            return;
        }
        case Value::Kind::dict: {
            if (v.dict->items.empty()) {
                out.s += "{}";
                return;
            }
            // Pointers are sorted instead of entries, which leaves the dict in its own order and
            // avoids copying values.
            std::vector<const std::pair<Value, Value>*> items;
            for (const auto& item : v.dict->items) items.push_back(&item);
            if (sort_keys) {
                // Keys are ordered by their bytes. The string check runs inside the comparison, so
                // a dict with a single non-string key is still written, as nothing is compared.
                std::stable_sort(items.begin(), items.end(), [&](auto* a, auto* b) {
                    if (!a->first.is_string() || !b->first.is_string()) r.fail("tojson sort_keys needs string keys");
                    return a->first.str() < b->first.str();
                });
            }
            out.s += '{';
            bool first = true;
            for (const auto* item : items) {
                if (!first) out.s += item_separator;
                first = false;
                if (indent) newline(level + 1);
                key(item->first);
                out.s += key_separator;
                write(item->second, level + 1);
            }
            if (indent) newline(level);
            out.s += '}';
            return;
        }
        // Undefined values, callables and namespaces end here, so a misspelled variable passed to
        // tojson is an error and not a null.
        default: r.fail("Object of type " + type_name(v) + " is not JSON serializable");
        }
    }
};

// Accepts the argument by position or by name. The result is a reference to what args.get found,
// so use it while args is alive.
const Value& required(Renderer& r, const CallArgs& args, std::size_t i, const char* name, const char* filter) {
    const Value* v = args.get(i, name);
    if (v == nullptr) r.fail(std::string(filter) + " needs the argument '" + name + "'");
    return *v;
}

// The fallback applies only when the argument is absent; anything passed, none included, is judged
// by its truthiness.
bool flag(const CallArgs& args, std::size_t i, const char* name, bool fallback) {
    const Value* v = args.get(i, name);
    return v == nullptr ? fallback : v->truthy();
}

// Jinja2's case-insensitive sort and comparison key: strings compared lowered.
Value sort_key(const Value& v, bool case_sensitive) {
    if (!case_sensitive && v.is_string()) return Value::of(lower(*v.text));
    return v;
}

// A string is a path walked one dot at a time, while an integer is a single index. The walk stops
// at the first undefined value because get_item fails on one; a gap in the data therefore gives
// undefined, which callers can filter out or replace by a default.
Value attribute_path(Renderer& r, const Value& item, const Value& attribute) {
    if (attribute.kind == Value::Kind::integer) return get_item(r, item, attribute);
    if (!attribute.is_string()) r.fail("attribute must be a string or an integer");
    Value v = item;
    for (const Text& part : split(*attribute.text, std::string("."), -1)) {
        if (v.is_undefined()) break;
        bool digits = !part.s.empty();
        for (const char c : part.s) digits = digits && c >= '0' && c <= '9';
        // A part made only of digits is an index, so "messages.0.role" reads the first message. Up
        // to 18 digits are certain to fit a 64-bit integer; longer parts are looked up as strings.
        v = digits && part.s.size() < 19 ? get_item(r, v, Value::of(static_cast<std::int64_t>(std::strtoll(part.s.c_str(), nullptr, 10))))
                   : get_item(r, v, Value::literal(part.s));
    }
    return v;
}

// The single ordering behind sorting, min and max and the comparison tests. Numbers compare by
// value whatever their kind, strings by bytes, lists item by item; any other pairing is an error,
// as in Python.
bool less(Renderer& r, const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) return a.as_double() < b.as_double();
    if (a.is_string() && b.is_string()) return a.str() < b.str();
    if (a.kind == Value::Kind::list && b.kind == Value::Kind::list) {
        const auto& x = a.list->items;
        const auto& y = b.list->items;
        // Both directions are tried for an item, and if neither is less the items count as equal
        // and the next pair decides. [1, 2] comes before [1, 3], and when one list is the start of
        // the other the shorter comes first.
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (less(r, x[i], y[i])) return true;
            if (less(r, y[i], x[i])) return false;
        }
        return x.size() < y.size();
    }
    r.fail("'<' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) + "'");
}

// Drops the leading positional arguments that the outer filter used and passes on all named ones.
// A from beyond the end leaves no positional arguments.
CallArgs rest(const CallArgs& args, std::size_t from) {
    CallArgs out;
    for (std::size_t i = from; i < args.positional.size(); ++i) out.positional.push_back(args.positional[i]);
    out.named = args.named;
    return out;
}

// Serves select, reject, selectattr and rejectattr, which differ in two ways: whether an attribute
// or the item itself is tested, and whether a pass or a fail keeps it. For selectattr("role",
// "equalto", "user") the test name is at position 1 and the test receives "user" alone.
Value select_like(Renderer& r, const std::string& filter, const Value& input, CallArgs& args) {
    const bool attr = filter == "selectattr" || filter == "rejectattr";
    const bool keep_if = filter == "select" || filter == "selectattr";
    std::vector<Value> kept;
    const std::size_t test_at = attr ? 1 : 0;
    const Value* test = args.get(test_at, "");
    if (test != nullptr && !test->is_string()) r.fail(filter + ": the test name must be a string");
    CallArgs test_args = rest(args, test_at + 1);
    for (const Value& item : iterate(r, input)) {
        const Value subject = attr ? attribute_path(r, item, required(r, args, 0, "attribute", filter.c_str())) : item;
        // Without a test name the truthiness of the subject decides.
        const bool passed = test == nullptr ? subject.truthy() : apply_test(r, test->str(), subject, test_args);
        // Keeps the whole item even when the test looked at one of its attributes.
        if (passed == keep_if) kept.push_back(item);
    }
    return Value::of_list(std::move(kept));
}

// Returns the original item and not its comparison key; an empty input gives undefined. A single
// item is returned without being compared, whatever its type.
Value min_max(Renderer& r, const Value& input, CallArgs& args, bool max) {
    const std::vector<Value> items = iterate(r, input);
    if (items.empty()) return Value::undefined("no items");
    const bool case_sensitive = flag(args, 0, "case_sensitive", false);
    const Value* attribute = args.get(1, "attribute");
    std::size_t best = 0;
    auto key = [&](const Value& v) {
        return sort_key(attribute != nullptr && attribute->kind != Value::Kind::none ? attribute_path(r, v, *attribute) : v,
                        case_sensitive);
    };
    for (std::size_t i = 1; i < items.size(); ++i) {
        const Value a = key(items[i]), b = key(items[best]);
        // less() is strict, so the first of several equal items stays. min over ["b", "A", "a"]
        // moves from "b" to "A" and keeps it, because "a" is not less than the lowered "A".
        if (max ? less(r, b, a) : less(r, a, b)) best = i;
    }
    return items[best];
}

// A string width is itself used as the indentation; a number gives that many spaces, with negative
// ones taken as 0. The number is checked against the size limit before the spaces are allocated.
Text indent(Renderer& r, const Value& input, CallArgs& args) {
    const Value* width = args.get(0, "width");
    std::string indention(4, ' ');
    if (width != nullptr && width->is_string()) {
        indention = width->str();
    } else if (width != nullptr) {
        const std::int64_t n = std::max<std::int64_t>(0, width->integer);
        r.check_size(static_cast<std::uint64_t>(n));
        indention.assign(static_cast<std::size_t>(n), ' ');
    }
    const bool first = flag(args, 1, "first", false);
    const bool blank = flag(args, 2, "blank", false);
    const Text source = to_text(input);
    std::vector<std::string> lines;
    {
        // The added newline closes the last line, so the loop needs no extra step for text after
        // the final break. "a" gives one line and "a\n" gives "a" and an empty one. Since the
        // lines are joined again with "\n", "\r\n" and "\r" are normalised on the way.
        const std::string s = source.s + "\n";
        std::size_t begin = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n' || s[i] == '\r') {
                lines.push_back(s.substr(begin, i - begin));
                if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                begin = i + 1;
            }
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first line is left to the first flag below, and empty lines stay empty unless blank
        // is set. With a width of 2, "a\n\nb" becomes "a", an empty line and "  b".
        if (i > 0) {
            out += '\n';
            if (blank || !lines[i].empty()) out += indention;
        }
        out += lines[i];
        r.check_size(out.size());
    }
    if (first) out = indention + out;
    // The lines were copied through plain strings, which carry no data mark, so the result takes
    // its mark from the source as a whole.
    return source.all_data_if_any(std::move(out));
}

// Returns the fallback instead of failing when a value cannot be converted. The base matters only
// for strings.
Value to_int(const Value& v, const Value& fallback, std::int64_t base) {
    switch (v.kind) {
    case Value::Kind::integer:
    case Value::Kind::boolean: return Value::of(v.integer);
    case Value::Kind::number:
        // The bound lies just below 2^63, since converting a double outside the integer's range is
        // undefined. The cast drops the fraction towards zero, so -1.9 gives -1.
        if (std::isfinite(v.number) && std::fabs(v.number) < 9.2e18) return Value::of(static_cast<std::int64_t>(v.number));
        return fallback;
    case Value::Kind::string: {
        const std::string s = strip(*v.text, std::nullopt, true, true).s;
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // otherwise make a good number look bad.
        errno = 0;
        char* end = nullptr;
        const long long i = std::strtoll(s.c_str(), &end, static_cast<int>(base));
        // The whole stripped string must be consumed, so "12abc" is not read as 12.
        if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return Value::of(static_cast<std::int64_t>(i));
        // Second try for text such as "3.7" or "1e3", which give 3 and 1000. An integer too large
        // for 64 bits also gets here and is turned away by the same bound as above, ending in the
        // fallback.
        const double d = std::strtod(s.c_str(), &end);
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d) && std::fabs(d) < 9.2e18)
            return Value::of(static_cast<std::int64_t>(d));
        return fallback;
    }
    default: return fallback;
    }
}

// Goes over the input once, character by character, so the ampersands it inserts are not escaped a
// second time.
std::string html_escape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

Text to_json(Renderer& r, const Value& v, const std::string* indent, bool sort_keys,
             const std::string& item_separator, const std::string& key_separator) {
    JsonWriter w{r, indent, sort_keys, item_separator, key_separator, {}};
    w.write(v, 0);
    // The explicit move is needed because out is a member of w; returning it plainly would copy
    // the whole document.
    return std::move(w.out);
}

// Each branch returns or fails, so the order matters only for names that share one. The input is
// converted to text by the text lambda when a branch asks for it, which lets other branches see
// the original type.
Value apply_filter(Renderer& r, const std::string& name, const Value& input, CallArgs& args) {
    const bool str_in = input.is_string();
    auto text = [&]() { return to_text(input); };
    // No separate type for escaped text exists here, so safe does the same as string: it converts
    // to text.
    if (name == "safe" || name == "string") return Value::of(text());
    if (name == "length" || name == "count") {
        // An undefined value has length 0, in line with iterate(), which yields nothing for it.
        // Numbers, none and namespaces have no length and fail.
        if (input.is_undefined()) return Value::of(std::int64_t{0});
        if (str_in) return Value::of(static_cast<std::int64_t>(utf8_length(input.str())));
        if (input.kind == Value::Kind::list) return Value::of(static_cast<std::int64_t>(input.list->items.size()));
        if (input.kind == Value::Kind::dict) return Value::of(static_cast<std::int64_t>(input.dict->items.size()));
        r.fail("object of type '" + type_name(input) + "' has no len()");
    }
    if (name == "trim") {
        const Value* chars = args.get(0, "chars");
        std::optional<std::string> set;
        if (chars != nullptr && chars->kind != Value::Kind::none) set = to_text(*chars).s;
        return Value::of(strip(text(), set, true, true));
    }
    if (name == "upper") return Value::of(upper(text()));
    if (name == "lower") return Value::of(lower(text()));
    if (name == "capitalize") return Value::of(capitalize(text()));
    if (name == "title") return Value::of(jinja_title(text()));
    if (name == "default" || name == "d") {
        const bool boolean = flag(args, 1, "boolean", false);
        // By default only undefined values are replaced, so an empty string or none passes
        // through. With boolean set, falsy values are replaced too: "" with default("x") stays
        // empty, but default("x", true) gives "x".
        if (input.is_undefined() || (boolean && !input.truthy())) {
            const Value* fallback = args.get(0, "default_value");
            return fallback != nullptr ? *fallback : Value::literal("");
        }
        return input;
    }
    if (name == "join") {
        const Value* sep = args.get(0, "d");
        const Value* attribute = args.get(1, "attribute");
        const Text separator = sep != nullptr ? to_text(*sep) : Text{};
        Text out;
        bool first = true;
        for (const Value& item : iterate(r, input)) {
            if (!first) out.append(separator);
            first = false;
            // Items of any type are converted to text, unlike in the join method of strings, which
            // insists on strings.
            out.append(to_text(attribute != nullptr ? attribute_path(r, item, *attribute) : item));
            r.check_size(out.s.size());
        }
        return Value::of(std::move(out));
    }
    // Works on whatever iterate() accepts: for a dict this is a key, for a string a character. An
    // empty input gives undefined, so it can be followed by default.
    if (name == "first" || name == "last") {
        const std::vector<Value> items = iterate(r, input);
        if (items.empty()) return Value::undefined(name);
        return name == "first" ? items.front() : items.back();
    }
    if (name == "list") return Value::of_list(iterate(r, input));
    if (name == "reverse") {
        // Strings are reversed through slice(), which moves whole characters; reversing bytes
        // would break multi-byte ones. The result is a string, whereas other inputs give a list.
        if (str_in) {
            CallArgs none;
            return slice(r, input, Value::none(), Value::none(), Value::of(std::int64_t{-1}));
        }
        std::vector<Value> items = iterate(r, input);
        std::reverse(items.begin(), items.end());
        return Value::of_list(std::move(items));
    }
    if (name == "map") {
        std::vector<Value> out;
        const Value* attribute = nullptr;
        // The attribute form is recognised by its keyword alone, because the first positional
        // argument is the name of a filter to apply.
        for (const auto& [n, v] : args.named)
            if (n == "attribute") attribute = &v;
        if (attribute != nullptr) {
            const Value* fallback = nullptr;
            for (const auto& [n, v] : args.named)
                if (n == "default") fallback = &v;
            for (const Value& item : iterate(r, input)) {
                Value v = attribute_path(r, item, *attribute);
                // The default stands in for a missing attribute only; one that is present but none
                // is kept.
                if (v.is_undefined() && fallback != nullptr) v = *fallback;
                out.push_back(std::move(v));
            }
            return Value::of_list(std::move(out));
        }
        const Value& filter = required(r, args, 0, "filter", "map");
        if (!filter.is_string()) r.fail("map: the filter name must be a string");
        // What follows the filter name goes to that filter for each item: map("replace", "a", "b")
        // runs replace with "a" and "b".
        CallArgs filter_args = rest(args, 1);
        for (const Value& item : iterate(r, input)) out.push_back(apply_filter(r, filter.str(), item, filter_args));
        return Value::of_list(std::move(out));
    }
    if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr")
        return select_like(r, name, input, args);
    if (name == "unique") {
        const bool case_sensitive = flag(args, 0, "case_sensitive", false);
        const Value* attribute = args.get(1, "attribute");
        std::vector<Value> out;
        std::unordered_set<std::string> seen; // equal values share a key: 1, 1.0 and True are one
        for (const Value& item : iterate(r, input)) {
            const Value key = sort_key(attribute != nullptr ? attribute_path(r, item, *attribute) : item, case_sensitive);
            std::string id;
            // The prefixes keep the groups apart, so the number 1 and the string "1" do not
            // collide. Other kinds are compared by their printed form.
            if (key.is_number()) {
                id = "n:";
                python_float(id, key.as_double());
            } else {
                id = (key.is_string() ? "s:" + key.str() : "r:" + repr(key));
            }
            // The first item with a given key is kept as it was written, so ["A", "a"] gives ["A"]
            // unless case_sensitive is set.
            if (!seen.insert(std::move(id)).second) continue;
            out.push_back(item);
        }
        return Value::of_list(std::move(out));
    }
    if (name == "sort") {
        const bool reverse = flag(args, 0, "reverse", false);
        const bool case_sensitive = flag(args, 1, "case_sensitive", false);
        const Value* attribute = args.get(2, "attribute");
        std::vector<Value> items = iterate(r, input);
        std::vector<std::pair<Value, Value>> keyed;
        // Keys are computed once per item and not in each comparison, which matters when an
        // attribute path has to be walked.
        for (Value& item : items)
            keyed.emplace_back(sort_key(attribute != nullptr ? attribute_path(r, item, *attribute) : item, case_sensitive),
                               item);
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            // Reversing swaps the operands instead of turning the sorted list round, so equal
            // items keep their original order both ways. ["b", "A", "a"] sorts to A, a, b and in
            // reverse to b, A, a.
            return reverse ? less(r, b.first, a.first) : less(r, a.first, b.first);
        });
        std::vector<Value> out;
        for (auto& [k, v] : keyed) out.push_back(std::move(v));
        return Value::of_list(std::move(out));
    }
    if (name == "dictsort") {
        if (input.kind != Value::Kind::dict) r.fail("dictsort expects a mapping");
        const bool case_sensitive = flag(args, 0, "case_sensitive", false);
        const Value* by = args.get(1, "by");
        // Anything other than the exact string "value" sorts by key.
        const bool by_value = by != nullptr && by->is_string() && by->str() == "value";
        const bool reverse = flag(args, 2, "reverse", false);
        std::vector<Value> pairs;
        for (const auto& [k, v] : input.dict->items) pairs.push_back(Value::of_list({k, v}, true));
        std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& a, const Value& b) {
            // Each pair is a (key, value) tuple, so index 0 or 1 picks the side to compare. Ties
            // keep the dict's own order because the sort is stable.
            const Value ka = sort_key(a.list->items[by_value ? 1 : 0], case_sensitive);
            const Value kb = sort_key(b.list->items[by_value ? 1 : 0], case_sensitive);
            return reverse ? less(r, kb, ka) : less(r, ka, kb);
        });
        return Value::of_list(std::move(pairs));
    }
    if (name == "items") {
        // An undefined mapping behaves as an empty one, so a loop over it simply does not run;
        // other kinds that are not dicts are errors.
        if (input.is_undefined()) return Value::of_list({});
        if (input.kind != Value::Kind::dict) r.fail("items expects a mapping, got " + type_name(input));
        std::vector<Value> pairs;
        for (const auto& [k, v] : input.dict->items) pairs.push_back(Value::of_list({k, v}, true));
        return Value::of_list(std::move(pairs));
    }
    if (name == "replace") {
        const Text old = to_text(required(r, args, 0, "old", "replace"));
        const Text with = to_text(required(r, args, 1, "new", "replace"));
        const Value* count = args.get(2, "count");
        // The arguments have been turned into text, so numbers work here, unlike in the string
        // method. A count that is missing or none is passed on as -1.
        Text out = replace(text(), old.s, with, count != nullptr && count->kind != Value::Kind::none ? count->integer : -1);
        r.check_size(out.s.size());
        return Value::of(std::move(out));
    }
    if (name == "int") {
        const Value* fallback = args.get(0, "default");
        const Value* base = args.get(1, "base");
        const std::int64_t b = base != nullptr ? base->integer : 10;
        // These are the bases strtoll accepts; with 0 it takes the base from the prefix of the
        // text, such as 0x.
        if (b != 0 && (b < 2 || b > 36)) r.fail("int() base must be >= 2 and <= 36, or 0");
        return to_int(input, fallback != nullptr ? *fallback : Value::of(std::int64_t{0}), b);
    }
    if (name == "float") {
        const Value* fallback = args.get(0, "default");
        if (input.is_number()) return Value::of(input.as_double());
        if (str_in) {
            const std::string s = strip(*input.text, std::nullopt, true, true).s;
            char* end = nullptr;
            const double d = std::strtod(s.c_str(), &end);
            // As with int, the whole stripped text must form the number; "1.5x" gives the
            // fallback. That fallback is returned as passed, without conversion to a float.
            if (!s.empty() && end == s.c_str() + s.size()) return Value::of(d);
        }
        return fallback != nullptr ? *fallback : Value::of(0.0);
    }
    if (name == "abs") {
        if (input.kind == Value::Kind::number) return Value::of(std::fabs(input.number));
        if (input.kind == Value::Kind::integer || input.kind == Value::Kind::boolean) {
            // The smallest 64-bit integer has no positive counterpart, so negating it would
            // overflow.
            if (input.integer == INT64_MIN) r.fail("integer overflow");
            return Value::of(input.integer < 0 ? -input.integer : input.integer);
        }
        r.fail("bad operand type for abs(): '" + type_name(input) + "'");
    }
    if (name == "round") {
        if (!input.is_number()) r.fail("round expects a number, got " + type_name(input));
        const Value* precision_value = args.get(0, "precision");
        const Value* method_value = args.get(1, "method");
        const std::int64_t precision = precision_value != nullptr ? precision_value->integer : 0;
        const std::string method = method_value != nullptr && method_value->is_string() ? method_value->str() : "common";
        // Rounding happens after scaling by a power of ten. The clamp keeps that power finite and
        // above zero, so the division at the end stays meaningful.
        const double scale = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(precision, -300, 300)));
        const double x = input.as_double() * scale;
        double y;
        if (method == "ceil") y = std::ceil(x);
        else if (method == "floor") y = std::floor(x);
        else if (method == "common") y = std::nearbyint(x);
        else r.fail("method must be 'common', 'ceil' or 'floor'");
        return Value::of(y / scale);
    }
    if (name == "max" || name == "min") return min_max(r, input, args, name == "max");
    if (name == "sum") {
        const Value* attribute = args.get(0, "attribute");
        const Value* start = args.get(1, "start");
        // An empty input returns the start value as it is, 0 unless one was given.
        Value total = start != nullptr ? *start : Value::of(std::int64_t{0});
        for (const Value& item : iterate(r, input)) {
            const Value v = attribute != nullptr && attribute->kind != Value::Kind::none ? attribute_path(r, item, *attribute) : item;
            if (!v.is_number() || !total.is_number()) r.fail("sum expects numbers");
            // Integers are added as integers, with overflow reported as an error. Once a
            // floating-point value appears the total becomes one and stays one: 1, 2 and 0.5 add
            // up to 3 and then 3.5.
            if (total.kind != Value::Kind::number && v.kind != Value::Kind::number) {
                std::int64_t s;
                if (__builtin_add_overflow(total.integer, v.integer, &s)) r.fail("integer overflow");
                total = Value::of(s);
            } else {
                total = Value::of(total.as_double() + v.as_double());
            }
        }
        return total;
    }
    if (name == "tojson") {
        const Value* indent_value = args.get(0, "indent");
        std::string indent_text;
        const std::string* indent_ptr = nullptr;
        if (indent_value != nullptr && indent_value->kind != Value::Kind::none) {
            if (indent_value->is_string()) indent_text = indent_value->str();
            else {
                const std::int64_t n = std::max<std::int64_t>(0, indent_value->integer);
                r.check_size(static_cast<std::uint64_t>(n));
                indent_text.assign(static_cast<std::size_t>(n), ' ');
            }
            // Points into the local indent_text, which lives until to_json has returned. An indent
            // of 0 still gives a non-null pointer, so line breaks are written without any spaces,
            // as Python does.
            indent_ptr = &indent_text;
        }
        // With an indent, a line break follows the item separator, so the space after the comma is
        // left out to avoid trailing blanks.
        std::string item_separator = indent_ptr != nullptr ? "," : ", ", key_separator = ": ";
        for (const auto& [n, v] : args.named) {
            // Taken by keyword and only as a pair of strings; any other shape leaves the default
            // separators in place.
            if (n == "separators" && v.kind == Value::Kind::list && v.list->items.size() == 2 &&
                v.list->items[0].is_string() && v.list->items[1].is_string()) {
                item_separator = v.list->items[0].str();
                key_separator = v.list->items[1].str();
            }
        }
        const Value* sort = nullptr;
        for (const auto& [n, v] : args.named)
            if (n == "sort_keys") sort = &v;
        return Value::of(to_json(r, input, indent_ptr, sort != nullptr && sort->truthy(), item_separator, key_separator));
    }
    if (name == "indent") return Value::of(indent(r, input, args));
    if (name == "escape" || name == "e" || name == "forceescape") {
        const Text t = text();
        // The escaped text is built in a plain string, so the data mark of the original is
        // restored as a whole.
        return Value::of(t.all_data_if_any(html_escape(t.s)));
    }
    if (name == "attr") {
        // getattr only: a dict's keys are not its attributes.
        const std::string attribute = to_text(required(r, args, 0, "name", "attr")).s;
        if (input.kind == Value::Kind::dict || input.kind == Value::Kind::list) {
            Value method = get_attribute(r, input, attribute);
            // For dicts and lists get_attribute falls back to stored entries, so a result that is
            // not callable came from there and is dropped. {"role": "user"} with attr("role") is
            // therefore undefined, while attr("items") gives the method.
            return method.kind == Value::Kind::callable ? method : Value::undefined(attribute);
        }
        return get_attribute(r, input, attribute);
    }
    // Counts the pieces left by splitting at whitespace, the mode split() uses when it gets no
    // separator.
    if (name == "wordcount") return Value::of(static_cast<std::int64_t>(split(text(), std::nullopt, -1).size()));
    if (name == "center") {
        const Value* width = args.get(0, "width");
        const std::int64_t w = width != nullptr ? width->integer : 80;
        const Text t = text();
        const auto len = static_cast<std::int64_t>(utf8_length(t.s));
        if (w <= len) return Value::of(t);
        // A width beyond the output limit is turned into a size that check_size rejects, before
        // any padding is allocated. The cast is sound because w is already greater than len.
        if (static_cast<std::uint64_t>(w) > r.limits().output_bytes) r.check_size(SIZE_MAX);
        const std::int64_t pad = w - len;
        // An odd space goes to the left when the width is odd and to the right when it is even.
        // "ab" in width 5 has pad 3 and gets 2 on the left and 1 on the right; "abc" in width 6
        // also has pad 3 but gets 1 and 2.
        const std::int64_t left = pad / 2 + (pad & w & 1);
        Text out;
        out.s.assign(static_cast<std::size_t>(left), ' ');
        out.append(t);
        out.s.append(static_cast<std::size_t>(pad - left), ' ');
        return Value::of(std::move(out));
    }
    // The separate kind and the feature text tell a caller that the template needs something not
    // implemented here, as opposed to having failed on its data.
    throw TemplateError(TemplateError::Kind::unsupported, "no filter named '" + name + "'", r.line(), "filter " + name);
}

// Gives the plain outcome of a test; the parsed expression records "is not" in its negated flag.
// Most type checks accept undefined input and answer false, while comparisons can fail on types
// that have no order.
bool apply_test(Renderer& r, const std::string& name, const Value& v, CallArgs& args) {
    using K = Value::Kind;
    if (name == "defined") return !v.is_undefined();
    if (name == "undefined") return v.is_undefined();
    if (name == "none") return v.kind == K::none;
    if (name == "boolean") return v.kind == K::boolean;
    // Tests for the boolean itself and not for truthiness, so 1 is not true.
    if (name == "true") return v.kind == K::boolean && v.boolean;
    if (name == "false") return v.kind == K::boolean && !v.boolean;
    if (name == "integer") return v.kind == K::integer;
    if (name == "float") return v.kind == K::number;
    if (name == "number") return v.is_number();
    if (name == "string") return v.is_string();
    if (name == "mapping") return v.kind == K::dict;
    // Undefined counts as iterable because iterate() accepts it and yields nothing; it is not a
    // sequence.
    if (name == "iterable") return v.kind == K::list || v.kind == K::dict || v.is_string() || v.is_undefined();
    if (name == "sequence") return v.kind == K::list || v.kind == K::dict || v.is_string();
    if (name == "callable") return v.kind == K::callable;
    if (name == "lower" || name == "upper") {
        if (!v.is_string()) return false;
        bool cased = false, ok = true;
        for (const char c : v.str()) {
            const auto u = static_cast<unsigned char>(c);
            cased = cased || std::isalpha(u);
            ok = ok && (name == "lower" ? !std::isupper(u) : !std::islower(u));
        }
        // At least one letter is required, so "abc1" is lower but "123" is neither lower nor
        // upper.
        return ok && cased;
    }
    if ((name == "odd" || name == "even") && v.kind == K::number) {
        double m = std::fmod(v.number, 2.0);
        // fmod keeps the sign of its first operand, so -3.0 gives -1.0 and is moved to 1.0, which
        // is odd. A value like 2.5 leaves 0.5 and is neither odd nor even.
        if (m < 0) m += 2.0;
        return name == "odd" ? m == 1.0 : m == 0.0;
    }
    if (name == "odd" || name == "even" || name == "divisibleby") {
        if (v.kind != K::integer && v.kind != K::boolean) r.fail("test '" + name + "' expects an integer");
        // Compared with 0 and not with 1, because the remainder of a negative odd integer is -1.
        if (name == "odd") return (v.integer % 2) != 0;
        if (name == "even") return (v.integer % 2) == 0;
        const Value& n = required(r, args, 0, "num", "divisibleby");
        if (!n.is_number() || n.kind == K::number || n.integer == 0) r.fail("divisibleby needs a non-zero integer");
        // Every integer is divisible by -1, and answering early avoids the remainder of the
        // smallest integer by -1, which overflows.
        if (n.integer == -1) return true;
        return v.integer % n.integer == 0;
    }
    if (name == "eq" || name == "equalto" || name == "==" ) return equal(v, required(r, args, 0, "other", "eq"));
    if (name == "ne" || name == "!=") return !equal(v, required(r, args, 0, "other", "ne"));
    // Identity, not equality: lists and dicts are the same only if they share storage, so two
    // separately written lists with equal items are not.
    if (name == "sameas") {
        const Value& other = required(r, args, 0, "other", "sameas");
        if (v.kind != other.kind) return false;
        if (v.kind == K::none || v.kind == K::boolean) return v.boolean == other.boolean;
        if (v.kind == K::list) return v.list == other.list;
        if (v.kind == K::dict || v.kind == K::ns) return v.dict == other.dict;
        return false;
    }
    if (name == "in") {
        const Value& container = required(r, args, 0, "seq", "in");
        // For a string this is a substring search; a subject that is not a string gives false
        // rather than an error. Dicts are searched by key, and other containers item by item with
        // equal().
        if (container.is_string()) return v.is_string() && container.str().find(v.str()) != std::string::npos;
        if (container.kind == K::dict) return container.dict->find(v) != nullptr;
        for (const Value& item : iterate(r, container))
            if (equal(item, v)) return true;
        return false;
    }
    if (name == "lt" || name == "lessthan" || name == "<" || name == "gt" || name == "greaterthan" || name == ">" ||
        name == "le" || name == "<=" || name == "ge" || name == ">=") {
        const Value& other = required(r, args, 0, "other", name.c_str());
        // All orderings are derived from less() by swapping the operands or negating the result;
        // for instance v <= other is "other is not less than v". Types without an order fail
        // inside less().
        if (name == "lt" || name == "lessthan" || name == "<") return less(r, v, other);
        if (name == "gt" || name == "greaterthan" || name == ">") return less(r, other, v);
        if (name == "le" || name == "<=") return !less(r, other, v);
        return !less(r, v, other);
    }
    // Matches the handling of safe: no text here has an escaped state that could be reported.
    if (name == "escaped") return false;
    throw TemplateError(TemplateError::Kind::unsupported, "no test named '" + name + "'", r.line(), "test " + name);
}

} // namespace zelko::jinja
