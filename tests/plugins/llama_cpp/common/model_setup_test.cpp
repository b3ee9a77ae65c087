// The one model set-up of the plug-in, over every back-end's way of asking (LLM, VLM, embedding) and every
// device choice: what reaches llama.cpp (device list, offloaded layers, offload switches) and the label
// the statistics report. A copy of this logic in a back-end would have to pass this table too.
#include <gtest/gtest.h>
#include <llama.h>

#include <string>
#include <vector>

#include "common/model_setup.h"
#include "plugin/plugin.h"
#include "zelko/common.h"

namespace {

using zelko::llama_plugin::ContextRequest;
using zelko::llama_plugin::DeviceLabels;
using zelko::llama_plugin::DevicePlan;
using zelko::llama_plugin::ModelRequest;

class ModelSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { llama_backend_init(); }
    static void TearDownTestSuite() { llama_backend_free(); }

    static ggml_backend_dev_t cpu() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }
    static std::string cpu_registry_label() { return zelko::llama_plugin::device_label(cpu(), "CPU"); }
};

enum class Devices { LlamaDefault, CpuOnly };

struct Case {
    const char* back_end;
    DeviceLabels labels;
    const char* device;
    std::int32_t n_gpu_layers;
    int status;
    Devices devices;
    std::int32_t layers;  // what reaches llama_model_params.n_gpu_layers
    bool accelerate;
    const char* label;    // "<cpu>" stands for device_label(cpu, "CPU"), "<cpu-description>" for the bare text
};

TEST_F(ModelSetup, EveryBackEndAndDeviceChoice) {
    ASSERT_NE(cpu(), nullptr);
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) != nullptr) GTEST_SKIP() << "a GPU is present";
    const std::int32_t defaults = llama_model_default_params().n_gpu_layers;
    const Case cases[] = {
        // LLM and VLM name the device by "description (registry)".
        {"llm", DeviceLabels::Registry, nullptr, 0, ZELKO_SUCCESS, Devices::CpuOnly, 0, false, "<cpu>"},
        {"llm", DeviceLabels::Registry, "", 0, ZELKO_SUCCESS, Devices::CpuOnly, 0, false, "<cpu>"},
        {"llm", DeviceLabels::Registry, nullptr, -1, ZELKO_SUCCESS, Devices::LlamaDefault, -1, true, "CPU"},
        {"llm", DeviceLabels::Registry, nullptr, 99, ZELKO_SUCCESS, Devices::LlamaDefault, 99, true, "CPU"},
        {"llm", DeviceLabels::Registry, "CPU", 99, ZELKO_SUCCESS, Devices::CpuOnly, 99, false, "<cpu>"},
        {"llm", DeviceLabels::Registry, "cpu", 0, ZELKO_SUCCESS, Devices::CpuOnly, 0, false, "<cpu>"},
        {"llm", DeviceLabels::Registry, "NoSuchDevice", 0, ZELKO_ERROR_UNKNOWN_DEVICE, Devices::LlamaDefault, 0,
         false, "CPU"},
        {"vlm", DeviceLabels::Registry, nullptr, 0, ZELKO_SUCCESS, Devices::CpuOnly, 0, false, "<cpu>"},
        {"vlm", DeviceLabels::Registry, nullptr, -1, ZELKO_SUCCESS, Devices::LlamaDefault, -1, true, "CPU"},
        {"vlm", DeviceLabels::Registry, "CPU", -1, ZELKO_SUCCESS, Devices::CpuOnly, -1, false, "<cpu>"},
        // The embedding back-end keeps llama.cpp's layer count and its plain labels; a named device is
        // where the model really goes.
        {"embedding", DeviceLabels::Plain, nullptr, defaults, ZELKO_SUCCESS, Devices::LlamaDefault, defaults,
         defaults != 0, "default"},
        {"embedding", DeviceLabels::Plain, "cpu", defaults, ZELKO_SUCCESS, Devices::CpuOnly, 0, false, "cpu"},
        {"embedding", DeviceLabels::Plain, "CPU", defaults, ZELKO_SUCCESS, Devices::CpuOnly, defaults, false,
         "<cpu-description>"},
        {"embedding", DeviceLabels::Plain, "NoSuchDevice", defaults, ZELKO_ERROR_UNKNOWN_DEVICE,
         Devices::LlamaDefault, 0, false, "CPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.back_end) + " device=" + (c.device ? c.device : "(null)") +
                     " n_gpu_layers=" + std::to_string(c.n_gpu_layers));
        ModelRequest request;
        request.device = c.device;
        request.n_gpu_layers = c.n_gpu_layers;
        request.labels = c.labels;
        DevicePlan plan;
        ASSERT_EQ(zelko::llama_plugin::plan_device(request, plan), c.status);
        if (c.status != ZELKO_SUCCESS) continue;

        const llama_model_params params = plan.model_params();
        EXPECT_EQ(params.n_gpu_layers, c.layers);
        if (c.devices == Devices::CpuOnly) {
            ASSERT_NE(params.devices, nullptr);
            EXPECT_EQ(params.devices[0], cpu());
            EXPECT_EQ(params.devices[1], nullptr);
        } else {
            EXPECT_EQ(params.devices, nullptr);
        }
        EXPECT_EQ(plan.accelerate, c.accelerate);

        std::string label = c.label;
        if (label == "<cpu>") label = cpu_registry_label();
        if (label == "<cpu-description>") label = ggml_backend_dev_description(cpu());
        EXPECT_EQ(plan.label, label);

        const llama_context_params context = zelko::llama_plugin::context_params(ContextRequest{}, plan);
        EXPECT_EQ(context.offload_kqv, c.accelerate);
        EXPECT_EQ(context.op_offload, c.accelerate);
        EXPECT_FALSE(context.no_perf);
    }
}

