// The prompt of a chat call: its messages and tools rendered with the chat template, with the byte ranges
// that came from the caller's data (which are tokenized without special tokens).
//
// Until the plug-in renders Jinja templates itself, the template is applied through llama.cpp's
// llama_chat_apply_template, which knows common templates by their markers but takes only roles and texts:
// tool definitions go into a system message with an instruction in the family's call format, and past calls
// are written in that format into the assistant's text.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tool_calls/chat_request.h"
#include "tool_calls/tool_format.h"

namespace zelko::llama_plugin {

struct ChatPrompt {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> data_spans;  // [begin, end) byte ranges of caller data
};

// Renders `request` with `template_source` (null: llama.cpp's default, chatml) ending with the opening of
// the assistant's turn. ZELKO_SUCCESS, or ZELKO_ERROR_NOT_SUPPORTED with an ERROR line when llama.cpp does
// not know the template.
int render_chat_prompt(const char* template_source, const ToolChatRequest& request, ToolFormat format, ChatPrompt& out);

}  // namespace zelko::llama_plugin
