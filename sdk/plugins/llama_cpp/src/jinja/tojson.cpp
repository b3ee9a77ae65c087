// The tojson filter as model tooling defines it: Python's json.dumps with ensure_ascii=False (text stays
// as it was written), indent, separators and sort_keys; caller strings stay caller data.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "jinja/builtins.h"

namespace zelko::jinja {

namespace {

// Appends t as a quoted JSON string. Bytes from 0x20 up that need no escape are copied as they
// are, so UTF-8 text stays readable.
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
    // Escapes shift the offsets, so the old spans no longer fit. The finished piece is cut off and
    // appended again as data, quotes included, even if only part of t was caller data.
    if (t.has_data()) {
        Text marked;
        marked.append_data(out.s.substr(begin));
        out.s.resize(begin);
        out.append(marked);
    }
}

// State of one to_json call. A null indent keeps everything on one line; an empty indent string
// still breaks lines. The references and the indent pointer must outlive the writer.
struct JsonWriter {
    Renderer& r;
    const std::string* indent;
    bool sort_keys;
    std::string item_separator, key_separator;
    Text out;

    // Reads indent without a check, so callers test it first. Level 2 with an indent of two spaces
    // gives four spaces.
    void newline(std::size_t level) {
        out.s += '\n';
        for (std::size_t i = 0; i < level; ++i) out.s += *indent;
    }

    // JSON keys must be strings, so other scalars are quoted as json.dumps does it: 1 becomes "1"
    // and None becomes "null". Lists, dicts and undefined values end the render.
    void key(const Value& k) {
        switch (k.kind) {
        case Value::Kind::string: json_string(out, *k.text); return;
        case Value::Kind::none: out.s += "\"null\""; return;
        case Value::Kind::boolean: out.s += k.boolean ? "\"true\"" : "\"false\""; return;
        case Value::Kind::integer:
        case Value::Kind::number: {
            out.s += '"';
            write(k, 0);
            out.s += '"';
            return;
        }
        default: r.fail("keys must be str, int, float, bool or None, not " + type_name(k));
        }
    }

    // Appends v to out, calling itself for items one level deeper; level drives both the
    // indentation and the depth limit.
    void write(const Value& v, std::size_t level) {
        // Checked on entry to each value, so a large structure is stopped while it is being built
        // and not only at the end.
        r.check_size(out.s.size());
        // Bounds the C++ stack. With the default recursion of 64, level 256 is still written and
        // level 257 fails.
        if (level > r.limits().recursion * 4) r.fail("value nests too deeply for tojson");
        switch (v.kind) {
        case Value::Kind::none: out.s += "null"; return;
        case Value::Kind::boolean: out.s += v.boolean ? "true" : "false"; return;
        case Value::Kind::integer: out.s += std::to_string(v.integer); return;
        case Value::Kind::number:
            // json.dumps spells these NaN and Infinity, whereas python_float would write nan and
            // inf.
            if (std::isnan(v.number)) out.s += "NaN";
            else if (std::isinf(v.number)) out.s += v.number < 0 ? "-Infinity" : "Infinity";
            else python_float(out.s, v.number);
            return;
        case Value::Kind::string: json_string(out, *v.text); return;
        case Value::Kind::list: {
            // Empty containers return early, so indent does not put a line break between the
            // brackets.
            if (v.list->items.empty()) {
                out.s += "[]";
                return;
            }
            out.s += '[';
            bool first = true;
            for (const Value& item : v.list->items) {
                if (!first) out.s += item_separator;
                first = false;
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
            // Sorting pointers leaves the template's dict in its own order and copies no values.
            std::vector<const std::pair<Value, Value>*> items;
            for (const auto& item : v.dict->items) items.push_back(&item);
            if (sort_keys) {
                std::stable_sort(items.begin(), items.end(), [&](auto* a, auto* b) {
                    if (!a->first.is_string() || !b->first.is_string()) r.fail("tojson sort_keys needs string keys");
                    // std::string compares bytes as unsigned, which for UTF-8 is code point order,
                    // the order Python sorts strings in.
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
        default: r.fail("Object of type " + type_name(v) + " is not JSON serializable");
        }
    }
};

} // namespace

Text to_json(Renderer& r, const Value& v, const std::string* indent, bool sort_keys,
             const std::string& item_separator, const std::string& key_separator) {
    JsonWriter w{r, indent, sort_keys, item_separator, key_separator, {}};
    w.write(v, 0);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // text would be copied.
    return std::move(w.out);
}

} // namespace zelko::jinja
