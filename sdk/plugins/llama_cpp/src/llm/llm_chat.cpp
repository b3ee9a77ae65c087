// Chat formatting of the LLM back-end: the string API (apply_chat_template) and the JSON one
// (render_chat) go the same way, through the Jinja engine, with llama.cpp's matcher as the fallback.
#include <string>

#include "chat/builtin_template.h"
#include "chat/chat_render.h"
#include "common/caller_text.h"
#include "llm/llm.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

namespace {

using json = nlohmann::ordered_json;

// Parses an optional JSON text of the given kind ("array" or "object"); false when it is not one.
bool parse_optional(const char* text, json::value_t kind, json& out) {
    // Null or empty text counts as success and leaves `out` as it was, so callers that require a
    // value must test for it themselves.
    if (!non_empty(text)) return true;
    // The last argument turns exceptions off: malformed text gives a discarded value instead.
    // `out` is overwritten even when the result is false, for example when an object is given
    // where an array is wanted.
    out = json::parse(text, nullptr, false);
    return !out.is_discarded() && out.type() == kind;
}

int format_chat(const llama_model* model, const std::string& tmpl, const ChatRequest& request, std::string& prompt) {
    const ChatResult result = render_chat(model, tmpl, request, "llama_cpp");
    if (result.outcome == ChatOutcome::rendered) {
        prompt = result.rendered.text;
        return ZELKO_SUCCESS;
    }
    // A raised outcome ends the call as invalid input without trying the matcher; the remaining
    // outcomes go on to it.
    if (result.outcome == ChatOutcome::raised) return ZELKO_ERROR_INVALID_INPUT;
    // An empty `tmpl` means the model's own template, for which llama.cpp returns null when the
    // model carries none.
    const char* builtin = !tmpl.empty() ? tmpl.c_str() : llama_model_chat_template(model, nullptr);
    // The matcher gets the messages and the generation flag but not the request's tools or vars,
    // so a prompt made on this path does not reflect them.
    if (!apply_builtin_template(builtin, chat_pairs(request.messages), request.add_generation_prompt, prompt)) {
        ZELKO_ERROR("llama_cpp: model chat template is not supported by llama.cpp");
        return ZELKO_ERROR_NOT_SUPPORTED;
    }
    return ZELKO_SUCCESS;
}

int hand_over(const std::string& prompt, char*& out) {
    out = copy_for_caller(prompt);
    return out == nullptr ? ZELKO_ERROR_OUT_OF_MEMORY : ZELKO_SUCCESS;
}

} // namespace

int LlamaCppLlm::apply_chat_template(const zelko_LlmApplyChatTemplateInput* input,
                                     zelko_LlmApplyChatTemplateOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    // With one sequence this waits for a running generate, which holds the same mutex. With a
    // scheduler, generate does not take it, so templates can be applied meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    // A count of zero is accepted even with a null array; a negative count, or a positive one
    // without an array, is refused.
    if (input == nullptr || output == nullptr || input->message_count < 0 ||
        (input->message_count > 0 && input->messages == nullptr)) {
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // Cleared before the first step that can fail on content, so a later error leaves null and not
    // a stale pointer that the caller might free.
    output->prompt = nullptr;
    ChatRequest request;
    if (!parse_optional(input->tools, json::value_t::array, request.tools)) {
        ZELKO_ERROR("llama_cpp: tools is not a JSON array");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    for (std::int32_t i = 0; i < input->message_count; ++i) {
        const zelko_LlmMessage& message = input->messages[i];
        // The nested braces build one JSON object per message, with role before content because
        // ordered_json keeps insertion order. A null role becomes "user" and null content an empty
        // string.
        request.messages.push_back({{"role", message.role != nullptr ? message.role : "user"},
                                    {"content", message.content != nullptr ? message.content : ""}});
    }
    request.add_generation_prompt = input->add_generation_prompt;
    std::string prompt;
    if (const int status = format_chat(model.get(), chat_template, request, prompt); status != ZELKO_SUCCESS) {
        return status;
    }
    return hand_over(prompt, output->prompt);
}

int LlamaCppLlm::render_chat(const zelko_LlmRenderChatInput* input, zelko_LlmRenderChatOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->prompt = nullptr;
    ChatRequest request;
    // The messages are required, but parse_optional accepts empty text, hence the separate test
    // first. An empty array "[]" passes.
    if (!non_empty(input->messages_json) || !parse_optional(input->messages_json, json::value_t::array, request.messages)) {
        ZELKO_ERROR("llama_cpp: messages_json is not a JSON array");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // parse_optional checks the outer kind alone, so an array such as ["hi"] gets this far and is
    // refused here.
    for (const auto& message : request.messages) {
        if (!message.is_object()) {
            ZELKO_ERROR("llama_cpp: messages_json holds a message that is not a JSON object");
            return ZELKO_ERROR_INVALID_INPUT;
        }
    }
    if (!parse_optional(input->tools_json, json::value_t::array, request.tools)) {
        ZELKO_ERROR("llama_cpp: tools_json is not a JSON array");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    if (!parse_optional(input->vars_json, json::value_t::object, request.vars)) {
        ZELKO_ERROR("llama_cpp: vars_json is not a JSON object");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // Without vars_json the value may still be null, and the template then gets an empty object.
    // The literal text "null" does not reach this line: its type is not object, so it was refused
    // above.
    if (request.vars.is_null()) request.vars = json::object();
    request.add_generation_prompt = input->add_generation_prompt;
    // The call's own template wins over the one loaded by create; if both are empty, format_chat
    // falls back to the model's.
    const std::string tmpl = non_empty(input->chat_template) ? std::string(input->chat_template) : chat_template;
    std::string prompt;
    if (const int status = format_chat(model.get(), tmpl, request, prompt); status != ZELKO_SUCCESS) return status;
    return hand_over(prompt, output->prompt);
}

} // namespace zelko::llama_plugin
