// zelko_llm_chat through the C API on stories260K with real templates given as the chat template: calls
// enforced by tool_choice validate against their tool's schema (an independent validator), and streamed
// and whole results agree.
#include <gtest/gtest.h>

#include <nlohmann/json-schema.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "llm_support.h"

namespace {

using Json = nlohmann::json;

// A closed object with both keys required: {"location": "Rome", "days": 3} passes, while days 8, a
// fourth city, a missing key or an extra one fails. The same constant is put in the tool list and
// handed to the validator, so the two cannot drift apart.
const char* const kWeatherSchema =
    R"({"type": "object", "properties": {"location": {"type": "string", "enum": ["Paris", "Rome", "Oslo"]},)"
    R"( "days": {"type": "integer", "minimum": 1, "maximum": 7}}, "required": ["location", "days"],)"
    R"( "additionalProperties": false})";
const char* const kTimeSchema =
    R"({"type": "object", "properties": {"city": {"type": "string", "maxLength": 6}}, "required": ["city"], "additionalProperties": false})";

// Parses the schema constants into the list of function tools that the chat call takes as text.
// The tool names are repeated in expect_valid_calls, which picks a schema by name, so a renamed or
// added tool must be changed there too.
std::string tools_json() {
    return Json::array({{{"type", "function"},
                         {"function", {{"name", "get_weather"}, {"description", "Weather forecast"},
                                       {"parameters", Json::parse(kWeatherSchema)}}}},
                        {{"type", "function"},
                         {"function", {{"name", "get_time"}, {"description", "Local time"},
                                       {"parameters", Json::parse(kTimeSchema)}}}}})
        .dump();
}

const char* const kMessages = R"([{"role": "system", "content": "You are a helpful assistant."},
    {"role": "user", "content": "What is the weather in Paris?"}])";

// Looks in a templates directory beside the one the environment variable names. An unset variable
// gives an empty string, which the tests take as the sign to skip.
std::string template_text(const char* file) {
    const char* models = std::getenv("ZELKO_SHARED_MODELS");
    return models == nullptr ? "" : zelko_test::read_file(std::string(models) + "/../templates/" + file);
}

// One run's result in copies of its own, so it outlives the C output. The first fields come from
// the returned record, the streamed ones from the callback; after a run without a callback the
// streamed ones stay empty.
struct Chat {
    int status = 0;
    std::string content, reasoning, stop_reason;
    Json calls;
    std::string raw;
    // Streamed events
    std::string streamed_content, streamed_reasoning;
    Json streamed_calls = Json::array();
};

// Content and reasoning arrive in pieces and are joined, whereas a tool call event must carry a
// complete JSON object, since each is parsed by itself. Returning true lets the generation go on.
bool collect(int32_t kind, const char* text, void* user_data) {
    auto& chat = *static_cast<Chat*>(user_data);
    if (kind == ZELKO_CHAT_EVENT_CONTENT) chat.streamed_content += text;
    if (kind == ZELKO_CHAT_EVENT_REASONING) chat.streamed_reasoning += text;
    if (kind == ZELKO_CHAT_EVENT_TOOL_CALL) chat.streamed_calls.push_back(Json::parse(text));
    return true;
}

// Resets the handle, makes one chat call and copies the outcome. A refused call is reported
// through status alone, with the strings left empty and calls null, so callers check status before
// the rest.
Chat run_chat(zelko_LLM* handle, const char* choice, bool stream, bool single = false, int32_t max_tokens = 96,
              const char* messages = kMessages, const zelko_SamplerConfig* sampler = nullptr) {
    // Kept in a named variable because input.tools points into it until the chat call returns.
    const std::string tools = tools_json();
    zelko_GenerationConfig config{};
    config.max_tokens = max_tokens;
    config.sampler = sampler;
    Chat chat;
    zelko_LlmChatInput input{};
    input.messages = messages;
    input.tools = tools.c_str();
    input.tool_choice = choice;
    input.config = &config;
    // The callback is the sole difference between a streamed and a whole run, which is what makes
    // the two comparable.
    input.on_event = stream ? &collect : nullptr;
    input.user_data = &chat;
    input.single_tool_call = single;
    zelko_LlmChatOutput output{};
    // Every run evaluates the whole prompt: a reused prefix may round the logits differently, and greedy
    // decoding of a tiny model follows such differences.
    zelko_llm_reset(handle);
    chat.status = zelko_llm_chat(handle, &input, &output);
    if (chat.status == ZELKO_SUCCESS) {
        chat.content = output.content;
        chat.reasoning = output.reasoning;
        chat.calls = Json::parse(output.tool_calls);
        // The count is reported apart from the JSON text, so the two are checked against each
        // other here for every successful run.
        EXPECT_EQ(output.tool_call_count, static_cast<int32_t>(chat.calls.size()));
        chat.stop_reason = output.stop_reason;
        chat.raw = output.generation.text;
    }
    // These buffers can go because their text was copied above. The stop reason is read as well
    // but is not among the strings released.
    zelko_free(output.generation.text);
    zelko_free(output.content);
    zelko_free(output.reasoning);
    zelko_free(output.tool_calls);
    return chat;
}

