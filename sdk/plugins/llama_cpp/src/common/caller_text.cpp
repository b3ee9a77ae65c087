/*
 * Copies by length rather than up to a zero, so embedded zeros survive and empty text still gets a
 * block.
 */
#include "common/caller_text.h"

#include <cstdlib>
#include <cstring>

namespace zelko::llama_plugin {

char* copy_for_caller(std::string_view text) noexcept {
    auto* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (block == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

}  // namespace zelko::llama_plugin
