// Splits a model's output into content, reasoning and tool calls, as a whole or fed piece by piece.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tool_calls/tool_format.h"

namespace zelko::llama_plugin {

struct ToolCall {
    std::string id;         // the model's own id where its format writes one; else given by the parser
    std::string name;
    std::string arguments;  // a JSON object, compact
};

struct OutputItem {
    enum class Kind { kContent, kReasoning, kToolCall };
    Kind kind = Kind::kContent;
    std::string text;  // content or reasoning
    ToolCall call;     // kToolCall
};

// Tool name -> parameter name -> JSON type ("string", "integer", ...) from the tools' schemas: Qwen3-Coder
// writes every value unquoted, so only the schema tells a string "42" from a number.
using ParameterTypes = std::map<std::string, std::map<std::string, std::string>>;

// The items of `text` in order. Text items are trimmed of surrounding whitespace and never empty. With
// `final` false, whatever may still turn into a marker or a call (a possible marker prefix at the end, a
// call not yet closed) is left out, and each item but the last is as it will stay: the items of a longer
// text start with the same items, the last text item possibly longer. With `final` true, a call that is
// truncated or whose arguments are not a JSON object is content, written as the model wrote it.
std::vector<OutputItem> parse_tool_output(ToolFormat format, std::string_view text, bool final,
                                          const ParameterTypes& types);

// One generation's parser. Pieces go in as the model writes them; what is settled comes out as events:
// content and reasoning as text deltas that end on whole UTF-8 characters, each tool call once, whole.
// The deltas of one kind add up to its final text. Not thread-safe: one generation, one thread.
class ToolOutputParser {
public:
    // `prefix` is what the generation prompt already wrote of the output (output_prefix_from_prompt).
    // `id_length` is how many alphanumerics an id the parser gives has (9 for Mistral's templates).
    ToolOutputParser(ToolFormat format, std::string prefix, ParameterTypes types, std::size_t id_length = 9);

    void feed(std::string_view piece, std::vector<OutputItem>& events);
    // The end of the output: delivers what was held back.
    void finish(std::vector<OutputItem>& events);

    const std::string& content() const { return content_; }
    const std::string& reasoning() const { return reasoning_; }
    const std::vector<ToolCall>& calls() const { return calls_; }

private:
    void emit(bool final, std::vector<OutputItem>& events);

    ToolFormat format_;
    std::string text_;
    ParameterTypes types_;
    std::size_t id_length_;
    std::size_t emitted_items_ = 0;   // items delivered whole
    std::size_t emitted_bytes_ = 0;   // bytes delivered of the item after them
    std::string content_;
    std::string reasoning_;
    std::vector<ToolCall> calls_;
};

// `length` alphanumerics drawn at random: call ids for formats whose model writes none.
std::string random_call_id(std::size_t length);

}  // namespace zelko::llama_plugin
