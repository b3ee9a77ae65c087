// JSON Schema to GBNF: the grammar behind `json_schema` in the sampler settings.
#pragma once

#include <string>
#include <string_view>

namespace zelko::llama_plugin {

// Converts a JSON Schema (text) into a GBNF grammar whose rule "root" accepts the JSON texts that satisfy
// the schema, written with the properties in schema order and whitespace bounded as in the built-in JSON
// grammar. The supported subset and the limits are listed in the user documentation (README, section
// "JSON Schema support").
//
// On success sets `status` to ZELKO_SUCCESS and returns the grammar (never empty). On failure (text that is
// not JSON, a keyword or value outside the subset, a schema that accepts no value, a limit hit) logs
// "llama_cpp: JSON Schema rejected: <reason>" at ERROR, where the reason names the keyword and its JSON
// pointer, sets `status` to ZELKO_ERROR_INVALID_INPUT and returns "". std::bad_alloc propagates.
// Thread-safe: no shared state.
std::string schema_to_gbnf(std::string_view schema_text, int& status);

}  // namespace zelko::llama_plugin
