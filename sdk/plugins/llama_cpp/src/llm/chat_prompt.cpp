/*
 * Turns a tool chat request into one prompt string through llama.cpp's built-in chat templates,
 * and reports which byte ranges are caller text. Such a template takes only a role and a text per
 * message, so tool definitions and past calls are first written into message contents in the
 * model's tool format. The messages are then rendered, and their contents are searched for in the
 * result in the same order to recover the spans.
 */
#include "llm/chat_prompt.h"

#include <llama.h>

#include <climits>

#include "tool_calls/call_writer.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

using Json = nlohmann::ordered_json;

// Joins the text parts of array content with no separator, so parts "a", an image and "b" give
// "ab". Null or other content gives an empty string.
std::string text_of(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
        for (const Json& part : content) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
        }
    }
    return text;
}

std::vector<ToolCall> past_calls(const Json& message) {
    std::vector<ToolCall> calls;
    if (!message.contains("tool_calls") || !message["tool_calls"].is_array()) return calls;
    for (const Json& item : message["tool_calls"]) {
        // Takes both the wrapped form with a "function" object and the flat form. contains is
        // asked first because operator[] on a const json is undefined for a missing key.
        const Json& function = item.contains("function") ? item["function"] : item;
        if (!function.is_object() || !function.contains("name") || !function["name"].is_string()) continue;
        ToolCall call;
        call.name = function["name"].get<std::string>();
        call.id = item.contains("id") && item["id"].is_string() ? item["id"].get<std::string>() : "";
        const Json arguments = function.contains("arguments") ? function["arguments"] : Json::object();
        // Arguments that are already JSON text are used as they stand, since dump would quote them
        // a second time. Missing arguments become {}.
        call.arguments = arguments.is_string() ? arguments.get<std::string>() : arguments.dump();
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace

std::string tool_instructions(const ToolChatRequest& request, ToolFormat format) {
    std::string text = "You can call these tools, given as JSON:\n";
    for (const Json& tool : request.tools) text += tool.dump() + "\n";
    const ToolCall example{"", "tool_name", "{\"argument\":\"value\"}"};
    // The example goes through the same writer as past calls, so the model sees one syntax in both
    // places.
    text += "To call a tool, answer with the call written exactly like this:\n" + write_tool_calls(format, {example});
    return text;
}

int render_chat_prompt(const char* template_source, const ToolChatRequest& request, ToolFormat format, ChatPrompt& out) {
    // Cleared first, so a failed render leaves no text or spans from an earlier use.
    out = ChatPrompt{};
    struct Message {
        std::string role, content;
        bool data;  // the content is the caller's text alone
    };
    std::vector<Message> messages;
    const bool tools = !request.tools.empty() && request.choice.mode != ToolChoice::Mode::kNone;
    // Sits at index 0, which the merge of system messages below depends on.
    if (tools) messages.push_back({"system", tool_instructions(request, format), false});
    for (const Json& message : request.messages) {
        std::string role = message["role"].get<std::string>();
        std::string content = message.contains("content") ? text_of(message["content"]) : std::string();
        const std::vector<ToolCall> calls = past_calls(message);
        bool data = true;
        if (!calls.empty()) {
            content += (content.empty() ? "" : "\n") + write_tool_calls(format, calls);
            // The content now mixes caller text with generated call syntax, so it gets no span.
            data = false;
        }
        // Leading system text is joined to the tool instructions, so the template gets a single
        // system message at the start. The joined message keeps data false.
        if (role == "system" && tools && messages.size() == 1) {
            messages[0].content = content + "\n\n" + messages[0].content;
            continue;
        }
        messages.push_back({std::move(role), std::move(content), data});
    }
    std::vector<llama_chat_message> chat;
    std::size_t total = 256;
    for (const Message& message : messages) {
        // Only pointers are stored, so messages must not change until the template has been
        // applied.
        chat.push_back({message.role.c_str(), message.content.c_str()});
        total += message.role.size() + message.content.size() + 32;
    }
    // A first guess: one message "user" with "hello" makes 256 + 9 + 32 = 297, doubled to 594
    // bytes. The cap is there because the length is passed as int32_t.
    std::vector<char> buffer(std::min<std::size_t>(std::max<std::size_t>(total * 2, 512), INT32_MAX));
    int32_t n = llama_chat_apply_template(template_source, chat.data(), chat.size(), true, buffer.data(),
                                          static_cast<int32_t>(buffer.size()));
    // The call returns the length it needs even when the buffer is too small, so one retry with
    // that size is enough. The argument true asks for the opening of the assistant's turn.
    if (n > static_cast<int32_t>(buffer.size())) {
        buffer.resize(static_cast<std::size_t>(n));
        n = llama_chat_apply_template(template_source, chat.data(), chat.size(), true, buffer.data(), n);
    }
    // A negative result means llama.cpp does not know the template; it skips the retry above and
    // ends here.
    if (n < 0 || n > static_cast<int32_t>(buffer.size())) {
        ZELKO_ERROR("llama_cpp: model chat template is not supported by llama.cpp");
        return ZELKO_ERROR_NOT_SUPPORTED;
    }
    out.text.assign(buffer.data(), static_cast<std::size_t>(n));
    // The caller's texts, found in order in what the template made of them.
    std::size_t from = 0;
    for (const Message& message : messages) {
        // An empty string would be found at once and give an empty span.
        if (message.content.empty()) continue;
        const std::size_t at = out.text.find(message.content, from);
        // A text the template altered is not found; from stays put so the later messages can still
        // match.
        if (at == std::string::npos) continue;
        if (message.data) out.data_spans.emplace_back(at, at + message.content.size());
        // Messages without a span also move from forward, so a short user text is not matched
        // inside the tool instructions before it.
        from = at + message.content.size();
    }
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
