/*
 * Turns a list of calls into the text one tool format uses for them, chosen by a single switch
 * over the format. Each call's argument string is first parsed back into an object, so that it is
 * nested in the output as JSON instead of appearing as a quoted string. Formats that hold all
 * calls in one JSON list share a helper, while the others append call after call to one string. An
 * empty list gives an empty text in the formats without a wrapper, and an empty wrapper in the
 * rest.
 */
#include "tool_calls/call_writer.h"

#include <nlohmann/json.hpp>

#include "tool_calls/json_text.h"

namespace zelko::llama_plugin {
namespace {

using Json = nlohmann::ordered_json;

// Parses without exceptions. Broken text gives a discarded value, which is not an object, so it
// ends up as {} just like a list or a number does.
Json arguments_of(const ToolCall& call) {
    Json arguments = Json::parse(call.arguments, nullptr, false);
    return arguments.is_object() ? arguments : Json::object();
}

std::string json_list(const std::vector<ToolCall>& calls, const char* arguments_key, bool with_id) {
    Json list = Json::array();
    for (const ToolCall& call : calls) {
        // The ordered JSON type keeps the keys as inserted, so the name comes before the
        // arguments.
        Json item = {{"name", call.name}, {arguments_key, arguments_of(call)}};
        if (with_id) item["id"] = call.id;
        list.push_back(std::move(item));
    }
    return compact_json(list);
}

// Strings go out without quotes, so the text "3" and the number 3 look alike; a reader needs the
// parameter's type to tell them apart.
std::string xml_value(const Json& value) { return value.is_string() ? value.get<std::string>() : compact_json(value); }

}  // namespace

std::string write_tool_calls(ToolFormat format, const std::vector<ToolCall>& calls) {
    std::string out;
    switch (format) {
        case ToolFormat::kHermes:
            for (const ToolCall& call : calls) {
                // `out` is empty only before the first call, so the separator falls between calls
                // and not in front.
                if (!out.empty()) out += "\n";
                out += "<tool_call>\n" + compact_json(Json{{"name", call.name}, {"arguments", arguments_of(call)}}) + "\n</tool_call>";
            }
            return out;
        case ToolFormat::kQwen3Coder:
            for (const ToolCall& call : calls) {
                if (!out.empty()) out += "\n";
                out += "<tool_call>\n<function=" + call.name + ">\n";
                // The object needs a name of its own: `items()` refers to it, and a temporary
                // would be gone before the loop runs.
                const Json arguments = arguments_of(call);
                for (const auto& [key, value] : arguments.items()) {
                    out += "<parameter=" + key + ">\n" + xml_value(value) + "\n</parameter>\n";
                }
                out += "</function>\n</tool_call>";
            }
            return out;
        case ToolFormat::kLlama3:
            for (const ToolCall& call : calls) {
                if (!out.empty()) out += "; ";
                out += compact_json(Json{{"name", call.name}, {"parameters", arguments_of(call)}});
            }
            return out;
        case ToolFormat::kMistralNemo: return "[TOOL_CALLS]" + json_list(calls, "arguments", true);
        case ToolFormat::kMistralSmall:
            for (const ToolCall& call : calls) out += "[TOOL_CALLS]" + call.name + "[ARGS]" + compact_json(arguments_of(call));
            return out;
        case ToolFormat::kHarmony:
            for (const ToolCall& call : calls) {
                // The text starts inside an already opened assistant message. Each further call
                // has to end the message before it and open a new one.
                if (!out.empty()) out += "<|end|><|start|>assistant";
                out += "<|channel|>commentary to=functions." + call.name + " <|constrain|>json<|message|>" +
                       compact_json(arguments_of(call));
            }
            return out;
        case ToolFormat::kDeepSeek:
            out = "<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "begin\xef\xbd\x9c>";
            for (const ToolCall& call : calls) {
                // The literals are broken after the escapes so that a following letter that is a
                // hex digit, such as the 'c' of "call", is not read as part of them.
                out += "<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "begin\xef\xbd\x9c>function<\xef\xbd\x9ctool\xe2\x96\x81"
                       "sep\xef\xbd\x9c>" + call.name + "\n```json\n" + compact_json(arguments_of(call)) +
                       "\n```<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "end\xef\xbd\x9c>";
            }
            return out + "<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "end\xef\xbd\x9c>";
        case ToolFormat::kFunctionary:
            for (const ToolCall& call : calls) out += ">>>" + call.name + "\n" + compact_json(arguments_of(call));
            return out;
        case ToolFormat::kCommandR: {
            Json list = Json::array();
            for (std::size_t i = 0; i < calls.size(); ++i) {
                // The id written is the call's position, "0", "1" and so on; the call's own id is
                // not used.
                list.push_back({{"tool_call_id", std::to_string(i)}, {"tool_name", calls[i].name},
                                {"parameters", arguments_of(calls[i])}});
            }
            return "<|START_ACTION|>" + compact_json(list) + "<|END_ACTION|>";
        }
        case ToolFormat::kToolCallToken: return "<|tool_call|>" + json_list(calls, "arguments", false);
        case ToolFormat::kFunctools: return "functools" + json_list(calls, "arguments", false);
        case ToolFormat::kGenericJson: {
            // The helper returns text, so it is parsed again to become a real list under
            // `tool_calls`. Inserted as it is, it would be one quoted string.
            Json list = Json::parse(json_list(calls, "arguments", false));
            return compact_json(Json{{"tool_calls", list}});
        }
    }
    // Reached only by a format value that no case handles; the result is then empty.
    return out;
}

}  // namespace zelko::llama_plugin
