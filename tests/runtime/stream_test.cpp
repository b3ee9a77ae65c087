// Streaming through the runtime: the caller's callback sees whole UTF-8 sequences, its answers reach the
// plug-in, and the throughput figures are derived from the plug-in's counts and times.
#include <optional>

#include "harness.h"

namespace {

using namespace zt;

using Pieces = std::vector<std::optional<std::string>>;
using Chunks = std::vector<std::string>;

// What the application's callback receives, and what it answers, call by call (true once the list ends).
struct Receiver {
    Chunks chunks;
    std::vector<bool> answers;
    void* expected_user_data = nullptr;
    bool wrong_user_data = false;

    // Static, so that its address fits the C callback field; the receiver travels in user_data,
    // which must therefore point to a live Receiver.
    static bool on_token(const char* piece, void* user_data) {
        auto* self = static_cast<Receiver*>(user_data);
        if (self->expected_user_data != user_data) self->wrong_user_data = true;
        self->chunks.emplace_back(piece ? piece : "<null>");
        // The chunk is stored first, so its index is also the number of this call's answer. With
        // answers {false}, the first call reads index 0 and returns false; the second finds index
        // 1 past the end and returns true.
        const size_t i = self->chunks.size() - 1;
        return i < self->answers.size() ? static_cast<bool>(self->answers[i]) : true;
    }
};

enum class Family { Llm, Vlm };

class Streaming : public RuntimeTest, public testing::WithParamInterface<Family> {
protected:
    // The plug-in must be in the folder before the runtime starts, and the runtime must run before
    // handles are opened. Forgetting the calls comes last, so that the tests do not count those
    // made while opening.
    void SetUp() override {
        RuntimeTest::SetUp();
        root_.add_folder_plugin("fake", "fake");
        start(root_);
        llm_ = open_llm("fake");
        vlm_ = open_vlm("fake");
        ASSERT_TRUE(llm_ && vlm_);
        forget_calls();
    }

    // Generates through the family under test; `receiver` null means no callback.
    int generate(Receiver* receiver, zelko_LlmGenerateOutput& out, const void** caller_input = nullptr) {
        // Fills the output with 0xA5 bytes first, so a field that the runtime leaves unwritten
        // fails a comparison instead of passing as zero.
        scribble(out);
        if (GetParam() == Family::Llm) {
            // Static because the caller gets its address through caller_input and reads it after
            // this function has returned. The initializer runs only once, so the next line clears
            // what the previous call left, such as its on_token.
            static zelko_LlmGenerateInput in{};
            in = zelko_LlmGenerateInput{};
            in.prompt = "prompt";
            in.on_token = receiver ? &Receiver::on_token : nullptr;
            in.user_data = receiver;
            if (caller_input) *caller_input = &in;
            return zelko_llm_generate(llm_, &in, &out);
        }
        static zelko_VlmGenerateInput in{};
        in = zelko_VlmGenerateInput{};
        in.prompt = "prompt";
        in.on_token = receiver ? &Receiver::on_token : nullptr;
        in.user_data = receiver;
        if (caller_input) *caller_input = &in;
        return zelko_vlm_generate(vlm_, &in, &out);
    }

    const char* op() const { return GetParam() == Family::Llm ? "llm.generate" : "vlm.generate"; }

