// Concurrent generate calls on one handle with several sequences: each call gives exactly what it gives
// alone, callbacks run on their caller's thread, a call beyond the free sequences waits its turn, and a
// returning conversation finds its own sequence's cache.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "llm_support.h"

using namespace llmtest;

namespace {

using Clock = std::chrono::steady_clock;

CreateOptions parallel(int32_t sequences) {
    CreateOptions co;
    co.n_ctx = 256 * sequences;
    co.n_seq_max = sequences;
    return co;
}

// A generate call with its own callback, which records its pieces, their times and threads, and can
// hold a piece until the test lets it go.
struct Call {
    std::string prompt;
    int32_t max_tokens = 32;
    std::vector<std::string> stops;
    const zelko_SamplerConfig* sampler = nullptr;
    int stop_after = -1;  // answer false on this piece (1-based)
    int hold_at = -1;     // wait on this piece (1-based) until release()
    Call* partner = nullptr;  // on piece 2, wait (at most 10 s) until the partner has streamed a piece
    bool partner_seen = false;

    // Outcome.
    int status = -1;
    std::string text;
    std::string reason;
    int64_t generated = 0;
    std::vector<std::string> pieces;
    std::vector<Clock::time_point> times;
    bool foreign_thread = false;
    Clock::time_point ended;

    std::thread::id caller;
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool released = false;

    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    void wait_held() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return held; });
    }
    bool started() {
        std::lock_guard<std::mutex> lock(m);
        return !pieces.empty();
    }

    static bool on_token(const char* piece, void* user_data) {
        auto* self = static_cast<Call*>(user_data);
        std::unique_lock<std::mutex> lock(self->m);
        if (std::this_thread::get_id() != self->caller) self->foreign_thread = true;
        self->pieces.emplace_back(piece);
        self->times.push_back(Clock::now());
        const int n = static_cast<int>(self->pieces.size());
        if (n == 2 && self->partner != nullptr) {
            lock.unlock();
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!self->partner->started() && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            self->partner_seen = self->partner->started();
            lock.lock();
        }
        if (n == self->hold_at) {
            self->held = true;
            self->cv.notify_all();
            self->cv.wait(lock, [&] { return self->released; });
        }
        return n != self->stop_after;
    }

    void run(zelko_LLM* handle) {
        caller = std::this_thread::get_id();
        std::vector<const char*> stop_list;
        for (const auto& s : stops) stop_list.push_back(s.c_str());
        zelko_GenerationConfig config{};
        config.max_tokens = max_tokens;
        config.stop = stop_list.empty() ? nullptr : stop_list.data();
        config.stop_count = static_cast<int32_t>(stop_list.size());
        config.sampler = sampler;
        zelko_LlmGenerateInput in{};
        in.prompt = prompt.c_str();
        in.config = &config;
        in.on_token = &Call::on_token;
        in.user_data = this;
        zelko_LlmGenerateOutput out{};
        status = zelko_llm_generate(handle, &in, &out);
        ended = Clock::now();
        if (out.text != nullptr) text = out.text;
        if (out.stop_reason != nullptr) reason = out.stop_reason;
        generated = out.generated_tokens;
        zelko_free(out.text);
    }
};

Request request(const std::string& prompt, int32_t max_tokens) {
    Request r;
    r.prompt = prompt;
    r.max_tokens = max_tokens;
    return r;
}

struct Spec {
    const char* name;
    const char* prompt;
    int32_t max_tokens;
    std::vector<std::string> stops;
    bool grammar;
    int stop_after;
};

// Different lengths, a stop string, a grammar and a callback that stops early.
const std::vector<Spec>& specs() {
    static const std::vector<Spec> all = {
        {"long", "Once upon a time", 60, {}, false, -1},
        {"short", "The little dog", 9, {}, false, -1},
        {"stop string", "Once upon a time, there was a little girl", 48, {"Lily", "xyz"}, false, -1},
        {"grammar", "She said", 24, {}, true, -1},
        {"early stop", "One day, a bird", 40, {}, false, 3},
        {"medium", "Once upon a time there was a cat", 30, {}, false, -1},
    };
    return all;
}

zelko_SamplerConfig grammar_sampler() {
    zelko_SamplerConfig s{};
    s.grammar = "root ::= (\"a\" | \"b\" | \" \" | \"the\" | \"dog\")+";
    return s;
}

void configure(Call& call, const Spec& spec, const zelko_SamplerConfig* grammar) {
    call.prompt = spec.prompt;
    call.max_tokens = spec.max_tokens;
    call.stops = spec.stops;
    call.sampler = spec.grammar ? grammar : nullptr;
    call.stop_after = spec.stop_after;
}

