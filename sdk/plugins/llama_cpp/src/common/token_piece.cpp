/*
 * Renders a token's text into a reusable string: one call with a 64-byte buffer, then a second
 * with the exact size if that was too small.
 */
#include "common/token_piece.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/chat_generation.h"

namespace zelko::llama_plugin {

void token_piece_into(const llama_vocab* vocab, llama_token token, std::string& piece) {
    constexpr std::int32_t kFirstTry = 64;
    if (piece.capacity() < static_cast<std::size_t>(kFirstTry)) piece.reserve(kFirstTry);
    piece.resize(kFirstTry);
    const bool special = chat_special_pieces();
    std::int32_t n = llama_token_to_piece(vocab, token, piece.data(), kFirstTry, 0, special);
    // A negative result is the size needed, negated; INT32_MIN has no 32-bit positive counterpart,
    // so it skips the retry and ends as empty text.
    if (n < 0 && n != INT32_MIN) {
        const std::int32_t needed = -n;
        piece.resize(static_cast<std::size_t>(std::max(needed, 128)));
        n = llama_token_to_piece(vocab, token, piece.data(), needed, 0, special);
    }
    piece.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
}

}  // namespace zelko::llama_plugin
