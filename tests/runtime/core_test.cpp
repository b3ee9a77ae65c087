// Status texts, the per-thread last error, the log sink and threshold, and device alias resolution.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using namespace zt;

// Calls the runtime's C API, largely with null handles and bad arguments, and checks what it
// reports: status texts, the last error of each thread, log lines, and the outcome of device
// aliases. Many tests are tables of rows, each row naming an input and the status, stored text or
// log line it must give. The log sink and its threshold belong to the whole process while the last
// error belongs to one thread. A test that swaps the sink therefore calls capture_log before it
// ends.
TEST(StatusMessages, EveryCodeHasItsFixedText) {
    struct Row {
        int code;
        const char* text;
    };
    const Row rows[] = {
        {ZELKO_SUCCESS, "Success"},
        {ZELKO_ERROR_UNKNOWN, "Unknown error"},
        {ZELKO_ERROR_INVALID_INPUT, "Invalid input parameters or handle"},
        {ZELKO_ERROR_UNKNOWN_DEVICE, "Unknown device alias (expected one of: cpu, gpu, npu, hybrid)"},
        {ZELKO_ERROR_OUT_OF_MEMORY, "Memory allocation failed"},
        {ZELKO_ERROR_FILE_NOT_FOUND, "File not found or inaccessible"},
        {ZELKO_ERROR_NOT_INITIALIZED, "Library not initialized"},
        {ZELKO_ERROR_ALREADY_INITIALIZED, "Library already initialized"},
        {ZELKO_ERROR_CANCELLED, "Operation cancelled by caller"},
        {ZELKO_ERROR_NOT_SUPPORTED, "Operation not supported"},
        {ZELKO_ERROR_PARAM_NOT_SUPPORTED, "Parameter not supported by this plugin"},
        {ZELKO_ERROR_BUSY, "Runtime is busy with active model handles"},
        {ZELKO_ERROR_NETWORK, "Network failure"},
        {ZELKO_ERROR_HUB_AUTH_REQUIRED, "Hub rejected request; authentication required"},
        {ZELKO_ERROR_HUB_MODEL_NOT_FOUND, "Model not found on hub"},
        {ZELKO_ERROR_HUB_RATE_LIMITED, "Hub rate limit exceeded"},
        {ZELKO_ERROR_HUB_SERVER, "Hub server error"},
        {ZELKO_ERROR_MANIFEST_PARSE, "Manifest parse failed"},
        {ZELKO_ERROR_MODEL_LOAD, "Model loading failed"},
        {ZELKO_ERROR_INVALID_MODEL_FORMAT, "Invalid model format"},
        {ZELKO_ERROR_PLUGIN_LOAD, "Plugin loading failed"},
        {ZELKO_ERROR_INVALID_PLUGIN, "Invalid plugin"},
        {ZELKO_ERROR_TOKENIZATION, "Tokenization failed"},
        {ZELKO_ERROR_CONTEXT_LENGTH, "Context length exceeded"},
        {ZELKO_ERROR_GENERATION, "Text generation failed"},
        {ZELKO_ERROR_PROMPT_TOO_LONG, "Input prompt too long"},
        {ZELKO_ERROR_IMAGE_LOAD, "Image loading failed"},
        {ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT, "Unsupported image format"},
        {ZELKO_ERROR_AUDIO_LOAD, "Audio loading failed"},
        {ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT, "Unsupported audio format"},
        {ZELKO_ERROR_MULTIMODAL_GENERATION, "Multimodal generation failed"},
        {ZELKO_ERROR_EMBEDDING_INFERENCE, "Embedding inference failed"},
        {ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID, "Embedding model output is invalid"},
    };
    // Pins the number of rows, so adding or dropping one has to be a deliberate change in two
    // places.
    static_assert(sizeof rows / sizeof rows[0] == 33);
    for (const auto& row : rows) EXPECT_STREQ(zelko_get_error_message(row.code), row.text) << row.code;
    // Values outside the table, including a positive one and both ends of int. Their text,
    // "Unknown error code", differs from "Unknown error", which is the text of
    // ZELKO_ERROR_UNKNOWN.
    for (int code : {1, -1, -999, -1011, -1099, -1106, -1202, -1212, -1502, INT_MIN, INT_MAX})
        EXPECT_STREQ(zelko_get_error_message(code), "Unknown error code") << code;

    EXPECT_STREQ(zelko_version(), "v0.0.0");
    // Freeing null must do nothing; the check is simply that the test gets past this line.
    zelko_free(nullptr);
}