// Returns an empty string for valid arguments and the error's text otherwise. Arguments that are
// not JSON at all are caught the same way, as their parse sits inside the try; for days 9 the
// validator throws over the maximum of 7. The schema is parsed outside it, so a broken schema
// raises an exception instead of passing for bad arguments.
std::string invalid_reason(const char* schema, const std::string& arguments) {
    nlohmann::json_schema::json_validator validator;
    validator.set_root_schema(Json::parse(schema));
    try {
        validator.validate(Json::parse(arguments));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Needs at least one call, and with `only` set every call must bear that name. A failed ASSERT
// leaves just this helper; the calling test carries on.
void expect_valid_calls(const Chat& chat, const char* only = nullptr) {
    ASSERT_FALSE(chat.calls.empty()) << chat.raw;
    for (const Json& call : chat.calls) {
        const std::string name = call["name"].get<std::string>();
        if (only != nullptr) {
            EXPECT_EQ(name, only);
        }
        // Must come before the schema is chosen: the choice below would treat any other name as
        // get_time.
        ASSERT_TRUE(name == "get_weather" || name == "get_time") << name;
        const char* schema = name == "get_weather" ? kWeatherSchema : kTimeSchema;
        EXPECT_EQ(invalid_reason(schema, call["arguments"].get<std::string>()), "") << chat.raw;
        EXPECT_EQ(call["id"].get<std::string>().size(), 9u);
    }
    EXPECT_EQ(chat.stop_reason, "tool_calls");
}

// Takes the whole run first and the streamed one second. It compares the two runs with each other,
// and the streamed run's events with its own returned result. Call ids are compared within the
// streamed run alone, not across runs.
void expect_stream_matches(const Chat& whole, const Chat& streamed) {
    EXPECT_EQ(streamed.raw, whole.raw);
    EXPECT_EQ(streamed.content, whole.content);
    EXPECT_EQ(streamed.streamed_content, streamed.content);
    EXPECT_EQ(streamed.streamed_reasoning, streamed.reasoning);
    // Both sizes are asserted before the loop, which uses one index for three arrays.
    ASSERT_EQ(streamed.streamed_calls.size(), streamed.calls.size());
    ASSERT_EQ(streamed.calls.size(), whole.calls.size());
    for (std::size_t i = 0; i < whole.calls.size(); ++i) {
        EXPECT_EQ(streamed.calls[i]["name"], whole.calls[i]["name"]);
        EXPECT_EQ(streamed.calls[i]["arguments"], whole.calls[i]["arguments"]);
        EXPECT_EQ(streamed.streamed_calls[i]["id"], streamed.calls[i]["id"]);
        EXPECT_EQ(streamed.streamed_calls[i]["arguments"], streamed.calls[i]["arguments"]);
        // The event's index is the call's zero-based place in the returned list.
        EXPECT_EQ(streamed.streamed_calls[i]["index"], i);
    }
}

// stories260K with `source` as its chat template, and room for the templates' tool descriptions.
int create_with_template(llmtest::Llm& llm, const std::string& model, const std::string& source) {
    llmtest::CreateOptions options;
    options.n_ctx = 2048;
    options.chat_template = source.c_str();
    return llm.create(model, options);
}

class ChatWithTools : public ::testing::TestWithParam<const char*> {};

// tool_choice "required" and a named function, with one call and with several allowed.
TEST_P(ChatWithTools, EnforcedCallsSatisfyTheirSchema) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    const std::string source = template_text(GetParam());
    if (source.empty()) GTEST_SKIP() << "template " << GetParam() << " not found";
    llmtest::Llm llm;
    ASSERT_EQ(create_with_template(llm, model, source), ZELKO_SUCCESS) << llmtest::Logs::dump();

    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "one call" : "parallel calls");
        const Chat whole = run_chat(llm.get(), "required", false, single);
        ASSERT_EQ(whole.status, ZELKO_SUCCESS) << llmtest::Logs::dump();
        expect_valid_calls(whole);
        // With several calls allowed the number is left open: any count from one up passes.
        if (single) {
            EXPECT_EQ(whole.calls.size(), 1u);
        }
        const Chat streamed = run_chat(llm.get(), "required", true, single);
        ASSERT_EQ(streamed.status, ZELKO_SUCCESS);
        expect_stream_matches(whole, streamed);
    }
    const Chat named = run_chat(llm.get(), "get_time", true, true);
    ASSERT_EQ(named.status, ZELKO_SUCCESS) << llmtest::Logs::dump();
    expect_valid_calls(named, "get_time");
    // The named run above was the streamed one, so the whole run is made here to stand as the
    // reference.
    expect_stream_matches(run_chat(llm.get(), "get_time", false, true), named);
}

