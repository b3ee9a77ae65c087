// How a model family writes tool calls and reasoning, recognised from its chat template.
#pragma once

#include <string>
#include <string_view>

namespace zelko::llama_plugin {

// The call syntaxes this plug-in reads back (and constrains with a grammar).
enum class ToolFormat {
    kGenericJson,   // {"tool_calls": [{"name": ..., "arguments": {...}}]}, asked for by the prompt
    kHermes,        // <tool_call>\n{"name": ..., "arguments": {...}}\n</tool_call> (Hermes, Qwen 2.5/3, QwQ)
    kQwen3Coder,    // <tool_call>\n<function=NAME>\n<parameter=K>\nV\n</parameter>\n</function>\n</tool_call>
    kLlama3,        // {"name": ..., "parameters": {...}} as the whole answer; <|python_tag|>NAME.call(k="v")
    kMistralNemo,   // [TOOL_CALLS][{"name": ..., "arguments": {...}, "id": "a1B2c3D4e"}]
    kMistralSmall,  // [TOOL_CALLS]NAME[CALL_ID]ID[ARGS]{...}
    kHarmony,       // <|channel|>commentary to=functions.NAME <|constrain|>json<|message|>{...}<|call|>
    kDeepSeek,      // <｜tool▁calls▁begin｜><｜tool▁call▁begin｜>function<｜tool▁sep｜>NAME\n```json\n{...}\n```...
    kFunctionary,   // >>>NAME\n{...}  (>>>all\nTEXT for plain text)
    kCommandR,      // <|START_ACTION|>[{"tool_call_id": "0", "tool_name": ..., "parameters": {...}}]<|END_ACTION|>
    kToolCallToken, // <|tool_call|>[{"name": ..., "arguments": {...}}] (Granite 3.3; Phi-4-mini adds <|/tool_call|>)
    kFunctools,     //  functools[{"name": ..., "arguments": {...}}] (Firefunction v2)
};

// The family's name as logs and tests show it ("hermes", "mistral_nemo", ...).
const char* tool_format_name(ToolFormat format) noexcept;

// The format a template writes, read from the markers its source writes around a call. A template that
// writes none of them (or no tool calls at all) gets kGenericJson.
ToolFormat recognise_tool_format(std::string_view template_source);

// The text a model of this family writes first when it calls a tool: what a lazy grammar waits for.
// Empty for formats whose call is the whole answer (kLlama3 JSON, kGenericJson) or follows the prompt
// directly (kFunctionary).
std::string_view tool_call_opening(ToolFormat format) noexcept;

// Text the generation prompt already wrote that the parser must take as the start of the output: "<think>"
// when the prompt opens a reasoning block, ">>>" for Functionary's recipient marker; else empty.
std::string output_prefix_from_prompt(ToolFormat format, std::string_view prompt);

}  // namespace zelko::llama_plugin