// ---- Last error -------------------------------------------------------------------------------------

class LastError : public RuntimeTest {};

TEST_F(LastError, BelongsToTheCallingThread) {
    // A thread that has made no failing call reads an empty string, not null, so callers can print
    // the text without testing the pointer.
    std::thread([] {
        const char* text = zelko_last_error_message();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }).join();

    // A known failure on this thread gives a text that the other thread's calls could overwrite if
    // the storage were shared.
    const std::string planted = plant_last_error();
    ASSERT_EQ(planted, "llm.reset: handle is NULL");

    // Another thread fails and succeeds; this thread's text is untouched by both.
    std::thread([] {
        // The second thread goes through both transitions, a failure that sets its text and a
        // success that clears it, since either one could leak into the first thread.
        EXPECT_EQ(zelko_vlm_reset(nullptr), ZELKO_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(last_error(), "vlm.reset: handle is NULL");
        zelko_GetPluginListOutput out{};
        EXPECT_EQ(zelko_get_plugin_list(&out), ZELKO_SUCCESS);
        zelko_free(out.plugin_ids);
        EXPECT_EQ(last_error(), "");
    }).join();
    EXPECT_EQ(last_error(), planted);

    // A successful shielded call on this thread empties it.
    zelko_GetPluginListOutput out{};
    EXPECT_EQ(zelko_get_plugin_list(&out), ZELKO_SUCCESS);
    zelko_free(out.plugin_ids);
    EXPECT_STREQ(zelko_last_error_message(), "");
}

// Every failing call stores a text of its own, so a caller never reads an earlier failure's explanation as
// the reason for the call that just failed. Calls that succeed outside the shield leave the text alone.
TEST_F(LastError, EveryFailureStoresItsOwnText) {
    struct Row {
        const char* expected;  // nullptr: the call succeeds and leaves the text as it was
        std::function<int()> call;
    };
    // The outputs and inputs are static so that the lambdas below can use them without capturing
    // anything.
    static zelko_LlmGenerateOutput llm_out;
    static zelko_VlmGenerateOutput vlm_out;
    static zelko_GetDeviceListOutput devices;
    static zelko_ResolveDeviceOutput resolved;
    static uint32_t modalities;
    static const zelko_LlmCreateInput llm_create{};
    static const zelko_EmbeddingCreateInput embedding_create{};
    // The rows also fix the order of the argument checks. zelko_llm_generate with three nulls
    // complains about the output; given an output, it complains about the input, although the
    // handle is null as well.
    const Row rows[] = {
        {"runtime.plugin_list: output is NULL", [] { return zelko_get_plugin_list(nullptr); }},
        {"runtime.plugin_modalities: modalities is NULL", [] { return zelko_get_plugin_modalities("x", nullptr); }},
        {"plugin_modalities: plugin_id is NULL", [] { return zelko_get_plugin_modalities(nullptr, &modalities); }},
        {"runtime.device_list: output is NULL", [] { return zelko_get_device_list(nullptr, nullptr); }},
        {"runtime.device_list: input or its plugin_id is NULL", [] { return zelko_get_device_list(nullptr, &devices); }},
        {"runtime.deinit: the runtime is not initialized", [] { return zelko_deinit(); }},
        {"resolve_device: input or output is NULL", [] { return zelko_resolve_device(nullptr, &resolved); }},
        {"resolve_device: unknown alias 'tpu'",
         [] {
             const zelko_ResolveDeviceInput in{"x", "tpu", 0};
             return zelko_resolve_device(&in, &resolved);
         }},
        {"runtime.plugin_version: plugin_id is NULL",
         [] { return zelko_get_plugin_version(nullptr) == nullptr ? ZELKO_ERROR_INVALID_INPUT : ZELKO_SUCCESS; }},
        {"llm.create: out_handle is NULL", [] { return zelko_llm_create(&llm_create, nullptr); }},
        {"llm.create: plugin_id is NULL or empty",
         [] {
             zelko_LLM* llm = nullptr;
             return zelko_llm_create(&llm_create, &llm);
         }},
        {"llm.generate: output is NULL", [] { return zelko_llm_generate(nullptr, nullptr, nullptr); }},
        {"llm.generate: input is NULL", [] { return zelko_llm_generate(nullptr, nullptr, &llm_out); }},
        {"llm.save_kv_cache: input or its path is NULL or empty",
         [] { return zelko_llm_save_kv_cache(nullptr, nullptr, nullptr); }},
        {"llm.load_kv_cache: input or its path is NULL or empty",
         [] { return zelko_llm_load_kv_cache(nullptr, nullptr, nullptr); }},
        {"llm.apply_chat_template: output is NULL", [] { return zelko_llm_apply_chat_template(nullptr, nullptr, nullptr); }},
        {"llm.get_model_info: output is NULL", [] { return zelko_llm_get_model_info(nullptr, nullptr); }},
        {"llm.get_runtime_stats: output is NULL", [] { return zelko_llm_get_runtime_stats(nullptr, nullptr); }},
        {"vlm.create: out_handle is NULL", [] { return zelko_vlm_create(&llm_create, nullptr); }},
        {"vlm.generate: input or its prompt is NULL", [] { return zelko_vlm_generate(nullptr, nullptr, &vlm_out); }},
        {"vlm.apply_chat_template: output is NULL", [] { return zelko_vlm_apply_chat_template(nullptr, nullptr, nullptr); }},
        {"vlm.get_capabilities: output is NULL", [] { return zelko_vlm_get_capabilities(nullptr, nullptr); }},
        {"vlm.get_runtime_stats: output is NULL", [] { return zelko_vlm_get_runtime_stats(nullptr, nullptr); }},
        {"embedding.create: input, model_path or plugin_id is NULL or empty",
         [] {
             zelko_Embedding* embedding = nullptr;
             return zelko_embedding_create(&embedding_create, &embedding);
         }},
        {"embedding.encode: output is NULL", [] { return zelko_embedding_encode(nullptr, nullptr, nullptr); }},
        {"embedding.rerank: output is NULL", [] { return zelko_embedding_rerank(nullptr, nullptr, nullptr); }},
        {"embedding.get_runtime_stats: output is NULL",
         [] { return zelko_embedding_get_runtime_stats(nullptr, nullptr); }},
        {nullptr,
         [] {
             const zelko_ResolveDeviceInput in{"x", "cpu", 0};
             return zelko_resolve_device(&in, &resolved);
         }},
        {nullptr,
         [] {
             zelko_version();
             zelko_get_error_message(ZELKO_ERROR_BUSY);
             zelko_free(nullptr);
             // Installs the sink that is already current, so the call is exercised without
             // disturbing the log capture.
             return zelko_set_log(zelko_log);
         }},
    };
    for (const auto& row : rows) {
        // Each row starts from the same planted text. Without it, a call that stored nothing could
        // pass on a message left by the row before.
        const std::string planted = plant_last_error();
        const int status = row.call();
        // resolved is shared by several rows, so its strings are released after each call and the
        // record is then zeroed; otherwise the next row would free the same pointers again. Rows
        // that never touch it free null, which is harmless.
        zelko_free(resolved.device);
        zelko_free(resolved.note);
        resolved = {};
        if (row.expected == nullptr) {
            EXPECT_EQ(status, ZELKO_SUCCESS) << planted;
            EXPECT_EQ(last_error(), planted);
        } else {
            EXPECT_NE(status, ZELKO_SUCCESS) << row.expected;
            EXPECT_EQ(last_error(), row.expected);
        }
    }
    // A plug-in that is not there: the version query explains that too.
    plant_last_error();
    EXPECT_EQ(zelko_get_plugin_version("nope"), nullptr);
    // Only the start of the text is compared, because the rest of the explanation is not fixed by
    // this test.
    EXPECT_NE(last_error().find("runtime.plugin_version: "), std::string::npos) << last_error();
}

// Many threads failing differently at once each read back only their own text.
TEST_F(LastError, SurvivesConcurrentFailuresOnOtherThreads) {
    struct Row {
        std::function<int()> call;
        std::string text;
    };
    // One thread is started for each row. The texts all differ, so reading another thread's
    // message is always noticed.
    const std::vector<Row> rows = {
        {[] { return zelko_llm_reset(nullptr); }, "llm.reset: handle is NULL"},
        {[] { return zelko_vlm_reset(nullptr); }, "vlm.reset: handle is NULL"},
        {[] { return zelko_llm_destroy(nullptr); }, "llm.destroy: handle is NULL"},
        {[] { return zelko_vlm_destroy(nullptr); }, "vlm.destroy: handle is NULL"},
        {[] { return zelko_embedding_destroy(nullptr); }, "embedding.destroy: handle is NULL"},
        {[] { return zelko_register_plugin(nullptr, nullptr); }, "register_plugin: identity/open function is NULL"},
        {[] {
             zelko_VlmCapabilities caps{};
             return zelko_vlm_get_capabilities(nullptr, &caps);
         },
         "vlm.get_capabilities: handle is NULL"},
        {[] {
             zelko_LlmModelInfo info{};
             return zelko_llm_get_model_info(nullptr, &info);
         },
         "llm.get_model_info: handle is NULL"},
    };
    // 5 lies above the ERROR level, so none of the thousands of failures below is delivered to the
    // capturing sink.
    set_log_threshold(5);  // keep the capture small
    // The threads only count mismatches, and the total is checked once after the joins, so a
    // broken run gives one failure and not thousands.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const auto& row : rows) {
        // Each thread holds references to its row and to the counter. Both outlive it, because all
        // threads are joined before the function ends.
        threads.emplace_back([&row, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                row.call();
                if (last_error() != row.text) ++wrong;
                // Gives other threads a chance to fail between the two reads. A text kept in
                // shared storage could still be right at the first read and overwritten by the
                // second.
                std::this_thread::yield();
                if (last_error() != row.text) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Log sink and threshold --------------------------------------------------------------------------

// Redirects the process's standard error into a file for the lifetime of the object.
class StderrCapture {
public:
    StderrCapture() {
        // Text already buffered belongs to the real standard error and must be written before
        // descriptor 2 changes its target.
        std::fflush(stderr);
        // The process id keeps test processes that run at the same time from writing to the same
        // file.
        path_ = testing::TempDir() + "zelko_stderr_" + std::to_string(sys::process_id());
        // Keeps a second descriptor for the original target, which is what restore later puts
        // back.
        saved_ = dup(2);
        std::FILE* file = std::fopen(path_.c_str(), "w");
        dup2(fileno(file), 2);
        // Closes only the descriptor that fopen made. Descriptor 2 is a duplicate by now and keeps
        // the file open.
        std::fclose(file);
    }
    // The redirection has to end before the file is removed, and it ends here even when the test
    // leaves its block early.
    ~StderrCapture() { restore(); std::remove(path_.c_str()); }
    // Reading ends the capture: restore flushes the stream into the file first, so the text is
    // complete, and whatever is written later goes to the real standard error.
    std::string text() {
        restore();
        // Text mode: a Windows C runtime writes each "\n" to a file as "\r\n" and reads it back as "\n".
        std::ifstream in(path_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    // May be called more than once, as text and the destructor both do. The first call puts the
    // descriptor back and sets saved_ to -1, and later calls return at once. The flush comes
    // before dup2 so that buffered text still lands in the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

class LogSink : public RuntimeTest {};

TEST_F(LogSink, CustomSinkGetsTheBareLine) {
    // A handy source for one known DEBUG line: the message is logged even though the runtime was
    // never started and the call fails.
    EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_NOT_INITIALIZED);
    const auto lines = logged(ZELKO_LOG_DEBUG, "stopping zelko runtime");
    ASSERT_EQ(lines.size(), 1u) << dump_log();
    // The custom sink receives source path, line number and function in brackets, then the
    // message. regex_match has to cover the whole text, so a level label, a colour code or a
    // trailing newline would fail it.
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(\[src/[^:\]]+:[1-9][0-9]*:zelko_deinit\] stopping zelko runtime)")))
        << lines[0].text;
}

TEST_F(LogSink, DefaultSinkWritesLabelColourAndNewlineToStandardError) {
    // Lives outside the block so that the comparisons run after standard error is back, and their
    // failure messages reach the terminal.
    std::string written;
    {
        StderrCapture capture;
        // Passing null to the setter selects the built-in sink. Assigning null to the zelko_log
        // variable, as the next test does, turns logging off.
        EXPECT_EQ(zelko_set_log(nullptr), ZELKO_SUCCESS);
        EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_NOT_INITIALIZED);
        zelko_log(ZELKO_LOG_ERROR, "direct error line");
        // 5 and -1 are the values just outside the range of levels. The default sink must drop
        // both and not look up a label or colour for them.
        zelko_log(static_cast<zelko_LogLevel>(5), "level five");
        zelko_log(static_cast<zelko_LogLevel>(-1), "level minus one");
        zelko_log(ZELKO_LOG_TRACE, "direct trace line");
        written = capture.text();
    }
    // The default sink is still installed at this point, so the capturing one is put back for
    // whatever runs next.
    capture_log();
    // A line is made of an ANSI colour code, the label, the message, the reset code and a newline.
    // The colours are 34 for DEBUG, 31 for ERROR and 90 for TRACE. A search is used here because
    // the captured text holds the other lines too.
    EXPECT_TRUE(std::regex_search(
        written, std::regex("\x1b\\[34m\\[DEBUG\\] \\[src/[^\\]]+:zelko_deinit\\] stopping zelko runtime\x1b\\[0m\n")))
        << testing::PrintToString(written);
    EXPECT_NE(written.find("\x1b[31m[ERROR] direct error line\x1b[0m\n"), std::string::npos)
        << testing::PrintToString(written);
    EXPECT_NE(written.find("\x1b[90m[TRACE] direct trace line\x1b[0m\n"), std::string::npos)
        << testing::PrintToString(written);
    EXPECT_EQ(written.find("level five"), std::string::npos);
    EXPECT_EQ(written.find("level minus one"), std::string::npos);
}

TEST_F(LogSink, NullVariableSilencesEverything) {
    std::string written;
    {
        StderrCapture capture;
        // Written straight to the variable, without the setter. The calls below must cope with a
        // null sink and still return their usual statuses.
        zelko_log = nullptr;
        EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_NOT_INITIALIZED);
        zelko_ResolveDeviceInput in{"x", "tpu", 0};
        zelko_ResolveDeviceOutput out{};
        EXPECT_EQ(zelko_resolve_device(&in, &out), ZELKO_ERROR_UNKNOWN_DEVICE);
        written = capture.text();
    }
    capture_log();
    // Nothing may fall back to standard error, and nothing may have reached the capturing sink
    // either.
    EXPECT_EQ(written, "");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(LogSink, ThresholdIsASignedComparison) {
    struct Row {
        int threshold;
        zelko_LogLevel level;
        const char* message;
        bool delivered;
    };
    // A line is delivered when its level is at least the threshold: TRACE passes at 0 and stops at
    // 1, DEBUG passes at 1 and stops at 2, ERROR passes at 4 and stops at 5. The negative rows
    // rule out an unsigned comparison, in which -1 would become the largest value and silence
    // everything.
    const Row rows[] = {
        {-1, ZELKO_LOG_TRACE, "listing plugins", true},
        {INT_MIN, ZELKO_LOG_TRACE, "listing plugins", true},
        {0, ZELKO_LOG_TRACE, "listing plugins", true},
        {1, ZELKO_LOG_TRACE, "listing plugins", false},
        {1, ZELKO_LOG_DEBUG, "stopping zelko runtime", true},
        {2, ZELKO_LOG_DEBUG, "stopping zelko runtime", false},
        {2, ZELKO_LOG_ERROR, "resolve_device: unknown alias 'tpu'", true},
        {4, ZELKO_LOG_ERROR, "resolve_device: unknown alias 'tpu'", true},
        {5, ZELKO_LOG_ERROR, "resolve_device: unknown alias 'tpu'", false},
        {INT_MAX, ZELKO_LOG_ERROR, "resolve_device: unknown alias 'tpu'", false},
    };
    for (const auto& row : rows) {
        clear_log();
        set_log_threshold(row.threshold);
        // The three calls give one line each at TRACE, DEBUG and ERROR, and every row makes all of
        // them. The row then looks for its own line only, so the loop body needs no branches.
        zelko_GetPluginListOutput list{};
        zelko_get_plugin_list(&list);
        zelko_free(list.plugin_ids);
        zelko_deinit();
        zelko_ResolveDeviceInput in{"x", "tpu", 0};
        zelko_ResolveDeviceOutput out{};
        zelko_resolve_device(&in, &out);
        EXPECT_EQ(logged(row.level, row.message).size(), row.delivered ? 1u : 0u)
            << "threshold " << row.threshold << ", " << row.message;
    }
}

// ---- A sink that throws -------------------------------------------------------------------------------

std::atomic<int> g_throwing_sink_calls{0};

// One sink for each kind of exception. The fallback throws an int, which is not derived from
// std::exception, so a handler for that class alone would let it through.
template <class Thrown>
void throwing_sink(zelko_LogLevel, const char*) {
    // Counted before the throw, since nothing after it runs. The test uses the count to show that
    // the sink was reached.
    ++g_throwing_sink_calls;
    if constexpr (std::is_same_v<Thrown, std::bad_alloc>) throw std::bad_alloc();
    else if constexpr (std::is_same_v<Thrown, std::runtime_error>) throw std::runtime_error("sink failure");
    else throw 7;
}

// The parameter is the sink itself, so the same sequence of calls runs once for each kind of
// exception.
class ThrowingSink : public RuntimeTest, public testing::WithParamInterface<zelko_LogSink> {};

// Logging never changes a status: the calls return what they return with a well-behaved sink.
TEST_P(ThrowingSink, DoesNotChangeAnyStatus) {
    PluginRoot root;
    root.add_folder_plugin("fake", "fake");
    root.use();
    g_throwing_sink_calls = 0;
    zelko_set_log(GetParam());
    // The lowest level lets every line through, so the sink throws as often as it can.
    zelko_log_level = ZELKO_LOG_TRACE;
    // The fake plug-in produces these two pieces, which is why the generated text below must be
    // "ab".
    hooks().pieces = {"a", "b"};

    // From here on the order matters, because each status depends on the state the earlier calls
    // left: a second init needs the first, and BUSY needs a live model handle.
    EXPECT_EQ(zelko_init(), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_init(), ZELKO_ERROR_ALREADY_INITIALIZED);

    zelko_ResolveDeviceInput in{"fake", " CPU ", 9};
    // The padded, upper-case alias is still recognised as the CPU, so the 9 requested layers
    // become 0.
    zelko_ResolveDeviceOutput out{};
    EXPECT_EQ(zelko_resolve_device(&in, &out), ZELKO_SUCCESS);
    EXPECT_EQ(out.n_gpu_layers, 0);
    in.device_alias = "tpu";
    EXPECT_EQ(zelko_resolve_device(&in, &out), ZELKO_ERROR_UNKNOWN_DEVICE);
    EXPECT_EQ(zelko_resolve_device(nullptr, &out), ZELKO_ERROR_INVALID_INPUT);

    zelko_LlmCreateInput create = llm_input("fake");
    zelko_LLM* llm = nullptr;
    ASSERT_EQ(zelko_llm_create(&create, &llm), ZELKO_SUCCESS);
    llms_.push_back(llm);
    zelko_LlmGenerateInput gen{};
    gen.prompt = "p";
    zelko_LlmGenerateOutput result{};
    EXPECT_EQ(zelko_llm_generate(llm, &gen, &result), ZELKO_SUCCESS);
    EXPECT_STREQ(result.text, "ab");
    zelko_free(result.text);
    EXPECT_EQ(zelko_llm_reset(nullptr), ZELKO_ERROR_NOT_INITIALIZED);
    // The same record is used again with only the plug-in name changed, so the failure can come
    // from nothing else.
    create.plugin_id = "nope";
    zelko_LLM* none = nullptr;
    EXPECT_EQ(zelko_llm_create(&create, &none), ZELKO_ERROR_INVALID_PLUGIN);
    EXPECT_EQ(zelko_get_plugin_version(nullptr), nullptr);
    // The runtime refuses to stop while llm exists. Once the handle is destroyed the same call
    // succeeds, and a third one finds nothing left to stop.
    EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_BUSY);
    EXPECT_EQ(zelko_llm_destroy(llm), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_deinit(), ZELKO_ERROR_NOT_INITIALIZED);
    // Points the plug-in search at a folder that does not exist, so that start-up itself fails
    // while the sink throws.
    sys::set_env("ZELKO_PLUGIN_PATH", missing_folder());
    EXPECT_EQ(zelko_init(), ZELKO_ERROR_UNKNOWN);

    // Without this check the test would pass just as well if the sink had never been installed.
    EXPECT_GT(g_throwing_sink_calls.load(), 10) << "the sink was not reached, so nothing was tested";
    capture_log();
}

// Picks the name by position, so the array must keep the order of the sinks in the instantiation
// below and gain an entry for each new one.
std::string thrown_name(const testing::TestParamInfo<zelko_LogSink>& info) {
    const char* names[] = {"bad_alloc", "runtime_error", "int"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Thrown, ThrowingSink,
                         testing::Values(&throwing_sink<std::bad_alloc>, &throwing_sink<std::runtime_error>,
                                         &throwing_sink<int>),
                         thrown_name);

// ---- Device aliases -----------------------------------------------------------------------------------

class ResolveDevice : public RuntimeTest {};

TEST_F(ResolveDevice, AliasTable) {
    constexpr const char* kNpuNote = "no NPU backend in this build; using the backend's default device";
    constexpr const char* kHybridNote = "no hybrid scheduling in this build; using the backend's default device";
    struct Row {
        const char* plugin_id;
        // The alias as the caller passes it, before trimming and lower-casing.
        const char* alias;
        int32_t layers_in;
        int status;
        int32_t layers_out;
        const char* note;       // expected note, or null
        const char* error_log;  // expected ERROR line, or null
    };
    // Space, tab, carriage return and newline are trimmed but vertical tab and form feed are not,
    // so "\vgpu" is unknown. Case is ignored, and the error quotes the cleaned alias: " TPU " is
    // reported as 'tpu'. "cpu" turns any layer count into 0, while the other rows keep theirs,
    // failures included. The plug-in name may be empty or unregistered, but not null.
    const Row rows[] = {
        {"llama_cpp", " GPU\t", 12, ZELKO_SUCCESS, 12, nullptr, nullptr},
        {"llama_cpp", "CPU", 33, ZELKO_SUCCESS, 0, nullptr, nullptr},
        {"llama_cpp", "cpu", -1, ZELKO_SUCCESS, 0, nullptr, nullptr},
        {"llama_cpp", "Auto", 5, ZELKO_SUCCESS, 5, nullptr, nullptr},
        {"llama_cpp", "", 5, ZELKO_SUCCESS, 5, nullptr, nullptr},
        {"llama_cpp", "   ", 5, ZELKO_SUCCESS, 5, nullptr, nullptr},
        {"llama_cpp", nullptr, 5, ZELKO_SUCCESS, 5, nullptr, nullptr},
        {"llama_cpp", "\r\n auto \t", -1, ZELKO_SUCCESS, -1, nullptr, nullptr},
        {"llama_cpp", "npu", 7, ZELKO_SUCCESS, 7, kNpuNote, nullptr},
        {"llama_cpp", "HYBRID ", 7, ZELKO_SUCCESS, 7, kHybridNote, nullptr},
        {"", "gpu", 3, ZELKO_SUCCESS, 3, nullptr, nullptr},
        {"not registered anywhere", "cpu", 3, ZELKO_SUCCESS, 0, nullptr, nullptr},
        {"llama_cpp", "tpu", 5, ZELKO_ERROR_UNKNOWN_DEVICE, 5, nullptr, "resolve_device: unknown alias 'tpu'"},
        {"llama_cpp", " TPU ", 5, ZELKO_ERROR_UNKNOWN_DEVICE, 5, nullptr, "resolve_device: unknown alias 'tpu'"},
        {"llama_cpp", "\vgpu", 5, ZELKO_ERROR_UNKNOWN_DEVICE, 5, nullptr, "resolve_device: unknown alias '\vgpu'"},
        {"llama_cpp", "cpu\f", 5, ZELKO_ERROR_UNKNOWN_DEVICE, 5, nullptr, "resolve_device: unknown alias 'cpu\f'"},
        {"llama_cpp", "gpu0", 5, ZELKO_ERROR_UNKNOWN_DEVICE, 5, nullptr, "resolve_device: unknown alias 'gpu0'"},
        {nullptr, "cpu", 5, ZELKO_ERROR_INVALID_INPUT, 5, nullptr, "resolve_device: plugin_id is null"},
    };
    // Planted once for the whole table, so the rows that succeed must stay ahead of those that
    // fail. A successful row placed after a failing one would find that row's text and not the
    // planted one.
    const std::string planted = plant_last_error();
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.alias ? row.alias : "(null)"));
        clear_log();
        zelko_ResolveDeviceInput in{row.plugin_id, row.alias, row.layers_in};
        zelko_ResolveDeviceOutput out;
        // The record is deliberately not zeroed, so the null pointers and the layer count checked
        // below must have been written by the call, also when it fails.
        scribble(out);
        EXPECT_EQ(zelko_resolve_device(&in, &out), row.status);
        EXPECT_EQ(out.device, nullptr);
        EXPECT_EQ(out.n_gpu_layers, row.layers_out);
        if (row.note) {
            EXPECT_STREQ(out.note, row.note);
        } else {
            EXPECT_EQ(out.note, nullptr);
        }
        // Released for every row without a test, as freeing null is allowed. The note was compared
        // above, before it goes away.
        zelko_free(out.device);
        zelko_free(out.note);
        if (row.error_log) {
            // The same text must appear once in the log and as the thread's last error, so one
            // field of the row serves both checks.
            EXPECT_EQ(logged(ZELKO_LOG_ERROR, row.error_log).size(), 1u) << dump_log();
            EXPECT_EQ(last_error(), row.error_log);
        } else {
            // A successful resolve is silent even when it returns a note; the note is the only
            // place where the fallback is mentioned.
            EXPECT_TRUE(log_lines().empty()) << dump_log();
            EXPECT_EQ(last_error(), planted);
        }
    }
}

TEST_F(ResolveDevice, NullRecords) {
    zelko_ResolveDeviceOutput out;
    scribble(out);
    // With no input there is no layer count to carry over, so the output is reset to null, 0 and
    // null.
    EXPECT_EQ(zelko_resolve_device(nullptr, &out), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(out.device, nullptr);
    EXPECT_EQ(out.n_gpu_layers, 0);
    EXPECT_EQ(out.note, nullptr);
    zelko_ResolveDeviceInput in{"llama_cpp", "cpu", 1};
    EXPECT_EQ(zelko_resolve_device(&in, nullptr), ZELKO_ERROR_INVALID_INPUT);
    // One line for each of the two failing calls, whichever record was missing. The log wording
    // differs from the last error, which reads "input or output is NULL".
    EXPECT_EQ(logged(ZELKO_LOG_ERROR, "resolve_device: null input/output").size(), 2u) << dump_log();
}

// Notes are the caller's heap copies: two results alive at once hold two blocks.
TEST_F(ResolveDevice, NotesAreSeparateHeapCopies) {
    // "npu" is used because it returns a note; "cpu" and "gpu" give none.
    zelko_ResolveDeviceInput in{"llama_cpp", "npu", 0};
    zelko_ResolveDeviceOutput first{}, second{};
    ASSERT_EQ(zelko_resolve_device(&in, &first), ZELKO_SUCCESS);
    ASSERT_EQ(zelko_resolve_device(&in, &second), ZELKO_SUCCESS);
    ASSERT_NE(first.note, nullptr);
    EXPECT_NE(first.note, second.note);
    // The first note is freed before the second is read, so a block shared by both results would
    // now be invalid.
    zelko_free(first.note);
    EXPECT_STREQ(second.note, "no NPU backend in this build; using the backend's default device");
    zelko_free(second.note);
}

}  // namespace
