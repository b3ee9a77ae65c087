// Asks a grammar stage only about the candidates the rest of the chain can still pick. llama.cpp's grammar
// sampler stays the judge of every verdict (the grammar means exactly what it means to llama.cpp), but
// checking all of a vocabulary costs about 110 ns per candidate (3.5 ms on 32,000 tokens, 10-20 ms on
// 150,000) at every step, while the chain after it reaches only a few candidates. So candidates are
// checked in the order the chain would pick them (highest logit first, the lower id first among equals)
// in small growing chunks, and the walk stops as soon as the outcome is decided:
//
//   kFirst  greedy: the first allowed candidate. Byte-identical to masking everything, then argmax.
//   kTopK   top-k (with whatever follows it): the first k allowed ones, handed on best first, as top-k
//           leaves them. Identical to masking everything (ties between equal logits aside, whose order
//           llama.cpp's own sort leaves unspecified).
//   kMinP   min-p without top-k and top-p: the allowed ones whose logit is at least the best allowed
//           logit + log(min_p), handed on in id order as the full array would hold them. Identical.
//   kAll    anything else (top-p without top-k, whose cut depends on the mass of every allowed
//           candidate): the full mask.
//
// When the best candidates are refused the grammar usually admits few tokens (a forced literal, digits),
// and a walk down the order would go far. Given the vocabulary's prefix forest (token_tree.h), the full
// mask is then made from the forest's roots down, checking only the children of allowed tokens (a few
// hundred checks where the grammar admits few), and the outcome is picked from it; the forest also makes
// the mask of kAll. Greedy goes to the forest as soon as the best candidate is refused; the others after
// the first 64 candidates in pick order.
// Without a forest (a grammar that names tokens) the walk goes on in larger batches and checks the rest in
// id order once it passed 1/16 of the vocabulary.
//
// Plain temperature sampling (no truncation stage) is not a walk: SamplerChain draws from the unmasked
// distribution and checks only the drawn token, redrawing up to three times and masking everything if
// none is allowed. That is rejection sampling, so the distribution is the masked one exactly; only which
// draw a given seed makes differs from masking first.
//
// Thread-safety: one GrammarWalk per chain; its scratch is reused between steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <llama.h>

#include "common/token_tree.h"

namespace zelko::llama_plugin {

struct GrammarReach {
    enum class Kind { kFirst, kTopK, kMinP, kAll };
    Kind kind = Kind::kAll;
    std::int32_t top_k = 0;  // kTopK
    float min_p = 0.0f;      // kMinP
};

enum class WalkOutcome {
    kDone,       // `candidates` now holds the array the later stages pick from
    kNone,       // the grammar allows no candidate at all
    kTooCostly,  // the checks ran over the budget
};

class GrammarWalk {
public:
    // Checks `candidates` (the whole vocabulary, in id order) against `grammar` as `reach` needs, giving up
    // between two checks once `budget_us` has passed since `started_us` (now_us()). On kDone `candidates`
    // points at an array this object owns until the next call (or, for kAll, is the input array masked in
    // place). `tree`, when not null, is the vocabulary's prefix forest and the grammar names no token; then
    // candidates.data[i].id must be i.
    WalkOutcome narrow(llama_sampler* grammar, const GrammarReach& reach, llama_token_data_array& candidates,
                       std::int64_t started_us, std::int64_t budget_us, const TokenTree* tree = nullptr);

    // Greedy from raw logits (one per token id), without a candidate array: the allowed token of highest
    // logit, the lower id among equals, from the tree's mask.
    WalkOutcome first_by_tree(llama_sampler* grammar, const TokenTree& tree, const float* logits,
                              std::int64_t started_us, std::int64_t budget_us, llama_token& token);

    // Whether the grammar allows `token` now (one check). False also when the check ran over the budget,
    // which `too_costly` then tells.
    bool allows(llama_sampler* grammar, llama_token token, std::int64_t started_us, std::int64_t budget_us,
                bool& too_costly);

    std::size_t checked() const { return checked_; }

private:
    bool check(llama_sampler* grammar, const llama_token_data* from, std::size_t count,
               std::int64_t started_us, std::int64_t budget_us);
    void next_batch(const llama_token_data_array& candidates, std::size_t size);
    // mask_[id]: the grammar allows token id; made from the tree's roots down. False when over the budget.
    bool mask_by_tree(llama_sampler* grammar, const TokenTree& tree, std::int64_t started_us, std::int64_t budget_us);

    std::vector<llama_token_data> batch_;    // the next candidates in pick order
    std::vector<llama_token_data> probe_;    // what the grammar stage is shown
    std::vector<bool> verdicts_;             // per probe_ entry: allowed
    std::vector<llama_token_data> allowed_;  // allowed ones in pick order
    std::vector<llama_token_data> rest_;     // every candidate below the last batch, in id order
    std::vector<bool> mask_;                 // mask_by_tree's outcome
    std::vector<llama_token> allowed_ids_;   // the same, as a list
    std::vector<float> logits_;              // the candidates' logits by id, for first_by_tree
    std::vector<llama_token_data> level_;    // tokens of the tree to check next
    std::size_t taken_ = 0;                  // candidates already handed out in batches
    bool has_floor_ = false;                 // the last batch's lowest key, below which the next one starts
    llama_token_data floor_{};
    std::size_t checked_ = 0;
};

}  // namespace zelko::llama_plugin
