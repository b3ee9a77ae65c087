// Sampler settings and output constraints through zelko_llm_generate: validation, the stages that must
// leave greedy decoding untouched, seeds, and the four grammar sources with their errors.
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "llm_support.h"

using namespace llmtest;

namespace {

// The default prompt of run_with. The greedy baselines below use it too, because a text comparison
// means something only when both sides start from the same prompt.
constexpr const char* kStory = "Once upon a time";
// Comparisons with NaN are false, so a range check of the form value < 0 || value > 1 lets it
// through. The refused table therefore lists NaN apart from the ordinary out-of-range numbers.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The request stores the address of the sampler, not a copy, so the config must live until
// generate returns. A temporary argument such as sampling(1.2f, seed) does, because it lasts to
// the end of the full expression.
Result run_with(zelko_LLM* handle, const zelko_SamplerConfig& sampler, int max_tokens = 24,
                const char* prompt = kStory) {
    Request request;
    request.prompt = prompt;
    request.max_tokens = max_tokens;
    request.sampler = &sampler;
    return generate(handle, request);
}

bool any_plugin_error() {
    // rfind with position 0 tests for a prefix without searching the rest of the message. The scan
    // covers whatever has been logged since the last Logs::clear(), so a caller clears first or it
    // sees lines of an earlier case.
    for (const auto& line : Logs::all())
        if (line.level == ZELKO_LOG_ERROR && line.message.rfind("llama_cpp: ", 0) == 0) return true;
    return false;
}

zelko_SamplerConfig sampling(float temperature, int32_t seed) {
    // Value initialisation zeroes the remaining fields, so a case built on this config differs
    // from it just in what its setter changes.
    zelko_SamplerConfig s{};
    s.temperature = temperature;
    s.seed = seed;
    return s;
}

} // namespace

