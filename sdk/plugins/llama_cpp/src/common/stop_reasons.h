// The stop reasons a generation reports (static texts; the caller never frees them).
#pragma once

namespace zelko::llama_plugin {

inline constexpr const char kStopLength[] = "length";                // max_tokens reached
inline constexpr const char kStopSequence[] = "stop_sequence";       // a stop string was found
inline constexpr const char kStopEos[] = "eos";                      // an end-of-generation token
inline constexpr const char kStopContextLength[] = "context_length"; // the context is full
inline constexpr const char kStopUser[] = "user";                    // the callback asked to stop

}  // namespace zelko::llama_plugin
