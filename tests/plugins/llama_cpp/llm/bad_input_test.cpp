// Model creation with bad files and settings, the facts a loaded model reports, and what a failed call
// leaves behind.
#include <llama.h>

#include <cstring>
#include <filesystem>

#include "llm_support.h"

using namespace llmtest;

namespace {

struct CreateFailure {
    std::string name;
    std::string path;
    int status;
    std::string line; // exact message expected at ERROR
};

// Runs one create that must fail and checks four things: the status, the handle, one log line with
// the exact text at ERROR level, and the last-error message. The log is cleared first, so lines
// from an earlier case cannot satisfy the search.
void expect_create_fails(const CreateFailure& c, const CreateOptions& options = {}) {
    SCOPED_TRACE(c.name);
    Logs::clear();
    // The handle starts as a non-null marker, so finding nullptr afterwards proves that the failed
    // create wrote it.
    zelko_LLM* handle = reinterpret_cast<zelko_LLM*>(0x1);
    const zelko_LlmCreateInput in = create_input(c.path, options);
    EXPECT_EQ(zelko_llm_create(&in, &handle), c.status);
    EXPECT_EQ(handle, nullptr);
    bool found = false;
    std::string last_error_line;
    for (const auto& line : Logs::all()) {
        if (line.message == c.line) {
            found = true;
            EXPECT_EQ(line.level, ZELKO_LOG_ERROR) << line.line;
        }
        // Each ERROR line overwrites the one before, so after the loop this holds the last of
        // them, which need not be the line the case looks for.
        if (line.level == ZELKO_LOG_ERROR) last_error_line = line.message;
    }
    EXPECT_TRUE(found) << "missing line: " << c.line << "\n" << Logs::dump();
    // The plug-in sets no text of its own: the caller reads its last ERROR line there.
    EXPECT_EQ(std::string(zelko_last_error_message()), "llm.create: " + last_error_line);
    // Reached with a real handle only if the create wrongly succeeded. The marker value must not
    // be passed to destroy.
    if (handle != nullptr && handle != reinterpret_cast<zelko_LLM*>(0x1)) zelko_llm_destroy(handle);
}

} // namespace

TEST(BadModelFiles, EachGivesItsStatusAndLine) {
    LLMTEST_REQUIRE(good, fixture, "llm-bpe.gguf");
    const std::string dir = scratch_dir();
    const std::string bytes = read_file(good);
    write_file(dir + "/truncated.gguf", bytes.substr(0, bytes.size() / 2));
    // A GGUF header is 24 bytes: 4 of magic, 4 of version, 8 for the tensor count and 8 for the
    // metadata count. The cut leaves counts that promise content the file does not have.
    write_file(dir + "/header-only.gguf", bytes.substr(0, 24));
    write_file(dir + "/text.gguf", "this is not a GGUF file\n");
    write_file(dir + "/empty.gguf", "");
    // A directory with a model's extension: the path exists, but there is no file to read.
    std::filesystem::create_directories(dir + "/folder.gguf");

    // The first six cases fail while loading and share one status and message form. The empty path
    // is refused as invalid input instead, with a message that names no file.
    const std::vector<CreateFailure> cases = {
        {"missing", dir + "/missing.gguf", ZELKO_ERROR_MODEL_LOAD, "llama_cpp: failed to load GGUF model " + dir + "/missing.gguf"},
        {"folder", dir + "/folder.gguf", ZELKO_ERROR_MODEL_LOAD, "llama_cpp: failed to load GGUF model " + dir + "/folder.gguf"},
        {"truncated", dir + "/truncated.gguf", ZELKO_ERROR_MODEL_LOAD, "llama_cpp: failed to load GGUF model " + dir + "/truncated.gguf"},
        {"header only", dir + "/header-only.gguf", ZELKO_ERROR_MODEL_LOAD, "llama_cpp: failed to load GGUF model " + dir + "/header-only.gguf"},
        {"not GGUF", dir + "/text.gguf", ZELKO_ERROR_MODEL_LOAD, "llama_cpp: failed to load GGUF model " + dir + "/text.gguf"},
        {"empty file", dir + "/empty.gguf", ZELKO_ERROR_MODEL_LOAD, "llama_cpp: failed to load GGUF model " + dir + "/empty.gguf"},
        {"empty path", "", ZELKO_ERROR_INVALID_INPUT, "llama_cpp: create requires a non-empty model_path"},
    };
    for (const auto& c : cases) expect_create_fails(c);

    // A null model_path reaches the back-end too (the runtime does not look at it).
    Logs::clear();
    // Written out by hand because CreateFailure keeps its path in a std::string, which cannot hold
    // null.
    zelko_LlmCreateInput in = create_input(good, {});
    in.model_path = nullptr;
    zelko_LLM* handle = nullptr;
    EXPECT_EQ(zelko_llm_create(&in, &handle), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: create requires a non-empty model_path")) << Logs::dump();
}

// An encoder (BERT) model cannot serve text generation.
TEST(BadModelFiles, EncoderModelIsRefused) {
    LLMTEST_REQUIRE(bert, fixture, "bert-mean.gguf");
    expect_create_fails({"bert", bert, ZELKO_ERROR_INVALID_MODEL_FORMAT,
                         "llama_cpp: encoder-decoder models are not supported by the LlmBackend API"});
    // Should it be accepted all the same, generating with it must fail cleanly rather than crash.
    Llm llm;
    if (llm.create(bert) == ZELKO_SUCCESS) {
        Request request;
        request.prompt = "hello world";
        request.max_tokens = 4;
        const Result r = generate(llm.get(), request);
        ADD_FAILURE() << "an encoder model was accepted; generate gave status " << r.status << " text '"
                      << hex(r.text) << "'";
    }
}

TEST(Devices, UnknownNameAndExplicitCpu) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    CreateOptions unknown;
    unknown.device = "NoSuchDevice";
    expect_create_fails({"unknown device", model, ZELKO_ERROR_UNKNOWN_DEVICE,
                         "llama_cpp: device 'NoSuchDevice' does not exist"},
                        unknown);

    // Both spellings must select the device. n_gpu_layers is -1 here, so the label also shows that
    // a named CPU device holds even when offloading is requested.
    for (const char* name : {"CPU", "cpu"}) {
        SCOPED_TRACE(name);
        CreateOptions cpu;
        cpu.device = name;
        cpu.n_gpu_layers = -1;
        Llm llm;
        ASSERT_EQ(llm.create(model, cpu), ZELKO_SUCCESS) << Logs::dump();
        zelko_LlmRuntimeStats stats{};
        ASSERT_EQ(zelko_llm_get_runtime_stats(llm.get(), &stats), ZELKO_SUCCESS);
        ASSERT_NE(stats.device_label, nullptr);
        const std::string label = stats.device_label;
        EXPECT_GE(label.size(), 6u);
        // The suffix \" (CPU)\" is six characters long, so for a label such as \"X (CPU)\", of
        // length 7, the comparison starts at position 1.
        EXPECT_EQ(label.substr(label.size() - 6), " (CPU)") << label;
        EXPECT_EQ(greedy(llm.get(), "hello", 4).size() > 0, true);
    }
}