void expect_same(const Call& got, const Call& alone, const char* name) {
    EXPECT_EQ(got.status, ZELKO_SUCCESS) << name;
    EXPECT_EQ(got.text, alone.text) << name;
    EXPECT_EQ(got.reason, alone.reason) << name;
    EXPECT_EQ(got.generated, alone.generated) << name;
    EXPECT_EQ(got.pieces, alone.pieces) << name;
    EXPECT_FALSE(got.foreign_thread) << name << ": a callback ran on another thread";
}

// Each call's outcome equals that of the same call made alone on a fresh handle of `sequences` sequences.
void expect_as_alone(const std::string& model, int32_t sequences, const std::vector<Call*>& calls) {
    for (Call* call : calls) {
        Llm fresh;
        ASSERT_EQ(fresh.create(model, parallel(sequences)), ZELKO_SUCCESS);
        Call alone;
        alone.prompt = call->prompt;
        alone.max_tokens = call->max_tokens;
        alone.run(fresh.get());
        expect_same(*call, alone, call->prompt.c_str());
    }
}

// Runs `second` to its end while `first` waits on its held piece, then lets `first` finish.
void run_beside_held(zelko_LLM* handle, Call& first, Call& second) {
    std::thread t1([&] { first.run(handle); });
    first.wait_held();
    std::thread t2([&] { second.run(handle); });
    t2.join();
    first.release();
    t1.join();
}

class ConcurrentModels : public ::testing::TestWithParam<const char*> {};

// As many calls as sequences, and then more calls than sequences: every text equals the call's text
// alone on a handle of the same shape, and the long calls overlap in time.
TEST_P(ConcurrentModels, CallsGiveTheirSingleCallResults) {
    LLMTEST_REQUIRE(model, shared_model, GetParam());
    const zelko_SamplerConfig grammar = grammar_sampler();
    const auto& all = specs();

    std::vector<Call> alone(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        Llm fresh;
        ASSERT_EQ(fresh.create(model, parallel(4)), ZELKO_SUCCESS) << Logs::dump();
        configure(alone[i], all[i], &grammar);
        alone[i].run(fresh.get());
        ASSERT_EQ(alone[i].status, ZELKO_SUCCESS) << all[i].name << "\n" << Logs::dump();
    }
    EXPECT_EQ(alone[4].reason, "user");
    if (std::string(GetParam()) == "stories260K.gguf") {
        EXPECT_EQ(alone[2].reason, "stop_sequence");
    }

    for (const std::size_t count : {std::size_t{4}, all.size()}) {
        SCOPED_TRACE(count);
        Llm llm;
        ASSERT_EQ(llm.create(model, parallel(4)), ZELKO_SUCCESS) << Logs::dump();
        std::vector<Call> calls(count);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i) configure(calls[i], all[i], &grammar);
        // With a sequence for every call, the long call waits in its callback until the grammar call
        // streams: it can only when the calls run side by side.
        if (count == 4) calls[0].partner = &calls[3];
        for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&, i] { calls[i].run(llm.get()); });
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < count; ++i) expect_same(calls[i], alone[i], all[i].name);
        if (count == 4) {
            EXPECT_TRUE(calls[0].partner_seen) << "the calls did not run side by side";
        }

    }
}

INSTANTIATE_TEST_SUITE_P(SharedModels, ConcurrentModels,
                         ::testing::Values("stories260K.gguf", "llama-2-tiny-random.gguf"),
                         [](const auto& info) { return std::string(info.param).substr(0, 7) == "stories"
                                                           ? std::string("stories260K")
                                                           : std::string("tiny_random"); });

