// Tool calls written as a family's model writes them: for past calls in a prompt whose template does not
// write them itself, and for the example the tool instructions give.
#pragma once

#include <string>
#include <vector>

#include "tool_calls/output_parser.h"

namespace zelko::llama_plugin {

// `calls` in the syntax of `format`; the output parser reads the text back into the same calls.
std::string write_tool_calls(ToolFormat format, const std::vector<ToolCall>& calls);

}  // namespace zelko::llama_plugin
