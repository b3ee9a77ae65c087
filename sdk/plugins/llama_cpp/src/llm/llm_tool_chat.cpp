// Chat with tools: the prompt rendered from JSON messages and tools, tokenized so that the caller's text can
// never become a special token, one generation through the ordinary loop (with the tool grammar and special
// token text switched on for it), and its output split into content, reasoning and calls.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/caller_text.h"
#include "chat/chat_render.h"
#include "chat/rendered_tokens.h"
#include "common/chat_generation.h"
#include "llm/chat_prompt.h"
#include "llm/llm.h"
#include "tool_calls/chat_request.h"
#include "tool_calls/output_parser.h"
#include "tool_calls/tool_grammar.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// The generic call format is one no template knows: the model is told of the tools and the form in the first
// user message, where every template puts text (some refuse a system message).
void add_generic_instructions(ToolChatRequest& request) {
    for (auto& message : request.messages) {
        if (message["role"] != "user") continue;
        std::string content = message.contains("content") && message["content"].is_string()
                                  ? message["content"].get<std::string>()
                                  : std::string();
        message["content"] = tool_instructions(request, ToolFormat::kGenericJson) + "\n\n" + content;
        return;
    }
}

bool sampler_has_grammar(const zelko_SamplerConfig* sampler) {
    return sampler != nullptr && (non_empty(sampler->grammar) || non_empty(sampler->grammar_path) ||
                                  sampler->json_mode || non_empty(sampler->json_schema));
}

// What the generation's callback needs: the parser and the caller's event callback.
struct ChatStream {
    ToolOutputParser parser;
    zelko_ChatEventCallback on_event;
    void* user_data;
    std::vector<OutputItem> events;
    std::size_t calls_delivered = 0;
    bool stopped = false;

    // Hands the pending events to the caller; false once the caller asked to stop.
    bool deliver() {
        for (OutputItem& event : events) {
            if (stopped || on_event == nullptr) break;
            std::string text;
            std::int32_t kind = ZELKO_CHAT_EVENT_CONTENT;
            if (event.kind == OutputItem::Kind::kToolCall) {
                kind = ZELKO_CHAT_EVENT_TOOL_CALL;
                text = tool_call_event_json(event.call, calls_delivered++);
            } else {
                kind = event.kind == OutputItem::Kind::kReasoning ? ZELKO_CHAT_EVENT_REASONING : ZELKO_CHAT_EVENT_CONTENT;
                text = std::move(event.text);
            }
            // The caller's code runs outside this chat's generation settings (it may generate elsewhere).
            const ScopedChatGeneration outside(nullptr, false);
            if (!on_event(kind, text.c_str(), user_data)) stopped = true;
        }
        events.clear();
        return !stopped;
    }

    // A piece that settles no event (the generation's heartbeat while the prompt is read, or text held
    // back as a possible marker) still reaches the caller as an empty content piece, so that a caller
    // whose client has gone can stop the chat before it ends.
    static bool on_piece(const char* piece, void* self) {
        auto& stream = *static_cast<ChatStream*>(self);
        stream.parser.feed(piece, stream.events);
        if (stream.events.empty()) stream.events.push_back(OutputItem{});
        return stream.deliver();
    }
};

char* copy_or_empty(const std::string& text) { return copy_for_caller(text); }

}  // namespace