// A device list names several devices, local ones by their names and remote servers as RPC[host:port];
// the first name that fails fails the plan.
TEST_F(ModelSetup, DeviceListsAndRemoteNames) {
    const struct {
        const char* device;
        int status;
        std::size_t devices;  // listed before the terminating null
    } cases[] = {
        {"CPU,CPU", ZELKO_SUCCESS, 2},
        {" CPU , CPU ", ZELKO_SUCCESS, 2},
        {"CPU,NoSuchDevice", ZELKO_ERROR_UNKNOWN_DEVICE, 0},
        {"CPU,", ZELKO_SUCCESS, 1},
        {"RPC[no-port]", ZELKO_ERROR_INVALID_INPUT, 0},
        {"RPC[127.0.0.1:0]", ZELKO_ERROR_INVALID_INPUT, 0},
        {"RPC[127.0.0.1:99999]", ZELKO_ERROR_INVALID_INPUT, 0},
        {"CPU,RPC[127.0.0.1:1]", ZELKO_ERROR_NETWORK, 0},  // nothing listens on port 1: refused at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ModelRequest request;
        request.device = c.device;
        request.n_gpu_layers = -1;
        DevicePlan plan;
        ASSERT_EQ(zelko::llama_plugin::plan_device(request, plan), c.status);
        if (c.status != ZELKO_SUCCESS) continue;
        ASSERT_EQ(plan.devices.size(), c.devices + 1);
        for (std::size_t i = 0; i < c.devices; ++i) EXPECT_EQ(plan.devices[i], cpu());
        EXPECT_EQ(plan.devices.back(), nullptr);
        EXPECT_TRUE(plan.named);
        EXPECT_FALSE(plan.accelerate);
        std::string label = cpu_registry_label();
        for (std::size_t i = 1; i < c.devices; ++i) label += ", " + cpu_registry_label();
        EXPECT_EQ(plan.label, label);
    }
}

