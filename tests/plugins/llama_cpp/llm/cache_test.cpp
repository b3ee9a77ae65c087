// The conversation cache seen from outside: prefix reuse and context shifts through their log lines,
// n_past and n_keep, KV-cache session files, and the state left behind by failures.
#include <llama.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "llm_support.h"

using namespace llmtest;

namespace {

constexpr const char* kStory = "Once upon a time";

// Cells that sequence 0 owns in a context made with these settings, as llama.cpp reports them.
uint32_t llama_n_ctx_seq_of(const std::string& model, const CreateOptions& co) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model* m = llama_model_load_from_file(model.c_str(), mp);
    if (m == nullptr) return 0;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(co.n_ctx);
    if (co.n_seq_max > 0) cp.n_seq_max = static_cast<uint32_t>(co.n_seq_max);
    llama_context* c = llama_init_from_model(m, cp);
    const uint32_t n = c ? llama_n_ctx_seq(c) : 0;
    if (c) llama_free(c);
    llama_model_free(m);
    return n;
}

std::string session_path(const char* name) { return scratch_dir() + "/" + name; }

std::string fresh_greedy(const std::string& model, const std::string& prompt, int max_tokens,
                         const CreateOptions& options = {}) {
    Llm llm;
    EXPECT_EQ(llm.create(model, options), ZELKO_SUCCESS);
    return greedy(llm.get(), prompt, max_tokens);
}

Result run(zelko_LLM* handle, const std::string& prompt, int max_tokens) {
    Request request;
    request.prompt = prompt;
    request.max_tokens = max_tokens;
    return generate(handle, request);
}

Result run_tokens(zelko_LLM* handle, const std::vector<int32_t>& tokens, int max_tokens, int n_past = 0) {
    Request request;
    request.tokens = tokens;
    request.max_tokens = max_tokens;
    request.n_past = n_past;
    return generate(handle, request);
}

} // namespace

// A text prompt is tokenized the same way on every call: the same greedy answer on a fresh handle, on a
// warm handle that answered another prompt, and after reset.
TEST(PrefixCache, SameAnswerOnFreshWarmAndResetHandles) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const std::string expected = fresh_greedy(model, kStory, 32);
    ASSERT_FALSE(expected.empty());

    Llm warm;
    ASSERT_EQ(warm.create(model), ZELKO_SUCCESS);
    const Result other = run(warm.get(), "The little dog was sad", 32);
    ASSERT_EQ(other.status, ZELKO_SUCCESS);
    Logs::clear();
    const Result again = run(warm.get(), kStory, 32);
    ASSERT_EQ(again.status, ZELKO_SUCCESS);
    EXPECT_EQ(again.text, expected);
    // Both prompts begin with the beginning-of-sequence token and nothing more in common.
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << Logs::dump();
    EXPECT_EQ(reuse->reused, 1);
    EXPECT_EQ(reuse->evaluating, again.out.prompt_tokens - 1);

    ASSERT_EQ(warm.reset(), ZELKO_SUCCESS);
    Logs::clear();
    EXPECT_EQ(greedy(warm.get(), kStory, 32), expected);
    EXPECT_FALSE(last_reuse().has_value()) << "reset must leave nothing to reuse";
}

// A follow-up turn that re-sends the previous prompt and answer evaluates only what is new.
TEST(PrefixCache, FollowUpTurnReusesThePreviousTurn) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const Result first = run(llm.get(), kStory, 24);
    ASSERT_EQ(first.status, ZELKO_SUCCESS);
    const std::string follow_up = std::string(kStory) + first.text + " Then she went home.";

    Logs::clear();
    const Result second = run(llm.get(), follow_up, 24);
    ASSERT_EQ(second.status, ZELKO_SUCCESS);
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << Logs::dump();
    EXPECT_GE(reuse->reused, first.out.prompt_tokens) << "the previous prompt was not reused";
    EXPECT_LE(reuse->reused, first.out.prompt_tokens + first.out.generated_tokens);
    EXPECT_EQ(reuse->reused + reuse->evaluating, second.out.prompt_tokens);
    EXPECT_GE(reuse->evaluating, 1);
    EXPECT_EQ(second.text, fresh_greedy(model, follow_up, 24)) << "reuse changed the answer";
}