// One handle serves both tables. Each row starts from the same accepted base config and applies
// its setter, so a refusal can be traced to that row's setting. The second table holds values on
// or near the edges that must still pass.
TEST(SamplerValidation, OutOfRangeValuesAreRefused) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    struct Case {
        const char* name;
        // The generic lambdas in the tables are instantiated for zelko_SamplerConfig& when they
        // are stored here. They edit the row's config in place, which lets one row set two fields.
        std::function<void(zelko_SamplerConfig&)> set;
    };
    // Numeric rows sit beyond an edge, such as min_p 1.01 for an upper limit of 1, or are not
    // finite. The last four rows name two constraint sources at once. Those with a grammar_path
    // expect INVALID_INPUT rather than the FILE_NOT_FOUND of an unreadable file, so the conflict
    // has to be found before the path matters.
    const std::vector<Case> refused = {
        {"temperature -0.1", [](auto& s) { s.temperature = -0.1f; }},
        {"temperature NaN", [](auto& s) { s.temperature = kNaN; }},
        {"temperature +inf", [](auto& s) { s.temperature = kInf; }},
        {"top_p 1.5", [](auto& s) { s.top_p = 1.5f; }},
        {"top_p -0.1", [](auto& s) { s.top_p = -0.1f; }},
        {"top_p NaN", [](auto& s) { s.top_p = kNaN; }},
        {"top_k -1", [](auto& s) { s.top_k = -1; }},
        {"min_p 1.01", [](auto& s) { s.min_p = 1.01f; }},
        {"min_p -0.01", [](auto& s) { s.min_p = -0.01f; }},
        {"min_p inf", [](auto& s) { s.min_p = kInf; }},
        {"repeat_penalty -0.5", [](auto& s) { s.repeat_penalty = -0.5f; }},
        {"repeat_penalty NaN", [](auto& s) { s.repeat_penalty = kNaN; }},
        {"repeat_penalty inf", [](auto& s) { s.repeat_penalty = kInf; }},
        {"presence_penalty NaN", [](auto& s) { s.presence_penalty = kNaN; }},
        {"presence_penalty -inf", [](auto& s) { s.presence_penalty = -kInf; }},
        {"frequency_penalty inf", [](auto& s) { s.frequency_penalty = kInf; }},
        {"frequency_penalty NaN", [](auto& s) { s.frequency_penalty = kNaN; }},
        {"grammar and grammar_path", [](auto& s) { s.grammar = "root ::= \"a\""; s.grammar_path = "/x.gbnf"; }},
        {"grammar and json_mode", [](auto& s) { s.grammar = "root ::= \"a\""; s.json_mode = true; }},
        {"json_mode and json_schema", [](auto& s) { s.json_mode = true; s.json_schema = "{}"; }},
        {"grammar_path and json_schema", [](auto& s) { s.grammar_path = "/x.gbnf"; s.json_schema = "{}"; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The base temperature is above 0 because top_k, top_p and min_p have no effect on greedy
        // decoding, as GreedyStaysGreedy checks.
        zelko_SamplerConfig s = sampling(0.7f, 3);
        c.set(s);
        Logs::clear();
        const Result r = run_with(llm.get(), s);
        EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
        // A refusal must come before any generation work: no text, no finish reason, no counted
        // prompt tokens and no streamed chunk.
        EXPECT_FALSE(r.has_text);
        EXPECT_FALSE(r.has_reason);
        EXPECT_EQ(r.out.prompt_tokens, 0);
        EXPECT_TRUE(r.chunks.empty());
        EXPECT_FALSE(any_plugin_error()) << "a refused setting logs nothing\n" << Logs::dump();
    }

    // The ends of the ranges are inclusive: top_p passes at 0 and at 1, min_p at 1. Negative zero
    // passes since -0.0f < 0 is false. Presence and frequency penalties may be negative, unlike
    // repeat_penalty.
    const std::vector<Case> accepted = {
        {"temperature -0.0", [](auto& s) { s.temperature = -0.0f; }},
        {"top_p 0", [](auto& s) { s.top_p = 0.0f; }},
        {"top_p 1", [](auto& s) { s.top_p = 1.0f; }},
        {"min_p 1", [](auto& s) { s.min_p = 1.0f; }},
        {"top_k 0", [](auto& s) { s.top_k = 0; }},
        {"repeat_penalty 0", [](auto& s) { s.repeat_penalty = 0.0f; }},
        {"negative presence and frequency", [](auto& s) { s.presence_penalty = -2.0f; s.frequency_penalty = -2.0f; }},
        {"empty grammar with json_mode", [](auto& s) { s.grammar = ""; s.grammar_path = ""; s.json_mode = true; }},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        zelko_SamplerConfig s = sampling(0.7f, 3);
        c.set(s);
        // Eight tokens are enough here, as only the status is checked and not the text.
        EXPECT_EQ(run_with(llm.get(), s, 8).status, ZELKO_SUCCESS) << Logs::dump();
    }
}

// Settings that must not change greedy decoding.
TEST(SamplerChain, GreedyStaysGreedy) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // The baseline uses kStory and 48 tokens, and the runs in the loop must keep to the same two
    // values or the texts would differ for that reason alone.
    const std::string expected = greedy(llm.get(), kStory, 48);
    struct Case {
        const char* name;
        zelko_SamplerConfig sampler;
    };
    // The temperature stays 0, so the most likely token is picked. Top-k, top-p and min-p keep
    // that token among their candidates, and a seed matters only where a random draw is made.
    zelko_SamplerConfig ignored_when_greedy{};
    ignored_when_greedy.top_k = 40;
    ignored_when_greedy.top_p = 0.9f;
    ignored_when_greedy.min_p = 0.2f;
    ignored_when_greedy.seed = 7;
    // -0.0f compares equal to 0.0f but has its sign bit set, so code that looks at the bits
    // instead of comparing values would treat the two differently.
    zelko_SamplerConfig negative_zero{};
    negative_zero.temperature = -0.0f;
    // A factor of 1.0 leaves the token scores as they are, so the text must match the run in which
    // the field is 0.
    zelko_SamplerConfig neutral_penalty{};
    neutral_penalty.repeat_penalty = 1.0f;
    for (const Case& c : {Case{"all zero", zelko_SamplerConfig{}}, Case{"top-k/top-p/seed at temperature 0", ignored_when_greedy},
                          Case{"temperature -0.0", negative_zero}, Case{"repeat penalty 1.0", neutral_penalty}}) {
        SCOPED_TRACE(c.name);
        const Result r = run_with(llm.get(), c.sampler, 48);
        ASSERT_EQ(r.status, ZELKO_SUCCESS);
        EXPECT_EQ(r.text, expected);
    }
}

