// What a handle with one sequence and a handle with several must do alike: stop during a long prompt
// at a heartbeat, reuse a cache that a context shift rearranged, recover from a prompt that did not fit,
// and count the token that ended a call for n_past and session files.
#include <algorithm>

#include "llm_support.h"

using namespace llmtest;

namespace {

constexpr const char* kStory = "Once upon a time";

struct Shape {
    const char* name;
    int32_t sequences;
};

const Shape kShapes[] = {{"one_sequence", 1}, {"two_sequences", 2}};

class BothPaths : public ::testing::TestWithParam<Shape> {
protected:
    // `cells` per sequence.
    CreateOptions options(int32_t cells, int32_t batch = 0) const {
        CreateOptions co;
        co.n_ctx = cells * GetParam().sequences;
        co.n_seq_max = GetParam().sequences;
        co.n_batch = batch;
        return co;
    }
};

std::string long_prompt(const std::string& model, size_t tokens) {
    std::string prompt;
    while (reference_tokenize(model, prompt, true).size() < tokens) {
        prompt += "Lily saw a big dog in the park and she was happy. ";
    }
    return prompt;
}

Request request_of(const std::string& prompt, int32_t max_tokens) {
    Request request;
    request.prompt = prompt;
    request.max_tokens = max_tokens;
    return request;
}

Result run(zelko_LLM* handle, const std::string& prompt, int32_t max_tokens, int32_t n_past = 0) {
    Request request = request_of(prompt, max_tokens);
    request.n_past = n_past;
    return generate(handle, request);
}

// A callback that answers false to the first heartbeat stops the call after the first batch: the next
// call finds only that batch cached, and answers as on a fresh handle.
TEST_P(BothPaths, FalseOnTheFirstHeartbeatStopsAfterTheFirstBatch) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const CreateOptions co = options(512, 64);
    const std::string prompt = long_prompt(model, 300);
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS) << Logs::dump();

    Request stopping = request_of(prompt, 16);
    stopping.stop_after_chunks = 1;
    const Result stopped = generate(llm.get(), stopping);
    ASSERT_EQ(stopped.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(stopped.reason, "user");
    EXPECT_EQ(stopped.text, "");
    EXPECT_EQ(stopped.out.generated_tokens, 0);
    EXPECT_EQ(stopped.chunks, std::vector<std::string>{""});

    Logs::clear();
    const Result again = run(llm.get(), prompt, 16);
    ASSERT_EQ(again.status, ZELKO_SUCCESS) << Logs::dump();
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << Logs::dump();
    EXPECT_EQ(reuse->reused, 64);

    Llm fresh;
    ASSERT_EQ(fresh.create(model, co), ZELKO_SUCCESS);
    const Result alone = run(fresh.get(), prompt, 16);
    ASSERT_EQ(alone.status, ZELKO_SUCCESS);
    EXPECT_FALSE(alone.text.empty());
    EXPECT_EQ(again.text, alone.text);

    // Heartbeats come between batches, before any text, and add none.
    const auto first_text = std::find_if(alone.chunks.begin(), alone.chunks.end(),
                                         [](const std::string& chunk) { return !chunk.empty(); });
    const auto beats = std::count(alone.chunks.begin(), first_text, std::string());
    EXPECT_EQ(beats, 4);  // after 64, 128, 192 and 256 of the 300-odd prompt tokens
    EXPECT_EQ(std::count(first_text, alone.chunks.end(), std::string()), 0);
    EXPECT_EQ(alone.streamed(), alone.text);
}

// After generation shifted the context, the cache's token list still matches its cells: a new prompt
// that shares the kept head answers as on a fresh handle.
TEST_P(BothPaths, AfterAContextShiftANewPromptAnswersAsOnAFreshHandle) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const CreateOptions co = options(256);
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS) << Logs::dump();
    Logs::clear();
    const Result shifted = run(llm.get(), kStory, 300);
    ASSERT_EQ(shifted.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(shifted.out.generated_tokens, 300);
    const auto shifts = Logs::with_prefix("llama_cpp: context shift evicted ");
    ASSERT_FALSE(shifts.empty()) << Logs::dump();
    EXPECT_EQ(shifts.front().message, "llama_cpp: context shift evicted 126 tokens (head 4, cached 256 -> 130)");

    const std::string next = std::string(kStory) + " there was a little dog";
    Logs::clear();
    const Result warm = run(llm.get(), next, 24);
    ASSERT_EQ(warm.status, ZELKO_SUCCESS) << Logs::dump();
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << Logs::dump();
    EXPECT_GE(reuse->reused, 4);  // the head a shift keeps

    Llm fresh;
    ASSERT_EQ(fresh.create(model, co), ZELKO_SUCCESS);
    EXPECT_EQ(warm.text, run(fresh.get(), next, 24).text);
}

// A prompt that cannot fit (nothing may be evicted) fails part-way and leaves a sequence that answers
// the next prompt as a fresh handle does.
TEST_P(BothPaths, APromptThatDoesNotFitLeavesAGoodSequence) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const CreateOptions co = options(256, 64);
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS) << Logs::dump();
    Request request = request_of(long_prompt(model, 300), 8);
    request.n_keep = 100000;
    Logs::clear();
    const Result failed = generate(llm.get(), request);
    EXPECT_EQ(failed.status, ZELKO_ERROR_CONTEXT_LENGTH);
    EXPECT_FALSE(failed.has_text);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: decode failed with code 1")) << Logs::dump();

    Request story = request_of(kStory, 32);
    story.n_keep = 4;
    const Result after = generate(llm.get(), story);
    ASSERT_EQ(after.status, ZELKO_SUCCESS) << Logs::dump();
    Llm fresh;
    ASSERT_EQ(fresh.create(model, co), ZELKO_SUCCESS);
    EXPECT_EQ(after.text, run(fresh.get(), kStory, 32).text);
}

// The cache counts every token a call streamed, the last one included: n_past may name it, and a
// session file saved right after the call holds it.
TEST_P(BothPaths, TheLastTokenOfACallCountsForNPastAndSessions) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model, options(256)), ZELKO_SUCCESS) << Logs::dump();
    const Result first = run(llm.get(), kStory, 8);
    ASSERT_EQ(first.status, ZELKO_SUCCESS) << Logs::dump();
    ASSERT_EQ(first.reason, "length");
    const auto held = static_cast<int32_t>(first.out.prompt_tokens + first.out.generated_tokens);
    const std::string next = std::string(kStory) + first.text + " The end.";

    const std::string path = scratch_dir() + "/both_paths_" + GetParam().name + ".session";
    ASSERT_EQ(llm.save(path), ZELKO_SUCCESS) << Logs::dump();

    Logs::clear();
    EXPECT_EQ(run(llm.get(), next, 4, held + 1).status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: n_past=" + std::to_string(held + 1) + " is invalid for " +
                                std::to_string(held) + " cached tokens"))
        << Logs::dump();
    EXPECT_EQ(run(llm.get(), next, 4, held).status, ZELKO_SUCCESS) << Logs::dump();

    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    ASSERT_EQ(llm.load(path), ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(run(llm.get(), next, 4, held + 1).status, ZELKO_ERROR_INVALID_INPUT);
    ASSERT_EQ(llm.load(path), ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(run(llm.get(), next, 4, held).status, ZELKO_SUCCESS) << Logs::dump();
}

INSTANTIATE_TEST_SUITE_P(Shapes, BothPaths, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