// The same token ids sent twice: everything but the last prompt token is reused.
TEST(PrefixCache, ResentTokenIdsEvaluateOneToken) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const auto tokens = reference_tokenize(model, kStory, true);
    ASSERT_GT(tokens.size(), 2u);
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const Result first = run_tokens(llm.get(), tokens, 16);
    ASSERT_EQ(first.status, ZELKO_SUCCESS);
    Logs::clear();
    const Result second = run_tokens(llm.get(), tokens, 16);
    ASSERT_EQ(second.status, ZELKO_SUCCESS);
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << Logs::dump();
    EXPECT_EQ(reuse->reused, static_cast<int>(tokens.size()) - 1);
    EXPECT_EQ(reuse->evaluating, 1);
    EXPECT_EQ(second.text, first.text);
}

// A prompt that shares nothing with the cache clears it and is evaluated whole.
TEST(PrefixCache, UnrelatedPromptClearsTheCache) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    auto unrelated = reference_tokenize(model, "The dog ran", false);
    ASSERT_FALSE(unrelated.empty());
    const ReferenceResult ref = reference_greedy_tokens(model, unrelated, 16);
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    ASSERT_EQ(run(llm.get(), kStory, 16).status, ZELKO_SUCCESS);
    Logs::clear();
    const Result r = run_tokens(llm.get(), unrelated, 16);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    EXPECT_FALSE(last_reuse().has_value()) << Logs::dump();
    EXPECT_EQ(r.text, ref.text);
}

TEST(PrefixCache, NPastRules) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const auto tokens = reference_tokenize(model, kStory, true);
    const int n = static_cast<int>(tokens.size());
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);

    // Nothing is cached yet: any positive n_past is beyond the cache.
    Logs::clear();
    Result r = run_tokens(llm.get(), tokens, 8, 1);
    EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_FALSE(r.has_text);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: n_past=1 is invalid for 0 cached tokens")) << Logs::dump();

    const Result first = run_tokens(llm.get(), tokens, 8);
    ASSERT_EQ(first.status, ZELKO_SUCCESS);
    const int cached = static_cast<int>(first.out.prompt_tokens + first.out.generated_tokens);

    Logs::clear();
    r = run_tokens(llm.get(), tokens, 8, cached + 1);
    EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: n_past=" + std::to_string(cached + 1) + " is invalid for " +
                                std::to_string(cached) + " cached tokens"))
        << Logs::dump();

    // n_past equal to the cache size changes nothing: the usual reuse.
    Logs::clear();
    r = run_tokens(llm.get(), tokens, 8, cached);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    ASSERT_TRUE(last_reuse().has_value());
    EXPECT_EQ(last_reuse()->reused, n - 1);
    EXPECT_EQ(r.text, first.text);

    // A smaller n_past keeps only that many positions.
    Logs::clear();
    r = run_tokens(llm.get(), tokens, 8, 2);
    ASSERT_EQ(r.status, ZELKO_SUCCESS);
    ASSERT_TRUE(last_reuse().has_value()) << Logs::dump();
    EXPECT_EQ(last_reuse()->reused, 2);
    EXPECT_EQ(last_reuse()->evaluating, n - 2);
    EXPECT_EQ(r.text, first.text);

    // The runtime refuses a negative value before the back-end sees it.
    Logs::clear();
    r = run_tokens(llm.get(), tokens, 8, -1);
    EXPECT_EQ(r.status, ZELKO_ERROR_INVALID_INPUT);
    EXPECT_TRUE(Logs::with_prefix("llama_cpp: n_past=").empty());
}

// ---- Context shift -------------------------------------------------------------------------------------

// The context fills while generating: the back-end keeps the head and drops half of the rest, and the
// text is what llama.cpp gives with the same shift done by hand.
TEST(ContextShift, GenerationShiftsAndMatchesAHandMadeShift) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    CreateOptions co;
    co.n_ctx = 256;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    Logs::clear();
    const Result r = run(llm.get(), kStory, 400);
    ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(r.reason, "length");
    EXPECT_EQ(r.out.generated_tokens, 400);
    const auto shifts = Logs::with_prefix("llama_cpp: context shift evicted ");
    ASSERT_FALSE(shifts.empty()) << Logs::dump();
    EXPECT_EQ(shifts.front().message, "llama_cpp: context shift evicted 126 tokens (head 4, cached 256 -> 130)");
    for (const auto& line : shifts) EXPECT_EQ(line.level, ZELKO_LOG_INFO) << line.line;

    ReferenceOptions ro;
    ro.n_ctx = 256;
    ro.n_keep = 4;
    const ReferenceResult ref = reference_greedy(model, kStory, 400, ro);
    EXPECT_EQ(static_cast<int>(shifts.size()), ref.shifts);
    EXPECT_EQ(r.text, ref.text);
}

