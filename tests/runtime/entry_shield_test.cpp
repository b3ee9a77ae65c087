// The call shield's mapping of exceptions, plug-in refusals at create, the adapters' fallbacks for what a
// plug-in leaves out, and concurrent use of many handles.
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "harness.h"

namespace {

using namespace zt;

// Drives the runtime's C interface with fake plug-ins that throw, fail, leave functions out or
// report short tables, and checks the status, last error, log lines and plug-in events that come
// back. A table of model operations, each paired with its name and the status expected for an
// ordinary exception, runs against one handle per model kind, so several tests share the same
// calls. A test sets up a plug-in folder, starts the runtime on it, and only then sets hooks or
// opens handles. The fakes write what reached them into a record in the test process, which the
// event and call checks read.
struct Handles {
    zelko_LLM* llm = nullptr;
    zelko_VLM* vlm = nullptr;
    zelko_Embedding* embedding = nullptr;
};

// Every model operation but create and destroy, with its operation name and fallback status.
struct Operation {
    // Doubles as the prefix of the expected error text ("llm.reset: out of memory") and as the key
    // into the expectation map of FallbacksForMissingFunctions, so a renamed operation must change
    // in both places.
    const char* op;
    // Expected when the plug-in throws something other than std::bad_alloc. Encode and rerank have
    // their own inference error; the other rows use ZELKO_ERROR_UNKNOWN.
    int fallback;
    // Makes one complete call with minimal valid arguments, releases what the call handed out and
    // returns the raw status, so a loop over the table needs no clean-up of its own.
    std::function<int(const Handles&)> call;
};

std::vector<Operation> operations() {
    // Static storage lets the captureless lambdas below name these arrays, and keeps them alive
    // after operations() has returned the vector that uses them.
    static const int64_t ids[1] = {1};
    static const char* const docs[1] = {"d"};
    return {
        {"llm.reset", ZELKO_ERROR_UNKNOWN, [](const Handles& h) { return zelko_llm_reset(h.llm); }},
        {"llm.save_kv_cache", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             // The path is only passed along: the fake records the call and opens no file, so
             // nothing has to exist under this name.
             zelko_KvCacheSaveInput in{"s.bin"};
             zelko_KvCacheSaveOutput out{};
             return zelko_llm_save_kv_cache(h.llm, &in, &out);
         }},
        {"llm.load_kv_cache", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_KvCacheLoadInput in{"s.bin"};
             zelko_KvCacheLoadOutput out{};
             return zelko_llm_load_kv_cache(h.llm, &in, &out);
         }},
        {"llm.apply_chat_template", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_LlmApplyChatTemplateInput in{};
             zelko_LlmApplyChatTemplateOutput out{};
             const int status = zelko_llm_apply_chat_template(h.llm, &in, &out);
             // A successful fake hands out a strdup copy, which the caller owns. Because out
             // starts zeroed, the pointer is null rather than garbage when a failing call writes
             // nothing.
             zelko_free(out.prompt);
             return status;
         }},
        {"llm.generate", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_LlmGenerateInput in{};
             in.prompt = "p";
             zelko_LlmGenerateOutput out{};
             const int status = zelko_llm_generate(h.llm, &in, &out);
             // Sits inside the shared call, so it is checked under each way of failing that the
             // tests provoke: a thrown exception, a status from the back-end and a function the
             // plug-in lacks.
             EXPECT_TRUE(status == ZELKO_SUCCESS || cleared(out)) << "a failed generate leaves a cleared output";
             zelko_free(out.text);
             return status;
         }},
        {"llm.get_model_info", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_LlmModelInfo out{};
             return zelko_llm_get_model_info(h.llm, &out);
         }},
        {"llm.get_runtime_stats", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_LlmRuntimeStats out{};
             return zelko_llm_get_runtime_stats(h.llm, &out);
         }},
        {"vlm.reset", ZELKO_ERROR_UNKNOWN, [](const Handles& h) { return zelko_vlm_reset(h.vlm); }},
        {"vlm.apply_chat_template", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_VlmApplyChatTemplateInput in{};
             zelko_VlmApplyChatTemplateOutput out{};
             const int status = zelko_vlm_apply_chat_template(h.vlm, &in, &out);
             zelko_free(out.prompt);
             return status;
         }},
        {"vlm.get_capabilities", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_VlmCapabilities out{};
             return zelko_vlm_get_capabilities(h.vlm, &out);
         }},
        {"vlm.generate", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_VlmGenerateInput in{};
             in.prompt = "p";
             zelko_VlmGenerateOutput out{};
             const int status = zelko_vlm_generate(h.vlm, &in, &out);
             zelko_free(out.text);
             return status;
         }},
        {"vlm.get_runtime_stats", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_VlmRuntimeStats out{};
             return zelko_vlm_get_runtime_stats(h.vlm, &out);
         }},
        {"embedding.encode", ZELKO_ERROR_EMBEDDING_INFERENCE,
         [](const Handles& h) {
             // One id in a batch of one. From this input the fake uses only the batch size and
             // answers with 1 row of 4 zero floats, which are released below.
             zelko_EmbeddingEncodeInput in{ids, nullptr, nullptr, 1, 1};
             zelko_EmbeddingEncodeOutput out{};
             const int status = zelko_embedding_encode(h.embedding, &in, &out);
             zelko_free(out.vectors);
             return status;
         }},
        {"embedding.get_runtime_stats", ZELKO_ERROR_UNKNOWN,
         [](const Handles& h) {
             zelko_EmbeddingRuntimeStats out{};
             return zelko_embedding_get_runtime_stats(h.embedding, &out);
         }},
        {"embedding.rerank", ZELKO_ERROR_EMBEDDING_INFERENCE,
         [](const Handles& h) {
             // One document, so a successful rerank returns a single score.
             zelko_EmbeddingRerankInput in{"q", docs, 1};
             zelko_EmbeddingRerankOutput out{};
             const int status = zelko_embedding_rerank(h.embedding, &in, &out);
             zelko_free(out.scores);
             return status;
         }},
    };
}

