// Loading of text model and projector, capabilities, statistics and refusals of create, through the C API
// with the real plug-in.
#include <string>

#include "vlm_support.h"

namespace vlmtest {
namespace {

// One text model and projector pair with the modalities its projector must report. Each shared
// flag picks the lookup for its own file, shared_model() when true and fixture() when false, so a
// generated text model can be paired with a shared projector, as the last case does.
struct PairCase {
    const char* label;
    const char* model;
    bool model_is_shared;
    const char* mmproj;
    bool mmproj_is_shared;
    bool vision;
    bool audio;
};

// GoogleTest finds this overload through the namespace of PairCase and shows the label in failure
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.label; }

class VlmCapabilities : public ::testing::TestWithParam<PairCase> {};

TEST_P(VlmCapabilities, ReportsTheModalitiesOfTheProjector) {
    const PairCase& c = GetParam();
    const std::string model = c.model_is_shared ? shared_model(c.model) : fixture(c.model);
    const std::string mmproj = c.mmproj_is_shared ? shared_model(c.mmproj) : fixture(c.mmproj);
    // Both lookups give an empty path for a file that is not found. The skip comes before create,
    // which would otherwise refuse the empty path and turn a missing file into a failure.
    if (model.empty() || mmproj.empty()) GTEST_SKIP() << c.model << " or " << c.mmproj << " not found: skipped";
    Vlm vlm;
    ASSERT_EQ(vlm.create(model, mmproj), ZELKO_SUCCESS) << Logs::dump();
    // Both flags start true so that an expected false has to be written by the call. For
    // mlp_vision, a call that left the struct alone would still show audio as true and fail.
    zelko_VlmCapabilities caps{true, true};
    ASSERT_EQ(zelko_vlm_get_capabilities(vlm.get(), &caps), ZELKO_SUCCESS);
    EXPECT_EQ(caps.supports_vision, c.vision);
    EXPECT_EQ(caps.supports_audio, c.audio);
}

// The label becomes part of the test name, so it must be unique in this list and hold only
// letters, digits and underscores. The last pair uses llm-128.gguf because that projector is 128
// wide, and create refuses a pair whose widths differ.
INSTANTIATE_TEST_SUITE_P(
    VlmProjectors, VlmCapabilities,
    ::testing::Values(PairCase{"mlp_vision", "llm-bpe.gguf", false, "mmproj-vision.gguf", false, true, false},
                      PairCase{"qwen2a_audio", "llm-bpe.gguf", false, "mmproj-audio.gguf", false, false, true},
                      PairCase{"both_encoders", "llm-bpe.gguf", false, "mmproj-omni.gguf", false, true, true},
                      PairCase{"real_gemma3_vision", "llm-128.gguf", false, "mmproj-tinygemma3.gguf", true, true,
                               false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VlmModel, RuntimeStatsReportSizesAndTheCpuDevice) {
    VLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    VLMTEST_REQUIRE(mmproj, fixture, "mmproj-vision.gguf");
    Vlm vlm;
    ASSERT_EQ(vlm.create(model, mmproj), ZELKO_SUCCESS) << Logs::dump();
    zelko_VlmRuntimeStats stats{};
    ASSERT_EQ(zelko_vlm_get_runtime_stats(vlm.get(), &stats), ZELKO_SUCCESS);
    // At 4 bytes per F32 value, about 108,000 parameters take some 432,000 bytes, well inside both
    // bounds. The range is wide so that small changes to the fixture do not break the test.
    EXPECT_GT(stats.model_bytes, 100000);   // ~108 K F32 parameters
    EXPECT_LT(stats.model_bytes, 1000000);
    EXPECT_GT(stats.state_bytes, 0);
    // The struct starts zeroed, so the -1 must have been written by the call; a field left alone
    // would read 0.
    EXPECT_EQ(stats.aux_memory_bytes, -1);
    EXPECT_NE(stats.resident_bytes, 0);     // filled by the runtime
    // This has to be fatal, because the std::string built from the label below must not be given a
    // null pointer.
    ASSERT_NE(stats.device_label, nullptr);
    // CPU only: the CPU device's description followed by its registry name.
    const std::string label = stats.device_label;
    // The suffix " (CPU)" is six characters long, counting the leading space, so the label must
    // have at least six for the comparison of its tail.
    EXPECT_GE(label.size(), 6u);
    EXPECT_EQ(label.substr(label.size() - 6), " (CPU)") << label;
}

TEST(VlmModel, LoadLineNamesBothFilesAndTheContext) {
    VLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    VLMTEST_REQUIRE(mmproj, fixture, "mmproj-audio.gguf");
    // Lines logged by earlier tests are dropped, so a match below can only come from this create.
    Logs::clear();
    Vlm vlm;
    CreateOptions options;
    // Only the context is set here, yet the expected line also shows batch=1024: the batch size
    // has to come out equal to the context.
    options.n_ctx = 1024;
    ASSERT_EQ(vlm.create(model, mmproj, options), ZELKO_SUCCESS) << Logs::dump();
    zelko_VlmRuntimeStats stats{};
    ASSERT_EQ(zelko_vlm_get_runtime_stats(vlm.get(), &stats), ZELKO_SUCCESS);
    // The device part is taken from the runtime stats instead of being written out, so the test
    // does not depend on the machine's CPU name and also proves that the log and the stats agree.
    const std::string expected = "llama_cpp VLM: loaded model=" + model + ", mmproj=" + mmproj +
                                 ", context=1024, batch=1024, device=" + stats.device_label;
    EXPECT_TRUE(Logs::has_exact(expected)) << expected << "\n" << Logs::dump();
}

// Every refusal leaves no handle behind and says why, as the back-end's own log line when it has one.
TEST(VlmModel, CreateRefusals) {
    VLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    VLMTEST_REQUIRE(vision, fixture, "mmproj-vision.gguf");
    VLMTEST_REQUIRE(junk, fixture, "not-media.bin");
    const std::string missing = scratch_dir() + "/missing.gguf";
    struct Case {
        const char* label;
        std::string model, mmproj;
        CreateOptions options;
        int status;
        const char* line;  // expected back-end log line, or null
    };
    // The options hold plain pointers, and copying them into the case table copies only the
    // pointer. The string behind chat_template_path is therefore a named local that lives until
    // the loop is done.
    CreateOptions template_missing;
    const std::string missing_template = scratch_dir() + "/missing.jinja";
    template_missing.chat_template_path = missing_template.c_str();
    CreateOptions unknown_device;
    unknown_device.device = "no-such-device";
    // The cases differ in how far create gets. Empty paths are invalid input, absent files are not
    // found, and files that exist but hold the wrong content give a load error. The last case is a
    // valid GGUF file that is still refused as a projector.
    const Case cases[] = {
        {"empty mmproj path", model, "", {}, ZELKO_ERROR_INVALID_INPUT,
         "llama_cpp VLM: model_path and mmproj_path are required"},
        {"empty model path", "", vision, {}, ZELKO_ERROR_INVALID_INPUT,
         "llama_cpp VLM: model_path and mmproj_path are required"},
        {"missing mmproj", model, missing, {}, ZELKO_ERROR_FILE_NOT_FOUND,
         "llama_cpp VLM: model or mmproj file is not readable"},
        {"missing model", missing, vision, {}, ZELKO_ERROR_FILE_NOT_FOUND,
         "llama_cpp VLM: model or mmproj file is not readable"},
        {"unreadable template file", model, vision, template_missing, ZELKO_ERROR_FILE_NOT_FOUND, nullptr},
        {"unknown device", model, vision, unknown_device, ZELKO_ERROR_UNKNOWN_DEVICE, nullptr},
        {"model that is no GGUF", junk, vision, {}, ZELKO_ERROR_MODEL_LOAD, nullptr},
        {"projector that is no GGUF", model, junk, {}, ZELKO_ERROR_MODEL_LOAD, nullptr},
        {"text model given as projector", model, model, {}, ZELKO_ERROR_MODEL_LOAD, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Logs::clear();
        // The C input is filled by hand, not through Vlm::create, so that the test controls what
        // the handle holds before the call.
        zelko_VlmCreateInput input{};
        input.model_path = c.model.c_str();
        input.mmproj_path = c.mmproj.c_str();
        input.n_ctx = 1024;
        input.n_threads = 2;
        input.chat_template_path = c.options.chat_template_path;
        input.device = c.options.device;
        input.plugin_id = "llama_cpp";
        // A non-null start value that is never dereferenced. The null check after the call then
        // proves that create cleared the handle, which a handle starting as null could not show.
        zelko_VLM* handle = reinterpret_cast<zelko_VLM*>(0x1);
        EXPECT_EQ(zelko_vlm_create(&input, &handle), c.status) << Logs::dump();
        EXPECT_EQ(handle, nullptr);
        // A null line means that only the status and the handle are checked. Otherwise the line
        // must appear exactly once, so a refusal reported twice fails as well.
        if (c.line != nullptr) {
            EXPECT_EQ(Logs::count_exact(c.line), 1) << Logs::dump();
        }
    }
}

// A projector whose output width differs from the text model's is refused cleanly (and without the leak
// mtmd's own refusal has), in both directions, the real third-party projector included.
TEST(VlmModel, ProjectorOfAnotherWidthIsRefused) {
    VLMTEST_REQUIRE(llm64, fixture, "llm-bpe.gguf");
    VLMTEST_REQUIRE(llm128, fixture, "llm-128.gguf");
    VLMTEST_REQUIRE(vision64, fixture, "mmproj-vision.gguf");
    VLMTEST_REQUIRE(audio64, fixture, "mmproj-audio.gguf");
    Vlm vlm;
    Logs::clear();
    EXPECT_EQ(vlm.create(llm128, vision64), ZELKO_ERROR_MODEL_LOAD);
    EXPECT_EQ(vlm.create(llm128, audio64), ZELKO_ERROR_MODEL_LOAD);
    // The vision and the audio projector are both 64 wide and give the same text, hence two
    // matches from the two creates above.
    EXPECT_EQ(Logs::count_exact("llama_cpp VLM: mmproj width 64 does not match the text model width 128"), 2)
        << Logs::dump();
    const std::string gemma = shared_model("mmproj-tinygemma3.gguf");
    // The skip stands after the fixture checks, so these have already run, and any failure they
    // found is still reported when the shared projector is absent.
    if (gemma.empty()) GTEST_SKIP() << "mmproj-tinygemma3.gguf not found: the real projector case is skipped";
    EXPECT_EQ(vlm.create(llm64, gemma), ZELKO_ERROR_MODEL_LOAD);
    // The log is not cleared in between. The earlier lines name the widths the other way round, 64
    // against 128, so they cannot satisfy this match.
    EXPECT_TRUE(Logs::has_exact("llama_cpp VLM: mmproj width 128 does not match the text model width 64"))
        << Logs::dump();
    EXPECT_EQ(vlm.get(), nullptr);
}

// A failed create of another model leaves a loaded one answering exactly as before.
TEST(VlmModel, FailedSecondCreateKeepsTheFirstModelUsable) {
    VLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    VLMTEST_REQUIRE(llm128, fixture, "llm-128.gguf");
    VLMTEST_REQUIRE(mmproj, fixture, "mmproj-vision.gguf");
    VLMTEST_REQUIRE(image, fixture, "image.png");
    Vlm first;
    ASSERT_EQ(first.create(model, mmproj), ZELKO_SUCCESS) << Logs::dump();
    Request request{.prompt = "describe", .images = {image}};
    // The baseline is taken before the failing creates. The same request is sent again at the end,
    // and comparing the texts relies on equal requests giving equal output.
    const Result before = generate(first.get(), request);
    ASSERT_EQ(before.status, ZELKO_SUCCESS);

    Vlm second;
    // The two failures differ in kind: here both files are readable but their widths do not match,
    // while the next create names a projector file that does not exist.
    EXPECT_EQ(second.create(llm128, mmproj), ZELKO_ERROR_MODEL_LOAD);
    EXPECT_EQ(second.create(model, scratch_dir() + "/missing.gguf"), ZELKO_ERROR_FILE_NOT_FOUND);

    zelko_VlmCapabilities caps{};
    ASSERT_EQ(zelko_vlm_get_capabilities(first.get(), &caps), ZELKO_SUCCESS);
    EXPECT_TRUE(caps.supports_vision);
    const Result after = generate(first.get(), request);
    ASSERT_EQ(after.status, ZELKO_SUCCESS);
    EXPECT_EQ(after.text, before.text);
}

TEST(VlmModel, ResetKeepsTheModel) {
    VLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    VLMTEST_REQUIRE(mmproj, fixture, "mmproj-vision.gguf");
    VLMTEST_REQUIRE(image, fixture, "image.png");
    Vlm vlm;
    ASSERT_EQ(vlm.create(model, mmproj), ZELKO_SUCCESS);
    const Request request{.prompt = "describe", .images = {image}};
    const Result before = generate(vlm.get(), request);
    ASSERT_EQ(before.status, ZELKO_SUCCESS);
    // The reset sits between two identical requests with no new create, so the second answer must
    // come from the model already loaded and must not be affected by the first request.
    EXPECT_EQ(zelko_vlm_reset(vlm.get()), ZELKO_SUCCESS);
    const Result after = generate(vlm.get(), request);
    ASSERT_EQ(after.status, ZELKO_SUCCESS);
    EXPECT_EQ(after.text, before.text);
}

} // namespace
} // namespace vlmtest
