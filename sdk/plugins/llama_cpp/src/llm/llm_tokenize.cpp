// Text to token ids for the caller, as generate reads a text prompt: a caller counts a prompt before it
// generates, and then generates from the ids it was given.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "llm/llm.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

int LlamaCppLlm::tokenize(const zelko_LlmTokenizeInput* input, zelko_LlmTokenizeOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || input->text == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->tokens = nullptr;
    output->count = 0;
    const std::size_t length = std::strlen(input->text);
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // A text yields at most one token per byte, plus the special tokens around it.
    if (length > kMax - 8) {
        ZELKO_ERROR("llama_cpp: a text of {} bytes is too long to tokenize", length);
        return ZELKO_ERROR_TOKENIZATION;
    }
    const auto capacity = static_cast<std::int32_t>(length + 8);
    auto* tokens = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * static_cast<std::size_t>(capacity)));
    if (tokens == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;
    const std::int32_t n = llama_tokenize(vocab, input->text, static_cast<std::int32_t>(length), tokens, capacity,
                                          input->add_special, input->parse_special);
    if (n < 0) {
        std::free(tokens);
        ZELKO_ERROR("llama_cpp: the text could not be tokenized");
        return ZELKO_ERROR_TOKENIZATION;
    }
    if (n == 0) {
        std::free(tokens);
        return ZELKO_SUCCESS;
    }
    // Keep only what was used: a long text's block is otherwise several times its token count.
    if (void* shrunk = std::realloc(tokens, sizeof(std::int32_t) * static_cast<std::size_t>(n))) {
        tokens = static_cast<std::int32_t*>(shrunk);
    }
    output->tokens = tokens;
    output->count = n;
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
