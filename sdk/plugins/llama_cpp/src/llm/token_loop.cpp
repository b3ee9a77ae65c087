// The token loop shared by both ways of generating.
#include "llm/token_loop.h"

#include <algorithm>
#include <string>

#include "common/caller_text.h"
#include "common/clock.h"
#include "common/generation_output.h"
#include "common/stop_reasons.h"
#include "common/token_piece.h"

namespace zelko::llama_plugin {
namespace {

// Adds the text of the `generated`-th token to the stream and delivers what is safe. Null while the
// generation goes on; else the stop reason that ends it (the text kept is then what the caller received
// when the callback asked to stop).
const char* deliver_piece(StopStreamState& stream, const std::string& piece, zelko_TokenCallback on_token,
                          void* user_data, std::int32_t generated, std::int32_t max_tokens) {
    stream.append(piece);
    const bool found = stream.find_and_trim_stop();
    bool go_on = stream.emit_safe(on_token, user_data, found);
    if (go_on && found) return kStopSequence;
    if (go_on && generated < max_tokens) return nullptr;
    if (go_on) go_on = stream.emit_safe(on_token, user_data, true);
    if (go_on) return kStopLength;
    stream.text.resize(std::min(stream.emitted, stream.text.size()));
    return kStopUser;
}

}  // namespace

int run_token_loop(GenerationCall& call, TokenSource& source, const llama_vocab* vocab,
                   zelko_LlmGenerateOutput& output) {
    StopStreamState& stream = call.stream;
    const zelko_TokenCallback on_token = call.on_token;
    void* const user_data = call.user_data;
    const std::int64_t t0 = now_us();
    std::int64_t t1 = t0;
    const char* reason = kStopLength;
    std::int32_t generated = 0;
    std::string piece;
    piece.reserve(128);
    stream.text.reserve(static_cast<std::size_t>(std::min(call.max_tokens, 4096)) * 8);
    stream.piece_buffer.reserve(128);

    for (;;) {
        llama_token token = LLAMA_TOKEN_NULL;
        int status = ZELKO_SUCCESS;
        const char* ended = nullptr;
        const TokenTurn turn = source.next(token, status, ended);
        if (turn == TokenTurn::heartbeat) {
            if (on_token != nullptr && !on_token("", user_data)) {
                reason = kStopUser;
                break;
            }
            continue;
        }
        if (turn == TokenTurn::ended) {
            if (status != ZELKO_SUCCESS) return status;
            reason = stream.emit_safe(on_token, user_data, true) ? ended : kStopUser;
            break;
        }
        token_piece_into(vocab, token, piece);
        if (generated == 0) t1 = now_us();
        // The caller gets the piece before its token's forward pass, which is what a streaming reader
        // waits on; a token that ends the call stays with the cache unevaluated.
        if (const char* end = deliver_piece(stream, piece, on_token, user_data, ++generated, call.max_tokens)) {
            reason = end;
            break;
        }
    }
    const std::int64_t t2 = now_us();
    if (generated == 0) t1 = t2;

    stream.discard_incomplete_utf8_tail();
    char* text = copy_for_caller(stream.text);
    if (text == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;
    fill_generation_output(output, text, reason, static_cast<std::int64_t>(call.prompt.size()), generated, t0, t1,
                           t2);
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