// With both sequences taken, further calls wait and get sequences in arrival order as calls finish; a
// call that sits in its callback holds nobody else back. Every call gives its single-call text.
TEST(Concurrent, WaitingCallsStartInArrivalOrderWhenASequenceFrees) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model, parallel(2)), ZELKO_SUCCESS) << Logs::dump();

    Call first, second, third, fourth;
    first.prompt = "Once upon a time";
    first.hold_at = 1;
    first.stop_after = 1;
    second.prompt = "The little dog";
    second.max_tokens = 40;
    second.hold_at = 2;
    third.prompt = "Tom and Lily went to the park";
    third.max_tokens = 12;
    fourth.prompt = "One day, a bird";
    fourth.max_tokens = 12;

    std::thread t1([&] { first.run(llm.get()); });
    std::thread t2([&] { second.run(llm.get()); });
    first.wait_held();
    second.wait_held();
    std::thread t3([&] { third.run(llm.get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread t4([&] { fourth.run(llm.get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(third.started()) << "a third call ran beside two busy sequences";
    EXPECT_FALSE(fourth.started());

    // The first call stops at its held piece and frees its sequence for the third call, which runs
    // while the second still sits in its callback; the fourth takes the sequence the third frees.
    first.release();
    t1.join();
    EXPECT_EQ(first.reason, "user");
    t3.join();
    t4.join();
    second.release();
    t2.join();
    ASSERT_FALSE(third.times.empty());
    ASSERT_FALSE(fourth.times.empty());
    EXPECT_LT(third.times.back(), fourth.times.front()) << "the fourth call did not wait for the third";

    expect_as_alone(model, 2, {&second, &third, &fourth});
}

// Conversations that come back find their own sequence's cache, and a session file carries the
// sequence of the most recent call.
TEST(Concurrent, PrefixReusePicksTheSequenceThatHoldsIt) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model, parallel(3)), ZELKO_SUCCESS) << Logs::dump();
    const std::vector<std::string> prompts = {"Once upon a time", "The little dog ran to the big tree",
                                              "Tom and Lily went to the park"};
    std::vector<Result> first;
    for (const auto& prompt : prompts) {
        first.push_back(generate(llm.get(), request(prompt, 16)));
        ASSERT_EQ(first.back().status, ZELKO_SUCCESS) << Logs::dump();
    }
    // Each follow-up evaluates only its own new words: its conversation's sequence was kept.
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < prompts.size(); ++i) {
            const std::size_t k = round == 0 ? i : prompts.size() - 1 - i;
            const std::string follow_up = prompts[k] + first[k].text + " The end.";
            Logs::clear();
            const Result again = generate(llm.get(), request(follow_up, 8));
            ASSERT_EQ(again.status, ZELKO_SUCCESS);
            const auto reuse = last_reuse();
            ASSERT_TRUE(reuse.has_value()) << follow_up << "\n" << Logs::dump();
            EXPECT_GE(reuse->reused, first[k].out.prompt_tokens) << follow_up;
            EXPECT_LE(reuse->evaluating, 8) << follow_up;
            Llm fresh;
            ASSERT_EQ(fresh.create(model, parallel(3)), ZELKO_SUCCESS);
            EXPECT_EQ(again.text, greedy(fresh.get(), follow_up, 8)) << follow_up;
            first[k].text += " The end." + again.text;
        }
    }

    const std::string path = scratch_dir() + "/parallel.session";
    const std::string last = prompts[0] + first[0].text;
    ASSERT_EQ(llm.save(path), ZELKO_SUCCESS) << Logs::dump();
    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    ASSERT_EQ(llm.load(path), ZELKO_SUCCESS) << Logs::dump();
    Logs::clear();
    ASSERT_EQ(generate(llm.get(), request(last, 4)).status, ZELKO_SUCCESS);
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << "the loaded sequence was not reused\n" << Logs::dump();
    EXPECT_GT(reuse->reused, 10);
}

// A new call takes the free sequence beside the running ones rather than the one used least recently:
// llama.cpp splits a step whose sequences do not lie side by side into several passes. A returning
// conversation still finds its own sequence.
TEST(Concurrent, ANewCallTakesTheSequenceBesideTheRunningOnes) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model, parallel(4)), ZELKO_SUCCESS) << Logs::dump();
    const auto sequence_of_last_call = [] {
        const auto lines = Logs::with_prefix("llama_cpp: the call runs on sequence ");
        return lines.empty() ? std::string("none") : lines.back().message.substr(lines.back().message.rfind(' ') + 1);
    };
    // One call on each sequence, then sequence 1's conversation comes back: 0 is now the least
    // recently used, then 2, 3 and 1.
    const std::vector<std::string> prompts = {"Once upon a time", "The little dog ran to the big tree",
                                              "Tom and Lily went to the park", "One day, a bird"};
    std::string second_text;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        Logs::clear();
        const Result r = generate(llm.get(), request(prompts[i], 8));
        ASSERT_EQ(r.status, ZELKO_SUCCESS) << Logs::dump();
        EXPECT_EQ(sequence_of_last_call(), std::to_string(i));
        if (i == 1) second_text = r.text;
    }
    Logs::clear();
    ASSERT_EQ(generate(llm.get(), request(prompts[1] + second_text, 4)).status, ZELKO_SUCCESS);
    EXPECT_EQ(sequence_of_last_call(), "1");

    Call first, second;
    first.prompt = "Sue had a red hat";
    first.max_tokens = 12;
    first.hold_at = 1;
    second.prompt = "A cat sat on the mat";
    second.max_tokens = 12;
    Logs::clear();
    run_beside_held(llm.get(), first, second);
    // A call's lines reach the log when it ends: the second call's first.
    const auto lines = Logs::with_prefix("llama_cpp: the call runs on sequence ");
    ASSERT_EQ(lines.size(), 2u) << Logs::dump();
    EXPECT_EQ(lines[0].message, "llama_cpp: the call runs on sequence 1");
    EXPECT_EQ(lines[1].message, "llama_cpp: the call runs on sequence 0");
    expect_as_alone(model, 4, {&first, &second});
}