// Asking for acceleration where there is no GPU loads on llama.cpp's own device choice, labelled "CPU";
// n_gpu_layers 0 names the CPU device itself.
TEST(Devices, AutomaticChoiceLabels) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) != nullptr) GTEST_SKIP() << "a GPU is present";
    CreateOptions accelerated;
    accelerated.n_gpu_layers = -1;
    Llm a;
    Logs::clear();
    ASSERT_EQ(a.create(model, accelerated), ZELKO_SUCCESS) << Logs::dump();
    zelko_LlmRuntimeStats stats{};
    ASSERT_EQ(zelko_llm_get_runtime_stats(a.get(), &stats), ZELKO_SUCCESS);
    EXPECT_STREQ(stats.device_label, "CPU");
    // The bracket after the path ends the prefix, and the log was cleared just before the create,
    // so exactly one line must match.
    const auto loaded = Logs::with_prefix("llama_cpp: loaded " + model + " [");
    ASSERT_EQ(loaded.size(), 1u) << Logs::dump();
    EXPECT_EQ(loaded[0].level, ZELKO_LOG_INFO);
    EXPECT_NE(loaded[0].message.find(", device=CPU"), std::string::npos) << loaded[0].message;

    Llm b;
    Logs::clear();
    ASSERT_EQ(b.create(model), ZELKO_SUCCESS);
    ASSERT_EQ(zelko_llm_get_runtime_stats(b.get(), &stats), ZELKO_SUCCESS);
    // The label is copied into a string because it is compared twice below, once with the device
    // description and once inside the log line.
    const std::string label = stats.device_label;
    const char* description = ggml_backend_dev_description(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    EXPECT_EQ(label, std::string(description) + " (CPU)");
    const auto line = Logs::with_prefix("llama_cpp: loaded " + model + " [");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].message.find("], context=512, batch=512, device=" + label), std::string::npos) << line[0].message;
}

