// GBNF grammars that hold a model to calling the given tools in its family's format, with arguments that
// satisfy each tool's JSON Schema.
#pragma once

#include <string>
#include <vector>

#include "tool_calls/tool_format.h"

namespace zelko::llama_plugin {

struct ToolSpec {
    std::string name;
    std::string parameters;  // JSON Schema text of the arguments; empty: any JSON object
    bool strict = false;     // a schema the converter refuses is an error instead of any JSON object
};

// OpenAI's tool_choice: "none", "auto", "required", or one function by name.
struct ToolChoice {
    enum class Mode { kNone, kAuto, kRequired, kNamed };
    Mode mode = Mode::kAuto;
    std::string name;  // kNamed
};

struct ToolGrammar {
    std::string gbnf;                           // empty: no constraint
    std::vector<std::string> trigger_patterns;  // non-empty: lazy, the grammar applies from the first match
};

// The grammar for `choice` over `tools` in `format`. kRequired and kNamed constrain the whole output (after a
// reasoning block where the family writes one; `output_prefix` is what the prompt already opened, as
// output_prefix_from_prompt gives it; `think_tags`: the template writes <think> blocks); kAuto constrains only from the family's opening marker on (no
// constraint for families without one); kNone gives no grammar. `parallel` false allows one call.
// A tool whose schema the converter refuses gets any JSON object as arguments, with a WARN line, unless it
// is strict. Returns ZELKO_SUCCESS, or ZELKO_ERROR_INVALID_INPUT with an ERROR line (a strict tool's schema
// refused, a named function that is not among the tools, no tools for kRequired).
int build_tool_grammar(ToolFormat format, const std::vector<ToolSpec>& tools, const ToolChoice& choice, bool parallel,
                       const std::string& output_prefix, bool think_tags, ToolGrammar& out);

// `gbnf` with every rule name prefixed by `prefix` (references included), so that several grammars can share
// one text.
std::string prefix_rule_names(const std::string& gbnf, const std::string& prefix);

// A GBNF string literal for `text`.
std::string gbnf_literal(const std::string& text);

}  // namespace zelko::llama_plugin
