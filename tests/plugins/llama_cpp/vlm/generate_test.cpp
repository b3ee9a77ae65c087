// Generation: stop strings, the callback's stop, the context's end, max_tokens, statistics, settings the
// back-end refuses, and the fresh context of every call; through the C API with the real plug-in.
#include <string>

#include "vlm_support.h"

namespace vlmtest {
namespace {

// Letters forever: the end token is never allowed, so only the limits under test end the generation. The
// letters are those no merge of the tiny vocabulary contains, so every token is exactly one letter.
const char kLettersForever[] = "root ::= [abcdfgjkmpqsuvxyz] root\n";

// Value-initialised, so the fields other than the grammar are zero. The config only points at
// kLettersForever; that array lives at namespace scope, so the returned copy stays usable for the
// whole run.
zelko_SamplerConfig letters() {
    zelko_SamplerConfig config{};
    config.grammar = kLettersForever;
    return config;
}

// Holds one handle per test. Loading is a call made by the test and not a SetUp, because the
// projector and the create options differ from test to test.
class VlmGenerate : public ::testing::Test {
protected:
    // GTEST_SKIP and ASSERT_EQ return from this function only, not from the test that called it.
    // Tests therefore go through LOAD, which looks at the outcome and leaves the test body as
    // well.
    void load(const char* mmproj_name, const CreateOptions& options = {}) {
        model = fixture("llm-bpe.gguf");
        mmproj = fixture(mmproj_name);
        png = fixture("image.png");
        wav = fixture("audio.wav");
        // All four files are required whatever the test uses, so a partly generated fixture set
        // skips a test instead of failing it halfway.
        if (model.empty() || mmproj.empty() || png.empty() || wav.empty()) {
            GTEST_SKIP() << "llm-bpe.gguf, " << mmproj_name << " or the generated media not found: skipped";
        }
        ASSERT_EQ(vlm.create(model, mmproj, options), ZELKO_SUCCESS) << Logs::dump();
    }
    // The paths stay available after creation because reference_greedy opens the model and the
    // projector again by path.
    std::string model, mmproj, png, wav;
    Vlm vlm;
    // Requests carry the address of this member, so it has to outlive each generate call; as a
    // fixture member it lives as long as the test.
    const zelko_SamplerConfig sampler = letters();
};

// Expands to two statements, the second an `if` that returns from the test body. It has to stand
// as a statement of its own in a void function, never as the unbraced body of another `if`. The
// variadic form lets a test pass create options after the projector name.
#define LOAD(...)                                   \
    load(__VA_ARGS__);                              \
    if (IsSkipped() || HasFatalFailure()) return

// A first run without stop strings yields 40 known letters. Three neighbouring ones then become
// the stop string of a second run, which must repeat the same letters up to that point for the
// comparison to hold.
TEST_F(VlmGenerate, StopStringSplitOverTokensEndsTheTextBeforeIt) {
    LOAD("mmproj-vision.gguf");
    const Request base{.prompt = "describe", .images = {png}, .max_tokens = 40, .sampler = &sampler};
    const Result free_run = generate(vlm.get(), base);
    ASSERT_EQ(free_run.status, ZELKO_SUCCESS);
    ASSERT_EQ(free_run.text.size(), 40u) << free_run.text;  // one letter per token under the grammar
    // Offset 1 puts the match almost at the start of the text, offset 17 well inside it, after
    // many chunks have already been streamed.
    for (const std::size_t at : {std::size_t{1}, std::size_t{17}}) {
        // One letter per token means three letters span three tokens. The match is complete only
        // with the third, so the first two must be held back from the callback until then.
        const std::string stop = free_run.text.substr(at, 3);
        SCOPED_TRACE("stop '" + stop + "'");
        Request request = base;
        // The empty entry must not count as a match, or the run would end before the expected
        // token count. "never-there" cannot occur, since the grammar has no "n", "e" or hyphen.
        // The real stop comes last, so the whole list has to be searched.
        request.stops = {"", "never-there", stop};
        const Result result = generate(vlm.get(), request);
        ASSERT_EQ(result.status, ZELKO_SUCCESS);
        // Searches for the first occurrence instead of cutting at `at`, because the letters may
        // repeat. With a text beginning "aaaa", offset 1 gives the stop "aaa", which is already
        // found at 0, so the expected text is empty.
        const std::string expected = free_run.text.substr(0, free_run.text.find(stop));
        EXPECT_EQ(result.text, expected);
        EXPECT_EQ(result.reason, "stop_sequence");
        EXPECT_EQ(result.streamed(), expected);  // no byte of the stop string ever reached the caller
        // The tokens that formed the stop string are counted although their text is dropped. A
        // stop first found at 17 gives 17 letters of text and 20 generated tokens.
        EXPECT_EQ(result.out.generated_tokens, static_cast<int64_t>(expected.size() + 3));
    }
}

TEST_F(VlmGenerate, CallbackStopKeepsWhatTheCallbackReceived) {
    LOAD("mmproj-vision.gguf");
    // Covers a stop on the very first chunk and one in mid-stream. Both lie far below the limit of
    // 30, so "length" cannot be the reason.
    for (const int stop_after : {1, 4}) {
        SCOPED_TRACE(stop_after);
        Request request{.prompt = "describe", .images = {png}, .max_tokens = 30, .sampler = &sampler};
        request.stop_after_chunks = stop_after;
        const Result result = generate(vlm.get(), request);
        ASSERT_EQ(result.status, ZELKO_SUCCESS);
        EXPECT_EQ(result.reason, "user");
        EXPECT_EQ(result.chunks.size(), static_cast<std::size_t>(stop_after));
        // Unlike a stop string, a stop by the callback removes nothing: the chunk that was
        // answered with the stop is part of the final text.
        EXPECT_EQ(result.text, result.streamed());
        // Chunks and tokens agree here because each token is one letter and no stop string makes
        // the back-end hold text back.
        EXPECT_EQ(result.out.generated_tokens, stop_after);
    }
}

TEST_F(VlmGenerate, MaxTokens) {
    LOAD("mmproj-vision.gguf");
    const Result five =
        generate(vlm.get(), {.prompt = "describe", .images = {png}, .max_tokens = 5, .sampler = &sampler});
    ASSERT_EQ(five.status, ZELKO_SUCCESS);
    EXPECT_EQ(five.reason, "length");
    EXPECT_EQ(five.out.generated_tokens, 5);
    EXPECT_EQ(five.text, five.streamed());
    // 0 means the default of 512.
    const Result unlimited =
        generate(vlm.get(), {.prompt = "describe", .images = {png}, .max_tokens = 0, .sampler = &sampler});
    ASSERT_EQ(unlimited.status, ZELKO_SUCCESS);
    EXPECT_EQ(unlimited.reason, "length");
    EXPECT_EQ(unlimited.out.generated_tokens, 512);
    // The limit must decide only where the text ends, not which tokens are picked, so the short
    // text is a prefix of the long one.
    EXPECT_EQ(unlimited.text.substr(0, 5), five.text);
}

// The context (256 positions) fills before max_tokens: success, and the text streamed so far is kept.
TEST_F(VlmGenerate, FullContextEndsWithContextLength) {
    // The limit of 1000 tokens is larger than the 256 positions, so the context has to run out
    // first.
    CreateOptions options;
    options.n_ctx = 256;
    LOAD("mmproj-vision.gguf", options);
    const Result result =
        generate(vlm.get(), {.prompt = "describe", .images = {png}, .max_tokens = 1000, .sampler = &sampler});
    ASSERT_EQ(result.status, ZELKO_SUCCESS);
    EXPECT_EQ(result.reason, "context_length");
    // The sum is exact: the last free position is used too. A prompt of 30 tokens, for example,
    // would leave room for 226 letters.
    EXPECT_EQ(result.out.prompt_tokens + result.out.generated_tokens, 256);
    EXPECT_EQ(result.text, result.streamed());
    // With one letter per token, equal sizes show that no counted token lost its text when the
    // context ended.
    EXPECT_EQ(result.text.size(), static_cast<std::size_t>(result.out.generated_tokens));
}

// With two sequences sequence 0 owns only half of the cells, so decoding runs out of room before the
// positions reach the context length: that is the end of the context too, not a failure.
TEST_F(VlmGenerate, DecodeWithoutRoomEndsWithContextLength) {
    // 512 cells shared by two sequences leave 256 for sequence 0. The limit of 1000 tokens again
    // lies beyond both numbers.
    CreateOptions options;
    options.n_ctx = 512;
    options.n_seq_max = 2;
    LOAD("mmproj-vision.gguf", options);
    const Result result =
        generate(vlm.get(), {.prompt = "describe", .images = {png}, .max_tokens = 1000, .sampler = &sampler});
    ASSERT_EQ(result.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(result.reason, "context_length");
    // The sum is 512 / 2, not 512, which shows that the run ended for want of cells and not at the
    // context length.
    EXPECT_EQ(result.out.prompt_tokens + result.out.generated_tokens, 256);
    EXPECT_FALSE(result.text.empty());
    EXPECT_EQ(result.text, result.streamed());
    // The next call starts from an empty context again.
    const Result again =
        generate(vlm.get(), {.prompt = "describe", .images = {png}, .max_tokens = 1000, .sampler = &sampler});
    ASSERT_EQ(again.status, ZELKO_SUCCESS);
    // Equal text means the second run got just as far as the first. Cells still held from the
    // first run would have left it less room, or none.
    EXPECT_EQ(again.text, result.text);
}

TEST_F(VlmGenerate, PromptLongerThanTheContextIsRefused) {
    CreateOptions options;
    options.n_ctx = 512;
    LOAD("mmproj-audio.gguf", options);
    // The file alone needs 750 positions and the context has 512, so the prompt is refused before
    // a token is generated.
    const Result result = generate(vlm.get(), {.prompt = "transcribe", .audio = {wav}});
    EXPECT_EQ(result.status, ZELKO_ERROR_CONTEXT_LENGTH);  // 750 audio tokens
    EXPECT_TRUE(all_zero(result.out));
    // The refusal must not harm the handle: a short prompt without media still works on it.
    const Result text_only = generate(vlm.get(), {.prompt = "hello"});
    EXPECT_EQ(text_only.status, ZELKO_SUCCESS);
}

// Every call starts from an empty context: the same call gives the same greedy text, whatever ran between.
TEST_F(VlmGenerate, EveryCallStartsFromAnEmptyContext) {
    LOAD("mmproj-audio.gguf");
    // No sampler is set, so the run uses the default settings, the ones reference_greedy is
    // compared with below.
    const Request heard{.prompt = "transcribe", .audio = {wav}, .max_tokens = 24};
    const Result first = generate(vlm.get(), heard);
    ASSERT_EQ(first.status, ZELKO_SUCCESS);
    ASSERT_FALSE(first.text.empty());
    // Differs from the first request in both prompt and media, so positions or sampler state left
    // behind by it would change the second transcription.
    const Result other = generate(vlm.get(), {.prompt = "something else entirely", .max_tokens = 24});
    ASSERT_EQ(other.status, ZELKO_SUCCESS);
    const Result second = generate(vlm.get(), heard);
    ASSERT_EQ(second.status, ZELKO_SUCCESS);
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(second.out.prompt_tokens, first.out.prompt_tokens);
    // The reference puts no marker in by itself, so the prompt spells out the one that the
    // back-end adds in front when a prompt has none.
    const ReferenceResult want = reference_greedy(model, mmproj, std::string(kMarker) + "transcribe", {wav}, 24);
    // Comparing the two calls with each other would not notice a mistake they share; the
    // independent decoder does.
    EXPECT_EQ(first.text, want.text);
}

TEST_F(VlmGenerate, Statistics) {
    LOAD("mmproj-vision.gguf");
    // The same prompt without the image is the baseline: the difference in prompt tokens is then
    // due to the image alone.
    const Result text_only = generate(vlm.get(), {.prompt = "describe", .max_tokens = 12, .sampler = &sampler});
    const Result result =
        generate(vlm.get(), {.prompt = "describe", .images = {png}, .max_tokens = 12, .sampler = &sampler});
    ASSERT_EQ(text_only.status, ZELKO_SUCCESS);
    ASSERT_EQ(result.status, ZELKO_SUCCESS);
    const zelko_VlmGenerateOutput& out = result.out;
    EXPECT_EQ(out.prompt_tokens, text_only.out.prompt_tokens + 16);  // 16 image embeddings
    EXPECT_EQ(out.generated_tokens, 12);
    EXPECT_GT(out.time_to_first_token_us, 0);
    // Both fields hold the same measurement, which is why the prompt rate below can be recomputed
    // from either of them.
    EXPECT_EQ(out.prompt_time_us, out.time_to_first_token_us);
    EXPECT_GT(out.decode_time_us, 0);
    EXPECT_EQ(out.reserved_count, 0);
    // Times are in microseconds, hence the factor 1e6. For example, 40 tokens in 20000 us are 40 *
    // 1e6 / 20000 = 2000 tokens per second.
    EXPECT_DOUBLE_EQ(out.prompt_tokens_per_second,
                     static_cast<double>(out.prompt_tokens) * 1e6 / static_cast<double>(out.prompt_time_us));
    // The rate divides all 12 generated tokens by the decode time; the first token is not left out
    // of the count.
    EXPECT_DOUBLE_EQ(out.decode_tokens_per_second,
                     static_cast<double>(out.generated_tokens) * 1e6 / static_cast<double>(out.decode_time_us));
    EXPECT_EQ(out.decode_us_per_count, 0.0);
    EXPECT_EQ(result.reason, "length");
}

TEST_F(VlmGenerate, DefaultsWithoutConfig) {
    LOAD("mmproj-vision.gguf");
    // Passes no config at all and does not stream, so the text can only be checked through the
    // output struct, which is why has_text is asserted first.
    const Result result = generate(vlm.get(), {.prompt = "hi", .null_config = true, .stream = false});
    ASSERT_EQ(result.status, ZELKO_SUCCESS);
    ASSERT_TRUE(result.has_text);
    EXPECT_LE(result.out.generated_tokens, 512);
    // Without the letters grammar the model may pick the end token at any time. The exact count of
    // 512 is therefore demanded only when the limit ended the run.
    if (result.reason == "length") {
        EXPECT_EQ(result.out.generated_tokens, 512);
    }
    EXPECT_TRUE(result.reason == "length" || result.reason == "eos") << result.reason;
    // 512 is written out here because it has to match the limit the back-end uses when there is no
    // config.
    const ReferenceResult want = reference_greedy(model, mmproj, "hi", {}, 512);
    EXPECT_EQ(result.text, want.text);
}

TEST_F(VlmGenerate, RefusedSettingsLeaveTheOutputZero) {
    LOAD("mmproj-vision.gguf");
    zelko_SamplerConfig negative_temperature{};
    negative_temperature.temperature = -1.0f;
    zelko_SamplerConfig bad_grammar{};
    // The rule is well formed but is called "start"; a grammar needs a rule called "root" to begin
    // from.
    bad_grammar.grammar = "start ::= \"a\"";
    struct Case {
        const char* label;
        Request request;
        int status;
        // The exact log line expected once; null means the log is not looked at for this case.
        const char* line;
    };
    // Each row changes one setting of a plain "hi" request, so the status can only come from that
    // setting. Unsupported parameters and invalid sampler values are told apart by their status.
    const Case cases[] = {
        {"n_past", {.prompt = "hi", .n_past = 5}, ZELKO_ERROR_PARAM_NOT_SUPPORTED,
         "llama_cpp VLM: n_past>0 is not supported for media position state"},
        {"n_keep", {.prompt = "hi", .n_keep = 3}, ZELKO_ERROR_PARAM_NOT_SUPPORTED, nullptr},
        {"reserved_i32", {.prompt = "hi", .reserved_i32 = 1}, ZELKO_ERROR_PARAM_NOT_SUPPORTED, nullptr},
        {"reserved_flag1", {.prompt = "hi", .reserved_flag1 = true}, ZELKO_ERROR_PARAM_NOT_SUPPORTED, nullptr},
        {"negative temperature", {.prompt = "hi", .sampler = &negative_temperature}, ZELKO_ERROR_INVALID_INPUT,
         nullptr},
        {"grammar without root", {.prompt = "hi", .sampler = &bad_grammar}, ZELKO_ERROR_INVALID_INPUT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The log is shared by the cases; without clearing it, the count below could include lines
        // of an earlier one.
        Logs::clear();
        const Result result = generate(vlm.get(), c.request);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(all_zero(result.out));
        EXPECT_TRUE(result.chunks.empty());
        if (c.line != nullptr) {
            EXPECT_EQ(Logs::count_exact(c.line), 1) << Logs::dump();
        }
    }
    // Zero is the accepted value of n_past. The call also shows that the handle still generates
    // after the refusals above.
    EXPECT_EQ(generate(vlm.get(), {.prompt = "hi", .n_past = 0}).status, ZELKO_SUCCESS);
}

TEST_F(VlmGenerate, NullHandleAndWrongKindOfHandle) {
    LOAD("mmproj-vision.gguf");
    EXPECT_EQ(generate(nullptr, {.prompt = "hi"}).status, ZELKO_ERROR_NOT_INITIALIZED);
    zelko_VlmCapabilities caps{};
    EXPECT_EQ(zelko_vlm_get_capabilities(nullptr, &caps), ZELKO_ERROR_NOT_INITIALIZED);
    // Only this check needs the loaded handle: with a valid handle and no place to write to, the
    // status is invalid input and not "not initialized".
    EXPECT_EQ(zelko_vlm_get_capabilities(vlm.get(), nullptr), ZELKO_ERROR_INVALID_INPUT);
}

} // namespace
} // namespace vlmtest
