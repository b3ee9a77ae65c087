// zelko_llm_tokenize through the C API: the ids llama.cpp itself gives, the prompt generate reads, and
// the refusals at the entry point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "llm_support.h"

namespace {

using namespace llmtest;

// Compares the ids from zelko_llm_tokenize with llama.cpp's own and with what generate reads from
// the same text. tokenize() copies the ids into a vector and frees the C array, so the tests
// compare plain values. The generation test feeds those ids back in place of the text and expects
// the same output, and the last test calls the C function directly to pass null arguments.
struct Tokens {
    int status = 0;
    std::vector<int32_t> ids;
};

Tokens tokenize(zelko_LLM* handle, const char* text, bool add_special, bool parse_special) {
    zelko_LlmTokenizeInput in{text, add_special, parse_special};
    zelko_LlmTokenizeOutput out{reinterpret_cast<int32_t*>(8), 99};  // cleared by the call
    Tokens result;
    result.status = zelko_llm_tokenize(handle, &in, &out);
    // Runs before the status is looked at, so a refused call must have reset the count: a leftover
    // 99 would make this read from address 8.
    if (out.count > 0) result.ids.assign(out.tokens, out.tokens + out.count);
    if (out.count == 0) {
        EXPECT_EQ(out.tokens, nullptr);
    }
    zelko_free(out.tokens);
    return result;
}

TEST(Tokenize, GivesLlamaCppsOwnIds) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const std::string chat = "<|im_start|>user\nhello there, what is a cat?<|im_end|>\n<|im_start|>assistant\n";
    for (const std::string& text : {std::string("hello world"), chat, std::string(" "), std::string()}) {
        for (const bool add_special : {true, false}) {
            // Markers are parsed in every comparison, since reference_tokenize takes no flag for
            // it.
            const Tokens got = tokenize(llm.get(), text.c_str(), add_special, true);
            ASSERT_EQ(got.status, ZELKO_SUCCESS);
            EXPECT_EQ(got.ids, reference_tokenize(model, text, add_special)) << "'" << text << "' " << add_special;
        }
    }
    // Without parse_special a marker is read as plain text: more tokens, none of them the marker.
    const Tokens parsed = tokenize(llm.get(), chat.c_str(), false, true);
    // The chat holds three markers, each a single token when parsed and several pieces when read
    // as text.
    const Tokens plain = tokenize(llm.get(), chat.c_str(), false, false);
    ASSERT_EQ(plain.status, ZELKO_SUCCESS);
    EXPECT_GT(plain.ids.size(), parsed.ids.size());
}

TEST(Tokenize, CountsWhatGenerateReadsAndGeneratesTheSameFromTheIds) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const std::string prompt = "<|im_start|>user\nonce upon a time<|im_end|>\n<|im_start|>assistant\n";
    const Tokens tokens = tokenize(llm.get(), prompt.c_str(), true, true);
    ASSERT_EQ(tokens.status, ZELKO_SUCCESS);
    Request text;
    text.prompt = prompt;
    text.max_tokens = 12;
    const Result from_text = generate(llm.get(), text);
    ASSERT_EQ(from_text.status, ZELKO_SUCCESS);
    EXPECT_EQ(from_text.out.prompt_tokens, static_cast<int64_t>(tokens.ids.size()));
    // The second run must start from an empty context, so that it evaluates the ids itself and
    // does not build on the first run's state.
    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    Request ids;
    ids.tokens = tokens.ids;
    ids.max_tokens = 12;
    const Result from_ids = generate(llm.get(), ids);
    ASSERT_EQ(from_ids.status, ZELKO_SUCCESS);
    EXPECT_EQ(from_ids.text, from_text.text);
}

TEST(Tokenize, RefusesMissingArgumentsAndHandles) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    zelko_LlmTokenizeInput in{"hello", true, true};
    zelko_LlmTokenizeInput no_text{nullptr, true, true};
    zelko_LlmTokenizeOutput out{};
    EXPECT_EQ(zelko_llm_tokenize(llm.get(), &in, nullptr), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(zelko_llm_tokenize(llm.get(), nullptr, &out), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(zelko_llm_tokenize(llm.get(), &no_text, &out), ZELKO_ERROR_INVALID_INPUT);
    // Read straight after the refused call, before another call can replace the message.
    EXPECT_NE(std::strstr(zelko_last_error_message(), "text is NULL"), nullptr) << zelko_last_error_message();
    // Input and output are both valid here, so the null handle alone decides the status.
    EXPECT_EQ(zelko_llm_tokenize(nullptr, &in, &out), ZELKO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(out.tokens, nullptr);
    EXPECT_EQ(out.count, 0);
}

}  // namespace
