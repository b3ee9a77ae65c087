// The prompt of a chat call with tools when the Jinja engine cannot render its template (a template name such
// as "chatml", or a construct the engine lacks): llama.cpp's llama_chat_apply_template knows common templates
// by their markers but takes only roles and texts, so the tool definitions go into a system message with an
// instruction in the family's call format, and past calls are written in that format into the assistant's
// text. The byte ranges that came from the caller's data are tokenized without special tokens.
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

// The instruction that lists the tools (as JSON lines) and shows a call in `format`.
std::string tool_instructions(const ToolChatRequest& request, ToolFormat format);

}  // namespace zelko::llama_plugin
