// Values, Python's str() and repr() of them, and the data spans of strings.
#include "jinja/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelko::jinja {

namespace {

// Keeps a span list sorted, disjoint and never adjacent, provided callers add spans in order of
// their begin. [0,3) followed by [3,5) becomes [0,5).
void add_span(std::vector<Span>& spans, std::size_t begin, std::size_t end) {
    // Empty pieces leave no span, so has_data() is false for an empty caller string.
    if (begin >= end) return;
    if (!spans.empty() && spans.back().second >= begin) {
        spans.back().second = std::max(spans.back().second, end);
        return;
    }
    spans.emplace_back(begin, end);
}

void repr_into(Text& out, const Value& v);

// Python's repr of a string: single quotes unless the text holds one and no double quote.
void repr_string(Text& out, const Text& t) {
    const std::string& s = t.s;
    // The text it's is written "it's" with nothing escaped. When both kinds of quote occur, single
    // quotes are used and the loop escapes the inner ones.
    const char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    const std::size_t begin = out.s.size();
    out.s += quote;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out.s += '\\';
            out.s += c;
        } else if (c == '\n') {
            out.s += "\\n";
        } else if (c == '\r') {
            out.s += "\\r";
        } else if (c == '\t') {
            out.s += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            // Other control characters become two hex digits, so byte 0x7f is written \x7f. Bytes
            // from 0x80 up pass through, which keeps UTF-8 intact.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out.s += buf;
        } else {
            out.s += c;
        }
    }
    out.s += quote;
    // Escaping moves the offsets, so the whole literal with its quotes is marked when any part of
    // t was data.
    if (t.has_data()) add_span(out.data, begin, out.s.size());
}

// Writes containers recursively into one Text, so strings nested inside them keep their data marks
// at the right offsets.
void repr_into(Text& out, const Value& v) {
    switch (v.kind) {
    case Value::Kind::string: repr_string(out, *v.text); return;
    case Value::Kind::list: {
        out.s += v.list->tuple ? '(' : '[';
        bool first = true;
        for (const Value& item : v.list->items) {
            if (!first) out.s += ", ";
            first = false;
            repr_into(out, item);
        }
        // A tuple of one item needs the trailing comma, as in (1,), to differ from a bracketed
        // value.
        if (v.list->tuple && v.list->items.size() == 1) out.s += ',';
        out.s += v.list->tuple ? ')' : ']';
        return;
    }
    case Value::Kind::dict:
    case Value::Kind::ns: {
        if (v.kind == Value::Kind::ns) out.s += "<Namespace ";
        out.s += '{';
        bool first = true;
        for (const auto& [key, value] : v.dict->items) {
            if (!first) out.s += ", ";
            first = false;
            repr_into(out, key);
            out.s += ": ";
            repr_into(out, value);
        }
        out.s += '}';
        if (v.kind == Value::Kind::ns) out.s += '>';
        return;
    }
    // Scalars read the same in str and repr. to_text sends only lists, dicts and namespaces back
    // here, so the two do not call each other endlessly.
    default: out.append(to_text(v)); return;
    }
}

} // namespace

void Text::append(const Text& other) {
    // Taken before s grows: the spans of other count from its own start and must move by the old
    // length.
    const std::size_t offset = s.size();
    s += other.s;
    for (const auto& [b, e] : other.data) add_span(data, b + offset, e + offset);
}

void Text::append_data(std::string_view caller_text) {
    const std::size_t offset = s.size();
    s += caller_text;
    add_span(data, offset, s.size());
}

// Needs begin <= end and begin within the string; substr throws std::out_of_range past the end.
// Both are byte offsets, so callers choose code point boundaries.
Text Text::slice(std::size_t begin, std::size_t end) const {
    Text out;
    out.s = s.substr(begin, end - begin);
    for (const auto& [b, e] : data) {
        // Clips each span to the slice and rebases it: data [2,6) in slice(4,8) gives lo 4 and hi
        // 6, stored as [0,2).
        const std::size_t lo = std::max(b, begin), hi = std::min(e, end);
        if (lo < hi) add_span(out.data, lo - begin, hi - begin);
    }
    return out;
}

// For results whose bytes cannot be traced back one by one. A single data byte in the source marks
// all of text, so caller data is never lost, at the price of marking too much.
Text Text::all_data_if_any(std::string text) const {
    Text out;
    out.s = std::move(text);
    if (has_data()) add_span(out.data, 0, out.s.size());
    return out;
}

