// Argument checks shared by the model entry points. Each returns nullptr when the record passes, or a
// static text saying what is wrong, which the entry point stores as its last error with `refuse`.
#pragma once

#include <cstdint>

#include "zelko/zelko.h"

namespace zelko::bridge {

inline bool non_empty(const char* text) noexcept { return text != nullptr && *text != '\0'; }

// The create records of the LLM and VLM families share one layout.
inline const char* create_input_fault(const zelko_LlmCreateInput* input) noexcept {
    if (input == nullptr) return "input is NULL";
    if (!non_empty(input->plugin_id)) return "plugin_id is NULL or empty";
    if (input->n_ctx < 0) return "n_ctx is negative";
    if (input->n_threads < 0 || input->n_threads_batch < 0) return "n_threads or n_threads_batch is negative";
    if (input->n_batch < 0 || input->n_ubatch < 0) return "n_batch or n_ubatch is negative";
    if (input->n_seq_max < 0) return "n_seq_max is negative";
    if (input->n_gpu_layers < -1) return "n_gpu_layers is below -1";
    return nullptr;
}

// What both families require of a generation config: non-negative counts, arrays behind positive counts,
// and no null stop string. Media paths are the caller's concern (the families differ there).
inline const char* generation_config_fault(const zelko_GenerationConfig& config) noexcept {
    if (config.max_tokens < 0 || config.n_past < 0 || config.n_keep < 0) {
        return "config max_tokens, n_past or n_keep is negative";
    }
    if (config.stop_count < 0 || config.image_count < 0 || config.audio_count < 0) {
        return "config stop_count, image_count or audio_count is negative";
    }
    if ((config.stop_count > 0 && config.stop == nullptr) ||
        (config.image_count > 0 && config.image_paths == nullptr) ||
        (config.audio_count > 0 && config.audio_paths == nullptr)) {
        return "config has a positive count but a NULL array";
    }
    for (std::int32_t i = 0; i < config.stop_count; ++i) {
        if (config.stop[i] == nullptr) return "config has a NULL stop string";
    }
    return nullptr;
}

// Every one of the first `count` texts (media paths, documents) is non-empty.
inline bool all_non_empty(const char* const* paths, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i) {
        if (!non_empty(paths[i])) return false;
    }
    return true;
}

}  // namespace zelko::bridge
