/*
 * Checks the JSON texts of a chat request and fills one request structure from them, then offers
 * the reverse step of writing calls out as JSON. Messages are read first, then tools, then
 * template variables, and the tool choice last, because it is judged against the tools already
 * collected. The first problem stops the reading with false and a reason that names the place, and
 * the output may be partly filled by then. The checks cover the shape of the data, not whether a
 * role is a known one.
 */
#include "tool_calls/chat_request.h"

#include <fmt/format.h>

#include "tool_calls/json_text.h"

namespace zelko::llama_plugin {
namespace {

using Json = nlohmann::ordered_json;

bool empty_text(const char* text) { return text == nullptr || *text == '\0'; }

// `text` must not be null here; the callers test for that first. `what` only labels the error
// message.
bool parse(const char* text, Json& out, std::string& why, const char* what) {
    out = Json::parse(text, nullptr, false);
    if (out.is_discarded()) {
        why = fmt::format("{}: not valid JSON", what);
        return false;
    }
    return true;
}

bool read_messages(const Json& messages, std::string& why) {
    if (!messages.is_array() || messages.empty()) {
        why = "messages: not a non-empty JSON array";
        return false;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json& message = messages[i];
        if (!message.is_object() || !message.contains("role") || !message["role"].is_string()) {
            why = fmt::format("messages[{}]: not an object with a string role", i);
            return false;
        }
        // Content may be absent or null, as in a message that carries just tool calls. The parts
        // of a content list are not looked at here.
        if (message.contains("content")) {
            const Json& content = message["content"];
            if (!content.is_string() && !content.is_null() && !content.is_array()) {
                why = fmt::format("messages[{}].content: neither text, null nor a list of parts", i);
                return false;
            }
        }
        if (message.contains("tool_calls") && !message["tool_calls"].is_array() && !message["tool_calls"].is_null()) {
            why = fmt::format("messages[{}].tool_calls: not a list", i);
            return false;
        }
    }
    return true;
}

// Types of the top-level properties, for the families whose calls write values without JSON quoting.
std::map<std::string, std::string> property_types(const Json& parameters) {
    std::map<std::string, std::string> types;
    if (!parameters.is_object() || !parameters.contains("properties") || !parameters["properties"].is_object()) {
        return types;
    }
    for (const auto& [name, schema] : parameters["properties"].items()) {
        // Only a type given as one string is recorded. With "city" typed "string" and "n" typed
        // ["integer", "null"], the map holds city alone, and a reader then treats n as having no
        // known type.
        if (schema.is_object() && schema.contains("type") && schema["type"].is_string()) {
            types[name] = schema["type"].get<std::string>();
        }
    }
    return types;
}

bool read_tools(const Json& tools, ToolChatRequest& out, std::string& why) {
    if (!tools.is_array()) {
        why = "tools: not a JSON array";
        return false;
    }
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const Json& tool = tools[i];
        // The pointer avoids a copy of the function object and stays null when the key is absent.
        // The test below relies on its order, with each check making the next access valid.
        const Json* function = tool.is_object() && tool.contains("function") ? &tool["function"] : nullptr;
        if (function == nullptr || !function->is_object() || !function->contains("name") ||
            !(*function)["name"].is_string() || (*function)["name"].get_ref<const std::string&>().empty()) {
            // The doubled braces are fmt's way of writing literal ones.
            why = fmt::format("tools[{}]: not {{\"type\": \"function\", \"function\": {{\"name\": ...}}}}", i);
            return false;
        }
        ToolSpec spec;
        spec.name = (*function)["name"].get<std::string>();
        // A tool without parameters, or with null ones, is accepted; it gets no entry in
        // `parameter_types`.
        if (function->contains("parameters") && !(*function)["parameters"].is_null()) {
            const Json& parameters = (*function)["parameters"];
            if (!parameters.is_object()) {
                why = fmt::format("tools[{}].function.parameters: not a JSON Schema object", i);
                return false;
            }
            spec.parameters = compact_json(parameters);
            out.parameter_types[spec.name] = property_types(parameters);
        }
        // A `strict` that is missing or not a boolean counts as false instead of failing the
        // request.
        spec.strict = function->contains("strict") && (*function)["strict"].is_boolean() && (*function)["strict"].get<bool>();
        out.tool_specs.push_back(std::move(spec));
    }
    // The raw list is stored only after every tool has passed, whereas `tool_specs` grows one by
    // one and may hold some entries after a failure.
    out.tools = tools;
    return true;
}

}  // namespace

bool read_chat_request(const char* messages, const char* tools, const char* tool_choice, const char* variables,
                       ToolChatRequest& out, std::string& why) {
    // Starts from a blank request, so nothing from an earlier use of `out` survives, even when the
    // reading fails.
    out = ToolChatRequest{};
    if (empty_text(messages)) {
        why = "messages: empty";
        return false;
    }
    if (!parse(messages, out.messages, why, "messages") || !read_messages(out.messages, why)) return false;
    // Set beforehand so that a request without tools holds an empty list, not a JSON null. The
    // variables get an empty object for the same reason.
    out.tools = Json::array();
    if (!empty_text(tools)) {
        Json parsed;
        if (!parse(tools, parsed, why, "tools") || !read_tools(parsed, out, why)) return false;
    }
    out.variables = Json::object();
    if (!empty_text(variables)) {
        if (!parse(variables, out.variables, why, "template_variables")) return false;
        if (!out.variables.is_object()) {
            why = "template_variables: not a JSON object";
            return false;
        }
    }
    // The three fixed words are compared before the tool names, so a tool named "none", "auto" or
    // "required" cannot be picked by its name.
    const std::string choice = empty_text(tool_choice) ? "auto" : tool_choice;
    using Mode = ToolChoice::Mode;
    if (choice == "none") {
        out.choice.mode = Mode::kNone;
    } else if (choice == "auto") {
        // Without tools "auto" quietly becomes kNone, while "required" is an error, since that
        // demand could not be met.
        out.choice.mode = out.tool_specs.empty() ? Mode::kNone : Mode::kAuto;
    } else if (choice == "required") {
        if (out.tool_specs.empty()) {
            why = "tool_choice: \"required\" without tools";
            return false;
        }
        out.choice.mode = Mode::kRequired;
    } else {
        bool known = false;
        // The comparison with tool names is exact, including case.
        for (const ToolSpec& spec : out.tool_specs) known = known || spec.name == choice;
        if (!known) {
            why = fmt::format("tool_choice: no tool is named \"{}\"", choice);
            return false;
        }
        out.choice = ToolChoice{Mode::kNamed, choice};
    }
    return true;
}

// The arguments stay a string within the JSON, so {"n":1} appears as "{\"n\":1}" and a reader has
// to parse it separately. No calls give [].
std::string tool_calls_json(const std::vector<ToolCall>& calls) {
    Json out = Json::array();
    for (const ToolCall& call : calls) out.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    return compact_json(out);
}

// Writes one call as an object with the same fields plus `index`, which the caller supplies and
// which is not checked here.
std::string tool_call_event_json(const ToolCall& call, std::size_t index) {
    return compact_json(Json{{"index", index}, {"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
}

}  // namespace zelko::llama_plugin
