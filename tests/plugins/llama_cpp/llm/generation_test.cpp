// Generation through the public C API with the real plug-in: greedy output against llama.cpp's own
// decoding, streaming in whole UTF-8 characters, stop strings, the callback's stop, limits and figures.
#include <algorithm>
#include <cmath>
#include <thread>

#include "llm_support.h"

using namespace llmtest;

namespace {

zelko_SamplerConfig grammar_sampler(const char* grammar) {
    zelko_SamplerConfig sampler{};
    sampler.grammar = grammar;
    return sampler;
}

// Every chunk the application receives ends on a character boundary, the chunks join to the returned
// text, and only a final incomplete sequence (flushed at the end, dropped from `text`) may differ.
void expect_stream_rules(const Result& result) {
    const std::string streamed = result.streamed();
    ASSERT_EQ(streamed.compare(0, result.text.size(), result.text), 0)
        << "chunks do not begin with the returned text\n text: " << hex(result.text) << "\n streamed: " << hex(streamed);
    const std::string tail = streamed.substr(result.text.size());
    EXPECT_TRUE(tail.empty() || drop_incomplete_tail(tail).empty())
        << "the chunks carry more than an incomplete final character: " << hex(tail);
    if (valid_utf8(result.text)) {
        for (size_t i = 0; i + 1 < result.chunks.size(); ++i)
            EXPECT_TRUE(valid_utf8(result.chunks[i])) << "chunk " << i << " is not whole UTF-8: " << hex(result.chunks[i]);
        if (!result.chunks.empty() && tail.empty()) {
            EXPECT_TRUE(valid_utf8(result.chunks.back())) << hex(result.chunks.back());
        }
    }
    // Whatever the model writes, no chunk but the last may end inside a character.
    for (size_t i = 0; i + 1 < result.chunks.size(); ++i)
        EXPECT_EQ(drop_incomplete_tail(result.chunks[i]), result.chunks[i])
            << "chunk " << i << " ends inside a character: " << hex(result.chunks[i]);
}

struct ReferenceCase {
    const char* name;
    const char* model;
    const char* prompt;
    int max_tokens;
};

class GreedyReference : public ::testing::TestWithParam<ReferenceCase> {};

} // namespace

// The runtime and the plug-in add nothing to llama.cpp's greedy decoding: the same tokens in, the same
// text out, on a trained model and on the 32k-vocabulary random one.
TEST_P(GreedyReference, TextEqualsLlamaCppGreedyDecoding) {
    const ReferenceCase c = GetParam();
    LLMTEST_REQUIRE(model, shared_model, c.model);
    const ReferenceResult ref = reference_greedy(model, c.prompt, c.max_tokens);
    ASSERT_FALSE(ref.prompt.empty());

    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS) << Logs::dump();
    Request request;
    request.prompt = c.prompt;
    request.max_tokens = c.max_tokens;
    const Result result = generate(llm.get(), request);
    ASSERT_EQ(result.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(hex(result.text), hex(ref.text));
    EXPECT_EQ(result.out.prompt_tokens, static_cast<int64_t>(ref.prompt.size()));
    EXPECT_EQ(result.out.generated_tokens, ref.generated);
    EXPECT_EQ(result.reason, ref.eos ? "eos" : "length");
    expect_stream_rules(result);

    // The same prompt as token ids gives the same text.
    Llm by_ids;
    ASSERT_EQ(by_ids.create(model), ZELKO_SUCCESS);
    Request ids;
    ids.tokens = ref.prompt;
    ids.prompt = "this text is not used";
    ids.max_tokens = c.max_tokens;
    const Result from_ids = generate(by_ids.get(), ids);
    ASSERT_EQ(from_ids.status, ZELKO_SUCCESS);
    EXPECT_EQ(hex(from_ids.text), hex(ref.text));
}

