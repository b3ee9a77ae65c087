// Internals of the output parser: the call bodies of each family, read from a position after their opening
// marker. Shared by output_parser.cpp and call_syntax.cpp only.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tool_calls/output_parser.h"

namespace zelko::llama_plugin::tool_syntax {

// What reading a call body found.
struct Body {
    enum class State { kDone, kIncomplete, kInvalid };
    State state = State::kInvalid;
    std::size_t end = 0;  // kDone: the first byte after the body
    std::vector<ToolCall> calls;
};

inline Body incomplete() { return Body{Body::State::kIncomplete, 0, {}}; }
inline Body invalid() { return Body{Body::State::kInvalid, 0, {}}; }

// The end of the JSON object or array at `pos` (after nothing but that value), npos when the text ends
// first, or `pos` itself when the text there is not an object or array.
std::size_t json_value_end(std::string_view text, std::size_t pos);
std::size_t skip_space(std::string_view text, std::size_t pos);
// Whether `text` from `pos` on is a proper prefix of `marker` (the text ends inside it).
bool ends_inside(std::string_view text, std::size_t pos, std::string_view marker);

// The body after the family's opening marker, starting at `pos`. `final`: the text ends here for good.
Body read_hermes(std::string_view text, std::size_t pos, bool final);
Body read_qwen3_coder(std::string_view text, std::size_t pos, bool final, const ParameterTypes& types);
Body read_json_list(std::string_view text, std::size_t pos, bool final, std::string_view closing);
Body read_mistral_small(std::string_view text, std::size_t pos, bool final);
Body read_deepseek(std::string_view text, std::size_t pos, bool final, bool opened_block);
Body read_python_tag(std::string_view text, std::size_t pos, bool final);
// A JSON call written as the whole answer (Llama 3, the generic form): kInvalid when it is JSON but no call.
Body read_bare_json(std::string_view text, std::size_t pos, bool final);
// One call whose arguments are the JSON object at `pos` (harmony, Functionary).
Body read_arguments(std::string_view text, std::size_t pos, bool final, std::string_view name);

}  // namespace zelko::llama_plugin::tool_syntax
