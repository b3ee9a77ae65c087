// Argument checks shared by the model entry points. Each returns true when the record passes.
#pragma once

#include <cstdint>

#include "zelko/zelko.h"

namespace zelko::bridge {

inline bool non_empty(const char* text) noexcept { return text != nullptr && *text != '\0'; }

// The create records of the LLM and VLM families share one layout.
inline bool valid_create_input(const zelko_LlmCreateInput* input) noexcept {
    if (input == nullptr || !non_empty(input->plugin_id)) return false;
    if (input->n_ctx < 0 || input->n_threads < 0 || input->n_threads_batch < 0 || input->n_batch < 0 ||
        input->n_ubatch < 0 || input->n_seq_max < 0) {
        return false;
    }
    return input->n_gpu_layers >= -1;
}

// What both families require of a generation config: non-negative counts, arrays behind positive counts,
// and no null stop string. Media paths are the caller's concern (the families differ there).
inline bool valid_generation_config(const zelko_GenerationConfig& config) noexcept {
    if (config.max_tokens < 0 || config.stop_count < 0 || config.image_count < 0 || config.audio_count < 0 ||
        config.n_past < 0 || config.n_keep < 0) {
        return false;
    }
    if ((config.stop_count > 0 && config.stop == nullptr) ||
        (config.image_count > 0 && config.image_paths == nullptr) ||
        (config.audio_count > 0 && config.audio_paths == nullptr)) {
        return false;
    }
    for (std::int32_t i = 0; i < config.stop_count; ++i) {
        if (config.stop[i] == nullptr) return false;
    }
    return true;
}

// Every one of the first `count` texts (media paths, documents) is non-empty.
inline bool all_non_empty(const char* const* paths, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i) {
        if (!non_empty(paths[i])) return false;
    }
    return true;
}

}  // namespace zelko::bridge
