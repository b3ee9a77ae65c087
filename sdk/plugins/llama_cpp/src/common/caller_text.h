// Small text helpers every back-end of the plug-in uses at its boundary.
#pragma once

#include <string_view>

namespace zelko::llama_plugin {

// True for a non-null text with at least one character: an empty text in a record means "not given".
inline bool non_empty(const char* text) noexcept { return text != nullptr && *text != '\0'; }

// A malloc block holding `text` and a terminating zero, for the caller to release with zelko_free; null
// when memory runs out.
char* copy_for_caller(std::string_view text) noexcept;

}  // namespace zelko::llama_plugin
