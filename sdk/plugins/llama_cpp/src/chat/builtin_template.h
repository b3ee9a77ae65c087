// llama.cpp's built-in template matcher (llama_chat_apply_template): it knows a fixed list of template
// families and writes its own version of them. Used only where the Jinja engine cannot run a template.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <llama.h>
#include <nlohmann/json.hpp>

namespace zelko::llama_plugin {

struct ChatPair {
    std::string role;
    std::string content;
};

// Roles (missing: "user") and contents of JSON messages; a list of typed parts gives its text parts.
std::vector<ChatPair> chat_pairs(const nlohmann::ordered_json& messages);

// The formatted text, or false when llama.cpp does not know the template (tmpl may be null: llama.cpp
// then decides). The first buffer is twice the estimate (256 + every role and content + 32 each),
// between 512 bytes and 2 GiB, grown once to what llama.cpp asks for.
bool apply_builtin_template(const char* tmpl, const std::vector<ChatPair>& messages, bool add_generation_prompt,
                            std::string& out);

} // namespace zelko::llama_plugin