INSTANTIATE_TEST_SUITE_P(
    RealModels, GreedyReference,
    ::testing::Values(ReferenceCase{"StoriesOnceUponATime", "stories260K.gguf", "Once upon a time", 64},
                      ReferenceCase{"StoriesLittleDog", "stories260K.gguf", "The little dog was sad because", 48},
                      ReferenceCase{"TinyRandomHelloWorld", "llama-2-tiny-random.gguf", "Hello world", 64},
                      ReferenceCase{"TinyRandomManyScripts", "llama-2-tiny-random.gguf", "Привет, 世界! Γειά σου κόσμε", 64}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// The reference itself is sound: the trained model writes its well-known story.
TEST(GreedyReferenceSanity, StoriesWritesEnglish) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const std::string text = greedy(llm.get(), "Once upon a time", 24);
    EXPECT_EQ(text.rfind(", there was a little girl named Lily", 0), 0u) << text;
}

// A prompt longer than the batch is evaluated in several decode calls; the result does not change.
TEST(Generation, SmallBatchesGiveTheReferenceText) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const std::string prompt =
        "Once upon a time, there was a little girl named Lily. She loved to play outside in the park. "
        "One day, she saw a big tree";
    ReferenceOptions ro;
    ro.n_batch = 8;
    ro.n_ubatch = 8;
    const ReferenceResult ref = reference_greedy(model, prompt, 32, ro);
    ASSERT_GT(ref.prompt.size(), 24u);

    CreateOptions co;
    co.n_batch = 8;
    co.n_ubatch = 8;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    Request request;
    request.prompt = prompt;
    request.max_tokens = 32;
    const Result result = generate(llm.get(), request);
    ASSERT_EQ(result.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(result.text, ref.text);
    EXPECT_EQ(result.out.prompt_tokens, static_cast<int64_t>(ref.prompt.size()));
}

// The 32k-vocabulary model writes many scripts; several prompts give many multi-byte characters.
TEST(Streaming, ChunksAreWholeCharactersAndJoinToTheText) {
    LLMTEST_REQUIRE(model, shared_model, "llama-2-tiny-random.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    int multibyte_chunks = 0;
    for (const char* prompt : {"Hello world", "日本語のテキスト", "Ελληνικά και русский", "emoji 😀 test", "a"}) {
        ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
        Request request;
        request.prompt = prompt;
        request.max_tokens = 96;
        const Result result = generate(llm.get(), request);
        ASSERT_EQ(result.status, ZELKO_SUCCESS) << prompt;
        SCOPED_TRACE(prompt);
        expect_stream_rules(result);
        for (const auto& chunk : result.chunks)
            for (unsigned char c : chunk) {
                if (c >= 0xC0) {
                    ++multibyte_chunks;
                    break;
                }
            }
    }
    EXPECT_GT(multibyte_chunks, 0) << "the model wrote no multi-byte character: the test proves nothing";
}

// A grammar forces a text whose multi-byte characters can only come out one byte token at a time: the
// application still sees each character in one piece.
TEST(Streaming, ByteTokensOfOneCharacterReachTheCallbackTogether) {
    for (const char* name : {"llm-bpe.gguf", "llm-spm.gguf"}) {
        LLMTEST_REQUIRE(model, fixture, name);
        SCOPED_TRACE(name);
        Llm llm;
        ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
        const zelko_SamplerConfig sampler = grammar_sampler("root ::= \"h\u20acllo w\u00f6rld \u2713\"");
        Request request;
        request.prompt = "hello";
        request.max_tokens = 64;
        request.sampler = &sampler;
        const Result result = generate(llm.get(), request);
        ASSERT_EQ(result.status, ZELKO_SUCCESS) << Logs::dump();
        EXPECT_EQ(result.text, "h\u20acllo w\u00f6rld \u2713");
        EXPECT_EQ(result.reason, "eos");
        EXPECT_EQ(result.streamed(), result.text);
        for (const auto& chunk : result.chunks) EXPECT_TRUE(valid_utf8(chunk)) << hex(chunk);
        EXPECT_NE(std::find(result.chunks.begin(), result.chunks.end(), "\u20ac"), result.chunks.end())
            << "the three byte tokens of the euro sign did not arrive as one chunk";
    }
}

namespace {

struct StopCase {
    std::vector<std::string> stops;
    const char* text;
    const char* reason;
};

} // namespace

// The grammar makes the random model write exactly "abcENDxyz", one character per token, so stop
// strings split across tokens are tested on a known text.
TEST(StopStrings, SplitAcrossTokensNeverShownAndCutTheText) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const zelko_SamplerConfig sampler = grammar_sampler("root ::= \"abcENDxyz\"");
    const std::vector<StopCase> cases = {
        {{"END"}, "abc", "stop_sequence"},
        {{"ND", "END"}, "abc", "stop_sequence"},      // cut at the earliest position, not the first listed
        {{"Dx", "cE"}, "ab", "stop_sequence"},
        {{"xyz"}, "abcEND", "stop_sequence"},
        {{"abcENDxyz"}, "", "stop_sequence"},
        {{"ENX"}, "abcENDxyz", "eos"},                  // a withheld beginning is released
        {{""}, "abcENDxyz", "eos"},                     // empty stop strings are ignored
        {{"", "D"}, "abcEN", "stop_sequence"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& s : c.stops) label += "'" + s + "' ";
        SCOPED_TRACE(label);
        for (bool stream : {true, false}) {
            Request request;
            request.prompt = "hello";
            request.max_tokens = 64;
            request.sampler = &sampler;
            request.stops = c.stops;
            request.stream = stream;
            const Result result = generate(llm.get(), request);
            ASSERT_EQ(result.status, ZELKO_SUCCESS) << Logs::dump();
            EXPECT_EQ(result.text, c.text);
            EXPECT_EQ(result.reason, c.reason);
            if (!stream) continue;
            EXPECT_EQ(result.streamed(), result.text);
            for (const auto& stop : c.stops) {
                if (stop.empty()) continue;
                for (const auto& chunk : result.chunks) EXPECT_EQ(chunk.find(stop), std::string::npos) << chunk;
            }
        }
    }
}

// A beginning of a stop string is withheld until the next token shows it is not one, then released.
TEST(StopStrings, WithheldBeginningIsReleasedWithTheNextPiece) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const zelko_SamplerConfig sampler = grammar_sampler("root ::= \"abcENxyz\"");
    Request request;
    request.prompt = "hello";
    request.max_tokens = 64;
    request.sampler = &sampler;
    request.stops = {"END"};
    const Result result = generate(llm.get(), request);
    ASSERT_EQ(result.status, ZELKO_SUCCESS);
    EXPECT_EQ(result.text, "abcENxyz");
    EXPECT_EQ(result.reason, "eos");
    EXPECT_EQ(result.streamed(), "abcENxyz");
    const std::vector<std::string> expected = {"a", "b", "c", "ENx", "y", "z"};
    EXPECT_EQ(result.chunks, expected);
}