// n_keep moves the protected head and stays with the handle for later calls.
TEST(ContextShift, NKeepSetsTheHeadAndPersists) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    CreateOptions co;
    co.n_ctx = 256;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    Request request;
    request.prompt = kStory;
    request.max_tokens = 300;
    request.n_keep = 10;
    Logs::clear();
    ASSERT_EQ(generate(llm.get(), request).status, ZELKO_SUCCESS);
    auto shifts = Logs::with_prefix("llama_cpp: context shift evicted ");
    ASSERT_FALSE(shifts.empty());
    EXPECT_EQ(shifts.front().message, "llama_cpp: context shift evicted 123 tokens (head 10, cached 256 -> 133)");

    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    request.n_keep = 0; // keeps the value set before
    Logs::clear();
    ASSERT_EQ(generate(llm.get(), request).status, ZELKO_SUCCESS);
    shifts = Logs::with_prefix("llama_cpp: context shift evicted ");
    ASSERT_FALSE(shifts.empty());
    EXPECT_EQ(shifts.front().message, "llama_cpp: context shift evicted 123 tokens (head 10, cached 256 -> 133)");
}

// A head larger than the cache leaves nothing to evict: generation ends with "context_length", as a
// success, with every generated piece delivered.
TEST(ContextShift, NothingToEvictEndsWithContextLength) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    CreateOptions co;
    co.n_ctx = 256;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    Request request;
    request.prompt = kStory;
    request.max_tokens = 400;
    request.n_keep = 100000;
    request.stops = {"zzzzqqq"}; // keeps a tail withheld until the final flush
    const Result r = generate(llm.get(), request);
    ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(r.reason, "context_length");
    EXPECT_EQ(r.out.prompt_tokens + r.out.generated_tokens, 256);
    EXPECT_FALSE(r.text.empty());
    EXPECT_EQ(r.streamed(), r.text);
}

// A prompt longer than the context on a model that can shift is decoded chunk by chunk, evicting.
TEST(ContextShift, PromptLongerThanTheContext) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    std::string prompt;
    while (reference_tokenize(model, prompt, true).size() < 300)
        prompt += "Lily saw a big dog in the park and she was happy. ";
    const auto n_prompt = reference_tokenize(model, prompt, true).size();
    CreateOptions co;
    co.n_ctx = 256;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    Logs::clear();
    const Result r = run(llm.get(), prompt, 16);
    ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(r.out.prompt_tokens, static_cast<int64_t>(n_prompt));
    EXPECT_EQ(r.out.generated_tokens, 16);
    EXPECT_FALSE(Logs::with_prefix("llama_cpp: context shift evicted ").empty()) << Logs::dump();
}

// A decode that fails part-way leaves the handle as good as new for the next prompt.
TEST(FailureState, FailedDecodeThenFreshAnswer) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    CreateOptions co;
    co.n_ctx = 256;
    co.n_batch = 64;
    co.n_ubatch = 32;
    const std::string expected = fresh_greedy(model, kStory, 32, co);

    std::string long_prompt;
    while (reference_tokenize(model, long_prompt, true).size() < 300)
        long_prompt += "Lily saw a big dog in the park and she was happy. ";

    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    // Nothing may be evicted, so the prompt cannot fit: the decode of a later chunk fails.
    Request request;
    request.prompt = long_prompt;
    request.max_tokens = 8;
    request.n_keep = 100000;
    Logs::clear();
    Result r = generate(llm.get(), request);
    EXPECT_EQ(r.status, ZELKO_ERROR_CONTEXT_LENGTH);
    EXPECT_FALSE(r.has_text);
    EXPECT_FALSE(r.has_reason);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: decode failed with code 1")) << Logs::dump();
    EXPECT_EQ(greedy(llm.get(), kStory, 32), expected);

    // A token id outside the vocabulary makes llama.cpp refuse the batch.
    auto bad = reference_tokenize(model, kStory, true);
    bad.push_back(99999);
    Logs::clear();
    r = run_tokens(llm.get(), bad, 8);
    EXPECT_EQ(r.status, ZELKO_ERROR_GENERATION) << Logs::dump();
    EXPECT_FALSE(Logs::with_prefix("llama_cpp: decode failed with code ").empty()) << Logs::dump();
    EXPECT_EQ(greedy(llm.get(), kStory, 32), expected);
}

