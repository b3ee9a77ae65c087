/*
 * Validates the tool-related parts of a chat request and rewrites them for the runtime's chat
 * call, then shapes the runtime's calls into OpenAI's message and stream forms. Reading goes
 * through one Fields object per JSON object, so errors carry the full path and unread members of
 * tool definitions and past calls are refused. One reader fills a message record and reports
 * whether the chat call is needed, the other fills ChatTools from the body. Neither calls finish()
 * on the object passed in, so the caller can read further fields from it first.
 */
#include "openai_tools.h"

#include <cctype>
#include <set>

namespace zelko::cli::serve {

using namespace request_fields;

namespace {

// OpenAI's rule for function names, which templates and call formats rely on.
bool valid_function_name(const std::string& name) {
    // The length is in bytes: 64 passes and 65 fails. An empty name is refused here because the
    // loop below would accept it.
    if (name.empty() || name.size() > 64) return false;
    // std::isalnum is undefined for negative values other than EOF, and a byte above 127 may be
    // negative in a plain char, hence the cast.
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Definitions, past calls and a named tool_choice all read their name through here, so the three
// apply one rule.
std::string function_name(Fields& function) {
    const std::string name = function.required_string("name");
    if (!valid_function_name(name))
        throw bad(function.param("name"), "Invalid '" + function.param("name") + "': '" + name +
                                              "' does not match ^[a-zA-Z0-9_-]{1,64}$.");
    return name;
}

// A missing or null type is refused too, by required_string, which also marks the field as seen
// for the later finish().
void require_function_type(Fields& fields) {
    const std::string type = fields.required_string("type");
    if (type != "function")
        throw bad(fields.param("type"), "Invalid value for '" + fields.param("type") + "': '" + type +
                                            "'. Supported values are: 'function'.");
}

// Turns one earlier call of the assistant into the runtime's shape. `path` is its position in the
// request, so a bad name in the first call is reported at a path ending in
// tool_calls[0].function.name.
json read_past_call(const json& value, const std::string& path) {
    Fields call(value, path);
    const std::string id = call.required_string("id");
    require_function_type(call);
    Fields function(call.required("function"), call.param("function"));
    const std::string name = function_name(function);
    const std::string arguments = function.required_string("arguments");
    // Templates that write the arguments out as an object need them to be one.
    const json parsed = json::parse(arguments, nullptr, false);
    // The parse serves only as a check. With exceptions off, empty or broken text comes back
    // discarded, and "[]" parses but is no object, so both are refused. The result carries the
    // client's original text, not a reprinted value.
    if (parsed.is_discarded() || !parsed.is_object())
        throw bad(function.param("arguments"), "Invalid '" + function.param("arguments") +
                                                   "': the arguments are not the text of a JSON object.");
    // Must follow the last read, since finish() treats a field not yet looked at as unknown.
    function.finish();
    call.finish();
    return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

}  // namespace

bool read_message_tool_fields(Fields& item, const std::string& role, json& record) {
    bool used = false;
    // The lookup also marks the field as seen, so an explicit null passes whatever the role, while
    // a real value in the wrong role gets this specific error rather than the unknown-argument one
    // of finish().
    const auto only_for = [&](const char* name, const char* allowed) {
        if (item.get(name) != nullptr && role != allowed)
            throw bad(item.param(name), "'" + item.param(name) + "' is only accepted in " + allowed + " messages.");
    };
    only_for("tool_calls", "assistant");
    only_for("reasoning_content", "assistant");
    only_for("tool_call_id", "tool");
    if (const json* calls = item.get("tool_calls")) {
        if (!calls->is_array()) throw wrong_type(item.param("tool_calls"), *calls, "an array");
        if (calls->empty()) throw bad(item.param("tool_calls"), "Invalid '" + item.param("tool_calls") + "': empty array.");
        json list = json::array();
        for (std::size_t k = 0; k < calls->size(); ++k)
            list.push_back(read_past_call((*calls)[k], item.param("tool_calls") + "[" + std::to_string(k) + "]"));
        record["tool_calls"] = std::move(list);
        used = true;
    }
    if (const json* reasoning = item.get("reasoning_content")) {
        if (!reasoning->is_string()) throw wrong_type(item.param("reasoning_content"), *reasoning, "a string");
        record["reasoning_content"] = *reasoning;
        used = true;
    }
    // A tool result needs the chat call even when it carries nothing beyond its id, and the id is
    // mandatory.
    if (role == "tool") {
        record["tool_call_id"] = item.required_string("tool_call_id");
        // A tool result may name its function; elsewhere a participant's name is refused as unknown.
        if (const json* name = item.get("name")) {
            if (!name->is_string()) throw wrong_type(item.param("name"), *name, "a string");
            record["name"] = *name;
        }
        used = true;
    }
    return used;
}

// The order matters: tools are read first so that `names` is complete when tool_choice is checked
// against it, and both sources of template variables are merged before they are printed.
void read_tool_fields(Fields& fields, ChatTools& out) {
    std::set<std::string> names;
    if (const json* tools = fields.get("tools")) {
        if (!tools->is_array()) throw wrong_type("tools", *tools, "an array");
        json list = json::array();
        for (std::size_t i = 0; i < tools->size(); ++i) {
            Fields tool((*tools)[i], "tools[" + std::to_string(i) + "]");
            require_function_type(tool);
            Fields function(tool.required("function"), tool.param("function"));
            json definition{{"name", function_name(function)}};
            // insert() reports false for a name already in the set, so two tools named "f" fail at
            // tools[1].function.name. Unique names keep a named tool_choice unambiguous.
            if (!names.insert(definition["name"].get<std::string>()).second)
                throw bad(function.param("name"), "Invalid '" + function.param("name") + "': the name '" +
                                                      definition["name"].get<std::string>() + "' is given twice.");
            if (const json* description = function.get("description")) {
                if (!description->is_string()) throw wrong_type(function.param("description"), *description, "a string");
                definition["description"] = *description;
            }
            if (const json* parameters = function.get("parameters")) {
                if (!parameters->is_object()) throw wrong_type(function.param("parameters"), *parameters, "an object");
                definition["parameters"] = *parameters;
            }
            // Copied only when given, so an explicit false stays distinct from an absent field.
            if (const auto strict = function.boolean("strict")) definition["strict"] = *strict;
            function.finish();
            tool.finish();
            list.push_back(json{{"type", "function"}, {"function", std::move(definition)}});
        }
        // An empty array counts as no tools: the text stays empty, so it neither sets `used` nor
        // permits a tool_choice of "required".
        if (!list.empty()) out.tools = dump(list);
    }
    if (const json* choice = fields.get("tool_choice")) {
        if (choice->is_string()) {
            out.tool_choice = choice->get<std::string>();
            if (out.tool_choice != "none" && out.tool_choice != "auto" && out.tool_choice != "required")
                throw bad("tool_choice", "Invalid value for 'tool_choice': '" + out.tool_choice +
                                             "'. Supported values are: 'none', 'auto' and 'required'.");
        } else if (choice->is_object()) {
            Fields named(*choice, "tool_choice");
            require_function_type(named);
            Fields function(named.required("function"), "tool_choice.function");
            out.tool_choice = function_name(function);
            function.finish();
            named.finish();
            // With no tools given, `names` is empty and this refuses any named function.
            if (names.count(out.tool_choice) == 0)
                throw bad("tool_choice.function.name", "Invalid value for 'tool_choice.function.name': no tool is named '" +
                                                           out.tool_choice + "'.");
        } else {
            throw wrong_type("tool_choice", *choice, "a string or an object");
        }
        // Only "required" can still fail here, since "none" and "auto" need no tools and an
        // unmatched function name was refused above.
        if (names.empty() && out.tool_choice != "none" && out.tool_choice != "auto")
            throw bad("tool_choice", "Invalid value for 'tool_choice': '" + out.tool_choice +
                                         "' is only allowed when 'tools' are given.");
    }
    // The sense is inverted: false sets single_tool_call, while an absent or null field leaves it
    // as it was.
    if (const auto parallel = fields.boolean("parallel_tool_calls")) out.single_tool_call = !*parallel;
    json variables = json::object();
    if (const json* kwargs = fields.get("chat_template_kwargs")) {
        if (!kwargs->is_object()) throw wrong_type("chat_template_kwargs", *kwargs, "an object");
        variables = *kwargs;
    }
    if (const json* effort = fields.get("reasoning_effort")) {
        if (!effort->is_string()) throw wrong_type("reasoning_effort", *effort, "a string");
        const std::string level = effort->get<std::string>();
        if (level != "minimal" && level != "low" && level != "medium" && level != "high")
            throw bad("reasoning_effort", "Invalid value for 'reasoning_effort': '" + level +
                                              "'. Supported values are: 'minimal', 'low', 'medium' and 'high'.");
        // An explicit template variable wins: with "low" in chat_template_kwargs and "high" in
        // reasoning_effort, the template variables keep "low". The top-level value is still
        // validated.
        if (!variables.contains("reasoning_effort")) variables["reasoning_effort"] = level;
    }
    if (!variables.empty()) out.template_variables = dump(variables);
    // Keeps a true that was set before this call. tool_choice or parallel_tool_calls alone does
    // not switch the request to the chat call.
    out.used = out.used || !out.tools.empty() || !out.template_variables.empty();
}

json tool_chat_message(const std::string& content, const std::string& reasoning, const std::string& calls_json) {
    // Malformed text yields a discarded value instead of an exception. That is not an array, so
    // the message then goes out without tool_calls.
    const json calls = calls_json.empty() ? json::array() : json::parse(calls_json, nullptr, false);
    const bool called = calls.is_array() && !calls.empty();
    // Empty content turns into null only beside calls; an empty answer without calls keeps the
    // empty string.
    json message{{"role", "assistant"},
                 {"content", called && content.empty() ? json(nullptr) : json(content)},
                 {"refusal", nullptr}};
    if (!reasoning.empty()) message["reasoning_content"] = reasoning;
    if (called) {
        json list = json::array();
        // value() supplies a default for a missing key, so a call without arguments goes out with
        // "{}", which read_past_call accepts when the client sends the message back.
        for (const json& call : calls)
            list.push_back({{"id", call.value("id", "")},
                            {"type", "function"},
                            {"function", {{"name", call.value("name", "")}, {"arguments", call.value("arguments", "{}")}}}});
        message["tool_calls"] = std::move(list);
    }
    return message;
}

std::vector<json> tool_call_deltas(const std::string& event_json) {
    const json call = json::parse(event_json, nullptr, false);
    // A discarded parse is not an object either, so unreadable text produces no deltas.
    if (!call.is_object()) return {};
    const json index = call.value("index", 0);
    json head{{"index", index},
              {"id", call.value("id", "")},
              {"type", "function"},
              {"function", {{"name", call.value("name", "")}, {"arguments", ""}}}};
    // The second delta has no id or name, so the shared index is what ties it to the head. For
    // index 1 the head opens call 1 with "" and this one appends the whole arguments text to it.
    json arguments{{"index", index}, {"function", {{"arguments", call.value("arguments", "{}")}}}};
    return {json{{"tool_calls", json::array({std::move(head)})}},
            json{{"tool_calls", json::array({std::move(arguments)})}}};
}

}  // namespace zelko::cli::serve