// A fresh Value already has the undefined kind; only the name is added.
Value Value::undefined(std::string name) {
    Value v;
    v.name = std::move(name);
    return v;
}
Value Value::none() {
    Value v;
    v.kind = Kind::none;
    return v;
}
Value Value::of(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    // The integer is kept in step so that arithmetic, equal and as_double can treat true as 1
    // without a case of their own.
    v.integer = b ? 1 : 0;
    return v;
}
Value Value::of(std::int64_t i) {
    Value v;
    v.kind = Kind::integer;
    v.integer = i;
    return v;
}
Value Value::of(double d) {
    Value v;
    v.kind = Kind::number;
    v.number = d;
    return v;
}
Value Value::of(Text t) {
    Value v;
    v.kind = Kind::string;
    // The text is const and shared, so copying a Value copies no characters and cannot let one
    // copy alter another.
    v.text = std::make_shared<const Text>(std::move(t));
    return v;
}
Value Value::literal(std::string s) {
    Text t;
    t.s = std::move(s);
    return of(std::move(t));
}
Value Value::of_list(std::vector<Value> items, bool tuple) {
    Value v;
    v.kind = Kind::list;
    // Copies of this Value share one List, so a change through one shows in all, as with Python
    // lists.
    v.list = std::make_shared<List>();
    v.list->items = std::move(items);
    v.list->tuple = tuple;
    return v;
}
// Shares d with the caller and must not get null, since truthy, equal and repr_into read through
// the pointer.
Value Value::of_dict(std::shared_ptr<Dict> d) {
    Value v;
    v.kind = Kind::dict;
    v.dict = std::move(d);
    return v;
}

