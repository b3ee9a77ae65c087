// The model entry points' own work: argument checks, cleared outputs, handle checks, trace lines, and the
// caller's records reaching the plug-in unchanged.
#include <functional>
#include <utility>

#include "harness.h"

namespace {

using namespace zt;

// Runs the model entry points against a fake plug-in and judges them by the returned status, the
// last error, the output records and the calls the plug-in recorded. The fixture starts the
// runtime on a root with one folder plug-in and opens one handle of each model kind, which the
// test bodies share. Most argument tests are tables: a row edits a valid record, expect_checked
// makes the call, and the test then looks at what became of the output. The recorded calls and the
// log lines are shared state, so they have to be dropped right before the call that is being
// measured.
class EntryTest : public RuntimeTest {
protected:
    // The order matters: the base set-up comes first, the plug-in folder must be in place before
    // the runtime starts on the root, and handles can be opened only on a started runtime.
    void SetUp() override {
        RuntimeTest::SetUp();
        root_.add_folder_plugin("fake", "fake");
        start(root_);
        llm_ = open_llm("fake");
        vlm_ = open_vlm("fake");
        embedding_ = open_embedding("fake");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use the three
        // handles without testing them for null.
        ASSERT_TRUE(llm_ && vlm_ && embedding_);
        // Drops what the set-up itself recorded and logged, so that a test starts from an empty
        // call list and an empty log.
        forget_calls();
        clear_log();
    }

    // A refused call returns ZELKO_ERROR_INVALID_INPUT, reaches no plug-in function and leaves a last error
    // of its own, never the earlier one; an accepted one reaches the plug-in's `op` once.
    void expect_checked(const char* what, const std::string& op, bool accepted, const std::function<int()>& call) {
        // Puts the row's name into the message of any expectation that fails inside this function.
        // The scope ends on return, which is why callers add row.what to their own expectations.
        SCOPED_TRACE(what);
        forget_calls();
        const std::string planted = plant_last_error();
        const int status = call();
        if (accepted) {
            EXPECT_EQ(status, ZELKO_SUCCESS) << last_error();
            // Counts only the calls recorded under this op name, so a create that is accepted must
            // reach the plug-in once, not twice and not zero times.
            EXPECT_EQ(calls_of(op).size(), 1u);
        } else {
            EXPECT_EQ(status, ZELKO_ERROR_INVALID_INPUT);
            // The streamed text is evaluated only when the expectation fails, that is when calls
            // is not empty, so front() is never taken from an empty list.
            EXPECT_TRUE(hooks().calls.empty()) << "the plug-in was called: " << hooks().calls.front().op;
            // rfind with position 0 can match at index 0 only, which makes this a prefix test. For
            // op "llm.create" a text starting with "llm.create: " gives 0; the same words further
            // back, or an error of another entry point, give npos and fail.
            EXPECT_EQ(last_error().rfind(op + ": ", 0), 0u) << last_error();
        }
    }

    // A member and not a local of SetUp, so that the root object lasts through the test body.
    PluginRoot root_;
    // Opened in SetUp and shared by the whole test body. A test that needs a destroyed handle
    // opens one of its own, since a later step may still use these three.
    zelko_LLM* llm_ = nullptr;
    zelko_VLM* vlm_ = nullptr;
    zelko_Embedding* embedding_ = nullptr;
};

// ---- Create -------------------------------------------------------------------------------------------

struct CreateRow {
    const char* what;
    // Changes a valid record in place. This is a plain function pointer; the unary plus in the
    // tables converts a lambda to it, which works only for lambdas without captures, so an edit
    // can reach nothing but the record it is given.
    void (*edit)(zelko_LlmCreateInput&);
    // True if the call is to succeed and reach the plug-in, false if the runtime is to refuse it
    // with ZELKO_ERROR_INVALID_INPUT.
    bool accepted;
};

// Shared by the LLM and the VLM create, which take the same record. The rows pin the limits: the
// counts refuse -1, while n_gpu_layers accepts -1 and refuses -2. There is no upper limit at this
// level, as 1 << 30 (1073741824) passes, and a null model_path is handed on for the back-end to
// judge.
const CreateRow kCreateRows[] = {
    {"all defaults", +[](zelko_LlmCreateInput&) {}, true},
    {"null plugin_id", +[](zelko_LlmCreateInput& in) { in.plugin_id = nullptr; }, false},
    {"empty plugin_id", +[](zelko_LlmCreateInput& in) { in.plugin_id = ""; }, false},
    {"negative n_ctx", +[](zelko_LlmCreateInput& in) { in.n_ctx = -1; }, false},
    {"negative n_threads", +[](zelko_LlmCreateInput& in) { in.n_threads = -1; }, false},
    {"negative n_threads_batch", +[](zelko_LlmCreateInput& in) { in.n_threads_batch = -1; }, false},
    {"negative n_batch", +[](zelko_LlmCreateInput& in) { in.n_batch = -1; }, false},
    {"negative n_ubatch", +[](zelko_LlmCreateInput& in) { in.n_ubatch = -1; }, false},
    {"negative n_seq_max", +[](zelko_LlmCreateInput& in) { in.n_seq_max = -1; }, false},
    {"n_gpu_layers -2", +[](zelko_LlmCreateInput& in) { in.n_gpu_layers = -2; }, false},
    {"n_gpu_layers -1", +[](zelko_LlmCreateInput& in) { in.n_gpu_layers = -1; }, true},
    {"large counts", +[](zelko_LlmCreateInput& in) { in.n_ctx = in.n_batch = in.n_seq_max = 1 << 30; }, true},
    {"model path is the back-end's", +[](zelko_LlmCreateInput& in) { in.model_path = nullptr; }, true},
};

// Runs each row through both create functions with the same edited record, so the two families
// cannot drift apart in what they accept.
TEST_F(EntryTest, LlmAndVlmCreateChecks) {
    for (const auto& row : kCreateRows) {
        // Built anew for each row, so the edit of one row cannot leak into the next.
        zelko_LlmCreateInput in = llm_input("fake");
        row.edit(in);
        // A non-null marker that is never dereferenced here. After a refused create the handle can
        // be null only if the entry point stored null itself; starting from null would prove
        // nothing.
        zelko_LLM* llm = reinterpret_cast<zelko_LLM*>(0x5);
        expect_checked(row.what, "llm.create", row.accepted, [&] { return zelko_llm_create(&in, &llm); });
        if (row.accepted) {
            // Shows that the accepted create delivered a usable handle and also gives it back, so
            // handles do not pile up over the rows.
            EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_SUCCESS) << row.what;
        } else {
            EXPECT_EQ(llm, nullptr) << row.what;
        }

        zelko_VLM* vlm = reinterpret_cast<zelko_VLM*>(0x5);
        expect_checked(row.what, "vlm.create", row.accepted, [&] { return zelko_vlm_create(&in, &vlm); });
        if (row.accepted) {
            EXPECT_EQ(zelko_vlm_destroy(vlm), ZELKO_SUCCESS) << row.what;
        } else {
            EXPECT_EQ(vlm, nullptr) << row.what;
        }
    }
    zelko_LLM* llm = reinterpret_cast<zelko_LLM*>(0x5);
    // A null input record must still lead to a cleared handle: the output is reset even though
    // there is no field to check.
    expect_checked("null llm input", "llm.create", false, [&] { return zelko_llm_create(nullptr, &llm); });
    EXPECT_EQ(llm, nullptr);
    zelko_VLM* vlm = reinterpret_cast<zelko_VLM*>(0x5);
    expect_checked("null vlm input", "vlm.create", false, [&] { return zelko_vlm_create(nullptr, &vlm); });
    EXPECT_EQ(vlm, nullptr);
    const zelko_LlmCreateInput in = llm_input("fake");
    // With no place to store a handle there is nothing to clear, so only the status, the error
    // text and the absence of a plug-in call are checked. The input is valid, which leaves the
    // null out_handle as the one possible reason.
    expect_checked("null llm out_handle", "llm.create", false, [&] { return zelko_llm_create(&in, nullptr); });
    expect_checked("null vlm out_handle", "vlm.create", false, [&] { return zelko_vlm_create(&in, nullptr); });
}