class Shield : public RuntimeTest {
protected:
    // Opens the three kinds from the same plug-in id, in the member order of Handles. The plug-in
    // must offer all three kinds, which is why a test with a partial plug-in opens its handles
    // singly.
    Handles open_all(const char* id) {
        return Handles{open_llm(id), open_vlm(id), open_embedding(id)};
    }
};

// What a throwing plug-in function becomes at the C interface: status, last error and one error line.
TEST_F(Shield, MapsExceptionsFromPluginFunctions) {
    struct Thrower {
        const char* id;
        bool out_of_memory;
        const char* detail;  // what follows "<op>: "
    };
    // One row per kind of exception the shield tells apart: out of memory, a std::exception whose
    // what() text is passed on, and a thrown value that is no std::exception and so has no text to
    // offer.
    const Thrower throwers[] = {
        {"throw_badalloc", true, "out of memory"},
        {"throw_std", false, "fake plugin failure"},
        {"throw_other", false, "non-standard exception"},
    };
    PluginRoot root;
    // The library fake_throw_std, for example, goes into the folder throw_std, and the fake takes
    // its plug-in id from that folder name.
    for (const auto& t : throwers) root.add_folder_plugin(std::string("fake_") + t.id, t.id);
    start(root);

    for (const auto& thrower : throwers) {
        const Handles handles = open_all(thrower.id);
        // Opening succeeds even with these plug-ins, because their create throws only for the
        // model path "throw". The operations below need live handles to get as far as the plug-in
        // function.
        ASSERT_TRUE(handles.llm && handles.vlm && handles.embedding);
        for (const auto& operation : operations()) {
            SCOPED_TRACE(std::string(thrower.id) + " " + operation.op);
            // For example "llm.generate: fake plugin failure". The same text is expected as the
            // last error and in the log.
            const std::string text = std::string(operation.op) + ": " + thrower.detail;
            // Without this, lines left by the previous operation or by opening the handles could
            // upset the count of exactly one.
            clear_log();
            // Out of memory takes precedence over the operation's own fallback: embedding.encode
            // gives ZELKO_ERROR_OUT_OF_MEMORY for throw_badalloc, but
            // ZELKO_ERROR_EMBEDDING_INFERENCE for throw_std and throw_other.
            const int expected = thrower.out_of_memory ? ZELKO_ERROR_OUT_OF_MEMORY : operation.fallback;
            EXPECT_EQ(operation.call(handles), expected);
            EXPECT_EQ(last_error(), text);
            const auto lines = logged(ZELKO_LOG_ERROR, text);
            // Has to be an ASSERT, since the next two checks index lines[0] and would read past an
            // empty result.
            ASSERT_EQ(lines.size(), 1u) << dump_log();
            EXPECT_EQ(lines[0].function, "shielded");
            // A find limited to position 0 is a starts-with test. It pins the line's origin to the
            // runtime's bridge code without fixing the file extension.
            EXPECT_EQ(lines[0].file.rfind("src/bridge_support", 0), 0u) << lines[0].file;
        }

        // A create that throws: the fallback of every create is ZELKO_ERROR_MODEL_LOAD, and the new
        // back-end is deleted again.
        const int create_expected = thrower.out_of_memory ? ZELKO_ERROR_OUT_OF_MEMORY : ZELKO_ERROR_MODEL_LOAD;
        // Events carry the resolved path of the plug-in file that wrote them, so this string must
        // equal that path exactly. Counting per library keeps the events of the other throwers out
        // of the sum.
        const std::string root_library = (root.path() / thrower.id / lib("zelko_plugin")).string();
        // Taken before the failing creates, so that only the difference counts and earlier
        // destroys of this library do not matter.
        const int destroyed_before = event_count("llm_destroy", root_library) + event_count("vlm_destroy", root_library) +
                                     event_count("embedding_destroy", root_library);
        // The second argument is the model path, and "throw" is the value that makes the fake's
        // create throw.
        zelko_LlmCreateInput llm_in = llm_input(thrower.id, "throw");
        zelko_LLM* llm = nullptr;
        EXPECT_EQ(zelko_llm_create(&llm_in, &llm), create_expected);
        EXPECT_EQ(last_error(), std::string("llm.create: ") + thrower.detail);
        EXPECT_EQ(llm, nullptr);
        zelko_VLM* vlm = nullptr;
        // The input built for the LLM serves here as well, because the VLM create accepts the same
        // structure.
        EXPECT_EQ(zelko_vlm_create(&llm_in, &vlm), create_expected);
        EXPECT_EQ(last_error(), std::string("vlm.create: ") + thrower.detail);
        zelko_EmbeddingCreateInput embedding_in = embedding_input(thrower.id, "throw");
        zelko_Embedding* embedding = nullptr;
        EXPECT_EQ(zelko_embedding_create(&embedding_in, &embedding), create_expected);
        EXPECT_EQ(last_error(), std::string("embedding.create: ") + thrower.detail);
        const int destroyed_after = event_count("llm_destroy", root_library) + event_count("vlm_destroy", root_library) +
                                    event_count("embedding_destroy", root_library);
        // Three is one LLM, one VLM and one embedding back-end. Each was constructed before its
        // create threw, so the runtime has to destroy it although no handle came out.
        EXPECT_EQ(destroyed_after - destroyed_before, 3) << "each back-end whose create threw is deleted";
    }
}