// "auto" and "none" leave the model free: whatever it writes comes back whole, the same streamed or not.
TEST_P(ChatWithTools, FreeChoiceStreamsWhatTheModelWrites) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    const std::string source = template_text(GetParam());
    if (source.empty()) GTEST_SKIP() << "template " << GetParam() << " not found";
    llmtest::Llm llm;
    ASSERT_EQ(create_with_template(llm, model, source), ZELKO_SUCCESS) << llmtest::Logs::dump();
    for (const char* choice : {"auto", "none"}) {
        SCOPED_TRACE(choice);
        const Chat whole = run_chat(llm.get(), choice, false, false, 48);
        ASSERT_EQ(whole.status, ZELKO_SUCCESS) << llmtest::Logs::dump();
        EXPECT_TRUE(whole.calls.empty()) << whole.raw;
        // A free run is expected to use up its 48 tokens, hence "length". The other branch keeps
        // this check meaningful when the expectation above has already failed.
        EXPECT_EQ(whole.stop_reason, whole.calls.empty() ? std::string("length") : std::string("tool_calls"));
        EXPECT_FALSE(whole.content.empty());
        expect_stream_matches(whole, run_chat(llm.get(), choice, true, false, 48));
    }
}

// An event callback that answers false stops the generation: the call succeeds with stop reason "user".
TEST(ChatEvents, FalseFromTheCallbackStops) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    const std::string source = template_text("Qwen-Qwen2.5-7B-Instruct.jinja");
    if (source.empty()) GTEST_SKIP() << "template not found";
    llmtest::Llm llm;
    ASSERT_EQ(create_with_template(llm, model, source), ZELKO_SUCCESS);
    const std::string tools = tools_json();
    zelko_GenerationConfig config{};
    config.max_tokens = 200;
    // A forced call begins with its opening marker, which is held back: the caller still hears of the
    // first token (an empty content piece) and can stop there.
    struct Seen {
        int events = 0;
        std::string first;
    } seen;
    zelko_LlmChatInput input{};
    input.messages = kMessages;
    input.tools = tools.c_str();
    input.tool_choice = "required";
    input.config = &config;
    // A lambda without captures converts to the plain function pointer the C API takes, so its
    // state travels through user_data.
    input.on_event = [](int32_t kind, const char* text, void* user_data) {
        auto& seen = *static_cast<Seen*>(user_data);
        // Records kind and text joined by a colon. An empty content piece leaves nothing after the
        // colon, which is the value expected below.
        if (seen.events++ == 0) seen.first = std::to_string(kind) + ":" + text;
        return false;
    };
    input.user_data = &seen;
    zelko_LlmChatOutput output{};
    ASSERT_EQ(zelko_llm_chat(llm.get(), &input, &output), ZELKO_SUCCESS);
    EXPECT_STREQ(output.stop_reason, "user");
    EXPECT_EQ(seen.events, 1);
    EXPECT_EQ(seen.first, std::to_string(ZELKO_CHAT_EVENT_CONTENT) + ":");
    EXPECT_LE(output.generation.generated_tokens, 1);
    zelko_free(output.generation.text);
    zelko_free(output.content);
    zelko_free(output.reasoning);
    zelko_free(output.tool_calls);
}

