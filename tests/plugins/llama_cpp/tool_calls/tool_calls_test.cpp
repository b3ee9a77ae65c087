// Tool-call formats recognised from the real templates, and the output parser reading back what each
// template writes for a past call (rendered by Python's Jinja2), whole and fed in pieces split anywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "template_cases.h"
#include "test_files.h"
#include "tool_calls/call_writer.h"
#include "tool_calls/output_parser.h"
#include "tool_calls/tool_format.h"

namespace {

using zelko::llama_plugin::OutputItem;
using zelko::llama_plugin::ParameterTypes;
using zelko::llama_plugin::ToolCall;
using zelko::llama_plugin::ToolFormat;
using zelko::llama_plugin::ToolOutputParser;
using Json = nlohmann::ordered_json;
using Kind = OutputItem::Kind;

using tool_call_test::templates_dir;

// What each real template's source is recognised as.
const std::map<std::string, ToolFormat> kFamilies = {
    {"CohereForAI-c4ai-command-r7b-12-2024-tool_use.jinja", ToolFormat::kCommandR},
    {"HuggingFaceTB-SmolLM3-3B.jinja", ToolFormat::kGenericJson},
    {"Mistral-Small-3.2-24B-Instruct-2506.jinja", ToolFormat::kMistralSmall},
    {"NousResearch-Hermes-3-Llama-3.1-8B-tool_use.jinja", ToolFormat::kHermes},
    {"Qwen-Qwen2.5-7B-Instruct.jinja", ToolFormat::kHermes},
    {"Qwen-Qwen3-0.6B.jinja", ToolFormat::kHermes},
    {"Qwen-Qwen3-Coder-30B-A3B-Instruct.jinja", ToolFormat::kQwen3Coder},
    {"deepseek-ai-DeepSeek-R1-Distill-Qwen-32B.jinja", ToolFormat::kDeepSeek},
    {"fireworks-ai-llama-3-firefunction-v2.jinja", ToolFormat::kFunctools},
    {"google-gemma-2-2b-it.jinja", ToolFormat::kGenericJson},
    {"ibm-granite-granite-3.3-2B-Instruct.jinja", ToolFormat::kToolCallToken},
    {"llama-cpp-microsoft-Phi-4-mini-instruct.jinja", ToolFormat::kToolCallToken},
    {"meetkai-functionary-medium-v3.2.jinja", ToolFormat::kFunctionary},
    {"meta-llama-Llama-3.1-8B-Instruct.jinja", ToolFormat::kLlama3},
    {"meta-llama-Llama-3.2-3B-Instruct.jinja", ToolFormat::kLlama3},
    {"microsoft-Phi-3.5-mini-instruct.jinja", ToolFormat::kGenericJson},
    {"mistralai-Mistral-Nemo-Instruct-2407.jinja", ToolFormat::kMistralNemo},
    {"openai-gpt-oss-120b.jinja", ToolFormat::kHarmony},
};

// Declared parameter types matter where a format writes bare values without JSON quoting. In the
// Qwen3-Coder case below, city is a string, so 42 becomes "42", while utc_offset is an integer, so
// 2 stays a number.
const ParameterTypes kTypes = {{"get_weather", {{"location", "string"}}},
                               {"get_time", {{"city", "string"}, {"utc_offset", "integer"}}}};

// Holds the parser's final result next to the same text rebuilt from its events, so a test can
// show that a client reading only the stream ends up with the same content and reasoning.
struct Parsed {
    std::string content;
    std::string reasoning;
    std::vector<ToolCall> calls;
    std::string streamed_content;  // the deltas joined
    std::string streamed_reasoning;
    bool marker_leaked = false;    // a delta held part of a marker
};

// Feeds the pieces in order to a fresh parser and gathers its events in one list. The prefix is
// what the prompt has already written of the answer, such as an opened "<think>".
Parsed run(ToolFormat format, const std::string& prefix, const std::vector<std::string>& pieces) {
    ToolOutputParser parser(format, prefix, kTypes);
    std::vector<OutputItem> events;
    for (const std::string& piece : pieces) parser.feed(piece, events);
    // Text held back as a possible marker is released only when the parser knows that no more will
    // come. Without this call an output ending in "<tool" would lose its tail.
    parser.finish(events);
    Parsed parsed{parser.content(), parser.reasoning(), parser.calls(), "", "", false};
    for (const OutputItem& event : events) {
        if (event.kind == Kind::kContent) parsed.streamed_content += event.text;
        if (event.kind == Kind::kReasoning) parsed.streamed_reasoning += event.text;
        // These are opening pieces of the markers of several formats; the one written as bytes
        // starts the DeepSeek markers. Only the test on rendered templates checks the flag, since
        // some cases below contain such text as ordinary content.
        for (const char* fragment : {"<tool", "[TOOL", "<|", "<\xef\xbd\x9c", ">>>"}) {
            if (event.text.find(fragment) != std::string::npos) parsed.marker_leaked = true;
        }
    }
    return parsed;
}

// Compares the split run with the whole one, and the split run's stream with its own final text.
// Call ids are not compared, so a difference in them between runs goes unnoticed here.
void expect_same(const Parsed& whole, const Parsed& split, const std::string& where) {
    EXPECT_EQ(split.content, whole.content) << where;
    EXPECT_EQ(split.reasoning, whole.reasoning) << where;
    EXPECT_EQ(split.streamed_content, split.content) << where;
    EXPECT_EQ(split.streamed_reasoning, split.reasoning) << where;
    // An ASSERT, because the loop below indexes both lists with the same i and must not run past
    // the shorter one.
    ASSERT_EQ(split.calls.size(), whole.calls.size()) << where;
    for (std::size_t i = 0; i < whole.calls.size(); ++i) {
        EXPECT_EQ(split.calls[i].name, whole.calls[i].name) << where;
        EXPECT_EQ(split.calls[i].arguments, whole.calls[i].arguments) << where;
    }
}

// Whole, then split in two at every byte, then one byte at a time: always the same result.
Parsed parse_every_way(ToolFormat format, const std::string& prefix, const std::string& output) {
    const Parsed whole = run(format, prefix, {output});
    // Both ends are included: for "ab" the pieces are ("", "ab"), ("a", "b") and ("ab", ""). That
    // covers empty pieces too, and cut 0 checks the stream of an output that arrives whole. Cuts
    // also fall inside multi-byte characters.
    for (std::size_t cut = 0; cut <= output.size(); ++cut) {
        const Parsed split = run(format, prefix, {output.substr(0, cut), output.substr(cut)});
        expect_same(whole, split, "split at byte " + std::to_string(cut) + " of " + output);
        // Stops at the first failing cut, as the following ones would mostly repeat the same
        // message. HasFailure looks at the whole running test, so callers check it as well and
        // return before comparing a result already known to be bad.
        if (::testing::Test::HasFailure()) return whole;
    }
    std::vector<std::string> bytes;
    // Builds a string of one character for each byte, so each marker arrives in the smallest
    // pieces possible.
    for (const char c : output) bytes.emplace_back(1, c);
    expect_same(whole, run(format, prefix, bytes), "byte by byte: " + output);
    return whole;
}

TEST(ToolFormats, RecognisedFromTheTemplateSource) {
    const std::string dir = templates_dir();
    if (dir.empty()) GTEST_SKIP() << "ZELKO_SHARED_MODELS is not set";
    for (const auto& [file, family] : kFamilies) {
        const std::string source = zelko_test::read_file(dir + "/" + file);
        ASSERT_FALSE(source.empty()) << file;
        // Compares the names rather than the enum values, so that a failure prints readable text.
        EXPECT_STREQ(tool_format_name(zelko::llama_plugin::recognise_tool_format(source)), tool_format_name(family))
            << file;
    }
    // A template that says nothing about tools must fall back to the generic JSON form.
    EXPECT_EQ(zelko::llama_plugin::recognise_tool_format("{{ messages[0].content }}"), ToolFormat::kGenericJson);
}

// Each template's own rendering of a past call, after its own generation prompt, parses back into the calls.
TEST(ToolOutputParser, ReadsBackWhatEachTemplateWrites) {
    const std::string rendered = tool_call_test::rendered_cases();
    if (rendered.empty()) GTEST_SKIP() << "python3 with jinja2 or the templates are not available";
    const Json cases = Json::parse(rendered);
    std::size_t checked = 0;
    for (const Json& item : cases) {
        const std::string file = item["file"].get<std::string>();
        SCOPED_TRACE(file);
        // at() throws for a file that has no entry, so a new template the renderer reports must be
        // added to kFamilies first.
        const ToolFormat format = kFamilies.at(file);
        const std::string prompt = item["prompt"].get<std::string>();
        const std::string output = item["output"].get<std::string>();
        // Some prompts already open a section the model then continues, so its output starts in
        // the middle. The prefix tells the parser about it; without it, reasoning text could be
        // read as content.
        const std::string prefix = zelko::llama_plugin::output_prefix_from_prompt(format, prompt);
        const Parsed parsed = parse_every_way(format, prefix, output);
        if (HasFailure()) return;
        EXPECT_EQ(parsed.content, "") << output;
        EXPECT_EQ(parsed.reasoning, item["reasoning"].get<std::string>()) << output;
        EXPECT_FALSE(parsed.marker_leaked) << output;
        const Json& calls = item["calls"];
        ASSERT_EQ(parsed.calls.size(), calls.size()) << output;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(parsed.calls[i].name, calls[i]["name"].get<std::string>());
            // Both sides are compared as parsed JSON, so spacing that differs between the
            // template's output and the parser's does not matter.
            EXPECT_EQ(Json::parse(parsed.calls[i].arguments), calls[i]["arguments"]);
            // Formats that carry the caller's ids give them back; every call has one.
            if (format == ToolFormat::kMistralNemo || format == ToolFormat::kMistralSmall ||
                file.find("Phi-4") != std::string::npos) {
                // The Phi-4 template is picked by file name because it shares kToolCallToken with
                // the Granite one, so the format alone cannot tell them apart.
                EXPECT_EQ(parsed.calls[i].id, calls[i]["id"].get<std::string>());
            }
            EXPECT_FALSE(parsed.calls[i].id.empty());
        }
        ++checked;
    }
    // Keeps the test from passing when the renderer returns an empty or much shortened list. The
    // floor lies below the 18 entries of kFamilies, so not every template has to be rendered.
    EXPECT_GE(checked, 13u) << "templates whose past calls were rendered";
}