// An empty plug-in root makes the id "nope" unknown, so the three creates must refuse it before a
// back-end is involved.
TEST_F(Shield, UnknownPluginIdAtCreate) {
    PluginRoot root;
    start(root);
    struct Row {
        const char* op;
        std::function<int()> call;
    };
    const zelko_LlmCreateInput llm_in = llm_input("nope");
    const zelko_EmbeddingCreateInput embedding_in = embedding_input("nope");
    // A non-null marker that is not dereferenced here. It lets the null checks at the end prove
    // that a failed create overwrites the caller's pointer instead of leaving it alone.
    zelko_LLM* llm = reinterpret_cast<zelko_LLM*>(0x9);
    zelko_VLM* vlm = reinterpret_cast<zelko_VLM*>(0x9);
    zelko_Embedding* embedding = reinterpret_cast<zelko_Embedding*>(0x9);
    // The lambdas capture by reference, so each call writes to the outer handle variables that are
    // checked after the loop.
    const Row rows[] = {
        {"llm.create", [&] { return zelko_llm_create(&llm_in, &llm); }},
        {"vlm.create", [&] { return zelko_vlm_create(&llm_in, &vlm); }},
        {"embedding.create", [&] { return zelko_embedding_create(&embedding_in, &embedding); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.op);
        clear_log();
        EXPECT_EQ(row.call(), ZELKO_ERROR_INVALID_PLUGIN);
        // The caller's message and the log line are worded differently, so the two are matched
        // separately.
        EXPECT_EQ(last_error(), std::string(row.op) + ": no plugin with this id is registered");
        EXPECT_EQ(logged(ZELKO_LOG_ERROR, std::string(row.op) + ": plugin not found").size(), 1u) << dump_log();
    }
    EXPECT_EQ(llm, nullptr);
    EXPECT_EQ(vlm, nullptr);
    EXPECT_EQ(embedding, nullptr);
}

// A plug-in without a back-end of the asked kind (no create function, or a table shorter than the
// minimum): ZELKO_ERROR_NOT_SUPPORTED, a last error naming the plug-in, and no error line.
TEST_F(Shield, PluginWithoutTheModelKind) {
    PluginRoot root;
    root.add_folder_plugin("fake_llm_only", "llm_only");
    root.add_folder_plugin("fake_llm80", "llm80");
    start(root);
    const zelko_LlmCreateInput llm80 = llm_input("llm80");
    // Built with llm_input() too, but naming the plug-in that has no create_vlm.
    const zelko_VlmCreateInput llm_only = llm_input("llm_only");
    const zelko_EmbeddingCreateInput llm_only_embedding = embedding_input("llm_only");
    struct Row {
        const char* what;
        std::function<int()> call;
        std::string error;
    };
    zelko_LLM* llm = nullptr;
    zelko_VLM* vlm = nullptr;
    zelko_Embedding* embedding = nullptr;
    // Two different causes give the same answer. The llm80 plug-in has a create function but its
    // table is too short to accept, while llm_only lacks the create function itself.
    const Row rows[] = {
        {"LLM table of 80 bytes", [&] { return zelko_llm_create(&llm80, &llm); },
         "llm.create: plugin 'llm80' does not implement this model kind"},
        {"no create_vlm", [&] { return zelko_vlm_create(&llm_only, &vlm); },
         "vlm.create: plugin 'llm_only' does not implement this model kind"},
        {"no create_embedding", [&] { return zelko_embedding_create(&llm_only_embedding, &embedding); },
         "embedding.create: plugin 'llm_only' does not implement this model kind"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        clear_log();
        EXPECT_EQ(row.call(), ZELKO_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(last_error(), row.error);
        // Goes through the whole log rather than searching for one text, so an ERROR line of any
        // wording fails the test.
        for (const auto& line : log_lines()) EXPECT_NE(line.level, ZELKO_LOG_ERROR) << line.text;
    }
    EXPECT_EQ(llm, nullptr);
    EXPECT_EQ(vlm, nullptr);
    EXPECT_EQ(embedding, nullptr);
    // The fake records an operation on entry, before doing anything else with it, so an empty list
    // shows that create was not reached through the short table.
    EXPECT_TRUE(calls_of("llm.create").empty()) << "a refused table's functions are never called";
}

// A back-end whose create fails: its status comes back unchanged, the back-end is deleted and no handle
// exists; the plug-in logged no ERROR line to explain it, so the last error stays empty.
TEST_F(Shield, FailingBackEndCreate) {
    PluginRoot root;
    root.add_folder_plugin("fake", "fake");
    start(root);
    // The fake's create returns this value as it stands, after the back-end object has been made.
    hooks().create_status = ZELKO_ERROR_MODEL_LOAD;
    const zelko_LlmCreateInput in = llm_input("fake");
    zelko_LLM* llm = reinterpret_cast<zelko_LLM*>(0x9);
    EXPECT_EQ(zelko_llm_create(&in, &llm), ZELKO_ERROR_MODEL_LOAD);
    EXPECT_EQ(llm, nullptr);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(event_count("llm_new"), 1);
    // Equal counts of one show that the single back-end built for this attempt was given back.
    EXPECT_EQ(event_count("llm_destroy"), 1);

    // Differs from ZELKO_ERROR_MODEL_LOAD, the fallback used when a create throws, so it shows
    // that a returned status is not replaced by that fallback.
    hooks().create_status = ZELKO_ERROR_INVALID_MODEL_FORMAT;
    const zelko_EmbeddingCreateInput embedding_in = embedding_input("fake");
    zelko_Embedding* embedding = nullptr;
    EXPECT_EQ(zelko_embedding_create(&embedding_in, &embedding), ZELKO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_EQ(event_count("embedding_destroy"), 1);
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS) << "no handle was left behind";
}

// Back-end statuses pass through unchanged; without an ERROR line of the plug-in's, the last error stays empty.
TEST_F(Shield, BackEndStatusesPassThrough) {
    PluginRoot root;
    root.add_folder_plugin("fake", "fake");
    start(root);
    const Handles handles = open_all("fake");
    // The last two are bare numbers, one negative and one positive. They show that the runtime
    // neither maps values to a known set nor takes a positive one for success.
    for (int status : {ZELKO_ERROR_GENERATION, ZELKO_ERROR_CONTEXT_LENGTH, ZELKO_ERROR_HUB_SERVER, -42, 17}) {
        hooks().op_status = status;
        for (const auto& operation : operations()) {
            SCOPED_TRACE(std::string(operation.op) + " " + std::to_string(status));
            // Puts an old message in place first. The empty last error afterwards therefore means
            // that the call cleared it, not that there was none.
            plant_last_error();
            EXPECT_EQ(operation.call(handles), status);
            EXPECT_EQ(last_error(), "");
        }
    }
}

// What the adapters answer for functions a plug-in leaves out, or places beyond its table's size.
TEST_F(Shield, FallbacksForMissingFunctions) {
    PluginRoot root;
    root.add_folder_plugin("fake_hollow", "hollow");
    root.add_folder_plugin("fake_vlm64", "vlm64");
    root.add_folder_plugin("fake_emb48", "emb48");
    start(root);

    // Opening works because a hollow plug-in keeps its create functions; it is the operations
    // behind them that are null.
    const Handles hollow = open_all("hollow");
    ASSERT_TRUE(hollow.llm && hollow.vlm && hollow.embedding);
    // Looked up with at(), which throws for an absent key, so an operation added to operations()
    // needs a row here. Capabilities are the one success: the runtime answers them itself when the
    // plug-in cannot.
    const std::map<std::string, int> expected = {
        {"llm.reset", ZELKO_ERROR_NOT_SUPPORTED},
        {"llm.save_kv_cache", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"llm.load_kv_cache", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"llm.apply_chat_template", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"llm.generate", ZELKO_ERROR_NOT_SUPPORTED},
        {"llm.get_model_info", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"llm.get_runtime_stats", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"vlm.reset", ZELKO_ERROR_NOT_SUPPORTED},
        {"vlm.apply_chat_template", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"vlm.get_capabilities", ZELKO_SUCCESS},
        {"vlm.generate", ZELKO_ERROR_NOT_SUPPORTED},
        {"vlm.get_runtime_stats", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"embedding.encode", ZELKO_ERROR_NOT_SUPPORTED},
        {"embedding.get_runtime_stats", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
        {"embedding.rerank", ZELKO_ERROR_PARAM_NOT_SUPPORTED},
    };
    for (const auto& operation : operations()) {
        SCOPED_TRACE(operation.op);
        EXPECT_EQ(operation.call(hollow), expected.at(operation.op));
        EXPECT_EQ(last_error(), "");
    }
    zelko_VlmCapabilities caps;
    // Fills the structure with junk first, so the two false values below must have been written by
    // the call.
    scribble(caps);
    EXPECT_EQ(zelko_vlm_get_capabilities(hollow.vlm, &caps), ZELKO_SUCCESS);
    EXPECT_FALSE(caps.supports_vision);
    EXPECT_FALSE(caps.supports_audio);
    // Tables without a destroy function are left to the plug-in; destroying the handles still works.
    EXPECT_EQ(zelko_llm_destroy(hollow.llm), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_vlm_destroy(hollow.vlm), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_embedding_destroy(hollow.embedding), ZELKO_SUCCESS);

    // Optional trailing functions beyond struct_size are never called, though the pointers are set.
    zelko_VLM* vlm = open_vlm("vlm64");
    // The status says that the plug-in has no statistics, yet the output is still filled in part,
    // as the resident memory check shows.
    zelko_VlmRuntimeStats vlm_stats{};
    EXPECT_EQ(zelko_vlm_get_runtime_stats(vlm, &vlm_stats), ZELKO_ERROR_PARAM_NOT_SUPPORTED);
    EXPECT_GT(vlm_stats.resident_bytes, 0) << "resident memory is the runtime's own figure";
    EXPECT_TRUE(calls_of("vlm.get_runtime_stats").empty());
    zelko_VlmCapabilities vlm_caps{};
    EXPECT_EQ(zelko_vlm_get_capabilities(vlm, &vlm_caps), ZELKO_SUCCESS);
    // The fake reports true here and the runtime's own fallback reports false, so this proves that
    // a function inside the shortened table is still called.
    EXPECT_TRUE(vlm_caps.supports_vision);

    zelko_Embedding* embedding = open_embedding("emb48");
    static const char* const docs[1] = {"d"};
    zelko_EmbeddingRerankInput rerank{"q", docs, 1};
    zelko_EmbeddingRerankOutput scores{};
    EXPECT_EQ(zelko_embedding_rerank(embedding, &rerank, &scores), ZELKO_ERROR_PARAM_NOT_SUPPORTED);
    EXPECT_TRUE(calls_of("embedding.rerank").empty());
    static const int64_t ids[1] = {1};
    zelko_EmbeddingEncodeInput encode{ids, nullptr, nullptr, 1, 1};
    zelko_EmbeddingEncodeOutput vectors{};
    // Encode lies within the shortened table, so cutting off rerank must not disable it.
    EXPECT_EQ(zelko_embedding_encode(embedding, &encode, &vectors), ZELKO_SUCCESS);
    zelko_free(vectors.vectors);
}

// Many threads create, use and destroy their own handles at once; every call is served by the right
// back-end and the handles stay apart.
TEST_F(Shield, ConcurrentHandles) {
    PluginRoot root;
    root.add_folder_plugin("fake", "fake");
    start(root);
    // Joined, the pieces read "concurrent", which is what each thread expects from both its stream
    // and its returned text.
    hooks().pieces = {"con", "current"};
    set_log_threshold(5);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    // Shared by all threads, hence atomic. The workers only count, and one comparison after the
    // joins reports the result.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is captured by value because it changes while the thread runs;
        // failures is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < kRounds; ++round) {
                zelko_LlmCreateInput in = llm_input("fake");
                zelko_LLM* llm = nullptr;
                zelko_Embedding* embedding = nullptr;
                zelko_EmbeddingCreateInput embedding_in = embedding_input("fake");
                if (zelko_llm_create(&in, &llm) != ZELKO_SUCCESS ||
                    zelko_embedding_create(&embedding_in, &embedding) != ZELKO_SUCCESS) {
                    ++failures;
                    continue;
                }
                // Local to one round of one thread. A piece delivered with another handle's
                // user_data would show up as a wrong text here.
                std::string streamed;
                zelko_LlmGenerateInput gen{};
                gen.prompt = "p";
                // Without captures the lambda converts to the C callback type, so the target
                // string travels through user_data. Returning true asks for the next piece.
                gen.on_token = [](const char* piece, void* user_data) {
                    *static_cast<std::string*>(user_data) += piece;
                    return true;
                };
                gen.user_data = &streamed;
                zelko_LlmGenerateOutput out{};
                if (zelko_llm_generate(llm, &gen, &out) != ZELKO_SUCCESS || streamed != "concurrent" ||
                    std::string(out.text ? out.text : "") != "concurrent")
                    ++failures;
                zelko_free(out.text);
                // Passes an embedding handle off as an LLM handle, which must be refused. It
                // happens on every third round, shifted per thread: thread 0 in rounds 0, 3, 6 and
                // thread 1 in rounds 2, 5, 8, so it mixes with ordinary work elsewhere.
                if ((round + t) % 3 == 0 && zelko_llm_reset(reinterpret_cast<zelko_LLM*>(embedding)) !=
                                                ZELKO_ERROR_INVALID_INPUT)
                    ++failures;
                if (zelko_embedding_destroy(embedding) != ZELKO_SUCCESS) ++failures;
                if (zelko_llm_destroy(llm) != ZELKO_SUCCESS) ++failures;
                // The second destroy of the same handle must be reported as invalid input rather
                // than succeed again.
                if (zelko_llm_destroy(llm) != ZELKO_ERROR_INVALID_INPUT) ++failures;
            }
        });
    }
    // All threads must have finished before the counters and the event record are compared.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads times 40 rounds make 320 back-ends, and the next line expects as many destroys.
    EXPECT_EQ(event_count("llm_new"), kThreads * kRounds);
    EXPECT_EQ(event_count("llm_destroy"), kThreads * kRounds);
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS) << "no handle left open";
}

}  // namespace
