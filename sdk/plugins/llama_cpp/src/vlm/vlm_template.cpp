// VLM back-end: chat templates over messages made of typed content parts, through the Jinja engine.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chat/builtin_template.h"
#include "chat/chat_render.h"
#include "common/caller_text.h"
#include "vlm/vlm.h"
#include "zelko/internal/logging.h"
#include "zelko/vlm.h"

namespace zelko::llama_plugin {

// Flattens each message's typed parts into one string, renders the list through the Jinja engine,
// and falls back to the built-in templates when that yields neither a prompt nor a raised error.
// Only the model, projector and template are used, so the context and `n_past` stay as they were.
// The prompt can go on to `generate`, which searches it for the same `marker()`.
int LlamaCppVlm::apply_chat_template(const zelko_VlmApplyChatTemplateInput* input,
                                     zelko_VlmApplyChatTemplateOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex);
    if (!model || !projector) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr || input->message_count < 0 ||
        (input->message_count > 0 && input->messages == nullptr)) {
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // Cleared before the remaining checks, so every later failure leaves a null prompt.
    output->prompt = nullptr;
    if (input->grounding) {
        ZELKO_ERROR("llama_cpp VLM: grounding mode is not exposed by libmtmd");
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    // Null and "" both count as no tools.
    if (input->tools != nullptr && *input->tools != '\0') {
        ZELKO_ERROR("llama_cpp VLM: tool templates are not exposed by libmtmd");
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }

    const std::string media_marker = marker();
    const bool vision = mtmd_support_vision(projector.get());
    const bool audio = mtmd_support_audio(projector.get());

    // One entry per message, so index i still pairs with `messages[i]` below; a message without
    // parts keeps an empty string.
    std::vector<std::string> contents(static_cast<std::size_t>(input->message_count));
    for (std::int32_t m = 0; m < input->message_count; ++m) {
        const zelko_VlmMessage& message = input->messages[m];
        if (message.part_count < 0 || (message.part_count > 0 && message.parts == nullptr)) {
            return ZELKO_ERROR_INVALID_INPUT;
        }
        std::string& content = contents[static_cast<std::size_t>(m)];
        for (std::int64_t p = 0; p < message.part_count; ++p) {
            const zelko_VlmContentPart& part = message.parts[p];
            if (part.type == nullptr || *part.type == '\0') return ZELKO_ERROR_INVALID_INPUT;
            const std::string_view type = part.type;
            if (type == "text") {
                // Parts are joined with no separator, and a null text adds nothing. For example,
                // "Look: " followed by an image part gives "Look: ", the marker, then the image
                // tag.
                if (part.text != nullptr) content += part.text;
            } else if (type == "image" || type == "image_url") {
                if (!vision) return ZELKO_ERROR_NOT_SUPPORTED;
                // Part order matters: `generate` takes its image and audio paths in the order of
                // the slots it finds.
                content += media_marker;
                content += ZELKO_MEDIA_TAG_IMAGE;
            } else if (type == "audio" || type == "input_audio") {
                if (!audio) return ZELKO_ERROR_NOT_SUPPORTED;
                content += media_marker;
                content += ZELKO_MEDIA_TAG_AUDIO;
            } else {
                ZELKO_ERROR("llama_cpp VLM: unsupported content type '{}'", part.type);
                return ZELKO_ERROR_NOT_SUPPORTED;
            }
        }
    }

    // Media parts are already markers in the text: every template handles string content.
    ChatRequest request;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const char* role = input->messages[i].role;
        request.messages.push_back({{"role", role != nullptr ? role : "user"}, {"content", contents[i]}});
    }
    request.add_generation_prompt = true;
    const ChatResult result = render_chat(model.get(), chat_template, request, "llama_cpp VLM");
    // A raised error ends the call here; the fallback is not tried for it.
    if (result.outcome == ChatOutcome::raised) return ZELKO_ERROR_INVALID_INPUT;
    std::string prompt;
    if (result.outcome == ChatOutcome::rendered) {
        prompt = result.rendered.text;
    } else {
        // A non-empty `chat_template` wins over the model's default one, which is null when the
        // model carries none.
        const char* tmpl = !chat_template.empty() ? chat_template.c_str() : llama_model_chat_template(model.get(), nullptr);
        if (!apply_builtin_template(tmpl, chat_pairs(request.messages), true, prompt)) return ZELKO_ERROR_NOT_SUPPORTED;
    }

    // The caller gets its own copy, since `prompt` dies with this call.
    output->prompt = copy_for_caller(prompt);
    if (output->prompt == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
