/*
 * Turns JSON chat messages into role and content strings, then has llama.cpp format them as one
 * prompt. chat_pairs skips what it cannot read instead of failing, while apply_builtin_template
 * reports failure through its result. The second step only borrows the strings of the first, so
 * the pairs must stay alive and unchanged during the call.
 */
#include "chat/builtin_template.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zelko::llama_plugin {

std::vector<ChatPair> chat_pairs(const nlohmann::ordered_json& messages) {
    std::vector<ChatPair> pairs;
    if (!messages.is_array()) return pairs;
    for (const auto& m : messages) {
        // An element that is not an object still adds this default, so pairs and array elements
        // match one to one.
        ChatPair pair{"user", ""};
        if (m.is_object()) {
            if (auto role = m.find("role"); role != m.end() && role->is_string()) pair.role = role->get<std::string>();
            if (auto content = m.find("content"); content != m.end()) {
                if (content->is_string()) {
                    pair.content = content->get<std::string>();
                } else if (content->is_array()) {
                    for (const auto& part : *content) {
                        if (!part.is_object()) continue;
                        auto text = part.find("text");
                        // Text parts are joined without a separator: "a" and "b" give "ab".
                        if (text != part.end() && text->is_string()) pair.content += text->get<std::string>();
                    }
                }
            }
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

bool apply_builtin_template(const char* tmpl, const std::vector<ChatPair>& messages, bool add_generation_prompt,
                            std::string& out) {
    std::vector<llama_chat_message> chat(messages.size());
    std::uint64_t estimate = 256;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        chat[i].role = messages[i].role.c_str();
        chat[i].content = messages[i].content.c_str();
        estimate += messages[i].role.size() + messages[i].content.size() + 32;
    }
    constexpr std::uint64_t kMaxBuffer = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // One "user" message of 100 bytes gives 256 + 4 + 100 + 32 = 392, doubled to 784. The upper
    // limit exists because llama.cpp takes the length as a 32-bit signed integer.
    const std::uint64_t doubled = std::min(estimate, kMaxBuffer) * 2;
    const auto size = static_cast<std::int32_t>(std::clamp<std::uint64_t>(doubled, 512, kMaxBuffer));
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    std::int32_t given = size;
    std::int32_t result =
        llama_chat_apply_template(tmpl, chat.data(), chat.size(), add_generation_prompt, buffer.data(), given);
    // A result above the given length is the length needed, and the text was cut short, so it is
    // formatted again.
    if (result > given) {
        buffer.resize(std::max(buffer.size() * 2, static_cast<std::size_t>(result)), '\0');
        given = result;
        result = llama_chat_apply_template(tmpl, chat.data(), chat.size(), add_generation_prompt, buffer.data(), given);
    }
    // On failure `out` keeps its old value.
    if (result < 0 || result > given) return false;
    out.assign(buffer.data(), static_cast<std::size_t>(result));
    return true;
}

} // namespace zelko::llama_plugin
