// A real accelerator in the test run: Mesa's lavapipe behind ggml's Vulkan back-end. The device list,
// the aliases, greedy text and embeddings against the CPU, and the CPU retry after a failure that the
// device really has (a KV cache tensor larger than its largest buffer).
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm_support.h"

namespace {

using llmtest::CreateOptions;
using llmtest::Llm;
using llmtest::Logs;

// Drives the plug-in's C API on the Vulkan device and checks its answers against ggml's own
// figures or against a second run on the CPU. Each test starts with REQUIRE_VULKAN, whose lookup
// also gets ggml's back-ends loaded, so the direct ggml calls that follow depend on it having run
// first. Comparison tests create a CPU handle and an accelerator handle for one model, read device
// labels to see where the work runs, then compare the outputs. The log capture is shared between
// handles, so a test that counts log lines clears it just before the create it is about.
constexpr char kVulkan[] = "Vulkan0";

// ggml's back-ends are loaded when the plug-in starts llama.cpp, at its first use: the device list.
ggml_backend_dev_t vulkan_device() {
    const zelko_GetDeviceListInput in{"llama_cpp"};
    zelko_GetDeviceListOutput out{};
    // The list itself is not wanted here, only the loading it brings about. The status guards the
    // two frees and nothing else: the lookup below runs either way, and a null from it is what
    // makes the tests skip.
    if (zelko_get_device_list(&in, &out) == ZELKO_SUCCESS) {
        zelko_free(static_cast<void*>(out.device_names));
        zelko_free(static_cast<void*>(out.device_descriptions));
    }
    return ggml_backend_dev_by_name(kVulkan);
}

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in;
// inside a helper it would leave the helper and let the test run on. The caller's semicolon ends
// the streamed message.
#define REQUIRE_VULKAN()                                                                                  \
    if (vulkan_device() == nullptr)                                                                      \
    GTEST_SKIP() << "no Vulkan device (lavapipe: mesa-vulkan-drivers, VK_DRIVER_FILES, GGML_VK_VISIBLE_DEVICES=0)"

// Copies the label out, so the result does not depend on the handle living on. A null label
// becomes "", which makes a later find() fail the test instead of building a string from null.
// EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value.
std::string device_label_of(zelko_LLM* handle) {
    zelko_LlmRuntimeStats stats{};
    EXPECT_EQ(zelko_llm_get_runtime_stats(handle, &stats), ZELKO_SUCCESS);
    return stats.device_label != nullptr ? stats.device_label : "";
}

class Accelerator : public ::testing::Test {};

TEST_F(Accelerator, DeviceListShowsTheVulkanDevice) {
    REQUIRE_VULKAN();
    const zelko_GetDeviceListInput in{"llama_cpp"};
    zelko_GetDeviceListOutput out{};
    ASSERT_EQ(zelko_get_device_list(&in, &out), ZELKO_SUCCESS);
    bool vulkan = false, cpu = false;
    for (std::uint32_t i = 0; i < out.device_count; ++i) {
        const std::string name = out.device_names[i];
        const std::string description = out.device_descriptions[i];
        if (name == kVulkan) {
            vulkan = true;
            // lavapipe reports itself under the name of Mesa's llvmpipe rasterizer, so this check
            // holds for that driver only and fails if a hardware GPU takes the name Vulkan0.
            EXPECT_NE(description.find("llvmpipe"), std::string::npos) << description;
        }
        if (name == "CPU") cpu = true;
    }
    // One free for each array and none for the single strings. It has to follow the loop, which
    // reads the names and descriptions through these arrays.
    zelko_free(static_cast<void*>(out.device_names));
    zelko_free(static_cast<void*>(out.device_descriptions));
    EXPECT_TRUE(vulkan);
    EXPECT_TRUE(cpu);
    std::size_t free = 0, total = 0;
    ggml_backend_dev_memory(vulkan_device(), &free, &total);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
}

// Both devices report their memory through the C API; lavapipe's is the host memory that ggml gives.
TEST_F(Accelerator, DeviceMemoryOfEachDevice) {
    REQUIRE_VULKAN();
    for (const char* name : {kVulkan, "CPU"}) {
        SCOPED_TRACE(name);
        const zelko_GetDeviceMemoryInput in{"llama_cpp", name};
        zelko_GetDeviceMemoryOutput out{};
        ASSERT_EQ(zelko_get_device_memory(&in, &out), ZELKO_SUCCESS) << zelko_last_error_message();
        EXPECT_GT(out.total_bytes, 0u);
        EXPECT_GT(out.free_bytes, 0u);
        EXPECT_LE(out.free_bytes, out.total_bytes);
        // strcmp, since == on two char pointers would compare addresses. Only the total is held to
        // ggml's exact figure: free memory can change between the two calls.
        if (std::strcmp(name, kVulkan) == 0) {
            std::size_t free = 0, total = 0;
            ggml_backend_dev_memory(vulkan_device(), &free, &total);
            EXPECT_EQ(out.total_bytes, total) << "ggml's own figure for the device";
        }
    }
    // A well-formed name with an index that is not there. The message is compared whole, so a
    // change of its wording in the plug-in has to be made here too.
    const zelko_GetDeviceMemoryInput unknown{"llama_cpp", "Vulkan7"};
    zelko_GetDeviceMemoryOutput out{};
    EXPECT_EQ(zelko_get_device_memory(&unknown, &out), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_STREQ(zelko_last_error_message(), "runtime.device_memory: plugin 'llama_cpp' has no device named 'Vulkan7'");
}

// The program prints each device's memory after its description, and gives it in bytes in JSON.
TEST_F(Accelerator, ProgramShowsTheMemory) {
    REQUIRE_VULKAN();
    const zelko_GetDeviceMemoryInput in{"llama_cpp", kVulkan};
    zelko_GetDeviceMemoryOutput memory{};
    ASSERT_EQ(zelko_get_device_memory(&in, &memory), ZELKO_SUCCESS);
    const std::string program = ZELKO_CLI;
    // With exceptions turned off, unparsable output gives a discarded value, which the is_object()
    // check turns into a test failure instead of a throw.
    const auto devices = nlohmann::json::parse(llmtest::output_of(program + " devices --json"), nullptr, false);
    ASSERT_TRUE(devices.is_object());
    bool listed = false;
    for (const auto& device : devices["devices"]) {
        if (device["name"] != kVulkan) continue;
        listed = true;
        EXPECT_EQ(device["memory_total"].get<std::uint64_t>(), memory.total_bytes);
        // The program is another process and asks at another moment, so its free figure is only
        // held below the total and not compared with memory.free_bytes.
        EXPECT_LE(device["memory_free"].get<std::uint64_t>(), memory.total_bytes);
    }
    EXPECT_TRUE(listed) << devices.dump();
    const std::string description = ggml_backend_dev_description(vulkan_device());
    // The expected text ends before the free figure, which may differ between two calls. The
    // division rounds down: 8000000000 bytes are 7629.39 MiB and must be printed as 7629.
    const std::string line = std::string(kVulkan) + "  " + description + "  " +
                             std::to_string(memory.total_bytes / (1024 * 1024)) + " MiB total, ";
    const std::string text = llmtest::output_of(program + " devices");
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

// Where each alias puts a model: every alias but "cpu" leaves the choice to llama.cpp, which takes the
// accelerator when layers are to be offloaded.
TEST_F(Accelerator, AliasesChooseTheDevice) {
    REQUIRE_VULKAN();
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    const std::string vulkan_label = std::string(ggml_backend_dev_description(vulkan_device())) + " (Vulkan)";
    const struct {
        const char* alias;
        const char* label_part;
    } cases[] = {{"gpu", "(Vulkan)"}, {"auto", "(Vulkan)"}, {"", "(Vulkan)"}, {"npu", "(Vulkan)"},
                 {"hybrid", "(Vulkan)"}, {"cpu", "(CPU)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("alias '") + c.alias + "'");
        // The test follows the path of a real caller: the alias goes to the resolver, and the
        // layer count and device name that come back go into create unchanged.
        const zelko_ResolveDeviceInput in{"llama_cpp", c.alias, -1};
        zelko_ResolveDeviceOutput out{};
        ASSERT_EQ(zelko_resolve_device(&in, &out), ZELKO_SUCCESS);
        CreateOptions options;
        options.n_gpu_layers = out.n_gpu_layers;
        // options.device is a bare pointer, so the name is copied before out.device is freed, and
        // the copy lives until the end of this pass, past the create. An empty name leaves
        // options.device at its default.
        const std::string device = out.device != nullptr ? out.device : "";
        if (!device.empty()) options.device = device.c_str();
        zelko_free(out.device);
        zelko_free(out.note);
        Logs::clear();
        Llm llm;
        ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS) << Logs::dump();
        const std::string label = device_label_of(llm.get());
        EXPECT_NE(label.find(c.label_part), std::string::npos) << label;
        if (std::strcmp(c.label_part, "(Vulkan)") == 0) {
            EXPECT_EQ(label, vulkan_label);
            // The label would also name the accelerator after a partial offload; the 6/6 line
            // shows that no layer was left behind. The count of 1 relies on the clear above, as
            // earlier passes log the same line.
            EXPECT_EQ(Logs::count_exact("llama.cpp: load_tensors: offloaded 6/6 layers to GPU"), 1) << Logs::dump();
        }
    }
}

// The flag picks the lookup for the file: shared_model() when true, fixture() when false.
struct GreedyCase {
    const char* file;
    bool shared;
};

// Greedy text on the CPU and on the accelerator, named and by default choice: the same bytes.
TEST_F(Accelerator, GreedyTextMatchesTheCpu) {
    REQUIRE_VULKAN();
    const GreedyCase cases[] = {{"stories260K.gguf", true},
                                {"llama-2-tiny-random.gguf", true},
                                {"llm-bpe.gguf", false},
                                {"llm-spm.gguf", false},
                                {"llm-128.gguf", false}};
    const char* prompts[] = {"Once upon a time", "hello world"};
    for (const GreedyCase& c : cases) {
        const std::string model = c.shared ? llmtest::shared_model(c.file) : llmtest::fixture(c.file);
        if (model.empty()) {
            // A missing file is recorded as a failure, but the loop goes on so that the other
            // models are still compared; an ASSERT would end the whole test here.
            ADD_FAILURE() << c.file << " not found";
            continue;
        }
        for (const char* prompt : prompts) {
            SCOPED_TRACE(std::string(c.file) + " / " + prompt);
            Llm cpu, named, chosen;
            ASSERT_EQ(cpu.create(model), ZELKO_SUCCESS);
            // Without this check a baseline that ran on the accelerator would be compared with
            // itself and match.
            ASSERT_NE(device_label_of(cpu.get()).find("(CPU)"), std::string::npos);
            CreateOptions on_vulkan;
            // 99 is a request for all layers: llama.cpp caps the count at what the model has, for
            // example 6 for stories260K.
            on_vulkan.n_gpu_layers = 99;
            on_vulkan.device = kVulkan;
            ASSERT_EQ(named.create(model, on_vulkan), ZELKO_SUCCESS);
            CreateOptions by_default;
            by_default.n_gpu_layers = -1;
            ASSERT_EQ(chosen.create(model, by_default), ZELKO_SUCCESS);
            ASSERT_NE(device_label_of(chosen.get()).find("(Vulkan)"), std::string::npos);
            const std::string want = llmtest::greedy(cpu.get(), prompt, 48);
            // If generation gave nothing on both sides, the comparisons below would hold for empty
            // strings. Hex keeps a mismatch readable when a random-weight model emits bytes that
            // are not valid text.
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(llmtest::hex(llmtest::greedy(named.get(), prompt, 48)), llmtest::hex(want));
            EXPECT_EQ(llmtest::hex(llmtest::greedy(chosen.get(), prompt, 48)), llmtest::hex(want));
        }
    }
}

// A vision projector and its text model on the accelerator describe the image as on the CPU.
TEST_F(Accelerator, VisionGreedyTextMatchesTheCpu) {
    REQUIRE_VULKAN();
    LLMTEST_REQUIRE(model, llmtest::fixture, "llm-bpe.gguf");
    LLMTEST_REQUIRE(mmproj, llmtest::fixture, "mmproj-vision.gguf");
    LLMTEST_REQUIRE(image, llmtest::fixture, "image.png");
    // Creates, generates and destroys in one go, so the two runs do not overlap. A failed create
    // returns an empty text and leaves label empty; the checks after both runs catch that, even
    // when both fail alike.
    auto run = [&](const char* device, std::int32_t layers, std::string& label) {
        zelko_VlmCreateInput in{};
        in.model_path = model.c_str();
        in.mmproj_path = mmproj.c_str();
        in.n_ctx = 1024;
        in.n_threads = 2;
        in.n_threads_batch = 2;
        in.n_gpu_layers = layers;
        in.plugin_id = "llama_cpp";
        in.device = device;
        zelko_VLM* vlm = nullptr;
        EXPECT_EQ(zelko_vlm_create(&in, &vlm), ZELKO_SUCCESS) << Logs::dump();
        if (vlm == nullptr) return std::string();
        zelko_VlmRuntimeStats stats{};
        EXPECT_EQ(zelko_vlm_get_runtime_stats(vlm, &stats), ZELKO_SUCCESS);
        label = stats.device_label != nullptr ? stats.device_label : "";
        const char* images[] = {image.c_str()};
        zelko_GenerationConfig config{};
        config.max_tokens = 24;
        config.image_paths = images;
        config.image_count = 1;
        // The marker is the place in the prompt where llama.cpp's multimodal code puts the image;
        // one marker goes with the one entry in images.
        const std::string prompt = std::string("<__media__>") + "describe";
        zelko_VlmGenerateInput gen{prompt.c_str(), &config, nullptr, nullptr};
        zelko_VlmGenerateOutput out{};
        EXPECT_EQ(zelko_vlm_generate(vlm, &gen, &out), ZELKO_SUCCESS) << Logs::dump();
        std::string text = out.text != nullptr ? out.text : "";
        zelko_free(out.text);
        EXPECT_EQ(zelko_vlm_destroy(vlm), ZELKO_SUCCESS);
        return text;
    };
    std::string cpu_label, vulkan_label;
    const std::string want = run(nullptr, 0, cpu_label);
    const std::string got = run(kVulkan, 99, vulkan_label);
    EXPECT_NE(cpu_label.find("(CPU)"), std::string::npos) << cpu_label;
    EXPECT_NE(vulkan_label.find("(Vulkan)"), std::string::npos) << vulkan_label;
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(llmtest::hex(got), llmtest::hex(want));
}

// Runs one token sequence through a handle of its own and returns its vector, or an empty one on
// failure; the size checks in the test rely on that. The ids are passed directly, so no tokenizer
// takes part in the comparison.
std::vector<float> embed(const std::string& model, const char* device, const std::vector<std::int64_t>& ids,
                         std::string& label) {
    zelko_EmbeddingCreateInput in{};
    in.model_path = model.c_str();
    in.plugin_id = "llama_cpp";
    in.device = device;
    zelko_Embedding* handle = nullptr;
    EXPECT_EQ(zelko_embedding_create(&in, &handle), ZELKO_SUCCESS) << Logs::dump();
    if (handle == nullptr) return {};
    zelko_EmbeddingRuntimeStats stats{};
    EXPECT_EQ(zelko_embedding_get_runtime_stats(handle, &stats), ZELKO_SUCCESS);
    label = stats.device_label != nullptr ? stats.device_label : "";
    zelko_EmbeddingEncodeInput encode{};
    encode.input_ids = ids.data();
    encode.batch_size = 1;
    encode.seq_len = static_cast<std::int32_t>(ids.size());
    zelko_EmbeddingEncodeOutput out{};
    EXPECT_EQ(zelko_embedding_encode(handle, &encode, &out), ZELKO_SUCCESS) << Logs::dump();
    std::vector<float> vector;
    // With batch_size 1 the output is a single row, so dim floats are the whole of it. A larger
    // batch would need dim times the number of rows.
    if (out.vectors != nullptr) vector.assign(out.vectors, out.vectors + out.dim);
    zelko_free(out.vectors);
    EXPECT_EQ(zelko_embedding_destroy(handle), ZELKO_SUCCESS);
    return vector;
}

// Compares direction and ignores length: {1,2} and {2,4} give 10 / sqrt(5 * 20) = 1. An empty or
// all-zero vector gives 0/0, a NaN, which fails the EXPECT_GE checks. Values beyond the shorter
// vector are ignored, so callers compare the sizes first.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return dot / std::sqrt(aa * bb);
}

// Embeddings on the accelerator point where the CPU's do: the kernels differ in summation order only.
TEST_F(Accelerator, EmbeddingsMatchTheCpu) {
    REQUIRE_VULKAN();
    const struct {
        const char* file;
        std::vector<std::int64_t> ids;
    } cases[] = {{"bert-mean.gguf", {2, 10, 20, 30, 40, 50, 3}},
                 {"bert-cls.gguf", {2, 11, 21, 31, 41, 51, 3}},
                 // the real WordPiece vocabulary: "[CLS] the cat sat on the mat [SEP]"
                 {"bert-bge.gguf", {101, 1996, 4937, 2938, 2006, 1996, 13523, 102}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string model = llmtest::fixture(c.file);
        if (model.empty()) {
            ADD_FAILURE() << c.file << " not found";
            continue;
        }
        const std::vector<std::int64_t>& ids = c.ids;
        std::string cpu_label, vulkan_label, default_label;
        const std::vector<float> cpu = embed(model, "cpu", ids, cpu_label);
        const std::vector<float> vulkan = embed(model, kVulkan, ids, vulkan_label);
        const std::vector<float> by_default = embed(model, nullptr, ids, default_label);
        // Embedding handles label themselves differently from the text ones: a plain "cpu", or the
        // bare description without the " (Vulkan)" suffix.
        EXPECT_EQ(cpu_label, "cpu");
        EXPECT_EQ(vulkan_label, ggml_backend_dev_description(vulkan_device()));
        ASSERT_FALSE(cpu.empty());
        // These must stop the test, not just record a failure: the loop below indexes vulkan up to
        // cpu.size().
        ASSERT_EQ(vulkan.size(), cpu.size());
        ASSERT_EQ(by_default.size(), cpu.size());
        EXPECT_GE(cosine(cpu, vulkan), 0.9999);
        EXPECT_GE(cosine(cpu, by_default), 0.9999);
        float largest = 0;
        for (std::size_t i = 0; i < cpu.size(); ++i) largest = std::max(largest, std::fabs(cpu[i] - vulkan[i]));
        // The largest difference is printed for information only; pass or fail rests on the
        // cosine.
        std::printf("%s: cosine %.9f, largest difference %.3g, over %zu values\n", c.file, cosine(cpu, vulkan),
                    static_cast<double>(largest), cpu.size());
    }
}

// A context whose one-layer KV tensor outgrows the device's largest buffer: ggml would make the buffer
// and abort the process in the scheduler. The plug-in sees it first: with the device chosen by llama.cpp
// it warns and retries on the CPU, where the handle then generates; with the device named, create fails.
TEST_F(Accelerator, KvCacheLargerThanTheDeviceBufferRetriesOnTheCpu) {
    REQUIRE_VULKAN();
    LLMTEST_REQUIRE(model, llmtest::fixture, "llm-wide-kv.gguf");
    const std::size_t largest = ggml_backend_buft_get_max_size(ggml_backend_dev_buffer_type(vulkan_device()));
    // 256 keys of 2 bytes per cell in the model's one layer; the CPU retry holds keys and values.
    const std::uint64_t cells = largest / 512 + 1024;
    // The CPU retry needs 1024 bytes a cell, about 2 GiB for a 1 GiB buffer limit, which runs; a 2
    // GiB limit would need about 4 GiB and skips. The bound also keeps cells at or below 3145728,
    // so the cast to int32 below cannot overflow.
    if (cells * 1024 > (std::uint64_t{3} << 30))
        GTEST_SKIP() << "the device's largest buffer (" << largest << " bytes) needs too big a CPU cache to outgrow";
    CreateOptions options;
    options.n_ctx = static_cast<std::int32_t>(cells);
    options.n_gpu_layers = -1;
    {
        Logs::clear();
        Llm llm;
        ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS) << Logs::dump();
        // Matching by prefix leaves the device's limit out of the expected text, while the cell
        // count and the tensor size must agree exactly with the arithmetic above.
        EXPECT_EQ(Logs::count_prefix("llama_cpp: n_ctx " + std::to_string(cells) +
                                     " needs a KV cache tensor of " + std::to_string(cells * 512) +
                                     " bytes, more than the largest buffer of "),
                  1)
            << Logs::dump();
        EXPECT_EQ(Logs::count_exact("llama_cpp: accelerator initialization failed; retrying on CPU"), 1);
        EXPECT_NE(device_label_of(llm.get()).find("(CPU)"), std::string::npos);
        llmtest::Request request;
        request.prompt = "hello";
        request.max_tokens = 8;
        const llmtest::Result result = llmtest::generate(llm.get(), request);
        EXPECT_EQ(result.status, ZELKO_SUCCESS);
        EXPECT_EQ(result.out.generated_tokens, 8);
    }
    {
        // Cleared again, or the retry line of the first block would spoil the count of 0 below.
        // Context size and layer count stay as they were, so naming the device is the only change
        // between the two outcomes.
        Logs::clear();
        options.device = kVulkan;
        Llm llm;
        EXPECT_EQ(llm.create(model, options), ZELKO_ERROR_MODEL_LOAD);
        EXPECT_EQ(Logs::count_exact("llama_cpp: accelerator initialization failed; retrying on CPU"), 0);
        EXPECT_TRUE(Logs::has_exact("llama_cpp: failed to allocate inference context")) << Logs::dump();
    }
}

}  // namespace
