// Chat templates: the model's own, the caller's text or file (4 MiB at most), llama.cpp's answer for the
// same template as the reference, and the failures.
#include <llama.h>

#include "llm_support.h"

using namespace llmtest;

namespace {

// Checks how chat messages become a prompt through zelko_llm_apply_chat_template, for the model's
// own template, a caller's text or file, and templates that fail. apply() makes the call and
// returns an owned copy of the prompt, while llama_reference() asks llama.cpp directly for the
// text to expect where its formatter should have been used. The template is fixed when a handle is
// created, so a test that needs another one creates another Llm. Log checks clear the process-wide
// capture just before the call they examine.
struct Applied {
    int status;
    bool has_prompt;
    std::string prompt;
};

// The messages hold bare char pointers, so the strings behind them must outlive the call.
Applied apply(zelko_LLM* handle, const std::vector<zelko_LlmMessage>& messages, bool add_generation_prompt,
              const char* tools = nullptr, bool null_messages = false) {
    zelko_LlmApplyChatTemplateInput in{};
    // data() of an empty vector may or may not be null, so a separate flag forces the null case.
    in.messages = null_messages ? nullptr : messages.data();
    in.message_count = static_cast<int32_t>(messages.size());
    in.tools = tools;
    in.add_generation_prompt = add_generation_prompt;
    zelko_LlmApplyChatTemplateOutput out;
    out.prompt = reinterpret_cast<char*>(0x1); // must be cleared
    // The members are initialised left to right: the status comes from the call, and only then is
    // the pointer it left behind examined.
    Applied result{zelko_llm_apply_chat_template(handle, &in, &out), out.prompt != nullptr, ""};
    if (out.prompt != nullptr) result.prompt = out.prompt;
    zelko_free(out.prompt);
    return result;
}

// What llama.cpp itself makes of a template and messages.
std::string llama_reference(const char* tmpl, const std::vector<zelko_LlmMessage>& messages, bool add_ass) {
    std::vector<llama_chat_message> chat;
    // Null role and content become "user" and "", the same reading that ModelTemplateIsChatML
    // expects of the plug-in.
    for (const auto& m : messages) chat.push_back({m.role ? m.role : "user", m.content ? m.content : ""});
    std::vector<char> buf(1 << 16);
    int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), add_ass, buf.data(),
                                          static_cast<int32_t>(buf.size()));
    // llama.cpp returns the full length even when the buffer is too small. A 70000-byte prompt
    // gives n = 70000 against 65536, so the buffer grows to 70000 and the second call writes all
    // of it.
    if (n > static_cast<int32_t>(buf.size())) {
        buf.resize(static_cast<size_t>(n));
        n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), add_ass, buf.data(), n);
    }
    EXPECT_GE(n, 0) << "llama.cpp does not know this template";
    // A negative n must not reach the string constructor, where the cast would turn it into an
    // enormous length.
    return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

const std::vector<zelko_LlmMessage> kChat = {{"system", "be brief"}, {"user", "hi"}};

// No line break here directly follows a block tag, so the result is the same whether or not the
// engine trims newlines after blocks.
constexpr const char* kGemmaTemplate =
    "{{ bos_token }}{% for message in messages %}<start_of_turn>{{ message['role'] }}\n"
    "{{ message['content'] | trim }}<end_of_turn>\n{% endfor %}"
    "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

} // namespace

TEST(ChatTemplate, ModelTemplateIsChatML) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    Applied a = apply(llm.get(), kChat, true);
    ASSERT_EQ(a.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(a.prompt, "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"
                        "<|im_start|>assistant\n");
    a = apply(llm.get(), kChat, false);
    ASSERT_EQ(a.status, ZELKO_SUCCESS);
    EXPECT_EQ(a.prompt, "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n");

    // No messages at all, and a message with null role and content.
    a = apply(llm.get(), {}, true, nullptr, true);
    ASSERT_EQ(a.status, ZELKO_SUCCESS);
    // With no messages the loop writes nothing and only the generation prompt is left.
    EXPECT_EQ(a.prompt, "<|im_start|>assistant\n");
    a = apply(llm.get(), {{nullptr, nullptr}}, false);
    ASSERT_EQ(a.status, ZELKO_SUCCESS);
    EXPECT_EQ(a.prompt, "<|im_start|>user\n<|im_end|>\n");

    // A long message comes back whole.
    const std::string long_text(300000, 'z');
    a = apply(llm.get(), {{"user", long_text.c_str()}}, false);
    ASSERT_EQ(a.status, ZELKO_SUCCESS);
    EXPECT_EQ(a.prompt, "<|im_start|>user\n" + long_text + "<|im_end|>\n");
}

