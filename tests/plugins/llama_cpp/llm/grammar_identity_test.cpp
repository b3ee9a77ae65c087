// Constrained greedy output through the public C API against llama.cpp's own tool: llama-completion given
// the same model, prompt and GBNF text (the JSON grammar of json_mode, the converter's grammar of a JSON
// Schema, small grammars where the model's first choice is mostly refused) must write the same bytes.
#include <cstdio>
#include <string>

#include "common/sampler_chain.h"
#include "llm_support.h"
#include "schema_grammar/schema_grammar.h"

using namespace llmtest;

namespace {

constexpr const char* kIntArray =
    "root ::= \"[\" ws int (\",\" ws int)* \"]\"\nint ::= \"-\"? ([0-9] | [1-9] [0-9]{0,15})\n"
    "ws ::= | \" \" | \"\\n\" [ \\t]{0,20}\n";
constexpr const char* kSchema =
    R"({"type":"object","properties":{"kind":{"enum":["cat","dog"]},"age":{"type":"integer","minimum":0},)"
    R"("home":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}},)"
    R"("required":["kind","age","home"],"additionalProperties":false})";

// llama-completion's output without its end marker and trailing line feeds (trimmed alike on both sides).
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string marker = " [end of text]";
    if (text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0) {
        text.resize(text.size() - marker.size());
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// llama-completion prints through a logging thread that can lose its last lines when the tool exits
// (as the shared models' notes say of llama-embedding). Its timing lines come last through the same
// thread: a run whose log holds them wrote all of its text, and a run that lost them is made again.
bool llama_completion(const std::string& model, const std::string& prompt, const std::string& grammar_file,
                      int max_tokens, std::string& out) {
    const std::string log = grammar_file + ".log";
    const std::string command = "llama-completion -m '" + model + "' -t 1 -ngl 0 --temp 0 -n " +
                                std::to_string(max_tokens) + " -p '" + prompt +
                                "' -no-cnv --no-warmup --no-display-prompt --grammar-file '" + grammar_file +
                                "' 2>'" + log + "'";
    for (int run = 0; run < 8; ++run) {
        out.clear();
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return false;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        if (pclose(pipe) != 0) return false;
        if (read_file(log).find("total time") != std::string::npos) return true;
    }
    return false;
}

struct IdentityCase {
    const char* name;
    const char* model;
    bool shared;  // in ZELKO_SHARED_MODELS, else a generated fixture
    const char* source;  // "json_mode", "schema" or a GBNF text
};

class ConstrainedGreedy : public ::testing::TestWithParam<IdentityCase> {};

}  // namespace

TEST_P(ConstrainedGreedy, TextEqualsLlamaCompletionWithTheSameGrammar) {
    const IdentityCase c = GetParam();
    const std::string model = c.shared ? shared_model(c.model) : fixture(c.model);
    if (model.empty()) GTEST_SKIP() << "model " << c.model << " not found: skipped";
    const std::string source = c.source;
    zelko_SamplerConfig s{};
    std::string gbnf;
    if (source == "json_mode") {
        s.json_mode = true;
        gbnf = zelko::llama_plugin::kJsonGrammar;
    } else if (source == "schema") {
        s.json_schema = kSchema;
        int status = 0;
        gbnf = zelko::llama_plugin::schema_to_gbnf(kSchema, status);
        ASSERT_FALSE(gbnf.empty());
    } else {
        s.grammar = c.source;
        gbnf = c.source;
    }
    const std::string file = scratch_dir() + "/" + c.name + ".gbnf";
    write_file(file, gbnf);
    const char* prompt = "Once upon a time";
    constexpr int kTokens = 96;

    std::string expected;
    const Result r = [&] {
        Llm llm;
        EXPECT_EQ(llm.create(model), ZELKO_SUCCESS);
        Request request;
        request.prompt = prompt;
        request.max_tokens = kTokens;
        request.sampler = &s;
        return generate(llm.get(), request);
    }();
    ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
    ASSERT_TRUE(llama_completion(model, prompt, file, kTokens, expected))
        << "llama-completion failed, or lost the end of its output in every run";
    // Only a trailing incomplete character differs: the back-end holds it back.
    EXPECT_EQ(hex(trimmed(r.streamed())), hex(trimmed(expected))) << r.text;
}

INSTANTIATE_TEST_SUITE_P(
    Models, ConstrainedGreedy,
    ::testing::Values(IdentityCase{"stories_json", "stories260K.gguf", true, "json_mode"},
                      IdentityCase{"stories_schema", "stories260K.gguf", true, "schema"},
                      IdentityCase{"stories_ints", "stories260K.gguf", true, kIntArray},
                      IdentityCase{"llama2_json", "llama-2-tiny-random.gguf", true, "json_mode"},
                      IdentityCase{"llama2_schema", "llama-2-tiny-random.gguf", true, "schema"},
                      IdentityCase{"llama2_ints", "llama-2-tiny-random.gguf", true, kIntArray},
                      IdentityCase{"bpe_json", "llm-bpe.gguf", false, "json_mode"},
                      IdentityCase{"bpe_ints", "llm-bpe.gguf", false, kIntArray},
                      IdentityCase{"bpe_words", "llm-bpe.gguf", false, "root ::= ([a-z]+ \" \")+ \"end\""}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });
