// JSON written out of text a model produced: compact, and never failing on bytes that are not UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelko::llama_plugin {

// `value` as compact JSON text; a string that is not valid UTF-8 gets U+FFFD for its invalid bytes
// (the JSON library would throw instead).
inline std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelko::llama_plugin
