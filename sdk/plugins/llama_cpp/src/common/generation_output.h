// The output record both generating back-ends (LLM and VLM) fill the same way when a generation ends.
#pragma once

#include <cstdint>

#include "zelko/common.h"

namespace zelko::llama_plugin {

// Puts `text` (a caller-owned block) and the figures of one generation into `output`: prompt time from
// `start_us` to the first token at `first_token_us`, decode time from there to `end_us`.
template <typename Output>
void fill_generation_output(Output& output, char* text, const char* stop_reason, std::int64_t prompt_tokens,
                            std::int32_t generated, std::int64_t start_us, std::int64_t first_token_us,
                            std::int64_t end_us) {
    const std::int64_t prompt_time = first_token_us - start_us;
    const std::int64_t decode_time = end_us - first_token_us;
    output.text = text;
    output.time_to_first_token_us = prompt_time;
    output.prompt_time_us = prompt_time;
    output.decode_time_us = decode_time;
    output.prompt_tokens = prompt_tokens;
    output.generated_tokens = generated;
    output.reserved_count = 0;
    output.prompt_tokens_per_second =
        prompt_time > 0 ? static_cast<double>(prompt_tokens) * 1e6 / static_cast<double>(prompt_time) : 0.0;
    output.decode_tokens_per_second =
        decode_time > 0 ? static_cast<double>(generated) * 1e6 / static_cast<double>(decode_time) : 0.0;
    output.decode_us_per_count = 0.0;
    output.stop_reason = stop_reason;
}

}  // namespace zelko::llama_plugin
