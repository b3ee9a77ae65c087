// How long checking one token against a grammar may take. llama.cpp keeps every way an ambiguous grammar
// can match the text so far and walks each candidate token through all of them, so a hostile grammar makes
// one check exponential in the length of the token; legitimate grammars take a few milliseconds on a
// 32,000-token vocabulary.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <llama.h>

#include "common/clock.h"

namespace zelko::llama_plugin {

inline constexpr std::int64_t kGrammarStepBudgetUs = 1'000'000;

// Applies the grammar stage `grammar` to `candidates` in slices, giving up between two slices once
// `budget_us` has passed since `started_us` (now_us()). False when it gave up.
inline bool apply_grammar_within(llama_sampler* grammar, llama_token_data_array& candidates,
                                 std::int64_t started_us, std::int64_t budget_us) {
    // The grammar judges each candidate on its own, so a slice gets the verdicts the whole array would.
    constexpr std::size_t kSlice = 1024;
    for (std::size_t begin = 0; begin < candidates.size; begin += kSlice) {
        llama_token_data_array slice{candidates.data + begin, std::min(kSlice, candidates.size - begin), -1,
                                     false};
        llama_sampler_apply(grammar, &slice);
        if (now_us() - started_us > budget_us) return false;
    }
    return true;
}

}  // namespace zelko::llama_plugin
