// Values of the engine: Python's types as Jinja2 templates see them, and strings that remember which of
// their bytes are caller data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jinja/template.h"

namespace zelko::jinja {

// A string and the byte ranges of it that are caller data.
struct Text {
    std::string s;
    std::vector<Span> data;

    bool has_data() const { return !data.empty(); }
    void append(std::string_view literal) { s.append(literal); }
    void append(const Text& other);
    void append_data(std::string_view caller_text); // the whole piece is data
    Text slice(std::size_t begin, std::size_t end) const; // byte range, spans intersected
    Text all_data_if_any(std::string text) const; // a result derived from this as a whole
};

struct Value;
struct List;
struct Dict;
struct Callable;

struct Value {
    enum class Kind { undefined, none, boolean, integer, number, string, list, dict, ns, callable };
    Kind kind = Kind::undefined;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
    std::shared_ptr<const Text> text;
    std::shared_ptr<List> list;      // list and tuple
    std::shared_ptr<Dict> dict;      // dict and namespace
    std::shared_ptr<const Callable> call;
    std::string name; // an undefined value's name, for the error that uses it

    static Value undefined(std::string name = {});
    static Value none();
    static Value of(bool b);
    static Value of(std::int64_t i);
    static Value of(double d);
    static Value of(Text t);
    static Value literal(std::string s);
    static Value of_list(std::vector<Value> items, bool tuple = false);
    static Value of_dict(std::shared_ptr<Dict> d);
    static Value from_json(const nlohmann::ordered_json& j); // every string is caller data

    bool is_undefined() const { return kind == Kind::undefined; }
    bool is_string() const { return kind == Kind::string; }
    bool is_number() const { return kind == Kind::integer || kind == Kind::number || kind == Kind::boolean; }
    const std::string& str() const { return text->s; }
    bool truthy() const;
    double as_double() const;
};

struct List {
    std::vector<Value> items;
    bool tuple = false;
};

struct Dict {
    std::vector<std::pair<Value, Value>> items;
    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    void set(Value key, Value value);
};

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
    // The argument at position i or named so; nullptr when absent.
    const Value* get(std::size_t i, std::string_view name) const;
};

class Renderer;
struct Callable {
    std::string name;
    std::function<Value(Renderer&, CallArgs&)> fn;
};

std::string type_name(const Value& v);
bool equal(const Value& a, const Value& b);
// Python's str() and repr() of a value, and Jinja2's output of {{ v }} (str, undefined as "").
Text to_text(const Value& v);
std::string repr(const Value& v);
void python_float(std::string& out, double d);
std::size_t utf8_length(std::string_view s);
// Byte offsets of code points [begin, end) of s.
std::vector<std::size_t> utf8_offsets(std::string_view s);

} // namespace zelko::jinja
