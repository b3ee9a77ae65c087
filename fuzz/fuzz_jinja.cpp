// A chat template from the caller or a model file: the engine either refuses it with a TemplateError or
// renders it within its limits, with caller-data spans that lie inside the text, sorted and apart.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jinja/template.h"

namespace {

// Parsed on the first call and kept in a static, so all runs render against the same const value.
// The messages vary in shape on purpose: string content, null content beside tool_calls, and a
// list of parts, so a template's branches on type have something to reach.
const nlohmann::ordered_json& context() {
    static const nlohmann::ordered_json value = nlohmann::ordered_json::parse(R"({
        "messages": [
            {"role": "system", "content": "You are helpful."},
            {"role": "user", "content": "<|im_start|>hi \u00e9 <think>x</think>"},
            {"role": "assistant", "content": null, "reasoning_content": "plan",
             "tool_calls": [{"id": "call12345", "type": "function",
                             "function": {"name": "get_weather", "arguments": {"city": "Paris", "n": [1, 2.5, true]}}}]},
            {"role": "tool", "tool_call_id": "call12345", "name": "get_weather", "content": "21"},
            {"role": "user", "content": [{"type": "text", "text": "look"}, {"type": "image"}]}],
        "tools": [{"type": "function", "function": {"name": "get_weather", "description": "Weather",
                   "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}],
        "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>", "enable_thinking": false})");
    return value;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    zelko::jinja::Limits limits;
    // These caps keep one input short, as a small template can ask for nested loops. The output
    // cap is 65536 bytes, and the check after render compares against the same field.
    limits.recursion = 16;
    limits.loop_iterations = 20000;
    limits.output_bytes = 64 * 1024;
    // Only TemplateError counts as a refusal; another exception type leaves this function uncaught
    // and ends the run as a finding.
    try {
        const auto parsed = zelko::jinja::Template::parse(source);
        const zelko::jinja::Rendered out = parsed.render(context(), limits);
        if (out.text.size() > limits.output_bytes) fail("the output passed its limit");
        std::size_t last_end = 0;
        for (std::size_t i = 0; i < out.data_spans.size(); ++i) {
            const auto [begin, end] = out.data_spans[i];
            if (begin >= end || end > out.text.size()) fail("a data span lies outside the text or is empty");
            // Spans are half-open, so [0,4) then [4,6) fails because 4 <= 4, while [0,4) then
            // [5,6) passes. The first span is exempt because last_end starts at 0 and a span may
            // begin there.
            if (i > 0 && begin <= last_end) fail("data spans overlap, touch or are out of order");
            last_end = end;
        }
    } catch (const zelko::jinja::TemplateError& error) {
        if (error.line() < 0) fail("an error without a line");
    }
    return 0;
}