// The penalty stage is really in the chain: a strong frequency penalty breaks the story's repetitions.
TEST(SamplerChain, PenaltiesChangeTheText) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // Penalties act on tokens that have already appeared, so this run is 96 tokens long, twice the
    // length used above, to give repetitions time to show up.
    const std::string plain = greedy(llm.get(), kStory, 96);
    // The temperature remains 0, so a different text comes from the penalties and not from a
    // random draw.
    zelko_SamplerConfig penalised{};
    penalised.frequency_penalty = 3.0f;
    penalised.presence_penalty = 3.0f;
    const Result r = run_with(llm.get(), penalised, 96);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    EXPECT_NE(r.text, plain);
}

TEST(SamplerChain, SeedsReproduceAndZeroIsFresh) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm a, b;
    ASSERT_EQ(a.create(model), ZELKO_SUCCESS);
    ASSERT_EQ(b.create(model), ZELKO_SUCCESS);
    // A temperature above 1 flattens the distribution, which makes it likely that different seeds
    // part ways within 48 tokens.
    const zelko_SamplerConfig seeded = sampling(1.2f, 42);
    const Result first = run_with(a.get(), seeded, 48);
    ASSERT_EQ(first.status, ZELKO_SUCCESS);
    EXPECT_EQ(run_with(b.get(), seeded, 48).text, first.text) << "same seed, another handle";
    // The reset removes the first run from the handle's history, so the second run is compared
    // from the same starting state.
    ASSERT_EQ(a.reset(), ZELKO_SUCCESS);
    EXPECT_EQ(run_with(a.get(), seeded, 48).text, first.text) << "same seed after reset";

    // The set keeps distinct texts. Two of the four seeds may happen to agree without failing the
    // test; it fails when all four give one text.
    std::set<std::string> seen;
    for (int32_t seed : {42, 43, 44, 45}) {
        ASSERT_EQ(a.reset(), ZELKO_SUCCESS);
        seen.insert(run_with(a.get(), sampling(1.2f, seed), 48).text);
    }
    EXPECT_GT(seen.size(), 1u) << "different seeds always gave the same text";

    // Zero and a negative seed both ask for a fresh draw. Five runs per value make a chance match
    // harmless: the check fails only if all five texts are equal. The reset before each run keeps
    // history from being the cause of a difference.
    for (int32_t fresh_seed : {0, -5}) {
        std::set<std::string> texts;
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(a.reset(), ZELKO_SUCCESS);
            texts.insert(run_with(a.get(), sampling(1.2f, fresh_seed), 48).text);
        }
        EXPECT_GT(texts.size(), 1u) << "seed " << fresh_seed << " must draw a fresh random seed per call";
    }
}

// ---- Grammars ------------------------------------------------------------------------------------------

TEST(Grammar, TextAndFileSources) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // The temperature is left at 0, so the choice among the tokens the grammar allows is
    // repeatable. The comparison of by_file with by_text at the end depends on that.
    zelko_SamplerConfig text{};
    text.grammar = "root ::= \"yes\" | \"no\"";
    const Result by_text = run_with(llm.get(), text, 16, "hello");
    ASSERT_EQ(by_text.status, ZELKO_SUCCESS) << Logs::dump();
    // Which of the two words comes out is up to the model, so either is accepted.
    EXPECT_TRUE(by_text.text == "yes" || by_text.text == "no") << by_text.text;
    // After a complete word the grammar has nothing left to match, so generation must end by
    // itself before the limit of 16 tokens.
    EXPECT_EQ(by_text.reason, "eos");

    const std::string path = scratch_dir() + "/yes-no.gbnf";
    // The file opens with a comment line that the parser has to skip; the rule below it is the
    // same as the text version.
    write_file(path, "# answers\nroot ::= \"yes\" | \"no\"\n");
    zelko_SamplerConfig file{};
    file.grammar_path = path.c_str();
    const Result by_file = run_with(llm.get(), file, 16, "hello");
    ASSERT_EQ(by_file.status, ZELKO_SUCCESS);
    EXPECT_EQ(by_file.text, by_text.text);
}

