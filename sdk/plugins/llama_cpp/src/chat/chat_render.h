// Chat messages to a prompt through the Jinja engine. The template is the caller's (given at create),
// else the model's "tokenizer.chat_template.tool_use" when tools are given and the model has one, else
// the model's "tokenizer.chat_template". The context holds messages, add_generation_prompt, the
// vocabulary's bos/eos token texts, tools (when given) and the caller's extra variables.
//
// A template text without any {{ or {% is a name for llama.cpp's matcher ("chatml") and goes there
// directly (ChatOutcome::fallback, no WARN). A template the engine cannot parse or render is reported as ChatOutcome::fallback after one WARN line
// naming the construct and the line; the caller then formats with llama.cpp's built-in matcher. A
// raise_exception from the template is ChatOutcome::raised (logged as ERROR with its message): the
// conversation is not one the model accepts, so nothing is formatted.
//
// Parsed templates are cached (by text) across handles; render_chat is safe to call from several threads.
#pragma once

#include <string>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "jinja/template.h"

namespace zelko::llama_plugin {

struct ChatRequest {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array(); // [{role, content, ...}, ...]
    nlohmann::ordered_json tools;                                      // null when none
    nlohmann::ordered_json vars = nlohmann::ordered_json::object();    // enable_thinking, ... ; may set bos/eos
    bool add_generation_prompt = true;
};

enum class ChatOutcome { rendered, raised, fallback };

struct ChatResult {
    ChatOutcome outcome = ChatOutcome::fallback;
    jinja::Rendered rendered;  // when rendered
    std::string template_text; // the template chosen (empty: the model has none)
};

// log_prefix is "llama_cpp" or "llama_cpp VLM".
ChatResult render_chat(const llama_model* model, const std::string& caller_template, const ChatRequest& request,
                       const char* log_prefix, const jinja::Limits& limits = {});

// The vocabulary's text for a token, or "" for LLAMA_TOKEN_NULL.
std::string token_text(const llama_vocab* vocab, llama_token token);

} // namespace zelko::llama_plugin