// Weights after the names split the layers as the caller says: proportions in the order of the device
// list, zero-padded to llama_max_devices() as llama.cpp reads them. A list with bad weights is refused
// before any server is contacted (nothing listens on port 1: attaching it would be a network failure).
TEST_F(ModelSetup, WeightedDeviceLists) {
    const struct {
        const char* device;
        int status;
        std::vector<float> split;  // the leading proportions; empty: no tensor_split
    } cases[] = {
        {"CPU=3,CPU=1", ZELKO_SUCCESS, {0.75f, 0.25f}},
        {"CPU=1,CPU=0", ZELKO_SUCCESS, {1.0f, 0.0f}},
        {"CPU=0,CPU=1,CPU=0", ZELKO_SUCCESS, {0.0f, 1.0f, 0.0f}},
        {" cpu = 2 , CPU = 2 ,", ZELKO_SUCCESS, {0.5f, 0.5f}},
        {"CPU=0.5,CPU=1.5", ZELKO_SUCCESS, {0.25f, 0.75f}},
        {"CPU=1e308,CPU=1e308", ZELKO_SUCCESS, {0.5f, 0.5f}},  // the sum would overflow
        {"CPU,CPU", ZELKO_SUCCESS, {}},
        {"CPU=-1,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=two,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=nan,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=inf,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=1e400,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=0x10,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=1=2,RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=1,RPC[127.0.0.1:1]", ZELKO_ERROR_INVALID_INPUT, {}},
        {"RPC[127.0.0.1:1],CPU=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=0,RPC[127.0.0.1:1]=0", ZELKO_ERROR_INVALID_INPUT, {}},
        {"RPC[127.0.0.1:1]=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"CPU=1", ZELKO_ERROR_INVALID_INPUT, {}},
        {"NoSuchDevice=1,CPU=1", ZELKO_ERROR_UNKNOWN_DEVICE, {}},
        {"CPU=1,RPC[127.0.0.1:1]=1", ZELKO_ERROR_NETWORK, {}},  // good weights: the server is tried
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ModelRequest request;
        request.device = c.device;
        request.n_gpu_layers = -1;
        DevicePlan plan;
        ASSERT_EQ(zelko::llama_plugin::plan_device(request, plan), c.status);
        if (c.status != ZELKO_SUCCESS) continue;
        const llama_model_params params = plan.model_params();
        if (c.split.empty()) {
            EXPECT_EQ(params.tensor_split, nullptr);
            continue;
        }
        ASSERT_NE(params.tensor_split, nullptr);
        ASSERT_EQ(plan.tensor_split.size(), llama_max_devices());
        for (std::size_t i = 0; i < plan.tensor_split.size(); ++i)
            EXPECT_FLOAT_EQ(params.tensor_split[i], i < c.split.size() ? c.split[i] : 0.0f) << i;
        ASSERT_EQ(plan.devices.size(), c.split.size() + 1);
        plan.fall_back_to_cpu(DeviceLabels::Registry);
        EXPECT_EQ(plan.model_params().tensor_split, nullptr);
    }
}

// The retry after a failed accelerator: the plan moves to the CPU with nothing offloaded.
TEST_F(ModelSetup, FallBackMovesThePlanToTheCpu) {
    for (const DeviceLabels labels : {DeviceLabels::Registry, DeviceLabels::Plain}) {
        ModelRequest request;
        request.n_gpu_layers = 99;
        request.labels = labels;
        DevicePlan plan;
        ASSERT_EQ(zelko::llama_plugin::plan_device(request, plan), ZELKO_SUCCESS);
        plan.fall_back_to_cpu(labels);
        const llama_model_params params = plan.model_params();
        EXPECT_EQ(params.n_gpu_layers, 0);
        ASSERT_NE(params.devices, nullptr);
        EXPECT_EQ(params.devices[0], cpu());
        EXPECT_FALSE(plan.accelerate);
        EXPECT_EQ(plan.label, labels == DeviceLabels::Plain ? std::string("cpu") : cpu_registry_label());
    }
}

// Sizes and threads reach llama.cpp as given; zero or negative keeps llama.cpp's defaults.
TEST_F(ModelSetup, ContextSizesFromTheRecord) {
    const llama_context_params defaults = llama_context_default_params();
    DevicePlan plan;
    const llama_context_params given =
        zelko::llama_plugin::context_params(ContextRequest{1024, 256, 128, 2, 3, 4}, plan);
    EXPECT_EQ(given.n_ctx, 1024u);
    EXPECT_EQ(given.n_batch, 256u);
    EXPECT_EQ(given.n_ubatch, 128u);
    EXPECT_EQ(given.n_seq_max, 2u);
    EXPECT_EQ(given.n_threads, 3);
    EXPECT_EQ(given.n_threads_batch, 4);
    const llama_context_params unset =
        zelko::llama_plugin::context_params(ContextRequest{0, -1, 0, -5, 0, -1}, plan);
    EXPECT_EQ(unset.n_ctx, 0u);  // the model's trained length
    EXPECT_EQ(unset.n_batch, defaults.n_batch);
    EXPECT_EQ(unset.n_ubatch, defaults.n_ubatch);
    EXPECT_EQ(unset.n_seq_max, defaults.n_seq_max);
    EXPECT_EQ(unset.n_threads, defaults.n_threads);
    EXPECT_EQ(unset.n_threads_batch, defaults.n_threads_batch);
}

}  // namespace