// The embedding counterpart of the create checks. It has its own table because the record has
// other fields and because the runtime judges model_path here, which it leaves to the back-end for
// the other two families.
TEST_F(EntryTest, EmbeddingCreateChecks) {
    struct Row {
        const char* what;
        void (*edit)(zelko_EmbeddingCreateInput&);
        bool accepted;
    };
    // For pooling the rows test both sides of the range: 3 (ZELKO_POOLING_LAST) is accepted, 4 and
    // -1 are refused. 7 stands for values further out. A null and an empty string are refused
    // alike for model_path and plugin_id.
    const Row rows[] = {
        {"all defaults", +[](zelko_EmbeddingCreateInput&) {}, true},
        {"null model_path", +[](zelko_EmbeddingCreateInput& in) { in.model_path = nullptr; }, false},
        {"empty model_path", +[](zelko_EmbeddingCreateInput& in) { in.model_path = ""; }, false},
        {"null plugin_id", +[](zelko_EmbeddingCreateInput& in) { in.plugin_id = nullptr; }, false},
        {"empty plugin_id", +[](zelko_EmbeddingCreateInput& in) { in.plugin_id = ""; }, false},
        {"pooling 3", +[](zelko_EmbeddingCreateInput& in) { in.pooling = ZELKO_POOLING_LAST; }, true},
        {"pooling 4", +[](zelko_EmbeddingCreateInput& in) { in.pooling = 4; }, false},
        {"pooling 7", +[](zelko_EmbeddingCreateInput& in) { in.pooling = 7; }, false},
        {"pooling -1", +[](zelko_EmbeddingCreateInput& in) { in.pooling = -1; }, false},
        {"device and output name are the back-end's",
         +[](zelko_EmbeddingCreateInput& in) {
             // Neither value needs to name anything real: the row is accepted because the runtime
             // passes both strings on without looking at them.
             in.device = "nowhere";
             in.output_name = "x";
         },
         true},
    };
    for (const auto& row : rows) {
        zelko_EmbeddingCreateInput in = embedding_input("fake");
        row.edit(in);
        // The same non-null marker as in the LLM and VLM test, so that the null check after a
        // refusal has something to prove.
        zelko_Embedding* handle = reinterpret_cast<zelko_Embedding*>(0x5);
        expect_checked(row.what, "embedding.create", row.accepted,
                       [&] { return zelko_embedding_create(&in, &handle); });
        if (row.accepted) {
            EXPECT_EQ(zelko_embedding_destroy(handle), ZELKO_SUCCESS);
        } else {
            EXPECT_EQ(handle, nullptr) << row.what;
        }
    }
    const zelko_EmbeddingCreateInput in = embedding_input("fake");
    expect_checked("null out_handle", "embedding.create", false, [&] { return zelko_embedding_create(&in, nullptr); });
    zelko_Embedding* handle = reinterpret_cast<zelko_Embedding*>(0x5);
    expect_checked("null input", "embedding.create", false, [&] { return zelko_embedding_create(nullptr, &handle); });
    EXPECT_EQ(handle, nullptr);
}

// ---- Generate -----------------------------------------------------------------------------------------

template <class Input>
struct GenerateRecords {
    // Read with stop_count 1 this holds one empty string, which is accepted; with stop_count 2 the
    // null entry comes into range and the call is refused. One array thus serves two rows.
    const char* stops[2] = {"", nullptr};
    // The null lies behind the valid entry. With stop_count 1 it must not be looked at, so this
    // catches a check that walks the array to a null instead of to the count.
    const char* stops_tail[2] = {"x", nullptr};
    // A valid path followed by an empty one: image_count 1 sees only the valid path, image_count 2
    // also reaches the empty one. The audios array is built the same way.
    const char* images[2] = {"a.png", ""};
    const char* null_image[1] = {nullptr};
    const char* audios[2] = {"a.wav", ""};
    int32_t tokens[2] = {5, 6};
    // Value-initialised, so the counts are zero and the arrays null until a row sets them. A row
    // that sets a count alone therefore tests a count without its array.
    zelko_GenerationConfig config{};
    Input input{};
    // An edit can change only the record, not the argument of the call, so a row asks for a null
    // input through this flag and the test passes nullptr when it is set.
    bool null_input = false;
    // Leaves a record that is accepted as it stands, so a refusal can come only from the row's
    // edit.
    GenerateRecords() {
        input.prompt = "hello";
        // Points into this same object. A copy of the record would still refer to the config of
        // its source, so the tests construct one in place for each row and never copy it.
        input.config = &config;
    }
};

using LlmRecords = GenerateRecords<zelko_LlmGenerateInput>;
using VlmRecords = GenerateRecords<zelko_VlmGenerateInput>;

// The generate counterpart of CreateRow. The edit receives the whole GenerateRecords object, since
// a row may have to set the config, the input and the backing arrays together.
template <class Records>
struct GenerateRow {
    const char* what;
    void (*edit)(Records&);
    bool accepted;
};

// Checks of the generation config that both families share.
template <class R>
std::vector<GenerateRow<R>> common_config_rows() {
    // Needs only the members that both instantiations have, so a row that uses tokens or media
    // semantics of one family belongs in that family's own table. Counts below zero are refused
    // even where no array is given, while max_tokens 0 is a valid request.
    return {
        {"defaults", +[](R&) {}, true},
        {"null input", +[](R& r) { r.null_input = true; }, false},
        {"empty prompt, null config",
         +[](R& r) {
             // Combines two accepted cases: a prompt may be empty as long as it is not null, and
             // the config pointer may be null, so the entry point must not read through it
             // unchecked.
             r.input.prompt = "";
             r.input.config = nullptr;
         },
         true},
        {"negative max_tokens", +[](R& r) { r.config.max_tokens = -1; }, false},
        {"negative stop_count", +[](R& r) { r.config.stop_count = -1; }, false},
        {"negative image_count", +[](R& r) { r.config.image_count = -1; }, false},
        {"negative audio_count", +[](R& r) { r.config.audio_count = -1; }, false},
        {"negative n_past", +[](R& r) { r.config.n_past = -1; }, false},
        {"negative n_keep", +[](R& r) { r.config.n_keep = -1; }, false},
        {"stop_count without stop array", +[](R& r) { r.config.stop_count = 1; }, false},
        {"empty stop string",
         +[](R& r) {
             // Covers the first entry only, the empty string. Empty stop strings are accepted, in
             // contrast to empty image and audio paths, which the VLM table shows as refused.
             r.config.stop = r.stops;
             r.config.stop_count = 1;
         },
         true},
        {"null stop string",
         +[](R& r) {
             // The same array with a count of 2, so the null second entry is now in range.
             r.config.stop = r.stops;
             r.config.stop_count = 2;
         },
         false},
        {"null entry beyond stop_count",
         +[](R& r) {
             // Entry 0 is "x" and entry 1 is null; the count of 1 ends the check before the null.
             r.config.stop = r.stops_tail;
             r.config.stop_count = 1;
         },
         true},
        {"image_count without image array", +[](R& r) { r.config.image_count = 1; }, false},
        {"audio_count without audio array", +[](R& r) { r.config.audio_count = 1; }, false},
        {"max_tokens 0", +[](R& r) { r.config.max_tokens = 0; }, true},
    };
}

