// The microsecond clock of the generation figures.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelko::llama_plugin {

// Monotonic microseconds: only differences mean anything.
inline std::int64_t now_us() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

}  // namespace zelko::llama_plugin