// The template markers are special tokens: the formatted prompt reaches the model with them parsed.
TEST(ChatTemplate, FormattedPromptIsTokenizedWithSpecialTokens) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const Applied a = apply(llm.get(), kChat, true);
    ASSERT_EQ(a.status, ZELKO_SUCCESS);
    // Special tokens are added here because the count is compared with the one generate reports
    // for the same text.
    const auto tokens = reference_tokenize(model, a.prompt, true);
    Request request;
    request.prompt = a.prompt;
    request.max_tokens = 8;
    const Result r = generate(llm.get(), request);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    EXPECT_EQ(r.out.prompt_tokens, static_cast<int64_t>(tokens.size()));
    // The prompt is 90 bytes, 56 of them in five markers (three of 12, two of 10). Parsed, those
    // cost five tokens, so the total must stay below 60.
    EXPECT_LT(tokens.size(), a.prompt.size() - 30) << "the markers were not single tokens";
}

TEST(ChatTemplate, ModelWithoutTemplateFallsBackToLlamaCppDefault) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const Applied a = apply(llm.get(), kChat, true);
    ASSERT_EQ(a.status, ZELKO_SUCCESS);
    // A null template asks llama.cpp for its built-in default, so the expected text follows the
    // linked library instead of being written out here.
    EXPECT_EQ(a.prompt, llama_reference(nullptr, kChat, true));
}

// A caller template, as text or from a file, replaces the model's own for every call, and runs as the
// Jinja it is (llama.cpp's matcher would write its own Gemma text: no BOS, "model" for "assistant").
TEST(ChatTemplate, CallerTemplateFromTextAndFile) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    const std::vector<zelko_LlmMessage> chat = {{"user", "hi"}, {"assistant", "hello"}, {"user", "bye"}};
    // The assistant turn keeps its role name, and only the generation prompt says "model": that
    // difference shows the Jinja text itself was run.
    const std::string expected = "<|endoftext|><start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>assistant\nhello"
                                 "<end_of_turn>\n<start_of_turn>user\nbye<end_of_turn>\n<start_of_turn>model\n";

    CreateOptions by_text;
    by_text.chat_template = kGemmaTemplate;
    by_text.chat_template_path = "/no/such/template/file"; // the text wins: the path is never opened
    Llm a;
    ASSERT_EQ(a.create(model, by_text), ZELKO_SUCCESS) << Logs::dump();
    // The second call shows that the handle still has the template after using it once.
    for (int call = 0; call < 2; ++call) {
        const Applied r = apply(a.get(), chat, true);
        ASSERT_EQ(r.status, ZELKO_SUCCESS);
        EXPECT_EQ(r.prompt, expected);
    }

    const std::string path = scratch_dir() + "/gemma.jinja";
    write_file(path, kGemmaTemplate);
    CreateOptions by_file;
    by_file.chat_template_path = path.c_str();
    Llm b;
    ASSERT_EQ(b.create(model, by_file), ZELKO_SUCCESS) << Logs::dump();
    const Applied r = apply(b.get(), chat, true);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    EXPECT_EQ(r.prompt, expected);
}

TEST(ChatTemplate, TemplateFileLimitAndMissingFile) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    const std::string at_limit = scratch_dir() + "/limit.jinja";
    const std::string over_limit = scratch_dir() + "/over.jinja";
    // The padding goes inside a Jinja comment, which changes the file's size without changing the
    // prompt.
    std::string content = std::string(kGemmaTemplate) + "{#";
    // content already counts the opening "{#", and the 2 leaves room for "#}". With a template of
    // L bytes: (L + 2) + (4194304 - (L + 2) - 2) + 2 = 4194304.
    content += std::string(4194304 - content.size() - 2, ' ') + "#}";
    ASSERT_EQ(content.size(), 4194304u);
    write_file(at_limit, content);
    // One trailing space makes 4194305 bytes. The template is otherwise the accepted one, so only
    // its size can cause the refusal.
    write_file(over_limit, content + " ");

    CreateOptions ok;
    ok.chat_template_path = at_limit.c_str();
    Llm a;
    ASSERT_EQ(a.create(model, ok), ZELKO_SUCCESS) << Logs::dump();
    const Applied r = apply(a.get(), {{"user", "hi"}}, true);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    EXPECT_NE(r.prompt.find("<start_of_turn>user\nhi<end_of_turn>"), std::string::npos) << r.prompt.substr(0, 200);

    // A file that is too large and one that does not exist are reported alike: same status, same
    // log line, no handle.
    for (const std::string& path : {over_limit, scratch_dir() + "/missing.jinja"}) {
        SCOPED_TRACE(path);
        CreateOptions bad;
        bad.chat_template_path = path.c_str();
        Logs::clear();
        Llm b;
        EXPECT_EQ(b.create(model, bad), ZELKO_ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(b.get(), nullptr);
        EXPECT_TRUE(Logs::has_exact("llama_cpp: cannot read chat template " + path)) << Logs::dump();
    }
}

