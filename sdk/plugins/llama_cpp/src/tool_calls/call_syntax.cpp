// The call bodies of each family. Every reader answers kIncomplete while the text may still grow into a
// call, and kInvalid once it cannot: the parser then keeps the text as content.
#include "tool_calls/call_syntax.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/json_text_scan.h"
#include "tool_calls/json_text.h"

namespace zelko::llama_plugin::tool_syntax {
namespace {

using Json = nlohmann::ordered_json;
using State = Body::State;

// The last argument turns nlohmann's exceptions off: bad text gives a discarded value and this
// returns false instead of throwing. The text has to be one JSON value from end to end, with at
// most whitespace around it.
bool parse_json(std::string_view text, Json& out) {
    out = Json::parse(text.begin(), text.end(), nullptr, false);
    return !out.is_discarded();
}

// A JSON object, or a string holding one (OpenAI's own `arguments` is a string), written compactly.
bool arguments_text(const Json& value, std::string& out) {
    if (value.is_object()) {
        out = compact_json(value);
        return true;
    }
    if (value.is_string()) {
        // The string is parsed a second time, so "{\"n\": 1}" and the object {"n": 1} end up as
        // the same compact text. A string holding a list, a number or broken JSON fails and leaves
        // `out` as it was.
        Json inner;
        if (!parse_json(value.get_ref<const std::string&>(), inner) || !inner.is_object()) return false;
        out = compact_json(inner);
        return true;
    }
    return false;
}

// {"name": N, "arguments"|"parameters": A [, "id": I]} or {"tool_name": N, "parameters": A} or
// {"function": {"name": N, "arguments": A}}. `need_arguments`: a bare JSON answer is a call only when it
// names its arguments.
bool call_from_object(const Json& object, ToolCall& call, bool need_arguments = false) {
    if (!object.is_object()) return false;
    // The wrapped form is tried first and its inner object goes through this same function. An
    // `id` beside `function` replaces one found inside it. `contains` has to come before `[]`,
    // since indexing a const object by an absent key is undefined in nlohmann.
    if (object.contains("function") && object["function"].is_object()) {
        ToolCall inner;
        if (!call_from_object(object["function"], inner, need_arguments)) return false;
        if (object.contains("id") && object["id"].is_string()) inner.id = object["id"].get<std::string>();
        call = std::move(inner);
        return true;
    }
    const Json* name = nullptr;
    if (object.contains("name")) name = &object["name"];
    else if (object.contains("tool_name")) name = &object["tool_name"];
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
    const Json* arguments = nullptr;
    if (object.contains("arguments")) arguments = &object["arguments"];
    else if (object.contains("parameters")) arguments = &object["parameters"];
    // An absent key and an unusable value differ: without the key the call gets "{}", unless
    // `need_arguments` forbids that, while a key holding null or 5 refuses the call.
    if (arguments == nullptr) {
        if (need_arguments) return false;
        call.arguments = "{}";
    } else if (!arguments_text(*arguments, call.arguments)) {
        return false;
    }
    call.name = name->get<std::string>();
    call.id = object.contains("id") && object["id"].is_string() ? object["id"].get<std::string>() : std::string();
    return true;
}

// One call object or a list of them.
bool calls_from_json(const Json& value, std::vector<ToolCall>& calls) {
    if (value.is_array()) {
        // An empty list names no call, so it fails rather than giving a finished body without
        // calls.
        if (value.empty()) return false;
        for (const Json& item : value) {
            ToolCall call;
            // One bad item fails the whole list, although the items before it are already in
            // `calls`. The readers then return a fresh invalid body, so the partial list is
            // dropped.
            if (!call_from_object(item, call)) return false;
            calls.push_back(std::move(call));
        }
        return true;
    }
    ToolCall call;
    if (!call_from_object(value, call)) return false;
    calls.push_back(std::move(call));
    return true;
}

// The bound is checked first because `substr` throws when `pos` lies past the end; `pos` equal to
// the size is fine and leaves an empty rest.
bool starts_with_at(std::string_view text, std::size_t pos, std::string_view marker) {
    return pos <= text.size() && text.substr(pos).starts_with(marker);
}

// After a body: an optional closing marker. kIncomplete while the text ends inside it (unless final).
Body close_with(std::string_view text, std::size_t pos, bool final, std::string_view closing, Body body) {
    if (closing.empty()) {
        body.end = pos;
        return body;
    }
    const std::size_t at = skip_space(text, pos);
    if (starts_with_at(text, at, closing)) {
        body.end = at + closing.size();
        return body;
    }
    // An empty rest counts as inside the marker, so text that stops right after the body waits
    // here until more arrives or `final` is set.
    if (!final && ends_inside(text, at, closing)) return incomplete();
    // A missing marker is tolerated. The end goes back to `pos`, not `at`, so the whitespace
    // skipped while looking for the marker stays in the text after the body.
    body.end = pos;
    return body;
}

// The set also decides where name scans stop: '[', '(', '=' and ',' are outside it. A '.' is
// inside, which a reader that splits a name at a dot has to exclude itself.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// A value of a Qwen3-Coder parameter: the schema's strings stay text; anything else is read as JSON when it
// is JSON (Python's True/False/None as their JSON words) and kept as text otherwise.
Json xml_parameter_value(std::string_view raw, const std::string& type) {
    const std::string value(raw);
    // This test has to come before the others: for a string parameter "42" and "True" stay text,
    // while under "integer" or an empty type "42" becomes the number 42. An empty type means that
    // no type is known for the key.
    if (type == "string") return value;
    if (value == "True") return true;
    if (value == "False") return false;
    if (value == "None") return nullptr;
    Json parsed;
    if (parse_json(value, parsed)) return parsed;
    return value;
}

}  // namespace

// Returns the text's size when only whitespace is left, so a caller must check the bound before it
// indexes the result.
std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
    return pos;
}