// The callback's false answer ends generation with "user" and exactly the text it has seen.
TEST(CallbackStop, TextIsWhatTheCallbackSaw) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const zelko_SamplerConfig sampler = grammar_sampler("root ::= \"abcENDxyz\"");
    struct Case {
        int stop_after;
        std::vector<std::string> stops;
        const char* text;
    };
    for (const Case& c : {Case{1, {}, "a"}, Case{2, {}, "ab"}, Case{3, {"ENDQ"}, "abc"}, Case{4, {"ENDQ"}, "abcENDx"}}) {
        SCOPED_TRACE(c.stop_after);
        Request request;
        request.prompt = "hello";
        request.max_tokens = 64;
        request.sampler = &sampler;
        request.stops = c.stops;
        request.stop_after_chunks = c.stop_after;
        const Result result = generate(llm.get(), request);
        ASSERT_EQ(result.status, ZELKO_SUCCESS);
        EXPECT_EQ(result.reason, "user");
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(static_cast<int>(result.chunks.size()), c.stop_after);
        EXPECT_EQ(result.streamed(), result.text);
    }
}

TEST(Limits, MaxTokensAndDefaults) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const zelko_SamplerConfig sampler = grammar_sampler("root ::= \"abcENDxyz\"");
    struct Case {
        int max_tokens;
        const char* text;
        const char* reason;
        int generated;
    };
    for (const Case& c : {Case{1, "a", "length", 1}, Case{2, "ab", "length", 2}, Case{9, "abcENDxyz", "length", 9},
                          Case{10, "abcENDxyz", "eos", 9}, Case{0, "abcENDxyz", "eos", 9}}) {
        SCOPED_TRACE(c.max_tokens);
        Request request;
        request.prompt = "hello";
        request.max_tokens = c.max_tokens;
        request.sampler = &sampler;
        const Result result = generate(llm.get(), request);
        ASSERT_EQ(result.status, ZELKO_SUCCESS);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.out.generated_tokens, c.generated);
        EXPECT_EQ(result.streamed(), result.text);
    }
}

