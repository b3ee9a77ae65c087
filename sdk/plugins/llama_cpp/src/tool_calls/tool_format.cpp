/*
 * Works out from a chat template's source which tool call syntax the model writes, and supplies
 * the fixed texts that go with that syntax. The format is found by plain substring search, and the
 * other functions take that format as their key. Nothing here keeps state, and the string views
 * returned for openings point at literals, so they stay valid.
 */
#include "tool_calls/tool_format.h"

namespace zelko::llama_plugin {
namespace {

bool has(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

// Returns a shorter view of the same characters, so the caller's text must outlive it.
std::string_view trim_right(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

const char* tool_format_name(ToolFormat format) noexcept {
    switch (format) {
        case ToolFormat::kGenericJson: return "generic_json";
        case ToolFormat::kHermes: return "hermes";
        case ToolFormat::kQwen3Coder: return "qwen3_coder";
        case ToolFormat::kLlama3: return "llama3";
        case ToolFormat::kMistralNemo: return "mistral_nemo";
        case ToolFormat::kMistralSmall: return "mistral_small";
        case ToolFormat::kHarmony: return "harmony";
        case ToolFormat::kDeepSeek: return "deepseek";
        case ToolFormat::kFunctionary: return "functionary";
        case ToolFormat::kCommandR: return "command_r";
        case ToolFormat::kToolCallToken: return "tool_call_token";
        case ToolFormat::kFunctools: return "functools";
    }
    // Reached only by a value outside the enumerators; it gets the fallback format's name.
    return "generic_json";
}

// The markers are the ones each family's templates write around a past call (or, where a template writes no
// past calls, the ones its instructions ask for). Order matters where one family's markers contain
// another's: Qwen3-Coder also writes <tool_call>, Mistral Small also writes [TOOL_CALLS].
ToolFormat recognise_tool_format(std::string_view source) {
    if (has(source, "<|channel|>") && has(source, "<|message|>") && has(source, " to=")) return ToolFormat::kHarmony;
    if (has(source, "<function=") && has(source, "<parameter=")) return ToolFormat::kQwen3Coder;
    if (has(source, "<tool_call>")) return ToolFormat::kHermes;
    if (has(source, "[TOOL_CALLS]") && has(source, "[ARGS]")) return ToolFormat::kMistralSmall;
    if (has(source, "[TOOL_CALLS]")) return ToolFormat::kMistralNemo;
    // Searched without the brackets around it. The literal is split so that the "c" and "b" are
    // not read as further hex digits of \x81.
    if (has(source, "tool\xe2\x96\x81" "calls\xe2\x96\x81" "begin")) return ToolFormat::kDeepSeek;
    if (has(source, "<|START_ACTION|>")) return ToolFormat::kCommandR;
    if (has(source, "<|tool_call|>")) return ToolFormat::kToolCallToken;
    if (has(source, " functools[")) return ToolFormat::kFunctools;
    // ">>>" alone could occur in many templates, so a mention of tool_calls is required as well.
    if (has(source, ">>>") && has(source, "tool_calls")) return ToolFormat::kFunctionary;
    // Either sign is enough: the tag itself, or "ipython" together with a quoted "parameters" key.
    if (has(source, "<|python_tag|>") || (has(source, "ipython") && has(source, "\"parameters\""))) {
        return ToolFormat::kLlama3;
    }
    return ToolFormat::kGenericJson;
}

std::string_view tool_call_opening(ToolFormat format) noexcept {
    switch (format) {
        case ToolFormat::kHermes:
        case ToolFormat::kQwen3Coder: return "<tool_call>";
        case ToolFormat::kMistralNemo:
        case ToolFormat::kMistralSmall: return "[TOOL_CALLS]";
        case ToolFormat::kHarmony: return " to=functions.";
        case ToolFormat::kDeepSeek: return "<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "begin\xef\xbd\x9c>";
        case ToolFormat::kCommandR: return "<|START_ACTION|>";
        case ToolFormat::kToolCallToken: return "<|tool_call|>";
        case ToolFormat::kFunctools: return " functools[";
        case ToolFormat::kFunctionary:
        case ToolFormat::kLlama3:
        case ToolFormat::kGenericJson: return "";
    }
    return "";
}

// Whitespace at the end of the prompt is ignored, so a prompt ending in "<think>\n" still matches.
// The bare marker is returned without that whitespace, which makes no difference to the parser, as
// it trims its text items. The result is meant as the `prefix` of ToolOutputParser; without it,
// reasoning opened by the prompt would be read as content.
std::string output_prefix_from_prompt(ToolFormat format, std::string_view prompt) {
    const std::string_view tail = trim_right(prompt);
    if (format == ToolFormat::kFunctionary && tail.ends_with(">>>")) return ">>>";
    if (tail.ends_with("<think>")) return "<think>";
    if (format == ToolFormat::kCommandR && tail.ends_with("<|START_THINKING|>")) return "<|START_THINKING|>";
    return "";
}

}  // namespace zelko::llama_plugin