// For the marker "</tool_call>" a rest of "</to" or an empty rest gives true, "</x" gives false,
// and so does the complete marker, as nothing is left to wait for.
bool ends_inside(std::string_view text, std::size_t pos, std::string_view marker) {
    if (pos > text.size()) return false;
    const std::string_view rest = text.substr(pos);
    return rest.size() < marker.size() && marker.starts_with(rest);
}

// Counts depth over both bracket kinds until it returns to 0. For `{"a":[1]} x` from 0 the depth
// goes 1, 2, 1, 0 and the result is 9, just past the last brace. The kinds are not matched against
// each other: `{]` also gets an end, and it is the callers' parse that rejects it.
std::size_t json_value_end(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::string_view::npos;
    if (text[pos] != '{' && text[pos] != '[') return pos;
    int depth = 0;
    // The scan object lives across the whole loop and is handed each position in order from `pos`;
    // only the characters it reports as structural change the depth.
    JsonTextScan scan;
    for (std::size_t i = pos; i < text.size(); ++i) {
        const char c = scan.structural(text, i);
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

// A JSON value (object or list of calls) after `pos`, then `closing` if given.
Body read_json_list(std::string_view text, std::size_t pos, bool final, std::string_view closing) {
    const std::size_t start = skip_space(text, pos);
    const std::size_t end = json_value_end(text, start);
    if (end == std::string_view::npos) return final ? invalid() : incomplete();
    // Something other than '{' or '[' stands here, and later text cannot change that, so the
    // answer is kInvalid even before the end of the text.
    if (end == start) return invalid();
    Json value;
    // The end of 0 is a placeholder that close_with fills in once it knows whether the closing
    // marker follows.
    Body body{State::kDone, 0, {}};
    if (!parse_json(text.substr(start, end - start), value) || !calls_from_json(value, body.calls)) return invalid();
    return close_with(text, end, final, closing, std::move(body));
}

Body read_hermes(std::string_view text, std::size_t pos, bool final) {
    const std::size_t start = skip_space(text, pos);
    // Narrows what read_json_list accepts: a list is refused here. An empty rest passes through,
    // so that the shared code decides between incomplete and invalid.
    if (start < text.size() && text[start] != '{') return invalid();
    return read_json_list(text, start, final, "</tool_call>");
}

Body read_qwen3_coder(std::string_view text, std::size_t pos, bool final, const ParameterTypes& types) {
    constexpr std::string_view kFunction = "<function=";
    std::size_t at = skip_space(text, pos);
    if (!starts_with_at(text, at, kFunction)) {
        return !final && ends_inside(text, at, kFunction) ? incomplete() : invalid();
    }
    at += kFunction.size();
    const std::size_t name_end = text.find('>', at);
    if (name_end == std::string_view::npos) return final ? invalid() : incomplete();
    ToolCall call;
    call.name = std::string(text.substr(at, name_end - at));
    if (call.name.empty()) return invalid();
    // The name is checked once its '>' has arrived. Without the check, any text up to a distant
    // '>' would pass as a name.
    for (const char c : call.name) {
        if (!is_name_char(c)) return invalid();
    }
    const auto tool = types.find(call.name);
    Json arguments = Json::object();
    at = name_end + 1;
    for (;;) {
        at = skip_space(text, at);
        if (starts_with_at(text, at, "</function>")) {
            // 11 is the length of `</function>`. A function without parameters leaves the loop
            // here on the first pass, with {} as its arguments.
            at += 11;
            break;
        }
        constexpr std::string_view kParameter = "<parameter=";
        if (!starts_with_at(text, at, kParameter)) {
            // Between parameters only another parameter or the end of the function may follow.
            // Both markers have to be tried, because a rest such as "<" can still become either.
            const bool partial = ends_inside(text, at, kParameter) || ends_inside(text, at, "</function>");
            return !final && partial ? incomplete() : invalid();
        }
        at += kParameter.size();
        const std::size_t key_end = text.find('>', at);
        if (key_end == std::string_view::npos) return final ? invalid() : incomplete();
        const std::string key(text.substr(at, key_end - at));
        std::size_t value_start = key_end + 1;
        // One newline after the opening tag and one before the closing tag belong to the layout,
        // not the value. Further newlines are kept: "\na\n\n" between the tags gives "a\n".
        if (value_start < text.size() && text[value_start] == '\n') ++value_start;
        const std::size_t value_end = text.find("</parameter>", value_start);
        if (value_end == std::string_view::npos) return final ? invalid() : incomplete();
        std::string_view raw = text.substr(value_start, value_end - value_start);
        if (raw.ends_with('\n')) raw.remove_suffix(1);
        // The type stays empty when the tool or the key is not in `types`; the value is then read
        // as JSON if it parses, so 1.10 becomes a number.
        std::string type;
        if (tool != types.end()) {
            if (const auto found = tool->second.find(key); found != tool->second.end()) type = found->second;
        }
        // A key that occurs twice keeps the later value.
        arguments[key] = xml_parameter_value(raw, type);
        at = value_end + 12;
    }
    call.arguments = compact_json(arguments);
    Body body{State::kDone, 0, {}};
    body.calls.push_back(std::move(call));
    return close_with(text, at, final, "</tool_call>", std::move(body));
}

// Reads `NAME[ARGS]{...}` with an optional `[CALL_ID]ID` between: `get_time[CALL_ID]abc1[ARGS]{}`
// gives the name get_time, the id abc1 and the arguments {}. Whitespace is not skipped, so the
// name must begin at `pos` and the JSON right after `[ARGS]`.
Body read_mistral_small(std::string_view text, std::size_t pos, bool final) {
    constexpr std::string_view kArgs = "[ARGS]";
    constexpr std::string_view kCallId = "[CALL_ID]";
    std::size_t at = pos;
    while (at < text.size() && is_name_char(text[at])) ++at;
    // A name that reaches the end of the text may still grow, so nothing can be decided about it
    // yet.
    if (at == text.size()) return final ? invalid() : incomplete();
    ToolCall call;
    call.name = std::string(text.substr(pos, at - pos));
    if (call.name.empty()) return invalid();
    if (starts_with_at(text, at, kCallId)) {
        // The id is alphanumeric and ends where [ARGS] begins.
        const std::size_t id_start = at + kCallId.size();
        std::size_t id_end = id_start;
        while (id_end < text.size() && is_name_char(text[id_end])) ++id_end;
        if (id_end == text.size()) return final ? invalid() : incomplete();
        call.id = std::string(text.substr(id_start, id_end - id_start));
        at = id_end;
    }
    if (!starts_with_at(text, at, kArgs)) {
        // Both markers begin with '[' and may be cut off at the end of the text, so a partial
        // match of either one means waiting.
        return !final && (ends_inside(text, at, kArgs) || ends_inside(text, at, kCallId)) ? incomplete() : invalid();
    }
    at += kArgs.size();
    const std::size_t end = json_value_end(text, at);
    if (end == std::string_view::npos) return final ? invalid() : incomplete();
    Json value;
    if (end == at || !parse_json(text.substr(at, end - at), value) || !value.is_object()) return invalid();
    call.arguments = compact_json(value);
    Body body{State::kDone, end, {}};
    body.calls.push_back(std::move(call));
    return body;
}

// Reads a run of calls, each a begin marker, a separator, a name up to the newline, a JSON object
// that may be fenced, and an end marker. `opened_block` tells where `pos` stands: true means that
// the first begin marker is still ahead, false that it is already behind.
Body read_deepseek(std::string_view text, std::size_t pos, bool final, bool opened_block) {
    // The literals are split because a hex escape takes in every hex digit after it: unsplit, the
    // 'c' of "call", the 'b' of "begin" and the 'e' of "end" would become part of the escape
    // before them.
    constexpr std::string_view kCallBegin = "<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "begin\xef\xbd\x9c>";
    constexpr std::string_view kCallEnd = "<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "end\xef\xbd\x9c>";
    constexpr std::string_view kSep = "<\xef\xbd\x9ctool\xe2\x96\x81" "sep\xef\xbd\x9c>";
    constexpr std::string_view kCallsEnd = "<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "end\xef\xbd\x9c>";
    Body body{State::kDone, 0, {}};
    std::size_t at = pos;
    bool expect_begin = opened_block;
    for (;;) {
        if (expect_begin) {
            at = skip_space(text, at);
            if (!starts_with_at(text, at, kCallBegin)) {
                if (!final && ends_inside(text, at, kCallBegin)) return incomplete();
                if (body.calls.empty()) return invalid();
                break;
            }
            at += kCallBegin.size();
        }
        // From the second call on, the begin marker has to be read here, whatever `opened_block`
        // said.
        expect_begin = true;
        // Whatever stands between the begin marker and the separator is skipped without a look.
        const std::size_t sep = text.find(kSep, at);
        if (sep == std::string_view::npos) return final ? invalid() : incomplete();
        at = sep + kSep.size();
        const std::size_t line = text.find('\n', at);
        if (line == std::string_view::npos) return final ? invalid() : incomplete();
        ToolCall call;
        call.name = std::string(text.substr(at, line - at));
        at = skip_space(text, line);
        // The fence is optional, but a partly arrived one has to be waited for; otherwise its
        // backticks would be taken for a body that is not JSON.
        if (starts_with_at(text, at, "```json")) at = skip_space(text, at + 7);
        else if (!final && ends_inside(text, at, "```json")) return incomplete();
        const std::size_t end = json_value_end(text, at);
        if (end == std::string_view::npos) return final ? invalid() : incomplete();
        Json value;
        if (end == at || !parse_json(text.substr(at, end - at), value) || !value.is_object()) return invalid();
        call.arguments = compact_json(value);
        at = skip_space(text, end);
        if (starts_with_at(text, at, "```")) at = skip_space(text, at + 3);
        else if (!final && ends_inside(text, at, "```")) return incomplete();
        // A call without its end marker is accepted only when the text is final. Before that,
        // anything but the start of the marker makes the body invalid.
        if (starts_with_at(text, at, kCallEnd)) at += kCallEnd.size();
        else if (!final) return ends_inside(text, at, kCallEnd) ? incomplete() : invalid();
        body.calls.push_back(std::move(call));
        // Another call may follow; a text ending here may still go on with one.
        const std::size_t next = skip_space(text, at);
        // The list is therefore not finished while the text stops right after a call; it takes
        // more text or `final` to settle it.
        if (!final && next == text.size()) return incomplete();
        if (!starts_with_at(text, next, kCallBegin) && !(!final && ends_inside(text, next, kCallBegin))) break;
    }
    // The marker that closes the list is optional. Without it the body ends right after the last
    // call, and the whitespace behind stays outside.
    const std::size_t tail = skip_space(text, at);
    if (starts_with_at(text, tail, kCallsEnd)) {
        at = tail + kCallsEnd.size();
    } else if (!final && ends_inside(text, tail, kCallsEnd)) {
        return incomplete();
    }
    body.end = at;
    return body;
}

// NAME.call(key="value", n=1) after <|python_tag|>, or a JSON call.
Body read_python_tag(std::string_view text, std::size_t pos, bool final) {
    std::size_t at = skip_space(text, pos);
    // A brace can only open the JSON form, as no name contains one. The empty closing marker makes
    // the body end with the JSON value.
    if (at < text.size() && text[at] == '{') return read_json_list(text, at, final, "");
    const std::size_t name_start = at;
    while (at < text.size() && is_name_char(text[at]) && text[at] != '.') ++at;
    ToolCall call;
    call.name = std::string(text.substr(name_start, at - name_start));
    constexpr std::string_view kCall = ".call(";
    if (!starts_with_at(text, at, kCall)) {
        return !final && (at == text.size() || ends_inside(text, at, kCall)) ? incomplete() : invalid();
    }
    if (call.name.empty()) return invalid();
    at += kCall.size();
    // For `weather.call(city="Rome", days=3)` the loop builds {"city":"Rome","days":3}; for
    // `time.call()` it stops at once and leaves {}.
    Json arguments = Json::object();
    for (;;) {
        at = skip_space(text, at);
        if (at >= text.size()) return final ? invalid() : incomplete();
        if (text[at] == ')') {
            ++at;
            break;
        }
        const std::size_t key_start = at;
        while (at < text.size() && is_name_char(text[at])) ++at;
        const std::string key(text.substr(key_start, at - key_start));
        at = skip_space(text, at);
        if (at >= text.size()) return final ? invalid() : incomplete();
        if (key.empty() || text[at] != '=') return invalid();
        at = skip_space(text, at + 1);
        if (at >= text.size()) return final ? invalid() : incomplete();
        if (text[at] == '"' || text[at] == '\'') {
            const char quote = text[at];
            std::string value;
            std::size_t i = at + 1;
            for (; i < text.size() && text[i] != quote; ++i) {
                // The backslash is dropped and the character after it is taken as it is, so an
                // escaped quote does not end the string.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value.push_back(text[i]);
            }
            // The closing quote was not found. This has to be checked before `i + 1` is used as
            // the next position.
            if (i >= text.size()) return final ? invalid() : incomplete();
            arguments[key] = value;
            at = i + 1;
        } else {
            // An unquoted value runs to the next ',' or ')'. With an empty type it goes by its
            // form: 3 becomes a number, True becomes true, and a word such as celsius stays text.
            const std::size_t value_start = at;
            while (at < text.size() && text[at] != ',' && text[at] != ')') ++at;
            if (at >= text.size()) return final ? invalid() : incomplete();
            std::string_view raw = text.substr(value_start, at - value_start);
            while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
            arguments[key] = xml_parameter_value(raw, "");
        }
        at = skip_space(text, at);
        // The comma is taken when present but not required, so a trailing one before ')' is
        // accepted.
        if (at < text.size() && text[at] == ',') ++at;
    }
    call.arguments = compact_json(arguments);
    Body body{State::kDone, at, {}};
    body.calls.push_back(std::move(call));
    return body;
}

// Whitespace is not skipped, so `pos` must be at the brace itself. Text that opens like JSON stays
// incomplete until its last bracket arrives, and only then can a call be told from a plain JSON
// answer.
Body read_bare_json(std::string_view text, std::size_t pos, bool final) {
    const std::size_t end = json_value_end(text, pos);
    if (end == std::string_view::npos) return final ? invalid() : incomplete();
    Json value;
    if (end == pos || !parse_json(text.substr(pos, end - pos), value) || !value.is_object()) return invalid();
    Body body{State::kDone, end, {}};
    if (value.contains("tool_calls") && value["tool_calls"].is_array()) {
        // Inside a `tool_calls` list an item may leave out its arguments, since the wrapper
        // already marks it as a call. An empty list is invalid.
        if (!calls_from_json(value["tool_calls"], body.calls)) return invalid();
        return body;
    }
    ToolCall call;
    // With `true`, an answer such as {"name":"Rome","country":"Italy"} is not mistaken for a call,
    // because it has no arguments key.
    if (!call_from_object(value, call, true)) return invalid();
    body.calls.push_back(std::move(call));
    return body;
}

// The name comes from the caller because the body holds nothing but the arguments, and the call's
// id is left empty. The body ends right after the object, so any marker behind it is left to the
// caller.
Body read_arguments(std::string_view text, std::size_t pos, bool final, std::string_view name) {
    const std::size_t start = skip_space(text, pos);
    const std::size_t end = json_value_end(text, start);
    if (end == std::string_view::npos) return final ? invalid() : incomplete();
    Json value;
    if (end == start || !parse_json(text.substr(start, end - start), value) || !value.is_object()) return invalid();
    Body body{State::kDone, end, {}};
    body.calls.push_back(ToolCall{"", std::string(name), compact_json(value)});
    return body;
}

}  // namespace zelko::llama_plugin::tool_syntax