    // Destroyed after TearDown() has stopped the runtime, so the folder is not removed while the
    // plug-in in it is still in use.
    PluginRoot root_;
    zelko_LLM* llm_ = nullptr;
    zelko_VLM* vlm_ = nullptr;
};

// Scripts the pieces that the plug-in emits and compares both ends of the stream: the chunks that
// the application receives and the answers that return to the plug-in. The two lists may differ in
// length, because a held piece is answered without a call to the application, and a final flush
// calls the application without a new piece.
TEST_P(Streaming, JoinerCases) {
    struct Row {
        const char* what;
        Pieces pieces;
        std::vector<bool> answers;  // the application's answers, in order (then true)
        Chunks chunks;              // what the application receives
        std::vector<bool> seen;     // what the plug-in receives back, piece by piece
        bool keep_going = false;    // the plug-in ignores a false answer
        int status = ZELKO_SUCCESS; // the plug-in's status
        bool null_user_data = false;
    };
    // Take {"hi\xE2\x82", "\xAC"}: E2 opens a three-byte sequence of which two bytes are present,
    // so "hi" is passed on and E2 82 is held; AC completes it, and E2 82 AC is the second chunk.
    // With {"ok\xE2\x82"} nothing completes the tail, so one piece gives two chunks, the second
    // from the flush. No flush is expected after a failed status or when the last answer was
    // false.
    const Row rows[] = {
        {"ascii pieces pass unchanged", {"Hello", ", world"}, {}, {"Hello", ", world"}, {true, true}},
        {"euro sign split after its lead byte", {"\xE2", "\x82\xAC"}, {}, {"\xE2\x82\xAC"}, {true, true}},
        {"text before an open sequence goes ahead", {"hi\xE2\x82", "\xAC"}, {}, {"hi", "\xE2\x82\xAC"}, {true, true}},
        {"four bytes one by one", {"\xF0", "\x9F", "\x98", "\x80"}, {}, {"\xF0\x9F\x98\x80"}, {true, true, true, true}},
        {"open sequence at the end is flushed", {"ok\xE2\x82"}, {}, {"ok", "\xE2\x82"}, {true}},
        {"only an open sequence, flushed at the end", {"\xC3"}, {}, {"\xC3"}, {true}},
        {"lone continuation byte", {"\x80"}, {}, {"\x80"}, {true}},
        {"invalid lead bytes count as complete", {"\xF8", "a\xFF"}, {}, {"\xF8", "a\xFF"}, {true, true}},
        {"stray continuation after a complete sequence", {"\xC3\xA9\x80"}, {}, {"\xC3\xA9\x80"}, {true}},
        {"only the last sequence is judged", {"\xC3x\xE2\x82"}, {}, {"\xC3x", "\xE2\x82"}, {true}},
        {"an empty piece reaches the caller as a heartbeat", {"", "a"}, {}, {"", "a"}, {true, true}},
        {"false on a heartbeat stops", {"", "a"}, {false}, {""}, {false}},
        {"a heartbeat passes a held tail", {"x\xE2", "", "\x82\xAC"}, {}, {"x", "", "\xE2\x82\xAC"},
         {true, true, true}},
        {"false stops and drops the held tail", {"ab\xE2", "\x82\xAC", "more"}, {false}, {"ab"}, {false}},
        {"a plug-in going on after false still reaches the caller",
         {"a", "b", "c\xE2"}, {false, true, true}, {"a", "b", "c", "\xE2"}, {false, true, true}, true},
        {"last answer false: no flush", {"a", "b\xE2"}, {true, false}, {"a", "b"}, {true, false}, true},
        {"a null piece is answered with false", {"a", std::nullopt, "b"}, {}, {"a", "b"}, {true, false, true}, true},
        {"failed generation drops the held tail", {"x\xE2"}, {}, {"x"}, {true}, false, ZELKO_ERROR_GENERATION},
        {"trampoline without its joiner answers false", {"a"}, {}, {}, {false}, false, ZELKO_SUCCESS, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        hooks().reset();
        hooks().pieces = row.pieces;
        hooks().keep_going_after_stop = row.keep_going;
        hooks().op_status = row.status;
        hooks().null_user_data = row.null_user_data;
        Receiver receiver;
        receiver.answers = row.answers;
        receiver.expected_user_data = &receiver;
        zelko_LlmGenerateOutput out;
        EXPECT_EQ(generate(&receiver, out), row.status);
        EXPECT_EQ(receiver.chunks, row.chunks);
        EXPECT_FALSE(receiver.wrong_user_data) << "the callback gets the caller's user_data";
        EXPECT_EQ(hooks().answers, row.seen);
        // out.text started as 0xA5 bytes, so this call depends on the runtime having stored a real
        // pointer or null, on failed rows too.
        zelko_free(out.text);
    }
}

// With a callback the plug-in gets a copy of the caller's record with the runtime's callback in it;
// without one it gets the caller's record itself.
TEST_P(Streaming, ThePluginSeesACopyOnlyWhenACallbackIsGiven) {
    hooks().pieces = {"x"};
    const void* caller = nullptr;
    zelko_LlmGenerateOutput out;
    ASSERT_EQ(generate(nullptr, out, &caller), ZELKO_SUCCESS);
    zelko_free(out.text);
    auto calls = calls_of(op());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].input, caller);
    EXPECT_EQ(calls[0].output, &out);
    EXPECT_EQ(calls[0].on_token, nullptr);