// Builds the engine's own tree from the caller's JSON, depth first. Object keys are marked as data
// just like string values.
Value Value::from_json(const nlohmann::ordered_json& j) {
    switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return none();
    case nlohmann::ordered_json::value_t::boolean: return of(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return of(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        // Python integers have no upper bound but this one is an int64, so larger values turn into
        // floats: 18446744073709551615 becomes 1.8446744073709552e+19.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return of(static_cast<double>(u));
        return of(static_cast<std::int64_t>(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return of(j.get<double>());
    case nlohmann::ordered_json::value_t::string: {
        Text t;
        t.append_data(j.get_ref<const std::string&>());
        return of(std::move(t));
    }
    case nlohmann::ordered_json::value_t::array: {
        std::vector<Value> items;
        items.reserve(j.size());
        for (const auto& item : j) items.push_back(from_json(item));
        return of_list(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
        auto d = std::make_shared<Dict>();
        d->items.reserve(j.size());
        for (const auto& [key, item] : j.items()) {
            Text k;
            k.append_data(key);
            // Appended directly because set would compare each new key with all earlier ones. The
            // order of the JSON object is kept.
            d->items.emplace_back(of(std::move(k)), from_json(item));
        }
        return of_dict(std::move(d));
    }
    default: return none();
    }
}

// Python's rules: zero, empty text and empty containers are false. Namespaces and callables fall
// to the default and are true, even a namespace with no attributes.
bool Value::truthy() const {
    switch (kind) {
    case Kind::undefined:
    case Kind::none: return false;
    case Kind::boolean: return boolean;
    case Kind::integer: return integer != 0;
    case Kind::number: return number != 0;
    case Kind::string: return !text->s.empty();
    case Kind::list: return !list->items.empty();
    case Kind::dict: return !dict->items.empty();
    default: return true;
    }
}

double Value::as_double() const {
    if (kind == Kind::number) return number;
    // Serves integers and booleans, whose value sits in integer. Magnitudes above 2^53 may be
    // rounded.
    return static_cast<double>(integer);
}

// Scans in insertion order. Keys match by equal, so 1, 1.0 and true find the same entry. The
// pointer refers into items and is good only until an entry is added.
const Value* Dict::find(const Value& key) const {
    if (key.is_string()) return find(std::string_view(key.str()));
    for (const auto& [k, v] : items)
        if (equal(k, key)) return &v;
    return nullptr;
}

const Value* Dict::find(std::string_view key) const {
    for (const auto& [k, v] : items)
        if (k.is_string() && k.str() == key) return &v;
    return nullptr;
}

// As in Python, an existing key keeps its place and its first spelling: setting true in a dict
// that holds 1 replaces the value and leaves the key 1.
void Dict::set(Value key, Value value) {
    for (auto& [k, v] : items) {
        if (equal(k, key)) {
            v = std::move(value);
            return;
        }
    }
    items.emplace_back(std::move(key), std::move(value));
}

// Position wins over name, and the pointer is valid only while the CallArgs lives unchanged.
const Value* CallArgs::get(std::size_t i, std::string_view name) const {
    if (i < positional.size()) return &positional[i];
    for (const auto& [n, v] : named)
        if (n == name) return &v;
    return nullptr;
}

std::string type_name(const Value& v) {
    switch (v.kind) {
    case Value::Kind::undefined: return "undefined";
    case Value::Kind::none: return "NoneType";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::number: return "float";
    case Value::Kind::string: return "str";
    case Value::Kind::list: return v.list->tuple ? "tuple" : "list";
    case Value::Kind::dict: return "dict";
    case Value::Kind::ns: return "Namespace";
    case Value::Kind::callable: return "function";
    }
    return "value";
}

// Python's ==. Numbers are handled before the kind check so that true, 1 and 1.0 are equal to each
// other.
bool equal(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        // Without a float the int64 values are compared directly, which stays exact above 2^53
        // where doubles would merge neighbours.
        if (a.kind != Value::Kind::number && b.kind != Value::Kind::number) return a.integer == b.integer;
        return a.as_double() == b.as_double();
    }
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Value::Kind::undefined:
    case Value::Kind::none: return true;
    case Value::Kind::string: return a.str() == b.str();
    case Value::Kind::list: {
        if (a.list->items.size() != b.list->items.size()) return false;
        for (std::size_t i = 0; i < a.list->items.size(); ++i)
            if (!equal(a.list->items[i], b.list->items[i])) return false;
        return true;
    }
    case Value::Kind::dict: {
        // With equal sizes and distinct keys, finding each key of a in b is enough. Order plays no
        // part.
        if (a.dict->items.size() != b.dict->items.size()) return false;
        for (const auto& [k, v] : a.dict->items) {
            const Value* other = b.dict->find(k);
            if (other == nullptr || !equal(v, *other)) return false;
        }
        return true;
    }
    // Namespaces and callables are equal only if they are the same object; the pointer a kind does
    // not use is null on both sides.
    default: return a.dict == b.dict && a.call == b.call;
    }
}

// Python's repr of a float: the shortest digits that read back, fixed between 1e-4 and 1e16.
void python_float(std::string& out, double d) {
    // NaN and infinity must leave before the parsing below: their text has no exponent and
    // std::stoi would throw.
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to d. 1500.0 gives
    // 1.5e+03, which the next steps split into digits 15 and exponent 3.
    const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, result.ptr);
    const std::size_t e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;
    if (negative) out += '-';
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // 0.00015 has digits 15 and exponent -4, so three zeros follow the point.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two digits
            // come before it.
            out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char exp_buf[16];
    // Python writes a sign and at least two exponent digits, as in 1e-05 and 1e+16.
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
}

// Strings come back with their spans, and containers mark the caller strings inside them. An
// undefined value gives empty text.
Text to_text(const Value& v) {
    Text out;
    switch (v.kind) {
    case Value::Kind::undefined: break;
    case Value::Kind::none: out.s = "None"; break;
    case Value::Kind::boolean: out.s = v.boolean ? "True" : "False"; break;
    case Value::Kind::integer: out.s = std::to_string(v.integer); break;
    case Value::Kind::number: python_float(out.s, v.number); break;
    case Value::Kind::string: return *v.text;
    case Value::Kind::callable: out.s = "<function " + v.call->name + ">"; break;
    default: repr_into(out, v); break;
    }
    return out;
}

// Drops the data spans, so it suits text such as messages and not rendered output.
std::string repr(const Value& v) {
    Text out;
    repr_into(out, v);
    return out.s;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so é with its two
// bytes counts as one.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::vector<std::size_t> utf8_offsets(std::string_view s) {
    std::vector<std::size_t> offsets;
    offsets.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) offsets.push_back(i);
    // The closing offset lets code point i be the range from offsets[i] to offsets[i + 1], the
    // last one included. "aé" gives 0, 1, 3 and an empty string gives just 0.
    offsets.push_back(s.size());
    return offsets;
}

} // namespace zelko::jinja
