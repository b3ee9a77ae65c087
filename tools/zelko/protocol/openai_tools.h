// The tool-call side of chat requests: tool definitions, tool_choice, template variables, and the tool
// fields of messages, read into what the runtime's chat call takes.
#pragma once

#include <string>

#include "openai_json.h"
#include "request_fields.h"

namespace zelko::cli::serve {

// Reads tool_calls, tool_call_id, name and reasoning_content of one message of `role` into `record` (the
// message in the runtime's shape); true when the message needs the chat call.
bool read_message_tool_fields(request_fields::Fields& item, const std::string& role, json& record);

// Reads tools, tool_choice, parallel_tool_calls, chat_template_kwargs and reasoning_effort of a chat body.
void read_tool_fields(request_fields::Fields& fields, ChatTools& tools);

}  // namespace zelko::cli::serve
