/*
 * Converts a token to text in a reused buffer, with a second attempt when the first is too small.
 */
#include "common/token_piece.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace zelko::llama_plugin {

void token_piece_into(const llama_vocab* vocab, llama_token token, std::string& piece) {
    constexpr std::int32_t kFirstTry = 64;
    if (piece.capacity() < static_cast<std::size_t>(kFirstTry)) piece.reserve(kFirstTry);
    piece.resize(kFirstTry);
    std::int32_t n = llama_token_to_piece(vocab, token, piece.data(), kFirstTry, 0, false);
    // A negative result is the size needed: -90 leads to a second call with 90 bytes. INT32_MIN
    // has no positive counterpart.
    if (n < 0 && n != INT32_MIN) {
        const std::int32_t needed = -n;
        piece.resize(static_cast<std::size_t>(std::max(needed, 128)));
        n = llama_token_to_piece(vocab, token, piece.data(), needed, 0, false);
    }
    piece.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
}

}  // namespace zelko::llama_plugin
