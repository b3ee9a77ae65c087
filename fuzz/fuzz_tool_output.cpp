// A model's output in any of the call formats: the parser never fails, and fed in the pieces the input's
// own split points give it returns what it returns for the whole text, its deltas adding up to the result
// and every call's arguments a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_calls/output_parser.h"

namespace {

using zelko::llama_plugin::OutputItem;
using zelko::llama_plugin::ToolFormat;
using zelko::llama_plugin::ToolOutputParser;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

struct Outcome {
    std::string content, reasoning, streamed_content, streamed_reasoning;
    std::vector<zelko::llama_plugin::ToolCall> calls;
};

Outcome run(ToolFormat format, const std::string& prefix, const std::vector<std::string>& pieces) {
    ToolOutputParser parser(format, prefix, {{"f", {{"a", "string"}}}});
    std::vector<OutputItem> events;
    for (const std::string& piece : pieces) parser.feed(piece, events);
    parser.finish(events);
    Outcome outcome{parser.content(), parser.reasoning(), "", "", parser.calls()};
    for (const OutputItem& event : events) {
        if (event.kind == OutputItem::Kind::kContent) outcome.streamed_content += event.text;
        if (event.kind == OutputItem::Kind::kReasoning) outcome.streamed_reasoning += event.text;
    }
    return outcome;
}

} // namespace

// Byte 0 picks the format, byte 1 whether the prompt opened a reasoning block; in the rest, byte 0x01
// marks where one piece ends and the next begins.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto format = static_cast<ToolFormat>(data[0] % 12);
    const std::string prefix = (data[1] & 1) != 0 ? "<think>" : "";
    std::vector<std::string> pieces(1);
    std::string whole;
    for (std::size_t i = 2; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\x01') {
            pieces.emplace_back();
            continue;
        }
        pieces.back().push_back(c);
        whole.push_back(c);
    }
    const Outcome once = run(format, prefix, {whole});
    const Outcome split = run(format, prefix, pieces);
    if (once.content != split.content || once.reasoning != split.reasoning) fail("split text differs");
    if (split.streamed_content != split.content || split.streamed_reasoning != split.reasoning) {
        fail("deltas do not add up");
    }
    if (once.calls.size() != split.calls.size()) fail("split calls differ");
    for (std::size_t i = 0; i < once.calls.size(); ++i) {
        if (once.calls[i].name != split.calls[i].name || once.calls[i].arguments != split.calls[i].arguments) {
            fail("split call differs");
        }
        const auto arguments = nlohmann::ordered_json::parse(once.calls[i].arguments, nullptr, false);
        if (!arguments.is_object()) fail("arguments are not a JSON object");
        if (once.calls[i].id.empty()) fail("a call without id");
    }
    return 0;
}
