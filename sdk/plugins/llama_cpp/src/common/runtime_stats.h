// The statistics record both generating back-ends (LLM and VLM) fill the same way.
#pragma once

#include <llama.h>

#include <cstdint>
#include <string>

namespace zelko::llama_plugin {

// Model size, state size (-1 without a context), no auxiliary figure, and the device label, which stays
// owned by the back-end. resident_bytes is left for the runtime to fill.
template <typename Stats>
void fill_runtime_stats(const llama_model* model, llama_context* context, const std::string& device_label,
                        Stats& output) {
    output.model_bytes = static_cast<std::int64_t>(llama_model_size(model));
    output.state_bytes = context != nullptr ? static_cast<std::int64_t>(llama_state_get_size(context)) : -1;
    output.aux_memory_bytes = -1;
    output.device_label = device_label.c_str();
}

}  // namespace zelko::llama_plugin