// A handle with several sequences generates through its scheduler: the call grammar and the special-token
// text still apply to the chat's own generation, two chats at once.
TEST(ChatWithSequences, EnforcedCallsOnAHandleWithSeveralSequences) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    const std::string source = template_text("Qwen-Qwen2.5-7B-Instruct.jinja");
    if (source.empty()) GTEST_SKIP() << "template not found";
    llmtest::CreateOptions options;
    // Twice the context of the tests with one sequence, as two chats share this handle.
    options.n_ctx = 4096;
    options.n_seq_max = 2;
    options.chat_template = source.c_str();
    llmtest::Llm llm;
    ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS) << llmtest::Logs::dump();
    Chat first, second;
    std::thread other([&] { second = run_chat(llm.get(), "get_time", true, true); });
    first = run_chat(llm.get(), "required", false, true);
    // Joined before any ASSERT: `second` is written by the other thread, and returning early with
    // a joinable thread would terminate the process.
    other.join();
    ASSERT_EQ(first.status, ZELKO_SUCCESS) << llmtest::Logs::dump();
    ASSERT_EQ(second.status, ZELKO_SUCCESS) << llmtest::Logs::dump();
    expect_valid_calls(first);
    expect_valid_calls(second, "get_time");
    EXPECT_EQ(second.streamed_calls.size(), second.calls.size());
}

// Each template file named here runs every TEST_P above once.
INSTANTIATE_TEST_SUITE_P(Templates, ChatWithTools,
                         ::testing::Values("Qwen-Qwen2.5-7B-Instruct.jinja",
                                           "NousResearch-Hermes-3-Llama-3.1-8B-tool_use.jinja"));

TEST(ChatRefusals, BadInputsAndAPromptLongerThanTheContext) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    llmtest::CreateOptions options;
    options.n_ctx = 256;
    llmtest::Llm llm;
    ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS);

    EXPECT_EQ(run_chat(llm.get(), "required", false, false, 8, "not json").status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(run_chat(llm.get(), "required", false, false, 8, "[{\"content\": \"no role\"}]").status,
              ZELKO_ERROR_INVALID_INPUT);
    // This is neither a mode nor the name of one of the two tools.
    EXPECT_EQ(run_chat(llm.get(), "delete_everything", false).status, ZELKO_ERROR_INVALID_INPUT);
    // JSON mode together with an enforced call is refused, though the messages and tools are the
    // same valid ones as elsewhere.
    zelko_SamplerConfig sampler{};
    sampler.json_mode = true;
    EXPECT_EQ(run_chat(llm.get(), "required", false, false, 8, kMessages, &sampler).status, ZELKO_ERROR_INVALID_INPUT);

    // Refused before anything is evaluated, naming both numbers.
    std::string words;
    // 2000 characters of text, meant to exceed the small context of 256 tokens. The prompt's exact
    // token count is not pinned below, just the context's.
    for (int i = 0; i < 400; ++i) words += "word ";
    const std::string messages = Json::array({{{"role", "user"}, {"content", words}}}).dump();
    // Cleared so that the single line expected below can come from this call alone.
    llmtest::Logs::clear();
    const Chat refused = run_chat(llm.get(), "auto", false, false, 8, messages.c_str());
    EXPECT_EQ(refused.status, ZELKO_ERROR_CONTEXT_LENGTH);
    const auto lines = llmtest::Logs::with_prefix("llama_cpp: the prompt has ");
    ASSERT_EQ(lines.size(), 1u) << llmtest::Logs::dump();
    EXPECT_NE(lines[0].message.find(", the context holds 256"), std::string::npos) << lines[0].message;

    // Null records and missing messages are refused by the runtime.
    zelko_LlmChatOutput output{};
    EXPECT_EQ(zelko_llm_chat(llm.get(), nullptr, &output), ZELKO_ERROR_INVALID_INPUT);
    // A zeroed input has null messages, which is the missing field tested here.
    zelko_LlmChatInput input{};
    EXPECT_EQ(zelko_llm_chat(llm.get(), &input, &output), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(zelko_llm_chat(llm.get(), &input, nullptr), ZELKO_ERROR_INVALID_INPUT);
    // With the messages filled in, the null handle is the one thing left wrong, and it has an
    // error code of its own.
    input.messages = kMessages;
    EXPECT_EQ(zelko_llm_chat(nullptr, &input, &output), ZELKO_ERROR_NOT_INITIALIZED);
}

}  // namespace
