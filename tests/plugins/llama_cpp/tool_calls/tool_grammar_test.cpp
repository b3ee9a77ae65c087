// Call grammars through llama.cpp's own grammar sampler: each template's rendering of a past call is a text
// the grammar of its family accepts, and what breaks the schema, the choice or the call count is refused.
#include <gtest/gtest.h>
#include <llama.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/chat_generation.h"
#include "common/sampler_chain.h"
#include "template_cases.h"
#include "test_files.h"
#include "tool_calls/tool_format.h"
#include "tool_calls/tool_grammar.h"
#include "zelko/common.h"

namespace {

using namespace zelko::llama_plugin;
using Json = nlohmann::ordered_json;
using Mode = ToolChoice::Mode;

// Builds call grammars with build_tool_grammar, compiles them with llama.cpp's grammar sampler and
// runs sample texts through them one byte token at a time. byte_vocab loads the vocabulary once,
// byte_tokens turns a byte into a token, and accepts walks a whole text, asking allowed before
// each step and once more at the end. Most checks take their grammar text from grammar_for; those
// that need the trigger patterns or an error status call build_tool_grammar themselves. byte_vocab
// may be null, so a test that runs a sampler has to pass REQUIRE_VOCAB before it touches
// byte_tokens.
struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};
struct SamplerFree {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

// A real vocabulary with a byte token for every byte, loaded without weights.
const llama_vocab* byte_vocab() {
    // The lambda runs on the first call only and its result is kept for the process, null
    // included, so a missing file is not looked up again. The static owns the model; the
    // vocabulary handed out belongs to it and must not be freed by callers.
    static const std::unique_ptr<llama_model, ModelFree> model = []() -> std::unique_ptr<llama_model, ModelFree> {
        // The log callback is global to llama.cpp, so from here on its output is silent for the
        // whole process.
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        llama_backend_init();
        const std::string path = zelko_test::model_file("ZELKO_SHARED_MODELS", "llama-2-tiny-random.gguf");
        if (path.empty()) return nullptr;
        llama_model_params params = llama_model_default_params();
        // A grammar sampler needs the token texts but never evaluates the model, so the tensors
        // can stay unread.
        params.vocab_only = true;
        return std::unique_ptr<llama_model, ModelFree>(llama_model_load_from_file(path.c_str(), params));
    }();
    return model ? llama_model_get_vocab(model.get()) : nullptr;
}

// For every byte, a token whose text is that byte alone.
const std::vector<llama_token>& byte_tokens() {
    // Built once from byte_vocab, which must not be null by then. A byte that no token spells
    // alone would stay LLAMA_TOKEN_NULL.
    static const std::vector<llama_token> tokens = [] {
        const llama_vocab* vocab = byte_vocab();
        std::vector<llama_token> found(256, LLAMA_TOKEN_NULL);
        for (llama_token t = 0; t < llama_vocab_n_tokens(vocab); ++t) {
            char piece[8];
            // A piece that does not fit the buffer gives a negative length and a control token
            // gives no text when special is false, so only tokens that print exactly one byte pass
            // this test.
            if (llama_token_to_piece(vocab, t, piece, sizeof piece, 0, false) == 1) {
                auto& slot = found[static_cast<unsigned char>(piece[0])];
                // Several tokens can print the same byte; the one with the lowest id is kept,
                // which makes the table the same on each run.
                if (slot == LLAMA_TOKEN_NULL) slot = t;
            }
        }
        return found;
    }();
    return tokens;
}

// Asks whether the grammar would take this token next. Applying a sampler does not advance it, so
// several tokens can be tried at the same position, as the sampler chain test does with 'x' and
// 't'.
bool allowed(llama_sampler* sampler, llama_token token) {
    // The one candidate starts with logit 0. The grammar sampler marks a refused token by setting
    // its logit to minus infinity, so an infinite logit afterwards means refusal.
    llama_token_data data{token, 0.0f, 0.0f};
    llama_token_data_array candidates{&data, 1, -1, false};
    llama_sampler_apply(sampler, &candidates);
    return !std::isinf(data.logit);
}

// Feeds `text` one byte token at a time; true when every byte passes and the grammar may end there.
bool accepts(const std::string& grammar, const std::string& text) {
    const llama_vocab* vocab = byte_vocab();
    const std::vector<llama_token>& byte_token = byte_tokens();
    // A grammar that does not parse gives a null sampler and so counts as refusing the text. An
    // EXPECT_FALSE on a grammar therefore says something only next to an EXPECT_TRUE on the same
    // grammar.
    const SamplerPtr sampler(llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
    if (!sampler) return false;
    for (const char c : text) {
        const llama_token token = byte_token[static_cast<unsigned char>(c)];
        // The question comes before the accept, because accepting moves the grammar forward and is
        // meant for tokens it allows.
        if (!allowed(sampler.get(), token)) return false;
        llama_sampler_accept(sampler.get(), token);
    }
    // End of sequence is allowed only where the root rule can be complete. A text cut off after
    // its opening marker passes each byte above and is still refused here.
    return allowed(sampler.get(), llama_vocab_eos(vocab));
}

// The two names share the start "get_", which the sampler chain test relies on. get_time has an
// optional integer beside its required string, so both a missing and a wrongly typed argument can
// be tried. The last field is the strict flag, off here.
const std::vector<ToolSpec> kTools = {
    {"get_weather", R"({"type": "object", "properties": {"location": {"type": "string"}}, "required": ["location"]})",
     false},
    {"get_time",
     R"({"type": "object", "properties": {"city": {"type": "string"}, "utc_offset": {"type": "integer"}}, "required": ["city"]})",
     false},
};

// Returns the grammar text for kTools. The status is checked with EXPECT because ASSERT returns
// without a value and cannot be used in a function returning a string; after a failure the test
// goes on with whatever text was left.
std::string grammar_for(ToolFormat format, Mode mode, bool parallel = true, const std::string& prefix = "",
                        bool think = false, const std::string& name = "") {
    ToolGrammar grammar;
    EXPECT_EQ(build_tool_grammar(format, kTools, ToolChoice{mode, name}, parallel, prefix, think, grammar), ZELKO_SUCCESS);
    return grammar.gbnf;
}

// A macro and not a function, since GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and let the test run on without a vocabulary.
#define REQUIRE_VOCAB() \
    if (byte_vocab() == nullptr) GTEST_SKIP() << "$ZELKO_SHARED_MODELS/llama-2-tiny-random.gguf is not available"

TEST(ToolGrammar, AcceptsWhatEachTemplateWrites) {
    REQUIRE_VOCAB();
    const std::string rendered = tool_call_test::rendered_cases();
    if (rendered.empty()) GTEST_SKIP() << "python3 with jinja2 or the templates are not available";
    std::size_t checked = 0;
    for (const Json& item : Json::parse(rendered)) {
        const std::string file = item["file"].get<std::string>();
        // Phi-4's template writes past calls as whole OpenAI objects, unlike the form its prompt asks for.
        if (file.find("Phi-4") != std::string::npos) continue;
        SCOPED_TRACE(file);
        const std::string source = zelko_test::read_file(tool_call_test::templates_dir() + "/" + file);
        // Format, prefix and reasoning flag are all derived from the template source and its
        // rendered prompt, so no table of expected families has to be kept beside the templates.
        const ToolFormat format = recognise_tool_format(source);
        const std::string prompt = item["prompt"].get<std::string>();
        const std::string prefix = output_prefix_from_prompt(format, prompt);
        const bool think = source.find("<think>") != std::string::npos;
        // What the model writes after the prompt (the prefix is the prompt's part of it).
        std::string output = item["output"].get<std::string>();
        // With a call required, plain text cannot satisfy the grammar, so acceptance means the
        // rendered output was matched as a call.
        const std::string grammar = grammar_for(format, Mode::kRequired, true, prefix, think);
        EXPECT_TRUE(accepts(grammar, output)) << output << "\n" << grammar;
        ++checked;
    }
    // Guards against a loop that passes because it checked almost nothing, for instance when cases
    // go missing or more files are skipped above.
    EXPECT_GE(checked, 12u);
}

TEST(ToolGrammar, RefusesWhatTheChoiceRulesOut) {
    REQUIRE_VOCAB();
    const std::string weather = "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"location\": \"Paris\"}}\n</tool_call>";
    const std::string time = "<tool_call>\n{\"name\": \"get_time\", \"arguments\": {\"city\": \"Rome\"}}\n</tool_call>";
    const std::string required = grammar_for(ToolFormat::kHermes, Mode::kRequired);
    EXPECT_TRUE(accepts(required, weather));
    // grammar_for allows parallel calls unless told otherwise, so a second call after a newline
    // still fits.
    EXPECT_TRUE(accepts(required, weather + "\n" + time));
    EXPECT_FALSE(accepts(required, "It is sunny."));
    // Three ways to break the declared tools: a number where location must be a string, the
    // required location left out, and a function name that kTools does not have.
    EXPECT_FALSE(accepts(required, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"location\": 5}}\n</tool_call>"));
    EXPECT_FALSE(accepts(required, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {}}\n</tool_call>"));
    EXPECT_FALSE(accepts(required, "<tool_call>\n{\"name\": \"delete_all\", \"arguments\": {}}\n</tool_call>"));
    // One call only.
    const std::string single = grammar_for(ToolFormat::kHermes, Mode::kRequired, false);
    EXPECT_TRUE(accepts(single, weather));
    EXPECT_FALSE(accepts(single, weather + "\n" + time));
    // A named function: that one only.
    const std::string named = grammar_for(ToolFormat::kHermes, Mode::kNamed, true, "", false, "get_time");
    EXPECT_TRUE(accepts(named, time));
    EXPECT_FALSE(accepts(named, weather));
    // Reasoning the prompt opened comes first, then the call.
    const std::string thinking = grammar_for(ToolFormat::kHermes, Mode::kRequired, true, "<think>");
    EXPECT_TRUE(accepts(thinking, "Paris, then.\n</think>\n\n" + weather));
    EXPECT_FALSE(accepts(thinking, weather));
    // Qwen3-Coder: strings as text, numbers as JSON.
    const std::string xml = grammar_for(ToolFormat::kQwen3Coder, Mode::kRequired);
    // The city is written without quotes and may hold a space, while utc_offset must still read as
    // an integer: -5 passes, the word five does not.
    EXPECT_TRUE(accepts(xml, "<tool_call>\n<function=get_time>\n<parameter=city>\nNew York\n</parameter>\n<parameter=utc_offset>\n-5\n</parameter>\n</function>\n</tool_call>"));
    EXPECT_FALSE(accepts(xml, "<tool_call>\n<function=get_time>\n<parameter=city>\nRome\n</parameter>\n<parameter=utc_offset>\nfive\n</parameter>\n</function>\n</tool_call>"));
}

TEST(ToolGrammar, AutoWaitsForTheOpeningMarker) {
    REQUIRE_VOCAB();
    ToolGrammar grammar;
    ASSERT_EQ(build_tool_grammar(ToolFormat::kHermes, kTools, ToolChoice{Mode::kAuto, ""}, true, "", false, grammar),
              ZELKO_SUCCESS);
    // An ASSERT, because element 0 is read below.
    ASSERT_EQ(grammar.trigger_patterns.size(), 1u);
    // The grammar takes the text from the marker on.
    EXPECT_TRUE(accepts(grammar.gbnf, "<tool_call>\n{\"name\": \"get_time\", \"arguments\": {\"city\": \"Rome\"}}\n</tool_call>"));
    // The temporary vector of pointers lives until the end of this full expression, which covers
    // the call. The count of 1 belongs to that vector; the trailing null and 0 say there are no
    // trigger tokens. Only the compilation of grammar and pattern is checked here.
    const SamplerPtr lazy(llama_sampler_init_grammar_lazy_patterns(
        byte_vocab(), grammar.gbnf.c_str(), "root", std::vector<const char*>{grammar.trigger_patterns[0].c_str()}.data(), 1,
        nullptr, 0));
    EXPECT_NE(lazy, nullptr);
    // Families whose calls have no opening marker are not constrained under "auto"; "none" never is.
    ASSERT_EQ(build_tool_grammar(ToolFormat::kHarmony, kTools, ToolChoice{Mode::kAuto, ""}, true, "", false, grammar),
              ZELKO_SUCCESS);
    // The same ToolGrammar still held the Hermes text from the first build, so an empty string
    // here also shows that the builder replaces an earlier result.
    EXPECT_TRUE(grammar.gbnf.empty());
    ASSERT_EQ(build_tool_grammar(ToolFormat::kHermes, kTools, ToolChoice{Mode::kNone, ""}, true, "", false, grammar),
              ZELKO_SUCCESS);
    EXPECT_TRUE(grammar.gbnf.empty());
}

// A chat call's lazy grammar reaches the sampler chain: every token passes until the opening marker has been
// written, then only what continues a call.
TEST(ToolGrammar, LazyGrammarInTheSamplerChainWaitsForTheMarker) {
    REQUIRE_VOCAB();
    const llama_vocab* vocab = byte_vocab();
    const std::vector<llama_token>& byte_token = byte_tokens();
    ToolGrammar grammar;
    ASSERT_EQ(build_tool_grammar(ToolFormat::kHermes, kTools, ToolChoice{Mode::kAuto, ""}, true, "", false, grammar),
              ZELKO_SUCCESS);
    const LazyGrammar lazy{grammar.gbnf, grammar.trigger_patterns};
    const zelko_SamplerConfig settings{};
    int status = ZELKO_SUCCESS;
    // Declared outside the block so that the chain outlives the scope object: the grammar is
    // picked up while the chain is built and has to keep working after the scope has ended.
    SamplerChain chain;
    {
        const ScopedChatGeneration scope(&lazy, false);
        chain = make_sampler_chain(vocab, &settings, status, nullptr);
    }
    ASSERT_TRUE(chain) << status;
    ASSERT_TRUE(chain.has_grammar());
    // The test expects the grammar to be stage 0 and asks that stage directly, so the other
    // samplers of the chain cannot influence the logit that allowed looks at.
    llama_sampler* stage = llama_sampler_chain_get(chain.get(), 0);
    // Accepts without asking first, which is fine for these texts: before the marker the lazy
    // grammar takes anything, and after it they follow the call form.
    const auto feed = [&](const std::string& text) {
        for (const char c : text) llama_sampler_accept(stage, byte_token[static_cast<unsigned char>(c)]);
    };
    feed("Let me look. ");
    EXPECT_TRUE(allowed(stage, byte_token['x']));
    // Both tool names continue from "get_", one with 'w' and the other with 't', so 'x' is now
    // refused although it passed before the marker.
    feed("<tool_call>\n{\"name\": \"get_");
    EXPECT_FALSE(allowed(stage, byte_token['x']));
    EXPECT_TRUE(allowed(stage, byte_token['t']));
    // Outside the chat call's scope a chain has no grammar.
    EXPECT_FALSE(make_sampler_chain(vocab, &settings, status, nullptr).has_grammar());
}

TEST(ToolGrammar, SchemasTheConverterRefuses) {
    REQUIRE_VOCAB();
    const std::string refused = R"({"type": "object", "not": {}})";
    ToolGrammar grammar;
    // Not strict: any JSON object.
    ASSERT_EQ(build_tool_grammar(ToolFormat::kHermes, {{"odd", refused, false}}, ToolChoice{Mode::kRequired, ""}, true,
                                 "", false, grammar),
              ZELKO_SUCCESS);
    EXPECT_TRUE(accepts(grammar.gbnf, "<tool_call>\n{\"name\": \"odd\", \"arguments\": {\"x\": [1, true]}}\n</tool_call>"));
    // Strict: an error.
    EXPECT_EQ(build_tool_grammar(ToolFormat::kHermes, {{"odd", refused, true}}, ToolChoice{Mode::kRequired, ""}, true,
                                 "", false, grammar),
              ZELKO_ERROR_INVALID_INPUT);
    // Two requests that no grammar can satisfy: a named function that is not among the tools, and
    // a required call with an empty tool list. Both are errors even though nothing is strict.
    EXPECT_EQ(build_tool_grammar(ToolFormat::kHermes, kTools, ToolChoice{Mode::kNamed, "missing"}, true, "", false, grammar),
              ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(build_tool_grammar(ToolFormat::kHermes, {}, ToolChoice{Mode::kRequired, ""}, true, "", false, grammar),
              ZELKO_ERROR_INVALID_INPUT);
}

TEST(ToolGrammar, RuleNamesPrefixedOutsideLiterals) {
    // Needs no vocabulary, as only text is rewritten. root, a-b and c get the prefix; x and y in
    // the quoted literal, the a-z range, the {1,2} repetition and the words after # stay as they
    // are.
    EXPECT_EQ(prefix_rule_names("root ::= a-b \"x y\" [a-z]{1,2} c # d e\n", "t0-"),
              "t0-root ::= t0-a-b \"x y\" [a-z]{1,2} t0-c # d e\n");
}

}  // namespace