// Sequence 0 owns only part of the cells when the context holds several sequences: a long generation
// still ends as a success, by a shift or by "context_length".
TEST(FailureState, SeveralSequencesOnASmallContext) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    CreateOptions co;
    co.n_ctx = 1024;
    co.n_seq_max = 4;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS) << Logs::dump();
    Logs::clear();
    const Result r = run(llm.get(), kStory, 900);
    ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
    const auto shifts = Logs::with_prefix("llama_cpp: context shift evicted ");
    EXPECT_TRUE(r.reason == "context_length" || (!shifts.empty() && r.reason == "length")) << r.reason;
    // The first shift happens when sequence 0's own share of the cells is full.
    if (!shifts.empty()) {
        const int share = static_cast<int>(llama_n_ctx_seq_of(model, co));
        const int evict = (share - 4) / 2;
        EXPECT_EQ(shifts.front().message, "llama_cpp: context shift evicted " + std::to_string(evict) +
                                              " tokens (head 4, cached " + std::to_string(share) + " -> " +
                                              std::to_string(share - evict) + ")");
    }
    EXPECT_FALSE(Logs::has_exact("llama_cpp: decode failed with code 1")) << Logs::dump();
    // The handle keeps working.
    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    EXPECT_EQ(run(llm.get(), kStory, 16).status, ZELKO_SUCCESS);
}

// ---- Session files -------------------------------------------------------------------------------------

// Save, reset, load: the same prompt then reuses the restored tokens and answers as before.
TEST(Sessions, SaveResetLoadReusesTheRestoredPrefix) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const std::string path = session_path("story.session");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const Result first = run(llm.get(), kStory, 24);
    ASSERT_EQ(first.status, ZELKO_SUCCESS);
    ASSERT_EQ(llm.save(path), ZELKO_SUCCESS) << Logs::dump();
    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    ASSERT_EQ(llm.load(path), ZELKO_SUCCESS) << Logs::dump();
    Logs::clear();
    const Result again = run(llm.get(), kStory, 24);
    ASSERT_EQ(again.status, ZELKO_SUCCESS);
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << "the restored tokens were not reused\n" << Logs::dump();
    EXPECT_EQ(reuse->reused, first.out.prompt_tokens - 1);
    EXPECT_EQ(reuse->evaluating, 1);
    EXPECT_EQ(again.text, first.text);

    // Another handle of the same model picks the conversation up from the file.
    Llm other;
    ASSERT_EQ(other.create(model), ZELKO_SUCCESS);
    ASSERT_EQ(other.load(path), ZELKO_SUCCESS);
    Logs::clear();
    const std::string follow_up = std::string(kStory) + first.text + " The end.";
    const Result continued = run(other.get(), follow_up, 16);
    ASSERT_EQ(continued.status, ZELKO_SUCCESS);
    ASSERT_TRUE(last_reuse().has_value());
    EXPECT_GE(last_reuse()->reused, first.out.prompt_tokens);
    EXPECT_EQ(continued.text, fresh_greedy(model, follow_up, 16));
}

// A session saved before anything was generated holds no tokens: nothing is reused afterwards.
TEST(Sessions, EmptySession) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const std::string path = session_path("empty.session");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    ASSERT_EQ(llm.save(path), ZELKO_SUCCESS);
    ASSERT_EQ(run(llm.get(), kStory, 8).status, ZELKO_SUCCESS);
    ASSERT_EQ(llm.load(path), ZELKO_SUCCESS);
    Logs::clear();
    ASSERT_EQ(run(llm.get(), kStory, 8).status, ZELKO_SUCCESS);
    EXPECT_FALSE(last_reuse().has_value()) << Logs::dump();
}