    forget_calls();
    Receiver receiver;
    receiver.expected_user_data = &receiver;
    ASSERT_EQ(generate(&receiver, out, &caller), ZELKO_SUCCESS);
    zelko_free(out.text);
    calls = calls_of(op());
    ASSERT_EQ(calls.size(), 1u);
    // The caller's record is static and still exists, so a differing address proves a separate
    // record and not reused storage.
    EXPECT_NE(calls[0].input, caller);
    EXPECT_EQ(calls[0].output, &out);
    EXPECT_NE(calls[0].on_token, nullptr);
    // The plug-in must hold neither the application's function nor its user_data, or pieces would
    // bypass the joining of split sequences.
    EXPECT_NE(calls[0].on_token, &Receiver::on_token);
    EXPECT_NE(calls[0].user_data, &receiver);
    // Everything else is the caller's, pointer for pointer.
    if (GetParam() == Family::Llm) {
        const auto* in = static_cast<const zelko_LlmGenerateInput*>(caller);
        EXPECT_EQ(calls[0].prompt, in->prompt);
        EXPECT_EQ(calls[0].config, in->config);
        EXPECT_EQ(calls[0].tokens, in->tokens);
        EXPECT_EQ(calls[0].token_count, in->token_count);
    } else {
        const auto* in = static_cast<const zelko_VlmGenerateInput*>(caller);
        EXPECT_EQ(calls[0].prompt, in->prompt);
        EXPECT_EQ(calls[0].config, in->config);
    }
}

// Runs without a callback, since the figures come from counts and times. Rates are tokens *
// 1000000 / microseconds: 100 tokens in 500000 us give 200 per second, 30 in 1500000 us give 20.
// decode_us_per_count is the decode time over reserved_count, so 2 us over 4 gives 0.5.
TEST_P(Streaming, DerivedFigures) {
    struct Row {
        int64_t prompt_tokens, prompt_time_us, generated_tokens, decode_time_us, reserved_count;
        int status;
        double prompt_tps, decode_tps, decode_us_per_count;
    };
    // A zero or negative divisor must yield 0.0, not infinity or a negative rate; the second and
    // third rows cover this for both times and for reserved_count. The row {0, 10, 0, 10, 0} has
    // valid times but no tokens and gives 0.0 as well.
    const Row rows[] = {
        {100, 500000, 30, 1500000, 0, ZELKO_SUCCESS, 200.0, 20.0, 0.0},
        {100, 0, 30, 0, 0, ZELKO_SUCCESS, 0.0, 0.0, 0.0},
        {100, -5, 30, -1, -2, ZELKO_SUCCESS, 0.0, 0.0, 0.0},
        {7, 3, 5, 2, 4, ZELKO_SUCCESS, 7.0 * 1000000.0 / 3.0, 2500000.0, 0.5},
        {0, 10, 0, 10, 0, ZELKO_SUCCESS, 0.0, 0.0, 0.0},
        // A failed generation still gets figures from what the plug-in stored.
        {100, 500000, 30, 1500000, 3, ZELKO_ERROR_GENERATION, 200.0, 20.0, 500000.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.prompt_tokens << "/" << row.prompt_time_us << ", "
                                        << row.generated_tokens << "/" << row.decode_time_us << ", "
                                        << row.reserved_count);
        hooks().op_status = row.status;
        zelko_LlmGenerateOutput& f = hooks().figures;
        f.prompt_tokens = row.prompt_tokens;
        f.prompt_time_us = row.prompt_time_us;
        f.time_to_first_token_us = row.prompt_time_us;
        f.generated_tokens = row.generated_tokens;
        f.decode_time_us = row.decode_time_us;
        f.reserved_count = row.reserved_count;
        // The plug-in's own figures are replaced by the runtime's.
        f.prompt_tokens_per_second = f.decode_tokens_per_second = f.decode_us_per_count = 123.25;
        zelko_LlmGenerateOutput out;
        EXPECT_EQ(generate(nullptr, out), row.status);
        EXPECT_DOUBLE_EQ(out.prompt_tokens_per_second, row.prompt_tps);
        EXPECT_DOUBLE_EQ(out.decode_tokens_per_second, row.decode_tps);
        EXPECT_DOUBLE_EQ(out.decode_us_per_count, row.decode_us_per_count);
        EXPECT_EQ(out.prompt_tokens, row.prompt_tokens);
        zelko_free(out.text);
    }
}

// The lambda gives readable suffixes, as in Families/Streaming.DerivedFigures/Llm. test_label()
// turns the slashes into underscores before the name is used for a folder.
INSTANTIATE_TEST_SUITE_P(Families, Streaming, testing::Values(Family::Llm, Family::Vlm),
                         [](const auto& info) { return info.param == Family::Llm ? "Llm" : "Vlm"; });

}  // namespace