// The grammar file limit is 4 MiB exactly: one byte more is refused as unreadable, without a log line.
TEST(Grammar, FileSizeLimitAndMissingFile) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // The head ends with #, which starts a GBNF comment. The padding that follows falls inside it,
    // so the file grows without changing what the grammar accepts.
    const std::string head = "root ::= \"abc\"\n#";
    const std::string at_limit = scratch_dir() + "/limit.gbnf";
    const std::string over_limit = scratch_dir() + "/over.gbnf";
    // The head is 16 bytes long, so 4194304 - 16 - 1 = 4194287 padding characters and the closing
    // line feed bring the file to exactly 4194304 bytes.
    std::string content = head + std::string(4194304 - head.size() - 1, 'x') + "\n";
    ASSERT_EQ(content.size(), 4194304u);
    write_file(at_limit, content);
    // The extra byte goes right after the #, inside the comment. The grammar stays valid at
    // 4194305 bytes, which leaves the size as the reason for the refusal.
    content.insert(head.size(), "x");
    write_file(over_limit, content);

    zelko_SamplerConfig s{};
    s.grammar_path = at_limit.c_str();
    const Result ok = run_with(llm.get(), s, 16, "hello");
    ASSERT_EQ(ok.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(ok.text, "abc");

    // Three ways of being unreadable share one status: a file over the limit, a missing file and a
    // directory in place of a file.
    for (const std::string& path : {over_limit, scratch_dir() + "/missing.gbnf", scratch_dir()}) {
        SCOPED_TRACE(path);
        s.grammar_path = path.c_str();
        Logs::clear();
        const Result r = run_with(llm.get(), s, 16, "hello");
        EXPECT_EQ(r.status, ZELKO_ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(r.has_text);
        EXPECT_FALSE(any_plugin_error()) << Logs::dump();
    }
}

TEST(Grammar, InvalidGrammarsAreRefused) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const std::string bad_file = scratch_dir() + "/bad.gbnf";
    write_file(bad_file, "root ::= (\"a\"");
    // These fail for different reasons: an unterminated string, no root rule, a reference to an
    // undefined rule and a rule without a name. The caller still sees one status and one log line
    // for each.
    for (const char* grammar : {"root ::= \"abc", "answer ::= \"a\"", "root ::= undefined_rule", "::="}) {
        SCOPED_TRACE(grammar);
        zelko_SamplerConfig s{};
        s.grammar = grammar;
        Logs::clear();
        const Result r = run_with(llm.get(), s, 8, "hello");
        EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
        EXPECT_FALSE(r.has_text);
        EXPECT_EQ(Logs::count_exact("llama_cpp: invalid GBNF grammar"), 1) << Logs::dump();
    }
    zelko_SamplerConfig s{};
    // A file that can be read but not parsed gives INVALID_INPUT and a log line, whereas an
    // unreadable one gives FILE_NOT_FOUND and no plug-in error.
    s.grammar_path = bad_file.c_str();
    Logs::clear();
    EXPECT_EQ(run_with(llm.get(), s, 8, "hello").status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(Logs::count_exact("llama_cpp: invalid GBNF grammar"), 1) << Logs::dump();
    // The handle still generates afterwards.
    EXPECT_EQ(run_with(llm.get(), zelko_SamplerConfig{}, 8, "hello").status, ZELKO_SUCCESS);
}

// json_mode: whatever the model, the output is (the beginning of) one JSON object; a finished one parses.
TEST(Grammar, JsonModeWritesAnObject) {
    // Counts the outputs that ended on their own. Without the final check on it, the test could
    // pass with every object cut off and none of them parsed.
    int finished = 0;
    for (const char* name : {"stories260K.gguf", "llm-bpe.gguf", "llm-spm.gguf"}) {
        // The shared models are searched first, then the fixtures. A model found in neither place
        // is passed over and the loop goes on with the next name.
        std::string model = shared_model(name);
        if (model.empty()) model = fixture(name);
        if (model.empty()) continue;
        SCOPED_TRACE(name);
        Llm llm;
        ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
        zelko_SamplerConfig s{};
        s.json_mode = true;
        s.repeat_penalty = 1.3f; // the grammar stage comes first; the penalty stage follows it
        // The prompt already opens an object, but the grammar constrains the generated text alone,
        // so the output has to begin with its own brace.
        const Result r = run_with(llm.get(), s, 400, "{\"name\":");
        ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
        const auto first = r.text.find_first_not_of(" \t\n");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(r.text[first], '{') << r.text;
        // Output stopped by the 400-token limit may be an unfinished object, so parsing is
        // required only when the model reached the end token.
        if (r.reason == "eos") {
            ++finished;
            // With exceptions switched off, the parser reports bad input as a discarded value,
            // which the next line turns into a readable failure.
            const auto parsed = nlohmann::json::parse(r.text, nullptr, false);
            ASSERT_FALSE(parsed.is_discarded()) << r.text;
            EXPECT_TRUE(parsed.is_object()) << r.text;
        }
    }
    EXPECT_GT(finished, 0) << "no model closed its JSON object within the token limit";
}

// json_schema goes through the schema conversion: the output obeys the schema.
TEST(Grammar, JsonSchemaConstrainsTheOutput) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    zelko_SamplerConfig s{};
    // The schema allows a single value: n must be 7, ok must be true, both are required and
    // nothing may be added. The result can thus be compared with a fixed object whatever the model
    // prefers.
    s.json_schema = R"({"type":"object","properties":{"n":{"const":7},"ok":{"enum":[true]}},)"
                    R"("required":["n","ok"],"additionalProperties":false})";
    const Result r = run_with(llm.get(), s, 200, "hello");
    ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
    ASSERT_EQ(r.reason, "eos") << r.text;
    const auto parsed = nlohmann::json::parse(r.text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << r.text;
    // Comparing parsed values ignores whitespace and key order, which are not what this test is
    // about.
    EXPECT_EQ(parsed, nlohmann::json::parse(R"({"n":7,"ok":true})")) << r.text;

    // A schema need not describe an object. Here the output is a bare JSON string with its quotes,
    // and parsing removes them before the comparison with red and green.
    s.json_schema = R"({"enum":["red","green"]})";
    const Result e = run_with(llm.get(), s, 64, "hello");
    ASSERT_EQ(e.status, ZELKO_SUCCESS);
    const auto value = nlohmann::json::parse(e.text, nullptr, false);
    EXPECT_TRUE(value == "red" || value == "green") << e.text;
}

TEST(Grammar, JsonSchemaThatIsNotJsonIsRefused) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    zelko_SamplerConfig s{};
    // The schema text stops after a comma, so it fails as JSON before its meaning as a schema can
    // matter.
    s.json_schema = "{\"type\": \"object\",";
    Logs::clear();
    const Result r = run_with(llm.get(), s, 8, "hello");
    EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_FALSE(r.has_text);
    const auto lines = Logs::with_prefix("llama_cpp: JSON Schema rejected: ");
    ASSERT_EQ(lines.size(), 1u) << Logs::dump();
    EXPECT_EQ(lines[0].level, ZELKO_LOG_ERROR);
    // The message must be longer than its prefix, so some reason has to follow; the wording of
    // that reason is left open.
    EXPECT_GT(lines[0].message.size(), std::string("llama_cpp: JSON Schema rejected: ").size());
}
