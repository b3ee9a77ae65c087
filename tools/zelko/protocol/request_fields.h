// Strict reading of request objects, shared by the parsers of each endpoint: every field a parser does
// not look at is refused by name.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "openai_json.h"

namespace zelko::cli::serve::request_fields {

// Builds the error without throwing it; the throw is left to the caller. `param` is the full path
// of the field, as Fields::param() returns it.
inline ApiError bad(const std::string& param, const std::string& message, const std::string& code = "invalid_value") {
    return ApiError{400, message, "invalid_request_error", param, code};
}

// The library stores numbers as signed, unsigned or floating point, and the three share the
// default case.
inline const char* type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "a number";
    }
}

inline ApiError wrong_type(const std::string& param, const json& value, const char* expected) {
    return bad(param, "Invalid type for '" + param + "': expected " + expected + ", but got " + type_name(value) + ".",
               "invalid_type");
}

// Fields OpenAI documents that this server does not act on. Each is accepted only at the value that means
// "off", so that a request written for the hosted service is never half-served in silence.
struct Neutral {
    const char* name;
    // neutral() calls this only with a value that is present and not null, so a test need not
    // accept null itself.
    bool (*is_off)(const json&);
};

// The type test comes first because get() would throw on a string. 1.0 is stored as floating point
// and does not count as off.
inline bool off_n(const json& v) { return v.is_number_integer() && v.get<int64_t>() == 1; }
inline bool off_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }
inline bool off_empty(const json& v) { return (v.is_object() || v.is_array()) && v.empty(); }
// For a field with no harmless value: it passes only when left out or null.
inline bool off_never(const json&) { return false; }

// Reads the fields of one JSON object, remembering which were looked at; finish() refuses the rest.
class Fields {
public:
    // Only a reference is kept, so the object must outlive this reader. An empty path means the
    // request body itself. The check uses path_ because `path` has already been moved from.
    Fields(const json& object, std::string path) : object_(object), path_(std::move(path)) {
        if (!object.is_object()) throw wrong_type(path_.empty() ? "body" : path_, object, "an object");
    }

    // The value, or nullptr when absent or null (OpenAI treats an explicit null as "not given").
    const json* get(const std::string& name) {
        // Marked before the lookup, so that an explicit null, reported here as absent, still gets
        // past finish().
        seen_.insert(name);
        const auto it = object_.find(name);
        return it == object_.end() || it->is_null() ? nullptr : &*it;
    }
    // With the path "tools[0].function", "name" becomes "tools[0].function.name"; at the top level
    // it stays "name".
    std::string param(const std::string& name) const { return path_.empty() ? name : path_ + "." + name; }

    // An explicit null counts as missing, because get() returns nullptr for it. The result refers
    // into the object being read and is not a copy.
    const json& required(const std::string& name) {
        const json* value = get(name);
        if (value == nullptr)
            throw bad(param(name), "Missing required parameter: '" + param(name) + "'.", "missing_required_parameter");
        return *value;
    }
    std::string required_string(const std::string& name) {
        const json& value = required(name);
        if (!value.is_string()) throw wrong_type(param(name), value, "a string");
        return value.get<std::string>();
    }
    std::optional<bool> boolean(const std::string& name) {
        const json* value = get(name);
        if (value == nullptr) return std::nullopt;
        if (!value->is_boolean()) throw wrong_type(param(name), *value, "a boolean");
        return value->get<bool>();
    }
    std::optional<double> number(const std::string& name, double lo, double hi) {
        const json* value = get(name);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) throw wrong_type(param(name), *value, "a number");
        const double x = value->get<double>();
        // Both ends are allowed. The negated form would also refuse a NaN, for which either
        // comparison is false.
        if (!(x >= lo && x <= hi))
            throw bad(param(name), "Invalid value for '" + param(name) + "': " + value->dump() + " is not between " +
                                       json(lo).dump() + " and " + json(hi).dump() + ".");
        return x;
    }
    std::optional<int64_t> integer(const std::string& name, int64_t lo, int64_t hi) {
        const json* value = get(name);
        if (value == nullptr) return std::nullopt;
        // 5.0 is floating point to the library, so it is refused although its value is whole.
        if (!value->is_number_integer()) throw wrong_type(param(name), *value, "an integer");
        // Must come before the conversion to int64_t: 18446744073709551615 would turn into -1
        // there and pass a range that contains -1. The cast keeps the limit's meaning only for a
        // `hi` of zero or more.
        if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(hi))
            throw bad(param(name), "Invalid value for '" + param(name) + "': " + value->dump() + " is above " +
                                       std::to_string(hi) + ".");
        const int64_t x = value->get<int64_t>();
        if (x < lo || x > hi)
            throw bad(param(name), "Invalid value for '" + param(name) + "': " + value->dump() + " is not between " +
                                       std::to_string(lo) + " and " + std::to_string(hi) + ".");
        return x;
    }
    // Going through get() marks these fields as seen, so finish() does not report them a second
    // way.
    void neutral(const std::vector<Neutral>& fields) {
        for (const auto& field : fields) {
            const json* value = get(field.name);
            if (value != nullptr && !field.is_off(*value))
                throw bad(param(field.name), "'" + param(field.name) + "' is not supported by this server.",
                          "unsupported_parameter");
        }
    }
    // Call it after the last read. It covers this level only, so a nested object needs its own
    // Fields and its own finish(). The first unseen member is the one reported.
    void finish() const {
        for (const auto& [name, value] : object_.items())
            if (seen_.count(name) == 0)
                throw bad(param(name), "Unrecognized request argument supplied: " + param(name), "unknown_parameter");
    }

private:
    const json& object_;
    std::string path_;
    // Holds the names asked for, whether or not the object has them.
    std::set<std::string> seen_;
};

}  // namespace zelko::cli::serve::request_fields
