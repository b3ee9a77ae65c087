// Hostile callers on a real model: grammars built to exhaust llama.cpp's parser or to leave no token,
// sizes that would exhaust memory or threads, callbacks and log sinks that call back into the interface.
#include <atomic>
#include <climits>
#include <string>

#include "llm_support.h"
#include "small_stack.h"

using namespace llmtest;

namespace {

Result run_grammar(zelko_LLM* handle, const std::string& grammar, float temperature, int max_tokens = 8) {
    zelko_SamplerConfig s{};
    s.grammar = grammar.c_str();
    s.temperature = temperature;
    s.seed = 7;
    Request request;
    request.prompt = "hello";
    request.max_tokens = max_tokens;
    request.sampler = &s;
    return generate(handle, request);
}

std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// A chain of `n` rules, each referring to the next after a character.
std::string rule_chain(int n) {
    std::string out = "root ::= r0\n";
    for (int i = 0; i < n; ++i) out += "r" + std::to_string(i) + " ::= \"a\" r" + std::to_string(i + 1) + "?\n";
    out += "r" + std::to_string(n) + " ::= \"b\"\n";
    return out;
}

// A chain of `n` rules from "root", each beginning with a reference to the next: llama.cpp follows it
// before reading a character.
std::string left_chain(int n) {
    std::string out = "root ::= r1 \"a\" | \"b\"\n";
    for (int i = 1; i + 1 < n; ++i) {
        out += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"a\" | \"b\"\n";
    }
    out += "r" + std::to_string(n - 1) + " ::= \"c\"\n";
    return out;
}

// `n` literal alternatives that share their first character, all open at the first step.
std::string alternatives(int n) {
    std::string out = "root ::= \"x0\"";
    for (int i = 1; i < n; ++i) out += " | \"x" + std::to_string(i) + "\"";
    return out;
}

// Rules that each match twice their predecessor: 2^levels alternatives open at the first step, in a few
// hundred bytes.
std::string doubling(int levels) {
    std::string out = "root ::= r" + std::to_string(levels) + " \"z\"\nr0 ::= \"a\" | \"b\" | \"\"\n";
    for (int i = 1; i <= levels; ++i) {
        out += "r" + std::to_string(i) + " ::= r" + std::to_string(i - 1) + " r" + std::to_string(i - 1) + "\n";
    }
    return out;
}

// `rules` rules of `each` one-letter alternatives behind their own prefixes: few open at once, many in all.
std::string spread_alternatives(int rules, int each) {
    std::string out = "root ::= \"p0\" g0";
    for (int r = 1; r < rules; ++r) out += " | \"p" + std::to_string(r) + "\" g" + std::to_string(r);
    for (int r = 0; r < rules; ++r) {
        out += "\ng" + std::to_string(r) + " ::= \"a\"";
        for (int i = 1; i < each; ++i) out += std::string(" | \"") + static_cast<char>('a' + i % 26) + "\"";
    }
    return out;
}

}  // namespace