// One hand-written output with the result it must give. The prefix is empty unless the prompt has
// already opened a part of the answer, as "<think>" or ">>>" do.
struct Case {
    const char* what;
    ToolFormat format;
    const char* prefix;
    const char* output;
    const char* content;
    const char* reasoning;
    std::vector<std::pair<const char*, const char*>> calls;  // name, arguments
};

// Forms no template renders as a past call, reasoning and content around calls, and the negative cases.
const std::vector<Case> kCases = {
    {"granite list", ToolFormat::kToolCallToken, "",
     "<|tool_call|>[{\"name\": \"get_weather\", \"arguments\": {\"location\": \"Paris\"}}]", "", "",
     {{"get_weather", "{\"location\":\"Paris\"}"}}},
    {"generic form", ToolFormat::kGenericJson, "",
     "{\"tool_calls\": [{\"name\": \"get_weather\", \"arguments\": {\"location\": \"Paris\"}}]}", "", "",
     {{"get_weather", "{\"location\":\"Paris\"}"}}},
    {"generic plain JSON answer", ToolFormat::kGenericJson, "", "{\"answer\": 42}", "{\"answer\": 42}", "", {}},
    {"llama built-in tool", ToolFormat::kLlama3, "", "<|python_tag|>brave_search.call(query=\"weather in Paris\")",
     "", "", {{"brave_search", "{\"query\":\"weather in Paris\"}"}}},
    {"llama text answer", ToolFormat::kLlama3, "", "It is sunny {probably}.", "It is sunny {probably}.", "", {}},
    {"qwen3 reasoning, text, call", ToolFormat::kHermes, "",
     "<think>\nThe user wants weather.\n</think>\n\nLet me check.\n<tool_call>\n{\"name\": \"get_weather\", "
     "\"arguments\": {\"location\": \"Paris\"}}\n</tool_call>",
     "Let me check.", "The user wants weather.", {{"get_weather", "{\"location\":\"Paris\"}"}}},
    {"reasoning opened by the prompt", ToolFormat::kHermes, "<think>", "\nHmm.\n</think>\n\nSunny.", "Sunny.", "Hmm.",
     {}},
    {"harmony analysis then final", ToolFormat::kHarmony, "",
     "<|channel|>analysis<|message|>Think first.<|end|><|start|>assistant<|channel|>final<|message|>Sunny.", "Sunny.",
     "Think first.", {}},
    {"harmony call after analysis", ToolFormat::kHarmony, "",
     "<|channel|>analysis<|message|>Need weather.<|end|><|start|>assistant<|channel|>commentary "
     "to=functions.get_weather <|constrain|>json<|message|>{\"location\":\"Paris\"}",
     "", "Need weather.", {{"get_weather", "{\"location\":\"Paris\"}"}}},
    {"functionary text to the user", ToolFormat::kFunctionary, ">>>", "all\nIt is sunny.", "It is sunny.", "", {}},
    {"command r answer", ToolFormat::kCommandR, "",
     "<|START_THINKING|>No tool needed.<|END_THINKING|><|START_RESPONSE|>Hello!<|END_RESPONSE|>", "Hello!",
     "No tool needed.", {}},
    {"mistral small without id", ToolFormat::kMistralSmall, "", "[TOOL_CALLS]get_weather[ARGS]{\"location\": \"Paris\"}",
     "", "", {{"get_weather", "{\"location\":\"Paris\"}"}}},
    {"qwen3-coder typed values", ToolFormat::kQwen3Coder, "",
     "<tool_call>\n<function=get_time>\n<parameter=city>\n42\n</parameter>\n<parameter=utc_offset>\n2\n</parameter>\n"
     "</function>\n</tool_call>",
     "", "", {{"get_time", "{\"city\":\"42\",\"utc_offset\":2}"}}},
    // Bytes that are not UTF-8 in a value the parser writes as JSON become U+FFFD (found by fuzz_tool_output).
    {"qwen3-coder value not UTF-8", ToolFormat::kQwen3Coder, "",
     "<tool_call>\n<function=get_time>\n<parameter=city>\n\xad" "4\n</parameter>\n</function>\n</tool_call>", "", "",
     {{"get_time", "{\"city\":\"\xef\xbf\xbd" "4\"}"}}},
    // A Mistral Small id is alphanumeric: text with brackets in it is no id, split anywhere (fuzz_tool_output).
    {"mistral small id with a bracket", ToolFormat::kMistralSmall, "",
     "[TOOL_CALLS]f[CALL_ID]a1[eARGS]{}[TOOL_CALLS]g[ARGS]{}", "[TOOL_CALLS]f[CALL_ID]a1[eARGS]{}", "",
     {{"g", "{}"}}},
    // Negative cases: the text stands as the model wrote it.
    {"marker-like text", ToolFormat::kHermes, "", "Wrap calls in <tool_call> tags.", "Wrap calls in <tool_call> tags.",
     "", {}},
    {"truncated call", ToolFormat::kHermes, "", "<tool_call>\n{\"name\": \"get_weather\", \"argu",
     "<tool_call>\n{\"name\": \"get_weather\", \"argu", "", {}},
    {"invalid JSON arguments", ToolFormat::kHermes, "", "<tool_call>\n{\"name\": \"f\", \"arguments\": {x}}\n</tool_call>",
     "<tool_call>\n{\"name\": \"f\", \"arguments\": {x}}\n</tool_call>", "", {}},
    {"arguments not an object", ToolFormat::kMistralNemo, "", "[TOOL_CALLS][{\"name\": \"f\", \"arguments\": 3}]",
     "[TOOL_CALLS][{\"name\": \"f\", \"arguments\": 3}]", "", {}},
    {"truncated mistral small", ToolFormat::kMistralSmall, "", "[TOOL_CALLS]get_weather[ARGS]{\"location\": \"Pa",
     "[TOOL_CALLS]get_weather[ARGS]{\"location\": \"Pa", "", {}},
    {"truncated deepseek", ToolFormat::kDeepSeek, "",
     "<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "begin\xef\xbd\x9c><\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81"
     "begin\xef\xbd\x9c>function<\xef\xbd\x9ctool\xe2\x96\x81" "sep\xef\xbd\x9c>f\n```json\n{\"a\"",
     "<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "begin\xef\xbd\x9c><\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81"
     "begin\xef\xbd\x9c>function<\xef\xbd\x9ctool\xe2\x96\x81" "sep\xef\xbd\x9c>f\n```json\n{\"a\"",
     "", {}},
    {"text that ends like a marker", ToolFormat::kHermes, "", "a < b and c <tool", "a < b and c <tool", "", {}},
    {"multi-byte text", ToolFormat::kHermes, "", "Caf\xc3\xa9 \xe2\x98\x95 <think>\xe6\x97\xa5</think>",
     "Caf\xc3\xa9 \xe2\x98\x95", "\xe6\x97\xa5", {}},
};

TEST(ToolOutputParser, CasesWholeAndSplitAnywhere) {
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.what);
        // Each case is also run through every split, so one entry checks the parse and its
        // independence from how the text arrives.
        const Parsed parsed = parse_every_way(item.format, item.prefix, item.output);
        if (HasFailure()) return;
        EXPECT_EQ(parsed.content, item.content);
        EXPECT_EQ(parsed.reasoning, item.reasoning);
        ASSERT_EQ(parsed.calls.size(), item.calls.size());
        for (std::size_t i = 0; i < item.calls.size(); ++i) {
            EXPECT_EQ(parsed.calls[i].name, item.calls[i].first);
            // Compared as exact text, unlike in the template test: an input of {"location":
            // "Paris"} must come out as {"location":"Paris"} without the space, so the compact
            // form is part of what is checked.
            EXPECT_EQ(parsed.calls[i].arguments, item.calls[i].second);
        }
    }
}

// What the writer puts in a prompt for past calls is what the parser reads back, in every format.
TEST(ToolCallWriter, ParserReadsBackEveryFormat) {
    // The arguments are already in compact form because they are compared as text after the round
    // trip. The second call mixes a string and an integer, so a format that writes bare values
    // must restore both types through kTypes.
    const std::vector<ToolCall> calls = {{"a1B2c3D4e", "get_weather", "{\"location\":\"Paris\"}"},
                                         {"f5G6h7J8k", "get_time", "{\"city\":\"Rome\",\"utc_offset\":2}"}};
    // Walks the formats by number from 0 to kFunctools, which covers them all only while the enum
    // has no gaps and kFunctools stays last. A format added after it would need this bound moved.
    for (int f = 0; f <= static_cast<int>(ToolFormat::kFunctools); ++f) {
        const auto format = static_cast<ToolFormat>(f);
        SCOPED_TRACE(tool_format_name(format));
        // Harmony and Llama 3 write one call per turn.
        const std::vector<ToolCall> wanted =
            format == ToolFormat::kHarmony ? std::vector<ToolCall>{calls[0]} : calls;
        const std::string text = zelko::llama_plugin::write_tool_calls(format, wanted);
        // The prefix is empty because the writer's text is taken as a complete output with nothing
        // opened by a prompt.
        const Parsed parsed = parse_every_way(format, "", text);
        if (HasFailure()) return;
        EXPECT_EQ(parsed.content, "") << text;
        ASSERT_EQ(parsed.calls.size(), wanted.size()) << text;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            // Names and arguments must survive in every format; ids are not compared here.
            EXPECT_EQ(parsed.calls[i].name, wanted[i].name);
            EXPECT_EQ(parsed.calls[i].arguments, wanted[i].arguments);
        }
    }
}

// Content is streamed as it comes, held back only where a marker may be starting.
TEST(ToolOutputParser, StreamsContentBeforeTheEnd) {
    ToolOutputParser parser(ToolFormat::kHermes, "", {});
    std::vector<OutputItem> events;
    parser.feed("Hello wor", events);
    // "<tool" could be the start of "<tool_call>", so it is held back. The space before it is held
    // as well, which is why the text shown so far is "Hello world" without a trailing space.
    parser.feed("ld <tool", events);
    std::string shown;
    for (const OutputItem& event : events) shown += event.text;
    EXPECT_EQ(shown, "Hello world");
    // Completes the marker begun in the piece before, so the parser has to join text across two
    // feeds. finish is not called: the call must be reported as soon as its closing tag has
    // arrived.
    parser.feed("_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>", events);
    ASSERT_EQ(parser.calls().size(), 1u);
    EXPECT_EQ(events.back().kind, Kind::kToolCall);
    EXPECT_EQ(events.back().call.name, "f");
    // The output carries no id, so the parser makes one, and it must be 9 characters long.
    EXPECT_EQ(parser.calls()[0].id.size(), 9u);
}

}  // namespace
