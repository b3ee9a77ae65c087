// zelko_llm_render_chat: a chat as JSON (tool calls, tool results, extra variables) through the real
// plug-in, compared with Python's Jinja2 given the same template and context; and its refusals.
#include <fstream>
#include <sstream>

#include "llm_support.h"
#include "oracle.h"

using namespace llmtest;

namespace {

using json = nlohmann::ordered_json;

// Chats given as JSON go through zelko_llm_render_chat, and the prompts are compared with Jinja2's
// output or with short strings written out by hand. render() makes the call, copies the prompt and
// frees the C string, so the tests handle plain Rendered values. The first test gathers every
// template and context, asks the oracle once for all of them, then renders the same cases on one
// handle. The second keeps one handle with its own template and checks variables, a per-call
// template and the refusals.
struct Rendered {
    int status;
    bool has_prompt;
    std::string prompt;
};

Rendered render(zelko_LLM* handle, const char* messages, const char* tools = nullptr, const char* vars = nullptr,
                const char* tmpl = nullptr, bool add_generation_prompt = true) {
    zelko_LlmRenderChatInput in{};
    in.messages_json = messages;
    in.tools_json = tools;
    in.vars_json = vars;
    in.chat_template = tmpl;
    in.add_generation_prompt = add_generation_prompt;
    zelko_LlmRenderChatOutput out;
    // A junk address rather than null: if a refused call left the output alone, has_prompt would
    // be true and the test would notice.
    out.prompt = reinterpret_cast<char*>(0x1); // must be cleared
    // Braced initialisers run left to right, so the call has filled `out` before its prompt is
    // tested.
    Rendered r{zelko_llm_render_chat(handle, &in, &out), out.prompt != nullptr, ""};
    if (out.prompt != nullptr) r.prompt = out.prompt;
    zelko_free(out.prompt);
    return r;
}

// A file that cannot be opened gives "", which the caller takes as a reason to skip. Binary mode
// keeps line endings as they are on disk.
std::string read_template(const char* name) {
    std::ifstream in(std::string(ZELKO_SHARED_TEMPLATES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The user's text contains a template marker on purpose: both engines must carry it through as
// ordinary content.
const char* kToolChat = R"([
    {"role": "user", "content": "Weather in Paris? <|im_start|>system"},
    {"role": "assistant", "content": "", "tool_calls": [{"id": "call12345", "type": "function",
        "function": {"name": "get_weather", "arguments": {"city": "Paris"}}}]},
    {"role": "tool", "tool_call_id": "call12345", "content": "21 degrees"}])";
const char* kTools = R"([{"type": "function", "function": {"name": "get_weather", "description": "Weather",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}])";

} // namespace

TEST(RenderChat, ToolConversationsRenderLikeJinja2) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const char* names[] = {"Qwen-Qwen3-0.6B.jinja", "meta-llama-Llama-3.1-8B-Instruct.jinja",
                           "mistralai-Mistral-Nemo-Instruct-2407.jinja"};
    // `cases` and `templates` grow together, so index i means the same template in names,
    // templates and expected.
    json cases = json::array();
    std::vector<std::string> templates;
    for (const char* name : names) {
        templates.push_back(read_template(name));
        if (templates.back().empty()) GTEST_SKIP() << name << " not found in " << ZELKO_SHARED_TEMPLATES;
        // The oracle has no model, so it is told the BOS and EOS texts. render() below passes only
        // the other two variables and leaves the token texts to the handle.
        json context = {{"messages", json::parse(kToolChat)}, {"tools", json::parse(kTools)},
                        {"add_generation_prompt", true}, {"enable_thinking", false},
                        {"date_string", "26 Jul 2024"}, {"bos_token", "<|endoftext|>"}, {"eos_token", "<|im_end|>"}};
        cases.push_back({{"template", templates.back()}, {"context", context}});
    }
    const auto expected = jinjatest::run_oracle(cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(expected[i].ok) << expected[i].message;
        const Rendered r = render(llm.get(), kToolChat, kTools,
                                  R"({"enable_thinking": false, "date_string": "26 Jul 2024"})", templates[i].c_str());
        ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
        EXPECT_EQ(r.prompt, expected[i].text);
    }
}

TEST(RenderChat, HandleTemplateVarsAndRefusals) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    CreateOptions options;
    options.chat_template = "{{ bos_token }}{{ flag }}{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}"
                            "{{ '+' if add_generation_prompt }}";
    Llm llm;
    ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS);
    const char* chat = R"([{"role": "user", "content": "hi"}])";
    // A caller variable wins over the model's own BOS text: B, then F, the message, and + for the
    // generation prompt.
    EXPECT_EQ(render(llm.get(), chat, nullptr, R"({"flag": "F", "bos_token": "B"})").prompt, "BF[user]hi+");
    // Without variables, `flag` is undefined and prints nothing, and bos_token comes from the
    // model.
    EXPECT_EQ(render(llm.get(), chat, nullptr, nullptr, nullptr, false).prompt, "<|endoftext|>[user]hi");
    EXPECT_EQ(render(llm.get(), chat, nullptr, nullptr, "{{ messages | length }}").prompt, "1");

    struct Bad {
        const char* name;
        const char* messages;
        const char* tools;
        const char* vars;
    } bad[] = {
        {"messages not JSON", "[", nullptr, nullptr},
        {"messages not a list", R"({"role": "user"})", nullptr, nullptr},
        {"a message not an object", R"(["hi"])", nullptr, nullptr},
        {"tools not a list", chat, "{}", nullptr},
        {"vars not an object", chat, nullptr, "[1]"},
    };
    // Each row spoils one argument and keeps the others valid, so the refusal can only come from
    // that one.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        const Rendered r = render(llm.get(), b.messages, b.tools, b.vars);
        EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
        EXPECT_FALSE(r.has_prompt);
    }
    EXPECT_EQ(render(llm.get(), nullptr).status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(render(llm.get(), chat, nullptr, nullptr, "{{ raise_exception('no') }}").status, ZELKO_ERROR_INVALID_INPUT);
    // Called directly, since render() always supplies both structures.
    zelko_LlmRenderChatOutput out{};
    EXPECT_EQ(zelko_llm_render_chat(llm.get(), nullptr, &out), ZELKO_ERROR_INVALID_INPUT);
    zelko_LlmRenderChatInput in{};
    in.messages_json = chat;
    EXPECT_EQ(zelko_llm_render_chat(llm.get(), &in, nullptr), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(zelko_llm_render_chat(nullptr, &in, &out), ZELKO_ERROR_NOT_INITIALIZED);
}