// reset waits for the running calls, which finish undisturbed.
TEST(Concurrent, ResetWaitsForRunningCalls) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model, parallel(2)), ZELKO_SUCCESS) << Logs::dump();
    Call a, b;
    a.prompt = "Once upon a time";
    a.max_tokens = 40;
    a.hold_at = 1;
    b.prompt = "The little dog";
    b.max_tokens = 40;
    std::thread ta([&] { a.run(llm.get()); });
    a.wait_held();
    std::thread tb([&] { b.run(llm.get()); });
    // The held callback does not hold the other call back.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!b.started() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(b.started()) << "a call waited for another one's callback";
    std::atomic<bool> reset_done{false};
    Clock::time_point reset_at;
    std::thread tr([&] {
        EXPECT_EQ(llm.reset(), ZELKO_SUCCESS);
        reset_at = Clock::now();
        reset_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(reset_done.load()) << "reset ran beside a generation";
    a.release();
    ta.join();
    tb.join();
    tr.join();
    EXPECT_EQ(a.status, ZELKO_SUCCESS);
    EXPECT_EQ(b.status, ZELKO_SUCCESS);
    ASSERT_FALSE(a.times.empty());
    ASSERT_FALSE(b.times.empty());
    EXPECT_GE(reset_at, a.times.back());
    EXPECT_GE(reset_at, b.times.back());
    Llm fresh;
    ASSERT_EQ(fresh.create(model, parallel(2)), ZELKO_SUCCESS);
    EXPECT_EQ(a.text, greedy(fresh.get(), a.prompt, 40));
}

}  // namespace

// llama.cpp needs room in a batch for one token of every sequence (it aborts the process otherwise), so
// a smaller batch is refused at create; a micro-batch smaller than the number of running calls splits
// their shared step and changes no text.
TEST(Concurrent, TheBatchHoldsOneTokenOfEverySequence) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    CreateOptions co = parallel(3);
    co.n_batch = 2;
    Logs::clear();
    {
        Llm refused;
        EXPECT_EQ(refused.create(model, co), ZELKO_ERROR_INVALID_INPUT);
        EXPECT_TRUE(Logs::has_exact("llama_cpp: n_batch 2 is smaller than n_seq_max 3")) << Logs::dump();
    }

    co.n_batch = 3;
    co.n_ubatch = 2;
    Llm llm;
    ASSERT_EQ(llm.create(model, co), ZELKO_SUCCESS) << Logs::dump();
    const char* prompts[] = {"Once upon a time", "Once upon a time there was a cat", "One day, a bird"};
    Call calls[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        calls[i].prompt = prompts[i];
        calls[i].max_tokens = 14;
        calls[i].hold_at = 1;
        threads.emplace_back([&, i] { calls[i].run(llm.get()); });
    }
    // All three answer together from their first piece on.
    for (Call& call : calls) call.wait_held();
    for (Call& call : calls) call.release();
    for (std::thread& thread : threads) thread.join();
    expect_as_alone(model, 3, {&calls[0], &calls[1], &calls[2]});
}

// A call whose prompt starts with a long stretch that a busy sequence holds copies it instead of
// evaluating it again, and both calls answer as they do alone.
TEST(Concurrent, ALongSharedStartIsCopiedFromABusySequence) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model, parallel(2)), ZELKO_SUCCESS) << Logs::dump();
    const std::string start =
        "Once upon a time, there was a little girl named Lily. She liked to play in the park with her dog. "
        "One day, she saw a big red ball under a tall tree near the pond.";
    Call holder, borrower;
    holder.prompt = start + " She ran";
    holder.max_tokens = 20;
    holder.hold_at = 2;
    borrower.prompt = start + " The dog";
    borrower.max_tokens = 12;

    Logs::clear();
    run_beside_held(llm.get(), holder, borrower);

    const auto copies = Logs::with_prefix("llama_cpp: prefix of ");
    ASSERT_EQ(copies.size(), 1u) << Logs::dump();
    EXPECT_EQ(copies.front().level, ZELKO_LOG_DEBUG);
    const auto reuse = last_reuse();
    ASSERT_TRUE(reuse.has_value()) << Logs::dump();
    EXPECT_GE(reuse->reused, 32);
    EXPECT_LE(reuse->evaluating, 4);

    expect_as_alone(model, 2, {&holder, &borrower});
}
