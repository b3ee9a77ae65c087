// A chat call's JSON inputs (messages, tools, tool_choice, template variables) read and checked once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_calls/output_parser.h"
#include "tool_calls/tool_grammar.h"

namespace zelko::llama_plugin {

struct ToolChatRequest {
    nlohmann::ordered_json messages;   // array of message objects
    nlohmann::ordered_json tools;      // array in OpenAI's shape (empty when none)
    nlohmann::ordered_json variables;  // object (empty when none)
    std::vector<ToolSpec> tool_specs;
    ParameterTypes parameter_types;
    ToolChoice choice;
};

// Reads the four texts (each may be null or empty but `messages`). On a fault returns false and sets `why`
// to what is wrong ("messages: ...", "tools[1]: ...", "tool_choice: ..."); a choice naming no given tool
// is such a fault. "auto" with no tools reads as "none".
bool read_chat_request(const char* messages, const char* tools, const char* tool_choice, const char* variables,
                       ToolChatRequest& out, std::string& why);

// The calls as the C interface hands them out: [{"id": ..., "name": ..., "arguments": "JSON text"}].
std::string tool_calls_json(const std::vector<ToolCall>& calls);
// One call as a streaming event: {"index": N, "id": ..., "name": ..., "arguments": "JSON text"}.
std::string tool_call_event_json(const ToolCall& call, std::size_t index);

}  // namespace zelko::llama_plugin