TEST_F(EntryTest, LlmGenerateChecks) {
    // Takes the shared rows first and appends the LLM's own below, so both kinds pass through one
    // loop.
    auto rows = common_config_rows<LlmRecords>();
    const std::vector<GenerateRow<LlmRecords>> own = {
        {"null prompt", +[](LlmRecords& r) { r.input.prompt = nullptr; }, false},
        {"null prompt, tokens given but token_count 0",
         +[](LlmRecords& r) {
             // A tokens pointer alone does not replace the prompt. With token_count still 0 there
             // is no input at all, and the call is refused.
             r.input.prompt = nullptr;
             r.input.tokens = r.tokens;
         },
         false},
        {"tokens instead of prompt",
         +[](LlmRecords& r) {
             // Two tokens with a matching count make up for the null prompt. Compared with the row
             // before, only token_count differs, and it turns a refusal into an accepted call.
             r.input.prompt = nullptr;
             r.input.tokens = r.tokens;
             r.input.token_count = 2;
         },
         true},
        {"token_count without tokens", +[](LlmRecords& r) { r.input.token_count = 2; }, false},
        {"negative token_count", +[](LlmRecords& r) { r.input.token_count = -1; }, false},
        {"a well-formed image list",
         +[](LlmRecords& r) {
             // The list itself is fine: the VLM table accepts the same path with the same count.
             // The refusal therefore comes from the LLM not taking images, not from a bad entry.
             r.config.image_paths = r.images;
             r.config.image_count = 1;
         },
         false},
        {"a well-formed audio list",
         +[](LlmRecords& r) {
             r.config.audio_paths = r.audios;
             r.config.audio_count = 1;
         },
         false},
        {"fields the back-end judges",
         +[](LlmRecords& r) {
             // Values that the runtime hands on unjudged. n_keep 9 is larger than n_past 5, so the
             // entry point checks the two for their sign and not against each other.
             r.config.reserved_i32 = 3;
             r.config.reserved_flag1 = true;
             r.config.n_past = 5;
             r.config.n_keep = 9;
         },
         true},
    };
    rows.insert(rows.end(), own.begin(), own.end());
    for (const auto& row : rows) {
        // Constructed inside the loop, which gives each row fresh defaults and keeps the config
        // pointer aimed at a live object.
        LlmRecords r;
        row.edit(r);
        zelko_LlmGenerateOutput out;
        // Runs before the call so that the cleared test after a refusal speaks for the entry point
        // and not for memory that happened to be zero.
        scribble(out);
        expect_checked(row.what, "llm.generate", row.accepted,
                       [&] { return zelko_llm_generate(llm_, r.null_input ? nullptr : &r.input, &out); });
        if (row.accepted) {
            // The text belongs to the caller after an accepted call and is released with
            // zelko_free.
            zelko_free(out.text);
        } else {
            EXPECT_TRUE(cleared(out)) << row.what;
        }
    }
    LlmRecords r;
    expect_checked("null output", "llm.generate", false, [&] { return zelko_llm_generate(llm_, &r.input, nullptr); });
}

// Runs the shared rows on a VLM handle and adds the rules for prompts and media. There is no token
// input in these rows, so a null prompt is always refused here.
TEST_F(EntryTest, VlmGenerateChecks) {
    auto rows = common_config_rows<VlmRecords>();
    const std::vector<GenerateRow<VlmRecords>> own = {
        {"null prompt", +[](VlmRecords& r) { r.input.prompt = nullptr; }, false},
        {"null prompt, null config",
         +[](VlmRecords& r) {
             // The prompt is judged even when there is no config, so an early way out for a null
             // config would be caught.
             r.input.prompt = nullptr;
             r.input.config = nullptr;
         },
         false},
        {"one image and one audio file",
         +[](VlmRecords& r) {
             // Both lists may be used in one call; the audio list must not be refused because
             // images are present, or the other way round.
             r.config.image_paths = r.images;
             r.config.image_count = 1;
             r.config.audio_paths = r.audios;
             r.config.audio_count = 1;
         },
         true},
        {"second image path empty",
         +[](VlmRecords& r) {
             // Entry 0 is valid and entry 1 is empty. The refusal shows that the paths are checked
             // up to the count and not just at the front.
             r.config.image_paths = r.images;
             r.config.image_count = 2;
         },
         false},
        {"null image path",
         +[](VlmRecords& r) {
             // A null path is refused like an empty one. The array holds one entry, so the count
             // must stay at 1.
             r.config.image_paths = r.null_image;
             r.config.image_count = 1;
         },
         false},
        {"second audio path empty",
         +[](VlmRecords& r) {
             r.config.audio_paths = r.audios;
             r.config.audio_count = 2;
         },
         false},
        {"settings the back-end judges",
         +[](VlmRecords& r) {
             // The VLM counterpart of the row of fields that the back-end judges: the runtime
             // passes these values on and the fake plug-in accepts them.
             r.config.n_past = 3;
             r.config.n_keep = 2;
             r.config.reserved_i32 = 1;
         },
         true},
    };
    rows.insert(rows.end(), own.begin(), own.end());
    for (const auto& row : rows) {
        VlmRecords r;
        row.edit(r);
        zelko_VlmGenerateOutput out;
        scribble(out);
        expect_checked(row.what, "vlm.generate", row.accepted,
                       [&] { return zelko_vlm_generate(vlm_, r.null_input ? nullptr : &r.input, &out); });
        if (row.accepted) {
            zelko_free(out.text);
        } else {
            EXPECT_TRUE(cleared(out)) << row.what;
        }
    }
    VlmRecords r;
    expect_checked("null output", "vlm.generate", false, [&] { return zelko_vlm_generate(vlm_, &r.input, nullptr); });
}

// ---- Chat templates and KV-cache files -------------------------------------------------------------------

