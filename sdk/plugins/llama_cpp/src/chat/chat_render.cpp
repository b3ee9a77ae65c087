// Template choice, context and the engine's verdict, in one place for the LLM and VLM back-ends.
#include "chat/chat_render.h"

#include <map>
#include <memory>
#include <mutex>

#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

namespace {

// Parsing a long template costs more than rendering it; chats reuse a handful of templates.
class ParsedTemplates {
  public:
    // The lock is not held while parsing, so a long template does not block other threads. Two
    // threads may then parse the same text at once: emplace keeps the first entry, and the later
    // thread returns its own equal copy.
    std::shared_ptr<const jinja::Template> get(const std::string& source) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = parsed_.find(source); it != parsed_.end()) return it->second;
        }
        // A throw here leaves the cache as it was, so a template that fails to parse is parsed
        // again on each call.
        auto parsed = std::make_shared<const jinja::Template>(jinja::Template::parse(source)); // may throw
        std::lock_guard lock(mutex_);
        // Clearing the full map is safe for renders in progress, since each holds its template
        // through a shared_ptr.
        if (parsed_.size() >= kMaxEntries) parsed_.clear();
        parsed_.emplace(source, parsed);
        return parsed;
    }

  private:
    static constexpr std::size_t kMaxEntries = 16;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const jinja::Template>> parsed_;
};

ParsedTemplates& parsed_templates() {
    static ParsedTemplates cache;
    return cache;
}

bool is_jinja(const std::string& text) {
    return text.find("{{") != std::string::npos || text.find("{%") != std::string::npos;
}

bool has_tools(const nlohmann::ordered_json& tools) {
    // Null, a string and an empty array or object all count as no tools.
    return (tools.is_array() || tools.is_object()) && !tools.empty();
}

} // namespace

std::string token_text(const llama_vocab* vocab, llama_token token) {
    if (vocab == nullptr || token == LLAMA_TOKEN_NULL) return {};
    const char* text = llama_vocab_get_text(vocab, token);
    return text != nullptr ? text : "";
}

ChatResult render_chat(const llama_model* model, const std::string& caller_template, const ChatRequest& request,
                       const char* log_prefix, const jinja::Limits& limits) {
    // The outcome starts as fallback, so the early returns below report fallback without setting
    // it.
    ChatResult result;
    if (!caller_template.empty()) {
        result.template_text = caller_template;
    } else {
        // The model's tool template is looked up only when tools are given; a null result leads to
        // the default template.
        const char* tool_use = has_tools(request.tools) ? llama_model_chat_template(model, "tool_use") : nullptr;
        const char* fallback = llama_model_chat_template(model, nullptr);
        const char* chosen = tool_use != nullptr ? tool_use : fallback;
        if (chosen != nullptr) result.template_text = chosen;
    }
    if (result.template_text.empty()) return result; // nothing to run: the built-in matcher decides
    // A text without any tag is a template name for llama.cpp ("chatml", "llama3"), not a Jinja template.
    if (!is_jinja(result.template_text)) {
        ZELKO_DEBUG("{}: chat template '{}' has no Jinja tags; llama.cpp's built-in matcher formats the chat",
                    log_prefix, result.template_text.substr(0, 40));
        return result;
    }

    const llama_vocab* vocab = llama_model_get_vocab(model);
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["bos_token"] = token_text(vocab, llama_vocab_bos(vocab));
    context["eos_token"] = token_text(vocab, llama_vocab_eos(vocab));
    if (request.vars.is_object()) {
        // The order of assignments decides who wins. The caller's variables come after bos_token
        // and eos_token and may replace them, but before messages and add_generation_prompt, which
        // they cannot replace.
        for (const auto& [name, value] : request.vars.items()) context[name] = value;
    }
    context["messages"] = request.messages;
    context["add_generation_prompt"] = request.add_generation_prompt;
    // Without tools the key is not set here at all, rather than set to null, so a template testing
    // whether `tools` is defined does not find a null value.
    if (has_tools(request.tools)) context["tools"] = request.tools;

    try {
        const std::shared_ptr<const jinja::Template> parsed = parsed_templates().get(result.template_text);
        result.rendered = parsed->render(context, limits);
        // Reached only if neither parsing nor rendering threw; otherwise `rendered` stays empty
        // and a handler sets the outcome.
        result.outcome = ChatOutcome::rendered;
    } catch (const jinja::TemplateError& error) {
        if (error.kind() == jinja::TemplateError::Kind::raised) {
            ZELKO_ERROR("{}: chat template rejected the conversation: {}", log_prefix, error.message());
            result.outcome = ChatOutcome::raised;
        } else {
            ZELKO_WARN("{}: chat template not rendered ({} at line {}, '{}'); using llama.cpp's built-in template "
                       "matcher instead",
                       log_prefix, error.message(), error.line(), error.construct());
            result.outcome = ChatOutcome::fallback;
        }
    }
    return result;
}

} // namespace zelko::llama_plugin
