// One sequence's KV cache and the list of the tokens it holds: cell i of the sequence holds token i of
// the list, always. This is the only code that edits the positions of a sequence's memory (removing,
// shifting, copying, clearing), so every path that generates keeps that invariant the same way: prefix
// reuse, the trim to a caller's n_past, the context shift, undoing a failed decode, forgetting.
//
// The token that ended a call may wait here unevaluated (`pending`): the call returns as soon as its last
// piece is out, the cache still counts that token (a follow-up n_past may include it), and it is
// evaluated only when its position is needed: with the next prompt that goes on from it (which
// evaluates it as part of the prompt) or before a session file is written (settle).
//
// Thread-safety: none; whoever decodes on the sequence owns its cache for that time.
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zelko::llama_plugin {

class SequenceCache {
public:
    // `capacity`: the cells the sequence may use. `sole`: the only sequence of its context, which then
    // clears the whole memory to forget.
    SequenceCache(llama_context* context, llama_seq_id seq, std::int32_t capacity, bool can_shift, bool sole);

    llama_seq_id sequence() const { return seq; }
    bool sole_sequence() const { return sole; }
    // The evaluated tokens, in position order.
    const std::vector<llama_token>& tokens() const { return list; }
    std::size_t size() const { return list.size(); }
    // Tokens the cache counts: the evaluated ones and the pending one.
    std::size_t held() const { return list.size() + (pending != LLAMA_TOKEN_NULL ? 1 : 0); }
    bool full() const { return list.size() >= static_cast<std::size_t>(capacity); }

    // Makes the cache ready for `prompt`: keeps only the first `n_past` tokens when n_past > 0, then
    // cuts it back to the longest prefix the prompt repeats (at least the last prompt token is
    // evaluated, so fresh logits exist for sampling), unless `borrow` (may be null) filled it from
    // elsewhere (it gets the count the sequence itself shares). ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT for an n_past beyond the cache,
    // ZELKO_ERROR_NOT_SUPPORTED when llama.cpp cannot trim to it, ZELKO_ERROR_CONTEXT_LENGTH for a
    // prompt longer than the sequence without a context shift; each logged.
    int prepare(const std::vector<llama_token>& prompt, std::int32_t n_past,
                const std::function<bool(std::size_t own)>& borrow = {});
    // Tokens of the list that `prompt` repeats, leaving its last token to evaluate.
    std::size_t shared_with(const std::vector<llama_token>& prompt) const;

    // The context shift: evicts tokens after the first `n_keep` so that `needed` more fit, and slides
    // the rest down. The number evicted; 0 when nothing can be (no shift possible, or llama.cpp refuses).
    std::int32_t make_room(std::int32_t needed, std::int32_t n_keep);
    // `count` tokens were decoded at the end of the sequence.
    void appended(const llama_token* tokens, std::size_t count);
    // A decode failed: drops whatever cells it left beyond the list.
    void undo_failed_decode();
    // Empties the sequence and the list together.
    void forget();

    // The call's last token, counted but not evaluated.
    void end_with(llama_token token) { pending = token; }
    // Evaluates the pending token, if any (before its state is written out). ZELKO_SUCCESS or the status
    // of the failed decode.
    int settle(std::int32_t n_keep);

    // Makes this sequence a copy of the first `count` tokens of `source`. llama.cpp applies the copy at
    // the next decode. When the copy cannot be cut to `count`, the sequence is left empty.
    void copy_prefix_from(const SequenceCache& source, std::size_t count);
    // A session file filled the sequence with `tokens`, `count` of them.
    void loaded(const llama_token* tokens, std::size_t count);
    // After a failed load: keeps the list only when the memory still ends where it does.
    void check_after_failed_load(std::size_t tokens_read);

private:
    llama_context* context;
    llama_memory_t memory;
    llama_seq_id seq;
    std::int32_t capacity;
    bool can_shift;
    bool sole;
    std::vector<llama_token> list;
    llama_token pending = LLAMA_TOKEN_NULL;
};

// Logs "llama_cpp: decode failed with code <rc>" and maps llama_decode's result to a status: 1 (no
// room) ZELKO_ERROR_CONTEXT_LENGTH, 2 (aborted) ZELKO_ERROR_CANCELLED, else ZELKO_ERROR_GENERATION.
int decode_failure(std::int32_t rc);

}  // namespace zelko::llama_plugin