int LlamaCppLlm::chat(const zelko_LlmChatInput* input, zelko_LlmChatOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    *output = zelko_LlmChatOutput{};

    ToolChatRequest request;
    std::string why;
    if (!read_chat_request(input->messages, input->tools, input->tool_choice, input->template_variables, request, why)) {
        ZELKO_ERROR("llama_cpp: chat refused: {}", why);
        return ZELKO_ERROR_INVALID_INPUT;
    }

    zelko_GenerationConfig config = input->config != nullptr ? *input->config : zelko_GenerationConfig{};
    zelko_SamplerConfig sampler = config.sampler != nullptr ? *config.sampler : zelko_SamplerConfig{};
    const bool own_grammar = sampler_has_grammar(config.sampler);
    const bool forced = request.choice.mode == ToolChoice::Mode::kRequired || request.choice.mode == ToolChoice::Mode::kNamed;
    if (own_grammar && forced) {
        ZELKO_ERROR("llama_cpp: chat refused: a grammar in the sampler settings and tool_choice \"{}\" together",
                    request.choice.mode == ToolChoice::Mode::kNamed ? request.choice.name : "required");
        return ZELKO_ERROR_INVALID_INPUT;
    }

    // What the prompt needs of the model, read under the lock; the generation takes it again.
    const llama_model* loaded = nullptr;
    const llama_vocab* model_vocab = nullptr;
    std::string caller_template;
    std::int32_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
        loaded = model.get();
        model_vocab = vocab;
        caller_template = chat_template;
        capacity = n_ctx_seq;
    }

    // The template that will render the chat decides the call format; the generic one is then asked for
    // by the prompt itself.
    std::string template_text = caller_template;
    if (template_text.empty()) {
        const char* own = request.tools.empty() ? nullptr : llama_model_chat_template(loaded, "tool_use");
        if (own == nullptr) own = llama_model_chat_template(loaded, nullptr);
        if (own != nullptr) template_text = own;
    }
    const ToolFormat format = recognise_tool_format(template_text);
    const bool with_tools = !request.tools.empty() && request.choice.mode != ToolChoice::Mode::kNone;
    if (format == ToolFormat::kGenericJson && with_tools) add_generic_instructions(request);

    ChatRequest render;
    render.messages = request.messages;
    if (with_tools) render.tools = request.tools;
    for (const auto& [key, value] : request.variables.items()) render.vars[key] = value;
    const ChatResult result = ::zelko::llama_plugin::render_chat(loaded, caller_template, render, "llama_cpp");
    if (result.outcome == ChatOutcome::raised) return ZELKO_ERROR_INVALID_INPUT;
    jinja::Rendered rendered = result.rendered;
    if (result.outcome != ChatOutcome::rendered) {
        ChatPrompt fallback;
        const int status = render_chat_prompt(template_text.empty() ? nullptr : template_text.c_str(), request, format,
                                              fallback);
        if (status != ZELKO_SUCCESS) return status;
        rendered.text = std::move(fallback.text);
        rendered.data_spans.assign(fallback.data_spans.begin(), fallback.data_spans.end());
    }
    const std::vector<llama_token> tokens = tokenize_rendered(model_vocab, rendered, true);
    if (tokens.empty()) return ZELKO_ERROR_TOKENIZATION;
    // At least one cell must stay free for the answer.
    if (tokens.size() >= static_cast<std::size_t>(capacity)) {
        ZELKO_ERROR("llama_cpp: the prompt has {} tokens, the context holds {}", tokens.size(), capacity);
        return ZELKO_ERROR_CONTEXT_LENGTH;
    }

    const std::string prefix = output_prefix_from_prompt(format, rendered.text);
    ToolGrammar grammar;
    const bool think_tags = template_text.find("<think>") != std::string::npos;
    if (const int status = build_tool_grammar(format, request.tool_specs, request.choice, !input->single_tool_call,
                                              prefix, think_tags, grammar);
        status != ZELKO_SUCCESS) {
        return status;
    }

    LazyGrammar lazy;
    if (!own_grammar && !grammar.gbnf.empty()) {
        if (grammar.trigger_patterns.empty()) {
            sampler.grammar = grammar.gbnf.c_str();
        } else {
            lazy.gbnf = grammar.gbnf;
            lazy.trigger_patterns = grammar.trigger_patterns;
        }
    }
    config.sampler = &sampler;

    ChatStream stream{ToolOutputParser(format, prefix, request.parameter_types, 9), input->on_event, input->user_data, {}, 0,
                      false};
    zelko_LlmGenerateInput generation{};
    generation.prompt = "";
    generation.config = &config;
    generation.on_token = &ChatStream::on_piece;
    generation.user_data = &stream;
    generation.tokens = tokens.data();
    generation.token_count = static_cast<std::int32_t>(tokens.size());
    int status = ZELKO_SUCCESS;
    {
        const ScopedChatGeneration scope(lazy.gbnf.empty() ? nullptr : &lazy, true);
        status = generate(&generation, &output->generation);
    }
    if (status != ZELKO_SUCCESS) {
        std::free(output->generation.text);
        *output = zelko_LlmChatOutput{};
        return status;
    }
    stream.parser.finish(stream.events);
    stream.deliver();

    const std::vector<ToolCall>& calls = stream.parser.calls();
    output->content = copy_or_empty(stream.parser.content());
    output->reasoning = copy_or_empty(stream.parser.reasoning());
    output->tool_calls = copy_or_empty(tool_calls_json(calls));
    if (output->content == nullptr || output->reasoning == nullptr || output->tool_calls == nullptr) {
        std::free(output->generation.text);
        std::free(output->content);
        std::free(output->reasoning);
        std::free(output->tool_calls);
        *output = zelko_LlmChatOutput{};
        return ZELKO_ERROR_OUT_OF_MEMORY;
    }
    output->tool_call_count = static_cast<std::int32_t>(calls.size());
    // A caller that stopped the generation hears "user", whatever the model had written by then.
    const bool stopped_by_caller = std::strcmp(output->generation.stop_reason, "user") == 0;
    output->stop_reason = calls.empty() || stopped_by_caller ? output->generation.stop_reason : "tool_calls";
    ZELKO_DEBUG("llama_cpp: chat in the {} format: {} tool calls, stop reason {}", tool_format_name(format), calls.size(),
                output->stop_reason);
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
