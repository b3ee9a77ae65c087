// Where a model runs and how it is loaded, written once for the three back-ends: the device choice, the
// model and context parameters, the one retry on the CPU when an accelerator gives no context, and the
// log lines of each step.
#pragma once

#include <ggml-backend.h>
#include <llama.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/llama_handles.h"
#include "zelko/common.h"

namespace zelko::llama_plugin {

// How a back-end names its device in the statistics.
enum class DeviceLabels {
    // device_label() of the chosen device: "description (registry)"; "CPU" when nothing better is known.
    Registry,
    // "default" without a choice, "cpu" for the text "cpu", else the device's description.
    Plain,
};

// What a back-end's create record asks for.
struct ModelRequest {
    // Starts every log line: "llama_cpp", "llama_cpp VLM" or "llama_cpp embedding".
    const char* log_prefix = "llama_cpp";
    // Logged at WARN before the CPU retry, after the prefix.
    const char* retry_warning = "accelerator initialization failed; retrying on CPU";
    // Logged at ERROR, after the prefix and before the path, when the model file does not load.
    const char* load_failure = "failed to load GGUF model";
    const char* model_path = nullptr;
    // Empty: the back-end's default choice; else a list "NAME[=WEIGHT],..." of ggml device names
    // (case-insensitive), which must exist, or "RPC[host:port]" servers (device_list.h).
    const char* device = nullptr;
    std::int32_t n_gpu_layers = 0;
    DeviceLabels labels = DeviceLabels::Registry;

    // The model path, device and layer count of a generating back-end's create record.
    template <typename CreateInput>
    static ModelRequest of(const char* log_prefix, const CreateInput& input) {
        ModelRequest request;
        request.log_prefix = log_prefix;
        request.model_path = input.model_path;
        request.device = input.device;
        request.n_gpu_layers = input.n_gpu_layers;
        return request;
    }
};

// The device choice of one create: what reaches llama.cpp and the label the statistics report.
struct DevicePlan {
    // Null-terminated device list for llama_model_params.devices; empty: llama.cpp's default devices.
    std::vector<ggml_backend_dev_t> devices;
    // llama_model_params.tensor_split: the caller's proportion of the layers for each entry of `devices`;
    // empty: llama.cpp splits by free memory.
    std::vector<float> tensor_split;
    std::int32_t n_gpu_layers = 0;
    // Whether layers, KV cache and projector may go to an accelerator.
    bool accelerate = false;
    // Whether the device was named by the caller (a named device is never swapped for the CPU).
    bool named = false;
    std::string label = "CPU";

    // Model parameters pointing into `devices` and `tensor_split`: valid while this plan lives and is not modified.
    llama_model_params model_params() const;
    // Switches the plan to the CPU (the retry): CPU device list and label, no layers offloaded.
    void fall_back_to_cpu(DeviceLabels labels);
};

// Thread counts above this are lowered to it, with a WARN line (thread pools of that size gain nothing and
// very large ones overflow the stack of the threading runtime).
inline constexpr std::int32_t kMaxThreads = 256;

// Context sizes and threads of a create record; zero or negative fields keep llama.cpp's defaults.
struct ContextRequest {
    std::int32_t n_ctx = 0;
    std::int32_t n_batch = 0;
    std::int32_t n_ubatch = 0;
    std::int32_t n_seq_max = 0;
    std::int32_t n_threads = 0;
    std::int32_t n_threads_batch = 0;

    template <typename CreateInput>
    static ContextRequest of(const CreateInput& input) {
        return {input.n_ctx, input.n_batch, input.n_ubatch, input.n_seq_max, input.n_threads, input.n_threads_batch};
    }
};

// Chooses the device. ZELKO_SUCCESS, ZELKO_ERROR_UNKNOWN_DEVICE (logged) for a name ggml does not know,
// ZELKO_ERROR_INVALID_INPUT (logged) for weights parse_device_list refuses, or a remote server's failure.
int plan_device(const ModelRequest& request, DevicePlan& plan);

// llama.cpp's context parameters for `request` on `plan`: performance counters on, offloading only when
// the plan accelerates.
llama_context_params context_params(const ContextRequest& request, const DevicePlan& plan);

// Loads the model file as planned, after the metadata pre-check (model_precheck.h). ZELKO_SUCCESS,
// ZELKO_ERROR_INVALID_MODEL_FORMAT or ZELKO_ERROR_MODEL_LOAD (logged).
int load_model(const ModelRequest& request, const DevicePlan& plan, ModelPtr& model);

// Lowers thread counts above kMaxThreads (WARN), and refuses an n_ctx (the model's training length when
// 0) whose KV cache (layers x cells x key and value widths at 16 bits) exceeds the machine's memory:
// ZELKO_ERROR_CONTEXT_LENGTH (logged), before anything is allocated.
int check_context_request(const ModelRequest& request, ContextRequest& sizes, const llama_model* model);

// Makes the context for `model`, after check_context_request. When an accelerator gives none and the device was not named, warns, moves
// the plan to the CPU, loads the model again and tries once more. ZELKO_SUCCESS, ZELKO_ERROR_CONTEXT_LENGTH or
// ZELKO_ERROR_MODEL_LOAD (logged); `model` and `context` are empty then.
int make_context(const ModelRequest& request, const ContextRequest& sizes, DevicePlan& plan, ModelPtr& model,
                 ContextPtr& context);

// What every create call does in order: plan the device, load the model, let `accept` refuse it (its status,
// ZELKO_SUCCESS to go on; `model` is emptied on a refusal), then make its context.
template <typename Accept>
int set_up_model(const ModelRequest& request, const ContextRequest& sizes, DevicePlan& plan, ModelPtr& model,
                 ContextPtr& context, Accept&& accept) {
    if (const int status = plan_device(request, plan); status != ZELKO_SUCCESS) return status;
    if (const int status = load_model(request, plan, model); status != ZELKO_SUCCESS) return status;
    if (const int status = accept(model.get()); status != ZELKO_SUCCESS) {
        model.reset();
        return status;
    }
    return make_context(request, sizes, plan, model, context);
}

}  // namespace zelko::llama_plugin