// A refused session file never crashes, reports its status and line, and leaves the handle answering
// exactly like a fresh one (whatever llama.cpp did to its memory before refusing).
TEST(Sessions, BadSessionFilesAreRefusedAndLeaveAConsistentHandle) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const std::string expected = fresh_greedy(model, kStory, 24);
    const std::string good = session_path("good.session");
    {
        Llm maker;
        ASSERT_EQ(maker.create(model), ZELKO_SUCCESS);
        ASSERT_EQ(run(maker.get(), kStory, 24).status, ZELKO_SUCCESS);
        ASSERT_EQ(maker.save(good), ZELKO_SUCCESS);
    }
    const std::string bytes = read_file(good);
    ASSERT_GT(bytes.size(), 64u);

    std::vector<std::pair<std::string, std::string>> files = {
        {"truncated", bytes.substr(0, bytes.size() / 2)},
        {"truncated-tail", bytes.substr(0, bytes.size() - 4)},
        {"trailing-bytes", bytes + std::string(16, '\x7f')},
        {"empty", ""},
        {"random", [] {
             std::mt19937 rng(7);
             std::string s(4096, '\0');
             for (auto& c : s) c = static_cast<char>(rng());
             return s;
         }()},
    };
    {
        // A session of another conversation with exactly as many tokens as the warm cache below, plus
        // trailing bytes: llama.cpp restores it completely and then reports failure, so the memory no
        // longer holds what the handle had cached although the counts agree.
        const auto story = reference_tokenize(model, kStory, true);
        std::vector<int32_t> other(story.size());
        for (size_t i = 0; i < other.size(); ++i) other[i] = i == 0 ? story[0] : static_cast<int32_t>(300 + i);
        Llm maker;
        ASSERT_EQ(maker.create(model), ZELKO_SUCCESS);
        const Result r = run_tokens(maker.get(), other, 24);
        ASSERT_EQ(r.status, ZELKO_SUCCESS);
        ASSERT_EQ(r.out.generated_tokens, 24);
        const std::string path = session_path("other.session");
        ASSERT_EQ(maker.save(path), ZELKO_SUCCESS);
        files.emplace_back("other-conversation-trailing-bytes", read_file(path) + std::string(8, '\0'));
    }
    const std::string foreign_model = fixture("llm-bpe.gguf");
    if (!foreign_model.empty()) {
        Llm foreign;
        ASSERT_EQ(foreign.create(foreign_model), ZELKO_SUCCESS);
        ASSERT_EQ(run(foreign.get(), "hello", 8).status, ZELKO_SUCCESS);
        const std::string path = session_path("foreign.session");
        ASSERT_EQ(foreign.save(path), ZELKO_SUCCESS);
        files.emplace_back("foreign-model", read_file(path));
    } else {
        ADD_FAILURE() << "fixture llm-bpe.gguf missing: the foreign-session case is not covered";
    }

    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const std::string path = session_path((name + ".session").c_str());
        write_file(path, content);
        // A warm cache first, so that a load that wrongly keeps the old bookkeeping shows.
        ASSERT_EQ(run(llm.get(), kStory, 24).status, ZELKO_SUCCESS);
        Logs::clear();
        EXPECT_EQ(llm.load(path), ZELKO_ERROR_INVALID_MODEL_FORMAT);
        EXPECT_TRUE(Logs::has_exact("llama_cpp: failed to load session " + path)) << Logs::dump();
        EXPECT_EQ(greedy(llm.get(), kStory, 24), expected);
    }

    const std::string missing = session_path("missing.session");
    Logs::clear();
    EXPECT_EQ(llm.load(missing), ZELKO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: failed to load session " + missing)) << Logs::dump();
    EXPECT_EQ(greedy(llm.get(), kStory, 24), expected);

    // The runtime refuses an empty path.
    EXPECT_EQ(llm.load(""), ZELKO_ERROR_INVALID_INPUT);
}