// Failed creates leave nothing behind: a handle made before keeps answering the same, and the runtime
// can still stop at the end (which the test environment checks).
TEST(BadModelFiles, FailedCreatesLeaveOtherHandlesWorking) {
    LLMTEST_REQUIRE(model, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // The text made before any failure is the baseline for the comparison at the end.
    const std::string before = greedy(llm.get(), "Once upon a time", 24);
    // Each round fails in two ways, once on a missing file and once on an unknown device with a
    // good file, and reuses the same Llm object for both.
    for (int i = 0; i < 3; ++i) {
        Llm failing;
        EXPECT_EQ(failing.create(scratch_dir() + "/missing.gguf"), ZELKO_ERROR_MODEL_LOAD);
        CreateOptions unknown;
        unknown.device = "nope";
        EXPECT_EQ(failing.create(model, unknown), ZELKO_ERROR_UNKNOWN_DEVICE);
    }
    // The first run left its tokens in the handle. Without the reset the second run would continue
    // from them, and the texts could differ for reasons unrelated to the failed creates.
    ASSERT_EQ(llm.reset(), ZELKO_SUCCESS);
    EXPECT_EQ(greedy(llm.get(), "Once upon a time", 24), before);
}

TEST(RuntimeChecks, RefusedBeforeTheBackEnd) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    // Each function spoils one field of an otherwise good input, so a refusal can only come from
    // that field. The unary plus turns each lambda into a plain function pointer; lambdas have
    // distinct types, and the list needs a single one.
    for (auto set : {+[](zelko_LlmCreateInput& in) { in.n_gpu_layers = -2; },
                     +[](zelko_LlmCreateInput& in) { in.n_ctx = -1; },
                     +[](zelko_LlmCreateInput& in) { in.n_seq_max = -1; },
                     +[](zelko_LlmCreateInput& in) { in.plugin_id = ""; }}) {
        zelko_LlmCreateInput in = create_input(model, {});
        set(in);
        zelko_LLM* handle = nullptr;
        EXPECT_EQ(zelko_llm_create(&in, &handle), ZELKO_ERROR_INVALID_INPUT);
        EXPECT_EQ(handle, nullptr);
    }

    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // Media are refused for the LLM family even when the path array is well formed.
    const char* image = "/tmp/image.png";
    zelko_GenerationConfig config{};
    config.image_paths = &image;
    config.image_count = 1;
    zelko_LlmGenerateInput in{};
    in.prompt = "hello";
    in.config = &config;
    zelko_LlmGenerateOutput out{};
    EXPECT_EQ(zelko_llm_generate(llm.get(), &in, &out), ZELKO_ERROR_INVALID_INPUT);
    // The output was zeroed before the call, so these checks show that a refused generate leaves
    // no text or stop reason behind.
    EXPECT_EQ(out.text, nullptr);
    EXPECT_EQ(out.stop_reason, nullptr);

    // A destroyed handle is stale for every call.
    zelko_LLM* gone = nullptr;
    const zelko_LlmCreateInput ci = create_input(model, {});
    ASSERT_EQ(zelko_llm_create(&ci, &gone), ZELKO_SUCCESS);
    ASSERT_EQ(zelko_llm_destroy(gone), ZELKO_SUCCESS);
    EXPECT_EQ(zelko_llm_reset(gone), ZELKO_ERROR_INVALID_INPUT);
    // in.config still points to this config, so setting the count to zero removes the media from
    // the request. The refusal that follows then comes from the stale handle and not from the
    // image.
    config.image_count = 0;
    EXPECT_EQ(zelko_llm_generate(gone, &in, &out), ZELKO_ERROR_INVALID_INPUT);
}

// Loads each model a second time directly through llama.cpp and compares the facts the handle
// reports with those of that reference. The fixed numbers at the end catch an error that both
// sides would share.
TEST(ModelFacts, InfoAndStatisticsMatchLlamaCpp) {
    for (const char* name : {"stories260K.gguf", "llama-2-tiny-random.gguf"}) {
        LLMTEST_REQUIRE(model, shared_model, name);
        SCOPED_TRACE(name);
        llama_backend_init();
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        llama_model* ref = llama_model_load_from_file(model.c_str(), mp);
        ASSERT_NE(ref, nullptr);
        const llama_vocab* vocab = llama_model_get_vocab(ref);

        Llm llm;
        ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
        zelko_LlmModelInfo info;
        // Filling the struct with a non-zero pattern shows that the call writes the fields checked
        // below: reserved could not read as 0 if it were left untouched.
        std::memset(&info, 0x7f, sizeof info);
        ASSERT_EQ(zelko_llm_get_model_info(llm.get(), &info), ZELKO_SUCCESS);
        EXPECT_EQ(info.vocab_size, llama_vocab_n_tokens(vocab));
        EXPECT_EQ(info.bos_token, llama_vocab_bos(vocab));
        EXPECT_EQ(info.add_bos, llama_vocab_get_add_bos(vocab) ? 1 : 0);
        EXPECT_EQ(info.reserved, 0);

        zelko_LlmRuntimeStats stats{};
        ASSERT_EQ(zelko_llm_get_runtime_stats(llm.get(), &stats), ZELKO_SUCCESS);
        EXPECT_EQ(stats.model_bytes, static_cast<int64_t>(llama_model_size(ref)));
        EXPECT_GT(stats.state_bytes, 0);
        EXPECT_EQ(stats.aux_memory_bytes, -1);
        EXPECT_GT(stats.resident_bytes, 0);
        ASSERT_NE(stats.device_label, nullptr);
        // The vocabulary belongs to the reference model, so the model is freed only after the last
        // comparison that uses either.
        llama_model_free(ref);
    }
    // stories260K's facts from its model card.
    LLMTEST_REQUIRE(stories, shared_model, "stories260K.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(stories), ZELKO_SUCCESS);
    zelko_LlmModelInfo info{};
    ASSERT_EQ(zelko_llm_get_model_info(llm.get(), &info), ZELKO_SUCCESS);
    EXPECT_EQ(info.vocab_size, 512);
    EXPECT_EQ(info.bos_token, 1);
    EXPECT_EQ(info.add_bos, 1);
}