TEST_F(EntryTest, ChatTemplateChecks) {
    // The second message has neither role nor content, and the row that uses both messages is
    // accepted. The runtime checks the array against its count and leaves the fields of an LLM
    // message to the back-end.
    const zelko_LlmMessage messages[2] = {{"system", "be brief"}, {nullptr, nullptr}};
    struct LlmRow {
        const char* what;
        const zelko_LlmMessage* messages;
        int32_t count;
        bool accepted;
    };
    // A null array is fine with count 0 and refused with count 1. A negative count is refused
    // although the array is valid.
    const LlmRow llm_rows[] = {
        {"two messages", messages, 2, true},
        {"no messages", nullptr, 0, true},
        {"count without messages", nullptr, 1, false},
        {"negative count", messages, -1, false},
    };
    for (const auto& row : llm_rows) {
        zelko_LlmApplyChatTemplateInput in{row.messages, row.count, nullptr, false, true};
        zelko_LlmApplyChatTemplateOutput out;
        scribble(out);
        expect_checked(row.what, "llm.apply_chat_template", row.accepted,
                       [&] { return zelko_llm_apply_chat_template(llm_, &in, &out); });
        if (row.accepted) {
            // This text comes from the fake plug-in, so finding it here shows that the plug-in's
            // result reaches the caller's record.
            EXPECT_STREQ(out.prompt, "templated prompt");
        } else {
            EXPECT_EQ(out.prompt, nullptr);
        }
        // Runs for refused rows too, where the prompt was just expected to be null.
        zelko_free(out.prompt);
    }
    zelko_LlmApplyChatTemplateOutput llm_out;
    expect_checked("llm null input", "llm.apply_chat_template", false,
                   [&] { return zelko_llm_apply_chat_template(llm_, nullptr, &llm_out); });
    zelko_LlmApplyChatTemplateInput llm_in{messages, 2, nullptr, false, true};
    expect_checked("llm null output", "llm.apply_chat_template", false,
                   [&] { return zelko_llm_apply_chat_template(llm_, &llm_in, nullptr); });

    // The image part has null content and is still accepted. The runtime looks at the parts array
    // of a message but not into the parts.
    const zelko_VlmContentPart parts[2] = {{"text", "hi"}, {"image", nullptr}};
    struct VlmRow {
        const char* what;
        zelko_VlmMessage message;
        int32_t count;  // of copies of `message`
        bool null_messages;
        bool accepted;
    };
    // Here the check goes one level deeper than for the LLM: the parts array of each message must
    // match its part_count. Null parts with part_count 2 are refused, null parts with part_count 0
    // pass, and so does a null role.
    const VlmRow vlm_rows[] = {
        {"one message with two parts", {"user", parts, 2}, 1, false, true},
        {"no messages", {}, 0, true, true},
        {"count without messages", {}, 1, true, false},
        {"negative count", {"user", parts, 2}, -1, false, false},
        {"parts missing", {"user", nullptr, 2}, 1, false, false},
        {"no parts", {nullptr, nullptr, 0}, 2, false, true},
        {"negative part_count", {"user", parts, -1}, 1, false, false},
        {"parts are the back-end's", {"user", nullptr, 0}, 1, false, true},
    };
    for (const auto& row : vlm_rows) {
        // Two copies are enough because no row has a count above 2. A row with a larger count
        // would need a larger array. The negative count is refused before it could index anything.
        const zelko_VlmMessage copies[2] = {row.message, row.message};
        zelko_VlmApplyChatTemplateInput in{row.null_messages ? nullptr : copies, row.count, nullptr, false, false};
        zelko_VlmApplyChatTemplateOutput out;
        scribble(out);
        expect_checked(row.what, "vlm.apply_chat_template", row.accepted,
                       [&] { return zelko_vlm_apply_chat_template(vlm_, &in, &out); });
        if (!row.accepted) {
            EXPECT_EQ(out.prompt, nullptr);
        }
        zelko_free(out.prompt);
    }
    // The second message is checked too.
    const zelko_VlmMessage mixed[2] = {{"user", parts, 1}, {"user", nullptr, 1}};
    zelko_VlmApplyChatTemplateInput in{mixed, 2, nullptr, false, false};
    zelko_VlmApplyChatTemplateOutput out;
    expect_checked("second message without parts", "vlm.apply_chat_template", false,
                   [&] { return zelko_vlm_apply_chat_template(vlm_, &in, &out); });
    expect_checked("vlm null output", "vlm.apply_chat_template", false,
                   [&] { return zelko_vlm_apply_chat_template(vlm_, &in, nullptr); });
    expect_checked("vlm null input", "vlm.apply_chat_template", false,
                   [&] { return zelko_vlm_apply_chat_template(vlm_, nullptr, &out); });
}

TEST_F(EntryTest, KvCacheChecks) {
    struct Row {
        const char* what;
        bool null_input;
        const char* path;
        bool null_output;
        bool accepted;
    };
    // The output record is optional for these two calls, unlike the other entry points that take
    // one, so the row without it is accepted. The path is required and may be neither null nor
    // empty.
    const Row rows[] = {
        {"path and output", false, "session.bin", false, true},
        {"no output record", false, "session.bin", true, true},
        {"null input", true, "session.bin", false, false},
        {"null path", false, nullptr, false, false},
        {"empty path", false, "", false, false},
    };
    for (const auto& row : rows) {
        zelko_KvCacheSaveInput save_in{row.path};
        zelko_KvCacheSaveOutput save_out;
        scribble(save_out);
        expect_checked(row.what, "llm.save_kv_cache", row.accepted, [&] {
            return zelko_llm_save_kv_cache(llm_, row.null_input ? nullptr : &save_in,
                                           row.null_output ? nullptr : &save_out);
        });
        if (!row.null_output) {
            // Holds for accepted and refused rows alike: the field is zero whenever the caller
            // gave a record, whatever became of the call.
            EXPECT_EQ(save_out.reserved_u64, 0u) << row.what;
        }
        if (row.accepted) {
            // expect_checked dropped the earlier calls, so entry 0 belongs to this row. The
            // plug-in must get the caller's own record, or null if the caller gave none, and not a
            // substitute made by the runtime.
            EXPECT_EQ(calls_of("llm.save_kv_cache")[0].output, row.null_output ? nullptr : &save_out);
        }

        // Loading follows the same rules as saving, so the same row is used again with the load
        // records.
        zelko_KvCacheLoadInput load_in{row.path};
        zelko_KvCacheLoadOutput load_out;
        scribble(load_out);
        expect_checked(row.what, "llm.load_kv_cache", row.accepted, [&] {
            return zelko_llm_load_kv_cache(llm_, row.null_input ? nullptr : &load_in,
                                           row.null_output ? nullptr : &load_out);
        });
        if (!row.null_output) {
            EXPECT_EQ(load_out.reserved_u64, 0u) << row.what;
        }
    }
}

// ---- Embedding encode and rerank ----------------------------------------------------------------------

TEST_F(EntryTest, EncodeChecks) {
    // Four ids are enough for the small shapes. The row with the large product describes far more
    // ids than this, so it depends on nothing along the way reading batch times seq_len of them.
    static const int64_t ids[4] = {1, 2, 3, 4};
    struct Row {
        const char* what;
        zelko_EmbeddingEncodeInput input;
        bool accepted;
    };
    // The last two numbers are the batch and the sequence length, and both must be at least 1. The
    // large row multiplies to 65536 * 32768 = 2147483648, one more than an int32 can hold, and the
    // entry point still accepts it. The mask may be null.
    const Row rows[] = {
        {"two rows of two", {ids, nullptr, nullptr, 2, 2}, true},
        {"with mask", {ids, ids, nullptr, 1, 4}, true},
        {"null ids", {nullptr, nullptr, nullptr, 1, 1}, false},
        {"batch 0", {ids, nullptr, nullptr, 0, 4}, false},
        {"seq_len 0", {ids, nullptr, nullptr, 1, 0}, false},
        {"negative batch", {ids, nullptr, nullptr, -1, 4}, false},
        {"negative seq_len", {ids, nullptr, nullptr, 1, -4}, false},
        // The product limit is the back-end's check.
        {"product above int32", {ids, nullptr, nullptr, 65536, 32768}, true},
    };
    for (const auto& row : rows) {
        zelko_EmbeddingEncodeOutput out;
        scribble(out);
        expect_checked(row.what, "embedding.encode", row.accepted,
                       [&] { return zelko_embedding_encode(embedding_, &row.input, &out); });
        if (!row.accepted) {
            EXPECT_TRUE(cleared(out)) << row.what;
        }
        zelko_free(out.vectors);
    }
    zelko_EmbeddingEncodeOutput out;
    expect_checked("null input", "embedding.encode", false, [&] { return zelko_embedding_encode(embedding_, nullptr, &out); });
    expect_checked("null output", "embedding.encode", false,
                   [&] { return zelko_embedding_encode(embedding_, &rows[0].input, nullptr); });
    // Arguments are judged before the handle.
    const zelko_EmbeddingEncodeInput empty_rows{ids, nullptr, nullptr, 1, 0};
    // The record was passed to an earlier refused call, so it is filled again to give the cleared
    // test below something to find.
    scribble(out);
    // Both the input (sequence length 0) and the handle (null) are bad. ZELKO_ERROR_INVALID_INPUT,
    // which expect_checked demands, shows that the input was judged first; a null handle alone
    // gives ZELKO_ERROR_NOT_INITIALIZED.
    expect_checked("bad input on a null handle", "embedding.encode", false,
                   [&] { return zelko_embedding_encode(nullptr, &empty_rows, &out); });
    EXPECT_TRUE(cleared(out));
}