// A session holding more tokens than the context is never installed.
TEST(Sessions, SessionLargerThanTheContextIsRefused) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    const std::string path = session_path("large.session");
    {
        Llm big;
        CreateOptions co;
        co.n_ctx = 1024;
        ASSERT_EQ(big.create(model, co), ZELKO_SUCCESS);
        const Result r = run(big.get(), kStory, 400);
        ASSERT_EQ(r.status, ZELKO_SUCCESS);
        ASSERT_GT(r.out.prompt_tokens + r.out.generated_tokens, 256);
        ASSERT_EQ(big.save(path), ZELKO_SUCCESS);
    }
    CreateOptions small;
    small.n_ctx = 256;
    const std::string expected = fresh_greedy(model, kStory, 24, small);
    Llm llm;
    ASSERT_EQ(llm.create(model, small), ZELKO_SUCCESS);
    ASSERT_EQ(run(llm.get(), kStory, 24).status, ZELKO_SUCCESS);
    const int status = llm.load(path);
    EXPECT_TRUE(status == ZELKO_ERROR_INVALID_MODEL_FORMAT || status == ZELKO_ERROR_CONTEXT_LENGTH) << status;
    EXPECT_EQ(greedy(llm.get(), kStory, 24), expected);
}

TEST(Sessions, SaveToAnUnwritablePath) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    ASSERT_EQ(run(llm.get(), kStory, 8).status, ZELKO_SUCCESS);
    const std::string path = scratch_dir() + "/no-such-folder/x.session";
    Logs::clear();
    EXPECT_EQ(llm.save(path), ZELKO_ERROR_UNKNOWN);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: failed to save session " + path)) << Logs::dump();
    // The conversation is untouched.
    Logs::clear();
    ASSERT_EQ(run(llm.get(), kStory, 8).status, ZELKO_SUCCESS);
    EXPECT_TRUE(last_reuse().has_value());
    // A null output record is accepted.
    const std::string other = scratch_dir() + "/null-output.session";
    zelko_KvCacheSaveInput in{other.c_str()};
    EXPECT_EQ(zelko_llm_save_kv_cache(llm.get(), &in, nullptr), ZELKO_SUCCESS);
}

// ---- A model whose cache cannot shift ------------------------------------------------------------------

namespace {

// Made once per process by the generator beside this test (python3 with gguf-py, fixed seed).
std::string noshift_model() {
    static const std::string path = [] {
        const std::string out = scratch_dir() + "/noshift.gguf";
        const std::string command = "python3 " ZELKO_TEST_SOURCE_DIR "/make_noshift_model.py '" + out + "'";
        return std::system(command.c_str()) == 0 ? out : std::string();
    }();
    return path;
}

} // namespace

TEST(NoShift, FullContextEndsWithContextLength) {
    const std::string model = noshift_model();
    if (model.empty()) GTEST_SKIP() << "cannot generate the model without context shift (python3 gguf): skipped";
    CreateOptions co;
    co.n_ctx = 256;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS) << Logs::dump();
    Logs::clear();
    Request request;
    request.prompt = "hello";
    request.max_tokens = 400;
    request.stops = {"\x01\x02\x03"};
    const Result r = generate(llm.get(), request);
    ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(r.reason, "context_length");
    EXPECT_EQ(r.out.prompt_tokens + r.out.generated_tokens, 256);
    EXPECT_EQ(r.streamed().compare(0, r.text.size(), r.text), 0) << "the final flush lost withheld text";
    EXPECT_TRUE(Logs::with_prefix("llama_cpp: context shift evicted ").empty());

    // The handle goes on: the same prompt reuses the cache and ends the same way.
    const Result again = generate(llm.get(), request);
    ASSERT_EQ(again.status, ZELKO_SUCCESS);
    EXPECT_EQ(again.reason, "context_length");
    EXPECT_EQ(again.text, r.text);
}

TEST(NoShift, PromptLongerThanTheContextIsRefused) {
    const std::string model = noshift_model();
    if (model.empty()) GTEST_SKIP() << "cannot generate the model without context shift (python3 gguf): skipped";
    CreateOptions co;
    co.n_ctx = 256;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS);
    const std::string prompt(300, 'x'); // one token per byte, plus the beginning-of-sequence token
    Logs::clear();
    Request request;
    request.prompt = prompt;
    const Result r = generate(llm.get(), request);
    EXPECT_EQ(r.status, ZELKO_ERROR_CONTEXT_LENGTH);
    EXPECT_FALSE(r.has_text);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: prompt would exceed context (used=0, prompt=301, capacity=256)"))
        << Logs::dump();
    // A prompt that fits still works afterwards.
    request.prompt = "hello";
    request.max_tokens = 8;
    EXPECT_EQ(generate(llm.get(), request).status, ZELKO_SUCCESS);
}