TEST(ChatTemplate, UnknownTemplateIsNotSupported) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    CreateOptions co;
    co.chat_template = "this is not a chat template";
    Llm llm;
    // Creation accepts the text; the template is only judged when it is first applied.
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    Logs::clear();
    const Applied a = apply(llm.get(), kChat, true);
    EXPECT_EQ(a.status, ZELKO_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(a.has_prompt);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: model chat template is not supported by llama.cpp")) << Logs::dump();
}

// Tools reach the template as `tools`; a template that does not use them gives the same prompt.
TEST(ChatTemplate, ToolsReachTheTemplate) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const Applied plain = apply(llm.get(), kChat, true);
    const Applied with_tools = apply(llm.get(), kChat, true, R"([{"name":"get_time"}])");
    ASSERT_EQ(with_tools.status, ZELKO_SUCCESS);
    EXPECT_EQ(with_tools.prompt, plain.prompt);
    // Malformed tools are refused even though this handle's template never reads them.
    EXPECT_EQ(apply(llm.get(), kChat, true, "not json").status, ZELKO_ERROR_INVALID_INPUT);

    CreateOptions options;
    // The tools are printed back as JSON before the bar, so the test sees what the template was
    // given, not just that it ran.
    options.chat_template = "{{ tools | tojson }}|{% for m in messages %}{{ m.role }}:{{ m.content }};{% endfor %}";
    Llm custom;
    ASSERT_EQ(custom.create(model, options), ZELKO_SUCCESS);
    const Applied r = apply(custom.get(), kChat, true, R"([{"name": "get_time"}])");
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    EXPECT_EQ(r.prompt, R"([{"name": "get_time"}]|system:be brief;user:hi;)");
}

// raise_exception rejects the conversation with the template's message; a template the engine cannot
// run is formatted by llama.cpp's matcher, after a WARN line that names the construct and its line.
TEST(ChatTemplate, RaisedErrorsAndEngineFallback) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    CreateOptions raising;
    raising.chat_template = "{% if messages[0].role == 'system' %}{{ raise_exception('System role not supported') }}"
                            "{% endif %}{{ messages[0].content }}";
    Llm a;
    ASSERT_EQ(a.create(model, raising), ZELKO_SUCCESS);
    Logs::clear();
    const Applied raised = apply(a.get(), kChat, true);
    EXPECT_EQ(raised.status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_FALSE(raised.has_prompt);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: chat template rejected the conversation: System role not supported"))
        << Logs::dump();
    // A rejection belongs to one conversation: the same handle formats the next, whose first
    // message is from the user.
    const Applied fine = apply(a.get(), {{"user", "hi"}}, true);
    ASSERT_EQ(fine.status, ZELKO_SUCCESS);
    EXPECT_EQ(fine.prompt, "hi");

    // ChatML the matcher recognises, with an include the sandbox refuses on line 4.
    CreateOptions refused;
    refused.chat_template = "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}"
                            "<|im_end|>\n{% endfor %}\n{% include 'x' %}{% if add_generation_prompt %}<|im_start|>"
                            "assistant\n{% endif %}";
    Llm b;
    ASSERT_EQ(b.create(model, refused), ZELKO_SUCCESS);
    Logs::clear();
    const Applied fallback = apply(b.get(), kChat, true);
    ASSERT_EQ(fallback.status, ZELKO_SUCCESS);
    EXPECT_EQ(fallback.prompt, llama_reference(refused.chat_template, kChat, true));
    const auto warnings = Logs::with_prefix("llama_cpp: chat template not rendered");
    // An assertion, because the next lines index the first warning; it also requires that the
    // fallback is reported just once.
    ASSERT_EQ(warnings.size(), 1u) << Logs::dump();
    EXPECT_EQ(warnings[0].level, ZELKO_LOG_WARN);
    EXPECT_NE(warnings[0].message.find("at line 4, 'include'"), std::string::npos) << warnings[0].message;
}