TEST_F(EntryTest, RerankChecks) {
    static const char* const docs[3] = {"a", "b", "c"};
    // The empty document sits in the middle, so a check of the first entry alone would let it
    // through.
    static const char* const with_empty[3] = {"a", "", "c"};
    // Used with two counts: 2 brings the null into range and is refused, 1 stops before it and is
    // accepted.
    static const char* const with_null[2] = {"a", nullptr};
    struct Row {
        const char* what;
        zelko_EmbeddingRerankInput input;
        bool accepted;
    };
    const Row rows[] = {
        {"three documents", {"q", docs, 3}, true},
        {"null query", {nullptr, docs, 3}, false},
        {"empty query", {"", docs, 3}, false},
        {"null documents", {"q", nullptr, 3}, false},
        {"count 0", {"q", docs, 0}, false},
        {"negative count", {"q", docs, -2}, false},
        {"an empty document", {"q", with_empty, 3}, false},
        {"a null document", {"q", with_null, 2}, false},
        {"null document beyond the count", {"q", with_null, 1}, true},
    };
    for (const auto& row : rows) {
        zelko_EmbeddingRerankOutput out;
        scribble(out);
        expect_checked(row.what, "embedding.rerank", row.accepted,
                       [&] { return zelko_embedding_rerank(embedding_, &row.input, &out); });
        if (row.accepted) {
            // One score per document: three for the full list, one for the row that counts only
            // the first entry of with_null.
            EXPECT_EQ(out.count, row.input.document_count);
        } else {
            EXPECT_TRUE(out.scores == nullptr && out.count == 0) << row.what;
        }
        zelko_free(out.scores);
    }
    zelko_EmbeddingRerankOutput out;
    expect_checked("null input", "embedding.rerank", false, [&] { return zelko_embedding_rerank(embedding_, nullptr, &out); });
    expect_checked("null output", "embedding.rerank", false,
                   [&] { return zelko_embedding_rerank(embedding_, &rows[0].input, nullptr); });
}

// ---- Queries without input records ----------------------------------------------------------------------

TEST_F(EntryTest, QueriesRefuseANullOutput) {
    // The handles are live and the calls have no input record, which leaves the null output as the
    // one reason for the refusal.
    expect_checked("model info", "llm.get_model_info", false, [&] { return zelko_llm_get_model_info(llm_, nullptr); });
    expect_checked("llm stats", "llm.get_runtime_stats", false, [&] { return zelko_llm_get_runtime_stats(llm_, nullptr); });
    expect_checked("capabilities", "vlm.get_capabilities", false,
                   [&] { return zelko_vlm_get_capabilities(vlm_, nullptr); });
    expect_checked("vlm stats", "vlm.get_runtime_stats", false, [&] { return zelko_vlm_get_runtime_stats(vlm_, nullptr); });
    expect_checked("embedding stats", "embedding.get_runtime_stats", false, [&] {
        // Cleared inside the callback, after expect_checked has planted its error, so that only
        // lines written by the statistics call itself can make the expectation fail.
        clear_log();
        const int status = zelko_embedding_get_runtime_stats(embedding_, nullptr);
        EXPECT_TRUE(log_lines().empty()) << "no line at any level:\n" << dump_log();
        return status;
    });
}