// A null config is greedy decoding of up to 512 tokens; max_tokens 0 means the same.
TEST(Limits, NullConfigIsGreedyUpTo512Tokens) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const ReferenceResult ref = reference_greedy(model, "Once upon a time", 512, {1024});
    Llm llm;
    CreateOptions co;
    co.n_ctx = 1024;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    Request request;
    request.prompt = "Once upon a time";
    request.null_config = true;
    const Result by_null = generate(llm.get(), request);
    ASSERT_EQ(by_null.status, ZELKO_SUCCESS);
    EXPECT_EQ(by_null.text, ref.text);
    EXPECT_EQ(by_null.out.generated_tokens, ref.generated);
    EXPECT_EQ(by_null.reason, ref.eos ? "eos" : "length");

    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    request.null_config = false;
    request.max_tokens = 0;
    const Result by_zero = generate(llm.get(), request);
    ASSERT_EQ(by_zero.status, ZELKO_SUCCESS);
    EXPECT_EQ(by_zero.text, ref.text);
    EXPECT_EQ(by_zero.out.generated_tokens, ref.generated);
}

// The end token is never part of the text; an immediate end gives empty text and "eos".
TEST(Limits, FirstTokenIsTheEnd) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const zelko_SamplerConfig sampler = grammar_sampler("root ::= \"\"");
    Request request;
    request.prompt = "hello";
    request.sampler = &sampler;
    const Result result = generate(llm.get(), request);
    ASSERT_EQ(result.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_TRUE(result.has_text);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.reason, "eos");
    EXPECT_EQ(result.out.generated_tokens, 0);
    EXPECT_TRUE(result.chunks.empty());
    EXPECT_GE(result.out.decode_time_us, 0);
}

TEST(Prompts, EmptyNullAndTokenFallback) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);

    // "" still gives the beginning-of-sequence token, so there is something to evaluate.
    Request empty;
    empty.prompt = "";
    empty.max_tokens = 4;
    const Result from_empty = generate(llm.get(), empty);
    EXPECT_EQ(from_empty.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(from_empty.out.prompt_tokens, 1);

    Request null_prompt;
    null_prompt.null_prompt = true;
    const Result from_null = generate(llm.get(), null_prompt);
    EXPECT_EQ(from_null.status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_FALSE(from_null.has_text);
    EXPECT_FALSE(from_null.has_reason);

    // token_count 0 with a non-null tokens pointer uses the prompt text.
    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    const std::string by_text = greedy(llm.get(), "hello world", 16);
    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    const int32_t ignored[1] = {5};
    zelko_GenerationConfig config{};
    config.max_tokens = 16;
    zelko_LlmGenerateInput in{};
    in.prompt = "hello world";
    in.config = &config;
    in.tokens = ignored;
    in.token_count = 0;
    zelko_LlmGenerateOutput out{};
    ASSERT_EQ(zelko_llm_generate(llm.get(), &in, &out), ZELKO_SUCCESS);
    ASSERT_NE(out.text, nullptr);
    EXPECT_EQ(std::string(out.text), by_text);
    zelko_free(out.text);
}

TEST(Figures, TimingsAndCountsAreConsistent) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    Request request;
    request.prompt = "Once upon a time";
    request.max_tokens = 32;
    const Result r = generate(llm.get(), request);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    const auto ref_prompt = reference_tokenize(model, "Once upon a time", true);
    EXPECT_EQ(r.out.prompt_tokens, static_cast<int64_t>(ref_prompt.size()));
    EXPECT_EQ(r.out.generated_tokens, 32);
    EXPECT_EQ(r.out.reserved_count, 0);
    EXPECT_EQ(r.out.prompt_time_us, r.out.time_to_first_token_us);
    EXPECT_GT(r.out.prompt_time_us, 0);
    EXPECT_GT(r.out.decode_time_us, 0);
    EXPECT_NEAR(r.out.prompt_tokens_per_second, r.out.prompt_tokens * 1e6 / r.out.prompt_time_us, 1e-6);
    EXPECT_NEAR(r.out.decode_tokens_per_second, r.out.generated_tokens * 1e6 / r.out.decode_time_us, 1e-6);
    EXPECT_EQ(r.out.decode_us_per_count, 0.0);
}

// Calls on one handle from two threads are serialised by the back-end: both finish with the text a
// lone call gives, and so does the first thread's next call once others have used the handle (its
// work then runs on the handle's own thread, not on the caller).
TEST(Concurrency, TwoThreadsOnOneHandle) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const std::string expected = greedy(llm.get(), "Once upon a time", 24);
    std::string a, b;
    std::thread ta([&] { a = greedy(llm.get(), "Once upon a time", 24); });
    std::thread tb([&] { b = greedy(llm.get(), "Once upon a time", 24); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(greedy(llm.get(), "Once upon a time", 24), expected);
}