TEST(HostileGrammar, LimitsAreCheckedBeforeLlamaCppParses) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    struct Row {
        const char* what;
        std::string grammar;
        const char* line; // expected ERROR line
    };
    const Row rows[] = {
        {"deeply nested groups", "root ::= " + repeated("(", 100000) + "\"a\"" + repeated(")", 100000),
         "llama_cpp: GBNF grammar refused: groups nested deeper than 128"},
        {"long chain of rules", left_chain(5000), "llama_cpp: GBNF grammar refused: rule references chained deeper than 256"},
        // A repetition of something that can match the empty text chains its rules the same way.
        {"long chain of repetition rules", "root ::= (\"a\" | \"\"){0,1000}",
         "llama_cpp: GBNF grammar refused: rule references chained deeper than 256"},
        {"huge repetition", "root ::= \"a\"{0,100000000}", "llama_cpp: GBNF grammar refused: repetition count above 2000"},
        // llama.cpp's expansion loop runs away (gigabytes, minutes) on a maximum below the minimum.
        {"repetition maximum below its minimum", "root ::= item (\",\" item){5,3}\nitem ::= [a-z]",
         "llama_cpp: GBNF grammar refused: repetition {5,3} whose maximum is below its minimum"},
        {"many repetitions", "root ::= " + repeated("\"a\"{1000} ", 300),
         "llama_cpp: GBNF grammar refused: repetitions writing out more than 200000 copies in all"},
        {"text too long", "root ::= \"a\"" + std::string(5u << 20, ' '),
         "llama_cpp: GBNF grammar refused: text longer than 4194304 bytes"},
        // Each level of a repeated repetition multiplies what checking a token costs (found by fuzzing:
        // 55 stacked "+" ran for minutes on one token).
        {"stacked repetitions", "root ::= [a-z]" + repeated("+", 55), "llama_cpp: GBNF grammar refused: a repetition of a repetition"},
        {"repeated group of a repetition", "root ::= ((\"a\"* ) )+",
         "llama_cpp: GBNF grammar refused: a repetition of a repetition"},
        {"repeated alternative of a repetition", "root ::= (\"x\"+ | \"y\")*",
         "llama_cpp: GBNF grammar refused: a repetition of a repetition"},
        {"counted repetition of an optional", "root ::= [a-z]? {2,5}",
         "llama_cpp: GBNF grammar refused: a repetition of a repetition"},
        // llama.cpp's first step compares every stack with every other: minutes for these two.
        {"100,000 alternatives", alternatives(100000),
         "llama_cpp: GBNF grammar refused: more than 8192 alternatives open before a character is read"},
        {"alternatives doubling from rule to rule", doubling(16),
         "llama_cpp: GBNF grammar refused: more than 8192 alternatives open before a character is read"},
        // llama.cpp finds left recursion only through rules with an empty alternative of their own; through
        // "b ::= c" it expands the stacks until memory runs out.
        {"left recursion through a rule that matches the empty text",
         "root ::= b root \"x\" | \"y\"\nb ::= c\nc ::= \"\"",
         "llama_cpp: GBNF grammar refused: rule 'root' refers to itself before reading a character"},
        // Five copies of a thousand-character literal a thousand times: five million elements.
        {"repetitions writing out millions of elements",
         "root ::= " + repeated("\"" + std::string(1000, 'a') + "\"{1000} ", 5),
         "llama_cpp: GBNF grammar refused: more than 4194304 elements with repetitions written out"},
        {"many rules", "root ::= " + repeated("() ", 300000), "llama_cpp: GBNF grammar refused: more than 262144 rules"},
        {"many alternatives in all", spread_alternatives(1100, 480),
         "llama_cpp: GBNF grammar refused: more than 524288 alternatives in all"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Logs::clear();
        const Result r = run_grammar(llm.get(), row.grammar, 0.0f);
        EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
        EXPECT_TRUE(Logs::has_exact(row.line)) << Logs::dump();
    }
    // At the limits, grammars still work.
    Logs::clear();
    EXPECT_EQ(run_grammar(llm.get(), "root ::= " + repeated("(", 128) + "\"a\"" + repeated(")", 128), 0.0f).status,
              ZELKO_SUCCESS)
        << Logs::dump();
    EXPECT_EQ(run_grammar(llm.get(), left_chain(256), 0.0f).status, ZELKO_SUCCESS) << Logs::dump();
    // References after a character cost llama.cpp no stack, however long the chain.
    EXPECT_EQ(run_grammar(llm.get(), rule_chain(5000), 0.0f).status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(run_grammar(llm.get(), "root ::= \"a\"{0,2000}", 0.0f).status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(run_grammar(llm.get(), alternatives(8192), 0.0f).status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(run_grammar(llm.get(), spread_alternatives(500, 500), 0.0f).status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(run_grammar(llm.get(), "root ::= \"a\"{2,2} \"b\"{1,} \"c\"{0,}", 0.0f).status, ZELKO_SUCCESS)
        << Logs::dump();
    // Repetitions that cannot split a run more ways: an optional or exact count around one, one inside a
    // longer group, one beside an alternative. Then a repetition that comes back to itself before a
    // character, as the last symbol of its rule (the group can match the empty text): llama.cpp meets a
    // stack it has seen and stops.
    for (const char* grammar : {"root ::= ([a-z]+)? [a-z]{3}+ \"b\"", "root ::= ([a-z]+ \",\")+ (\"x\" | \"yz\")*",
                                "root ::= item+\nitem ::= [a-z]+ \" \"",
                                "root ::= (comment | ws)* \".\"\ncomment ::= \"#\" [a-z]*\nws ::= [ \\t]*"}) {
        SCOPED_TRACE(grammar);
        EXPECT_EQ(run_grammar(llm.get(), grammar, 0.0f).status, ZELKO_SUCCESS) << Logs::dump();
    }
}

// llama.cpp's parser recurses once per nested group and its left-recursion check once per rule of a chain
// of first symbols: grammars at both limits load and generate on the smallest stack an application may
// give the threads that call.
TEST(HostileGrammar, GrammarsAtTheDepthLimitsRunOnASmallStack) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const std::string nested = "root ::= " + repeated("(", 128) + "[a-z]+ \" \"" + repeated(")", 128) + " \".\"";
    for (const std::string& grammar : {nested, left_chain(256)}) {
        SCOPED_TRACE(grammar.substr(0, 40));
        Logs::clear();
        Result r;
        const auto generate_there = [&] { r = run_grammar(llm.get(), grammar, 0.0f); };
        ASSERT_TRUE(zelko_test::run_on_stack(zelko_test::kSmallStackBytes, generate_there));
        EXPECT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
        EXPECT_GE(r.out.generated_tokens, 2) << r.text;
    }
}

// A grammar whose ambiguity hides behind a rule reference passes the text checks; checking its tokens then
// grows exponentially, and the generation stops at the per-token budget with what it delivered so far.
TEST(HostileGrammar, AmbiguousGrammarStopsAtTheCheckBudget) {
    LLMTEST_REQUIRE(model, shared_model, "llama-2-tiny-random.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    Logs::clear();
    const Result r = run_grammar(llm.get(), "root ::= ([a-z] root?)+", 0.0f, 64);
    EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: the grammar is too ambiguous to check: one token took longer than 1000 ms"))
        << Logs::dump();
    // The handle goes on serving.
    EXPECT_EQ(run_grammar(llm.get(), "root ::= [a-z]+", 0.0f, 4).status, ZELKO_SUCCESS) << Logs::dump();
}

// Grammars that parse but admit no token stop with a status at any temperature, never with an abort.
TEST(HostileGrammar, NoTokenLeftStopsWithAStatus) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // Also on a handle with several sequences, whose calls are sampled by the shared decode step.
    CreateOptions shared;
    shared.n_seq_max = 2;
    Llm together;
    ASSERT_EQ(together.create(model, shared), ZELKO_SUCCESS);
    for (zelko_LLM* handle : {llm.get(), together.get()}) {
        for (const char* grammar : {"root ::= [z-a]", "root ::= \"a\" [\\x00]"}) {
            for (const float temperature : {0.0f, 0.9f}) {
                SCOPED_TRACE(std::string(grammar) + " at " + std::to_string(temperature) +
                             (handle == together.get() ? " on two sequences" : ""));
                Logs::clear();
                const Result r = run_grammar(handle, grammar, temperature);
                EXPECT_EQ(r.status, ZELKO_ERROR_GENERATION);
                EXPECT_TRUE(Logs::has_exact("llama_cpp: the grammar admits no next token")) << Logs::dump();
            }
        }
    }
    // An empty grammar file is a grammar without a root, as one made of comments only.
    const std::string empty_file = scratch_dir() + "/empty.gbnf";
    const std::string comment_file = scratch_dir() + "/comment.gbnf";
    write_file(empty_file, "");
    write_file(comment_file, "# nothing here\n");
    for (const std::string& path : {empty_file, comment_file}) {
        SCOPED_TRACE(path);
        zelko_SamplerConfig s{};
        s.grammar_path = path.c_str();
        Request request;
        request.prompt = "hello";
        request.max_tokens = 4;
        request.sampler = &s;
        Logs::clear();
        EXPECT_EQ(generate(llm.get(), request).status, ZELKO_ERROR_INVALID_INPUT);
        EXPECT_TRUE(Logs::has_exact("llama_cpp: invalid GBNF grammar")) << Logs::dump();
    }
    EXPECT_EQ(run_grammar(llm.get(), "root ::= \"a\"", 0.9f).status, ZELKO_SUCCESS);
}

TEST(HostileSizes, ContextAndThreadsAreBoundedBeforeAllocating) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    {
        Llm llm;
        CreateOptions options;
        options.n_ctx = INT_MAX;
        Logs::clear();
        EXPECT_EQ(llm.create(model, options), ZELKO_ERROR_CONTEXT_LENGTH);
        bool named = false;
        for (const auto& line : Logs::all())
            if (line.level == ZELKO_LOG_ERROR && line.message.find("n_ctx 2147483647 needs") != std::string::npos)
                named = true;
        EXPECT_TRUE(named) << Logs::dump();
    }
    {
        Llm llm;
        CreateOptions options;
        options.n_threads = 100000;
        Logs::clear();
        ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS) << Logs::dump();
        EXPECT_TRUE(Logs::has_exact("llama_cpp: n_threads 100000 is above the maximum; using 256")) << Logs::dump();
        // Not run: even the clamped pool would spin 256 threads on a small test machine.
    }
}

namespace {

struct SelfCall {
    zelko_LLM* handle = nullptr;
    int destroy_status = 1;
    int generate_status = 1;
    int reset_status = 1;
    std::string text;

    static bool on_token(const char*, void* user_data) {
        auto* self = static_cast<SelfCall*>(user_data);
        if (self->destroy_status == 1) {
            self->destroy_status = zelko_llm_destroy(self->handle);
            self->text = zelko_last_error_message();
            zelko_LlmGenerateInput in{};
            in.prompt = "x";
            zelko_LlmGenerateOutput out{};
            self->generate_status = zelko_llm_generate(self->handle, &in, &out);
            zelko_free(out.text);
            self->reset_status = zelko_llm_reset(self->handle);
        }
        return true;
    }
};

std::atomic<zelko_LLM*> g_sink_handle{nullptr};
std::atomic<int> g_sink_calls{0};

void calling_sink(zelko_LogLevel level, const char* line) {
    zelko_test::Logs::sink(level, line);
    ++g_sink_calls;
    zelko_GetPluginListOutput list{};
    if (zelko_get_plugin_list(&list) == ZELKO_SUCCESS) zelko_free(list.plugin_ids);
    zelko_get_plugin_version("llama_cpp");
    if (zelko_LLM* handle = g_sink_handle.load()) {
        zelko_LlmRuntimeStats stats{};
        zelko_llm_get_runtime_stats(handle, &stats);
    }
}

}  // namespace

// The callback of a real generation destroys, generates on and resets its own handle: all refused.
TEST(HostileCallers, CallbackCallsOnItsOwnHandleAreBusy) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    SelfCall self;
    self.handle = llm.get();
    zelko_LlmGenerateInput in{};
    in.prompt = "hello";
    in.on_token = &SelfCall::on_token;
    in.user_data = &self;
    zelko_GenerationConfig config{};
    config.max_tokens = 4;
    in.config = &config;
    zelko_LlmGenerateOutput out{};
    EXPECT_EQ(zelko_llm_generate(llm.get(), &in, &out), ZELKO_SUCCESS);
    zelko_free(out.text);
    EXPECT_EQ(self.destroy_status, ZELKO_ERROR_BUSY);
    EXPECT_EQ(self.generate_status, ZELKO_ERROR_BUSY);
    EXPECT_EQ(self.reset_status, ZELKO_ERROR_BUSY);
    EXPECT_NE(self.text.find("inside a callback"), std::string::npos) << self.text;
    EXPECT_EQ(llm.reset(), ZELKO_SUCCESS);
}

// A sink that lists plug-ins and asks the generating handle for its statistics on every line, through a
// create, a generation and a destroy: everything finishes.
TEST(HostileCallers, LogSinkCallingTheInterfaceTerminates) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    zelko_set_log(&calling_sink);
    {
        Llm llm;
        ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
        g_sink_handle = llm.get();
        Request request;
        request.prompt = "hello";
        request.max_tokens = 4;
        EXPECT_EQ(generate(llm.get(), request).status, ZELKO_SUCCESS);
        g_sink_handle = nullptr;
    }
    zelko_set_log(&zelko_test::Logs::sink);
    EXPECT_GT(g_sink_calls.load(), 0);
}