// A plug-in whose LLM table has no tokenize entry (this fake one) is answered by the runtime; the
// arguments are checked first either way.
TEST_F(EntryTest, TokenizeWithoutThePluginsEntryIsNotSupported) {
    zelko_LlmTokenizeInput in{"hello", true, true};
    zelko_LlmTokenizeInput no_text{nullptr, true, true};
    // Starts with a non-null pointer and a count of 5, so the two checks below prove that the
    // record is cleared even when the answer is "not supported".
    zelko_LlmTokenizeOutput out{reinterpret_cast<int32_t*>(8), 5};
    EXPECT_EQ(zelko_llm_tokenize(llm_, &in, &out), ZELKO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(out.tokens, nullptr);
    EXPECT_EQ(out.count, 0);
    // The same handle lacks the entry here too, yet the status is now ZELKO_ERROR_INVALID_INPUT,
    // which shows that the arguments are judged before the plug-in's table.
    expect_checked("null output", "llm.tokenize", false, [&] { return zelko_llm_tokenize(llm_, &in, nullptr); });
    expect_checked("null input", "llm.tokenize", false, [&] { return zelko_llm_tokenize(llm_, nullptr, &out); });
    expect_checked("null text", "llm.tokenize", false, [&] { return zelko_llm_tokenize(llm_, &no_text, &out); });
}

// Statistics are preset before the back-end runs; the runtime then stores the resident memory itself,
// also when the back-end fails, but not when the handle check fails.
TEST_F(EntryTest, StatisticsPresetsAndResidentMemory) {
    for (int backend_status : {ZELKO_SUCCESS, ZELKO_ERROR_MODEL_LOAD}) {
        SCOPED_TRACE(backend_status);
        // Makes the fake plug-in return this status, and the entry point is expected to hand it on
        // unchanged. The value stays set after the loop, but the calls below are refused at the
        // handle check and never get to it.
        hooks().op_status = backend_status;
        zelko_LlmRuntimeStats llm;
        scribble(llm);
        EXPECT_EQ(zelko_llm_get_runtime_stats(llm_, &llm), backend_status);
        // Must be a real measurement in both rounds. 777 is what the plug-in writes, so a positive
        // value other than that shows the runtime stored its own afterwards.
        EXPECT_GT(llm.resident_bytes, 0);
        EXPECT_NE(llm.resident_bytes, 777) << "the plug-in's value must be replaced";
        // The plug-in's other fields survive, also in the round where it reports a failure: only
        // the resident memory is replaced.
        EXPECT_EQ(llm.model_bytes, 1000);
        EXPECT_STREQ(llm.device_label, "fake device");

        zelko_VlmRuntimeStats vlm;
        scribble(vlm);
        EXPECT_EQ(zelko_vlm_get_runtime_stats(vlm_, &vlm), backend_status);
        EXPECT_GT(vlm.resident_bytes, 0);
        EXPECT_NE(vlm.resident_bytes, 777);

        zelko_EmbeddingRuntimeStats embedding;
        scribble(embedding);
        EXPECT_EQ(zelko_embedding_get_runtime_stats(embedding_, &embedding), backend_status);
        EXPECT_GT(embedding.resident_bytes, 0);
        EXPECT_NE(embedding.resident_bytes, 777);
    }

    zelko_LlmRuntimeStats llm;
    scribble(llm);
    // No back-end runs for a null handle, so the record shows the bare presets: -1 for sizes that
    // are not known, 0 for the resident memory and a null label.
    EXPECT_EQ(zelko_llm_get_runtime_stats(nullptr, &llm), ZELKO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(llm.model_bytes, -1);
    EXPECT_EQ(llm.state_bytes, -1);
    EXPECT_EQ(llm.aux_memory_bytes, -1);
    EXPECT_EQ(llm.resident_bytes, 0);
    EXPECT_EQ(llm.device_label, nullptr);

    zelko_VlmRuntimeStats vlm;
    scribble(vlm);
    // An LLM handle passed as a VLM handle. The status differs from the one for a null handle, but
    // the presets are stored in the same way.
    EXPECT_EQ(zelko_vlm_get_runtime_stats(reinterpret_cast<zelko_VLM*>(llm_), &vlm), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(vlm.model_bytes, -1);
    EXPECT_EQ(vlm.state_bytes, -1);
    EXPECT_EQ(vlm.aux_memory_bytes, -1);
    EXPECT_EQ(vlm.resident_bytes, 0);
    EXPECT_EQ(vlm.device_label, nullptr);

    zelko_EmbeddingRuntimeStats embedding;
    scribble(embedding);
    EXPECT_EQ(zelko_embedding_get_runtime_stats(nullptr, &embedding), ZELKO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(embedding.model_bytes, -1);
    EXPECT_EQ(embedding.aux_memory_bytes, -1);
    EXPECT_EQ(embedding.resident_bytes, 0);
    EXPECT_EQ(embedding.device_label, nullptr);

    zelko_LlmModelInfo info;
    scribble(info);
    // These two queries have no -1 presets: after a refusal the model information is all zero and
    // both capabilities are false.
    EXPECT_EQ(zelko_llm_get_model_info(nullptr, &info), ZELKO_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(info.vocab_size == 0 && info.bos_token == 0 && info.add_bos == 0 && info.reserved == 0);
    zelko_VlmCapabilities caps;
    scribble(caps);
    EXPECT_EQ(zelko_vlm_get_capabilities(nullptr, &caps), ZELKO_ERROR_NOT_INITIALIZED);
    EXPECT_FALSE(caps.supports_vision);
    EXPECT_FALSE(caps.supports_audio);
}

// ---- Handle checks ----------------------------------------------------------------------------------------

enum Kind { kLlm, kVlm, kEmbedding };

struct HandleRow {
    // Both the name under which the plug-in would record the call and the prefix of the expected
    // error text.
    const char* op;
    Kind kind;
    // Selects the wording of the stale-handle error, which says "already destroyed" for the
    // destroy functions and "destroyed" for the rest.
    bool destroy;
    // Takes the handle as void* so that one table can cover three handle types, and so that a
    // handle of the wrong kind can be passed without a cast in the test.
    std::function<int(void*)> call;
};

// Lists the calls that take a handle, each with arguments that pass the argument checks. Since
// arguments are judged before the handle, a bad argument here would hide the handle error that the
// test is after.
std::vector<HandleRow> handle_rows() {
    // Static because the lambdas use the arrays after this function has returned. It also lets
    // them do so without a capture.
    static const int64_t ids[1] = {1};
    static const char* const docs[1] = {"d"};
    return {
        {"llm.destroy", kLlm, true, [](void* h) { return zelko_llm_destroy(static_cast<zelko_LLM*>(h)); }},
        {"llm.reset", kLlm, false, [](void* h) { return zelko_llm_reset(static_cast<zelko_LLM*>(h)); }},
        {"llm.save_kv_cache", kLlm, false,
         [](void* h) {
             zelko_KvCacheSaveInput in{"s.bin"};
             return zelko_llm_save_kv_cache(static_cast<zelko_LLM*>(h), &in, nullptr);
         }},
        {"llm.load_kv_cache", kLlm, false,
         [](void* h) {
             zelko_KvCacheLoadInput in{"s.bin"};
             return zelko_llm_load_kv_cache(static_cast<zelko_LLM*>(h), &in, nullptr);
         }},
        {"llm.apply_chat_template", kLlm, false,
         [](void* h) {
             // An empty record means no messages, which the argument checks accept.
             zelko_LlmApplyChatTemplateInput in{};
             zelko_LlmApplyChatTemplateOutput out{};
             return zelko_llm_apply_chat_template(static_cast<zelko_LLM*>(h), &in, &out);
         }},
        {"llm.generate", kLlm, false,
         [](void* h) {
             zelko_LlmGenerateInput in{};
             in.prompt = "p";
             zelko_LlmGenerateOutput out{};
             return zelko_llm_generate(static_cast<zelko_LLM*>(h), &in, &out);
         }},
        {"llm.get_model_info", kLlm, false,
         [](void* h) {
             zelko_LlmModelInfo out{};
             return zelko_llm_get_model_info(static_cast<zelko_LLM*>(h), &out);
         }},
        {"llm.get_runtime_stats", kLlm, false,
         [](void* h) {
             zelko_LlmRuntimeStats out{};
             return zelko_llm_get_runtime_stats(static_cast<zelko_LLM*>(h), &out);
         }},
        {"vlm.destroy", kVlm, true, [](void* h) { return zelko_vlm_destroy(static_cast<zelko_VLM*>(h)); }},
        {"vlm.reset", kVlm, false, [](void* h) { return zelko_vlm_reset(static_cast<zelko_VLM*>(h)); }},
        {"vlm.apply_chat_template", kVlm, false,
         [](void* h) {
             zelko_VlmApplyChatTemplateInput in{};
             zelko_VlmApplyChatTemplateOutput out{};
             return zelko_vlm_apply_chat_template(static_cast<zelko_VLM*>(h), &in, &out);
         }},
        {"vlm.get_capabilities", kVlm, false,
         [](void* h) {
             zelko_VlmCapabilities out{};
             return zelko_vlm_get_capabilities(static_cast<zelko_VLM*>(h), &out);
         }},
        {"vlm.generate", kVlm, false,
         [](void* h) {
             zelko_VlmGenerateInput in{};
             in.prompt = "p";
             zelko_VlmGenerateOutput out{};
             return zelko_vlm_generate(static_cast<zelko_VLM*>(h), &in, &out);
         }},
        {"vlm.get_runtime_stats", kVlm, false,
         [](void* h) {
             zelko_VlmRuntimeStats out{};
             return zelko_vlm_get_runtime_stats(static_cast<zelko_VLM*>(h), &out);
         }},
        {"embedding.destroy", kEmbedding, true,
         [](void* h) { return zelko_embedding_destroy(static_cast<zelko_Embedding*>(h)); }},
        {"embedding.encode", kEmbedding, false,
         [](void* h) {
             zelko_EmbeddingEncodeInput in{ids, nullptr, nullptr, 1, 1};
             zelko_EmbeddingEncodeOutput out{};
             return zelko_embedding_encode(static_cast<zelko_Embedding*>(h), &in, &out);
         }},
        {"embedding.get_runtime_stats", kEmbedding, false,
         [](void* h) {
             zelko_EmbeddingRuntimeStats out{};
             return zelko_embedding_get_runtime_stats(static_cast<zelko_Embedding*>(h), &out);
         }},
        {"embedding.rerank", kEmbedding, false,
         [](void* h) {
             zelko_EmbeddingRerankInput in{"q", docs, 1};
             zelko_EmbeddingRerankOutput out{};
             return zelko_embedding_rerank(static_cast<zelko_Embedding*>(h), &in, &out);
         }},
    };
}

// Offers every row a null handle, live handles of the other two kinds and a handle that has been
// destroyed, and expects the exact error text for each.
TEST_F(EntryTest, HandleChecks) {
    // Indexed by Kind, so the order must follow the enum: kLlm is 0, kVlm is 1 and kEmbedding is
    // 2.
    void* live[3] = {llm_, vlm_, embedding_};
    for (const auto& row : handle_rows()) {
        SCOPED_TRACE(row.op);
        const std::string op = row.op;
        // For "llm.destroy" this gives "llm.destroy: handle is stale, already destroyed, or of the
        // wrong model kind", for "llm.reset" the same without "already". One text covers the wrong
        // kind and the destroyed handle.
        const std::string stale = op + (row.destroy ? ": handle is stale, already destroyed, or of the wrong model kind"
                                                    : ": handle is stale, destroyed, or of the wrong model kind");
        forget_calls();

        EXPECT_EQ(row.call(nullptr), ZELKO_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(last_error(), op + ": handle is NULL");

        for (Kind other : {kLlm, kVlm, kEmbedding}) {
            // A handle of the row's own kind would be accepted, and the destroy rows would then
            // destroy a shared handle that later rows still need.
            if (other == row.kind) continue;
            EXPECT_EQ(row.call(live[other]), ZELKO_ERROR_INVALID_INPUT) << "handle of kind " << other;
            EXPECT_EQ(last_error(), stale);
        }

        void* gone = nullptr;
        // Starts as an error, so the assertion after the switch passes only if a destroy really
        // ran and succeeded.
        int destroyed = ZELKO_ERROR_UNKNOWN;
        switch (row.kind) {
            case kLlm:
                gone = open_llm("fake");
                destroyed = zelko_llm_destroy(static_cast<zelko_LLM*>(gone));
                break;
            case kVlm:
                gone = open_vlm("fake");
                destroyed = zelko_vlm_destroy(static_cast<zelko_VLM*>(gone));
                break;
            case kEmbedding:
                gone = open_embedding("fake");
                destroyed = zelko_embedding_destroy(static_cast<zelko_Embedding*>(gone));
                break;
        }
        ASSERT_EQ(destroyed, ZELKO_SUCCESS);
        // Opening and destroying the handle went through the plug-in. Without dropping those calls
        // the check for an empty call list below would fail.
        forget_calls();
        // The value is the one that worked a moment ago, so the runtime has to know that the
        // handle is gone; a test for null is not enough.
        EXPECT_EQ(row.call(gone), ZELKO_ERROR_INVALID_INPUT) << "destroyed handle";
        EXPECT_EQ(last_error(), stale);
        EXPECT_TRUE(hooks().calls.empty()) << "a refused handle reached the plug-in";
    }
    // The live handles survived the wrong-kind destroys.
    EXPECT_EQ(zelko_llm_reset(llm_), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_vlm_reset(vlm_), ZELKO_SUCCESS);
    zelko_EmbeddingRuntimeStats stats{};
    EXPECT_EQ(zelko_embedding_get_runtime_stats(embedding_, &stats), ZELKO_SUCCESS);
}

TEST_F(EntryTest, ForgedHandleValuesAreRefused) {
    // The value has two halves: the slot in the low 32 bits and the generation in the high 32
    // bits. Taking 0x0000000300000001 as an example, the forged values include 0x0000000300000000
    // (no slot), 0x0000000400000001 (next generation) and 0x0000000200000001 (previous one).
    const uint64_t value = handle_value(llm_);
    const uint64_t forged[] = {
        value & 0xFFFFFFFF00000000ull,             // low half 0
        (value & 0xFFFFFFFF00000000ull) | 0xFFFFu,  // slot far beyond the table
        value + (1ull << 32),                  // right slot, later generation
        value - (1ull << 32),                  // right slot, earlier generation
        0xFFFFFFFFFFFFFFFFull,
    };
    for (uint64_t v : forged) {
        EXPECT_EQ(zelko_llm_reset(forged_handle<zelko_LLM>(v)), ZELKO_ERROR_INVALID_INPUT) << std::hex << v;
        EXPECT_EQ(last_error(), "llm.reset: handle is stale, destroyed, or of the wrong model kind");
        // Destroy is tried as well, because accepting a forged value there would take the real
        // handle away. The reset after the loop shows that it is still alive.
        EXPECT_EQ(zelko_llm_destroy(forged_handle<zelko_LLM>(v)), ZELKO_ERROR_INVALID_INPUT) << std::hex << v;
    }
    EXPECT_EQ(zelko_llm_reset(llm_), ZELKO_SUCCESS);
}

TEST_F(EntryTest, DestroyTwice) {
    zelko_LLM* llm = open_llm("fake");
    EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_SUCCESS);
    // A successful call leaves the last error empty, so the text checked after the second destroy
    // must come from that second call.
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(last_error(), "llm.destroy: handle is stale, already destroyed, or of the wrong model kind");
    EXPECT_EQ(event_count("llm_destroy"), 1) << "the back-end is deleted once";
}

// ---- Trace lines ---------------------------------------------------------------------------------------

TEST_F(EntryTest, EachEntryPointWritesOneTraceLine) {
    // The plug-in root holds only "fake", so this id names no plug-in there. The trace line is
    // expected all the same, which is why the results of the creates are not looked at.
    zelko_LlmCreateInput llm_create = llm_input("nope");
    zelko_VlmCreateInput vlm_create = llm_input("nope");
    zelko_EmbeddingCreateInput embedding_create = embedding_input("nope");
    zelko_KvCacheSaveInput save{"s.bin"};
    zelko_KvCacheLoadInput load{"s.bin"};
    zelko_LlmApplyChatTemplateInput llm_template{};
    zelko_LlmApplyChatTemplateOutput llm_template_out{};
    zelko_VlmApplyChatTemplateInput vlm_template{};
    zelko_VlmApplyChatTemplateOutput vlm_template_out{};
    zelko_LlmGenerateInput llm_gen{};
    llm_gen.prompt = "p";
    zelko_LlmGenerateOutput llm_gen_out{};
    zelko_VlmGenerateInput vlm_gen{};
    vlm_gen.prompt = "p";
    zelko_VlmGenerateOutput vlm_gen_out{};
    static const char* const docs[1] = {"d"};
    zelko_EmbeddingRerankInput rerank{"q", docs, 1};
    zelko_EmbeddingRerankOutput rerank_out{};
    zelko_LLM* llm = nullptr;
    zelko_VLM* vlm = nullptr;
    zelko_Embedding* embedding = nullptr;

    struct Row {
        const char* function;
        // The expected text of the trace line. Most calls with an input record print that record's
        // address, calls without one print their op name, and embedding.rerank prints its op name
        // although it has a record.
        std::string message;
        const char* unit;
        std::function<void()> call;
    };
    // The handles are null, and some outputs too, so these calls are refused; the trace line has
    // to be written before any check can end the call. The records are declared outside the table
    // because the expected address must be that of the very object passed.
    const Row rows[] = {
        {"zelko_llm_create", pointer_text(&llm_create), "llm", [&] { zelko_llm_create(&llm_create, &llm); }},
        {"zelko_llm_destroy", "llm.destroy", "llm", [] { zelko_llm_destroy(nullptr); }},
        {"zelko_llm_reset", "llm.reset", "llm", [] { zelko_llm_reset(nullptr); }},
        {"zelko_llm_save_kv_cache", pointer_text(&save), "llm", [&] { zelko_llm_save_kv_cache(nullptr, &save, nullptr); }},
        {"zelko_llm_load_kv_cache", pointer_text(&load), "llm", [&] { zelko_llm_load_kv_cache(nullptr, &load, nullptr); }},
        {"zelko_llm_apply_chat_template", pointer_text(&llm_template), "llm",
         [&] { zelko_llm_apply_chat_template(nullptr, &llm_template, &llm_template_out); }},
        {"zelko_llm_generate", pointer_text(&llm_gen), "llm", [&] { zelko_llm_generate(nullptr, &llm_gen, &llm_gen_out); }},
        {"zelko_llm_get_model_info", "llm.get_model_info", "llm", [] { zelko_llm_get_model_info(nullptr, nullptr); }},
        {"zelko_llm_get_runtime_stats", "llm.get_runtime_stats", "llm",
         [] { zelko_llm_get_runtime_stats(nullptr, nullptr); }},
        {"zelko_vlm_create", pointer_text(&vlm_create), "vlm", [&] { zelko_vlm_create(&vlm_create, &vlm); }},
        {"zelko_vlm_destroy", "vlm.destroy", "vlm", [] { zelko_vlm_destroy(nullptr); }},
        {"zelko_vlm_reset", "vlm.reset", "vlm", [] { zelko_vlm_reset(nullptr); }},
        {"zelko_vlm_apply_chat_template", pointer_text(&vlm_template), "vlm",
         [&] { zelko_vlm_apply_chat_template(nullptr, &vlm_template, &vlm_template_out); }},
        {"zelko_vlm_get_capabilities", "vlm.get_capabilities", "vlm", [] { zelko_vlm_get_capabilities(nullptr, nullptr); }},
        {"zelko_vlm_generate", pointer_text(&vlm_gen), "vlm", [&] { zelko_vlm_generate(nullptr, &vlm_gen, &vlm_gen_out); }},
        {"zelko_vlm_get_runtime_stats", "vlm.get_runtime_stats", "vlm",
         [] { zelko_vlm_get_runtime_stats(nullptr, nullptr); }},
        {"zelko_embedding_create", pointer_text(&embedding_create), "embedding",
         [&] { zelko_embedding_create(&embedding_create, &embedding); }},
        {"zelko_embedding_destroy", "embedding.destroy", "embedding", [] { zelko_embedding_destroy(nullptr); }},
        {"zelko_embedding_rerank", "embedding.rerank", "embedding",
         [&] { zelko_embedding_rerank(nullptr, &rerank, &rerank_out); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.function);
        clear_log();
        row.call();
        std::vector<LogLine> traces;
        // A refused call may also log at other levels, so only the trace lines are collected and
        // counted.
        for (const auto& line : log_lines())
            if (line.level == ZELKO_LOG_TRACE) traces.push_back(line);
        ASSERT_EQ(traces.size(), 1u) << dump_log();
        EXPECT_EQ(traces[0].function, row.function);
        EXPECT_EQ(traces[0].message, row.message);
        // A prefix test again: for the unit "llm" the file must start with "src/llm.", which
        // leaves the extension open.
        EXPECT_EQ(traces[0].file.rfind(std::string("src/") + row.unit + ".", 0), 0u) << traces[0].file;
    }

    // Encoding and the embedding statistics write nothing at all, whatever the level.
    static const int64_t ids[1] = {1};
    const zelko_EmbeddingEncodeInput encode{ids, nullptr, nullptr, 1, 1};
    zelko_EmbeddingEncodeOutput encode_out{};
    zelko_EmbeddingRuntimeStats stats{};
    set_log_threshold(-1);
    clear_log();
    // The four calls cover a null handle, a null output and an accepted encode, so neither the
    // refusals nor the success may write a line.
    EXPECT_EQ(zelko_embedding_encode(nullptr, &encode, &encode_out), ZELKO_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(last_error(), "embedding.encode: handle is NULL");
    EXPECT_EQ(zelko_embedding_get_runtime_stats(nullptr, &stats), ZELKO_ERROR_NOT_INITIALIZED);
    // Handle and output are both null, and the status is the one for the output: it is judged
    // before the handle.
    EXPECT_EQ(zelko_embedding_get_runtime_stats(nullptr, nullptr), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(zelko_embedding_encode(embedding_, &encode, &encode_out), ZELKO_SUCCESS);
    zelko_free(encode_out.vectors);
    EXPECT_TRUE(log_lines().empty()) << dump_log();
}

// ---- The caller's records reach the plug-in -------------------------------------------------------------

TEST_F(EntryTest, CallerRecordsReachThePluginUnchanged) {
    zelko_LlmCreateInput llm_create = llm_input("fake");
    zelko_VlmCreateInput vlm_create = llm_input("fake");
    zelko_EmbeddingCreateInput embedding_create = embedding_input("fake");
    zelko_KvCacheSaveInput save{"s.bin"};
    zelko_KvCacheSaveOutput save_out{};
    zelko_KvCacheLoadInput load{"s.bin"};
    zelko_KvCacheLoadOutput load_out{};
    zelko_LlmApplyChatTemplateInput llm_template{};
    zelko_LlmApplyChatTemplateOutput llm_template_out{};
    zelko_VlmApplyChatTemplateInput vlm_template{};
    zelko_VlmApplyChatTemplateOutput vlm_template_out{};
    zelko_LlmGenerateInput llm_gen{};
    llm_gen.prompt = "p";
    zelko_LlmGenerateOutput llm_gen_out{};
    zelko_VlmGenerateInput vlm_gen{};
    vlm_gen.prompt = "p";
    zelko_VlmGenerateOutput vlm_gen_out{};
    zelko_LlmModelInfo info{};
    zelko_LlmRuntimeStats llm_stats{};
    zelko_VlmCapabilities caps{};
    zelko_VlmRuntimeStats vlm_stats{};
    static const int64_t ids[1] = {1};
    const zelko_EmbeddingEncodeInput encode{ids, nullptr, nullptr, 1, 1};
    zelko_EmbeddingEncodeOutput encode_out{};
    static const char* const docs[1] = {"d"};
    const zelko_EmbeddingRerankInput rerank{"q", docs, 1};
    zelko_EmbeddingRerankOutput rerank_out{};
    zelko_EmbeddingRuntimeStats embedding_stats{};
    zelko_LLM* llm = nullptr;
    zelko_VLM* vlm = nullptr;
    zelko_Embedding* embedding = nullptr;

    struct Row {
        const char* op;
        // Addresses that the plug-in is expected to see, null where the call has no such record.
        // For the creates the output is null as well, so the place for the new handle is not
        // recorded as an output.
        const void* input;
        const void* output;
        std::function<int()> call;
    };
    const Row rows[] = {
        {"llm.create", &llm_create, nullptr, [&] { return zelko_llm_create(&llm_create, &llm); }},
        {"vlm.create", &vlm_create, nullptr, [&] { return zelko_vlm_create(&vlm_create, &vlm); }},
        {"embedding.create", &embedding_create, nullptr,
         [&] { return zelko_embedding_create(&embedding_create, &embedding); }},
        {"llm.save_kv_cache", &save, &save_out, [&] { return zelko_llm_save_kv_cache(llm_, &save, &save_out); }},
        {"llm.load_kv_cache", &load, &load_out, [&] { return zelko_llm_load_kv_cache(llm_, &load, &load_out); }},
        {"llm.apply_chat_template", &llm_template, &llm_template_out,
         [&] { return zelko_llm_apply_chat_template(llm_, &llm_template, &llm_template_out); }},
        {"llm.generate", &llm_gen, &llm_gen_out, [&] { return zelko_llm_generate(llm_, &llm_gen, &llm_gen_out); }},
        {"llm.get_model_info", nullptr, &info, [&] { return zelko_llm_get_model_info(llm_, &info); }},
        {"llm.get_runtime_stats", nullptr, &llm_stats, [&] { return zelko_llm_get_runtime_stats(llm_, &llm_stats); }},
        {"vlm.apply_chat_template", &vlm_template, &vlm_template_out,
         [&] { return zelko_vlm_apply_chat_template(vlm_, &vlm_template, &vlm_template_out); }},
        {"vlm.generate", &vlm_gen, &vlm_gen_out, [&] { return zelko_vlm_generate(vlm_, &vlm_gen, &vlm_gen_out); }},
        {"vlm.get_capabilities", nullptr, &caps, [&] { return zelko_vlm_get_capabilities(vlm_, &caps); }},
        {"vlm.get_runtime_stats", nullptr, &vlm_stats, [&] { return zelko_vlm_get_runtime_stats(vlm_, &vlm_stats); }},
        {"embedding.encode", &encode, &encode_out, [&] { return zelko_embedding_encode(embedding_, &encode, &encode_out); }},
        {"embedding.rerank", &rerank, &rerank_out, [&] { return zelko_embedding_rerank(embedding_, &rerank, &rerank_out); }},
        {"embedding.get_runtime_stats", nullptr, &embedding_stats,
         [&] { return zelko_embedding_get_runtime_stats(embedding_, &embedding_stats); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.op);
        // Each row then finds its own call at index 0, even though the table runs on the same
        // handles throughout.
        forget_calls();
        EXPECT_EQ(row.call(), ZELKO_SUCCESS) << last_error();
        EXPECT_EQ(last_error(), "");
        const auto calls = calls_of(row.op);
        // Fatal, because the next two lines index into the list.
        ASSERT_EQ(calls.size(), 1u);
        // Compares addresses and not contents: a copy with equal fields would fail, since the
        // plug-in has to work on the caller's own record.
        EXPECT_EQ(calls[0].input, row.input);
        EXPECT_EQ(calls[0].output, row.output);
    }
    // These handles were made by the first three rows of the table and are separate from the
    // fixture's.
    EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_vlm_destroy(vlm), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_embedding_destroy(embedding), ZELKO_SUCCESS);
    // The buffers are released after the handles above are gone, but the generate, template,
    // encode and rerank rows ran on the fixture's handles, which are still open.
    zelko_free(llm_template_out.prompt);
    zelko_free(vlm_template_out.prompt);
    zelko_free(llm_gen_out.text);
    zelko_free(vlm_gen_out.text);
    zelko_free(encode_out.vectors);
    zelko_free(rerank_out.scores);
}

}  // namespace
