#include "common/model_setup.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/caller_text.h"
#include "common/device_list.h"
#include "common/model_precheck.h"
#include "common/remote_devices.h"
#include "plugin/plugin.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

ggml_backend_dev_t first_device(enum ggml_backend_dev_type type) { return ggml_backend_dev_by_type(type); }

// Bytes of bookkeeping per KV cell beside the keys and values (position, sequence set, shift).
constexpr std::uint64_t kCellOverheadBytes = 64;

// Keys and values of `n_ctx` cells at 16 bits, every layer, as the context would allocate them; saturates
// instead of wrapping.
std::uint64_t kv_cache_bytes(const llama_model* model, std::uint64_t n_ctx) {
    const auto n_layer = static_cast<std::uint64_t>(std::max(llama_model_n_layer(model), 0));
    const auto n_embd = static_cast<std::uint64_t>(std::max(llama_model_n_embd(model), 0));
    // Clamped to 1, not 0, because it is the divisor below; a model without attention may report
    // no heads.
    const auto n_head = static_cast<std::uint64_t>(std::max(llama_model_n_head(model), 1));
    const auto n_head_kv = static_cast<std::uint64_t>(std::max(llama_model_n_head_kv(model), 0));
    // The first 2 counts keys and values, the second the bytes of a 16-bit number. With 32 layers,
    // width 4096, 32 heads and 8 key/value heads: 32 * 2 * 128 * 8 * 2 + 64 = 131136 bytes per
    // cell, so 4096 cells need 537133056 bytes.
    const std::uint64_t per_cell = n_layer * 2u * (n_embd / n_head) * n_head_kv * 2u + kCellOverheadBytes;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // Dividing first detects the overflow before the product could wrap to a small number that
    // passes the memory check.
    return n_ctx > limit / per_cell ? limit : n_ctx * per_cell;
}

// The memory of the machine as ggml's CPU device reports it; 0 when unknown.
std::uint64_t machine_memory_bytes() {
    ggml_backend_dev_t cpu = first_device(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) return 0;
    std::size_t free = 0;
    std::size_t total = 0;
    ggml_backend_dev_memory(cpu, &free, &total);
    // The total is returned, not what is free now, so the check does not vary with the current
    // load.
    return total;
}

bool offloads_to(ggml_backend_dev_t device) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

// The accelerator among those the plan offloads to whose largest buffer cannot hold one layer's keys (or
// values) of `n_ctx` cells at 16 bits; null when every one can. ggml does not fail such an allocation: it
// makes the buffer and later aborts the process when the scheduler finds no device able to use it.
ggml_backend_dev_t device_too_small_for_kv(const DevicePlan& plan, const llama_model* model, std::uint64_t n_ctx,
                                           std::uint64_t& tensor_bytes, std::size_t& largest_buffer) {
    const auto n_embd = static_cast<std::uint64_t>(std::max(llama_model_n_embd(model), 0));
    const auto n_head = static_cast<std::uint64_t>(std::max(llama_model_n_head(model), 1));
    const auto n_head_kv = static_cast<std::uint64_t>(std::max(llama_model_n_head_kv(model), 0));
    const std::uint64_t per_cell = (n_embd / n_head) * n_head_kv * 2u;
    tensor_bytes = per_cell != 0 && n_ctx > std::numeric_limits<std::uint64_t>::max() / per_cell
                       ? std::numeric_limits<std::uint64_t>::max()
                       : n_ctx * per_cell;
    std::vector<ggml_backend_dev_t> devices;
    if (!plan.devices.empty()) {
        for (ggml_backend_dev_t device : plan.devices)
            if (device != nullptr) devices.push_back(device);
    } else {
        for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) devices.push_back(ggml_backend_dev_get(i));
    }
    for (ggml_backend_dev_t device : devices) {
        if (device == nullptr || !offloads_to(device)) continue;
        ggml_backend_buffer_type_t buffers = ggml_backend_dev_buffer_type(device);
        if (buffers == nullptr) continue;
        largest_buffer = ggml_backend_buft_get_max_size(buffers);
        if (tensor_bytes > largest_buffer) return device;
    }
    return nullptr;
}

std::int32_t clamped_threads(const ModelRequest& request, const char* field, std::int32_t value) {
    // Zero and negative values pass through unchanged; context_params then keeps the library's
    // default.
    if (value <= kMaxThreads) return value;
    ZELKO_WARN("{}: {} {} is above the maximum; using {}", request.log_prefix, field, value, kMaxThreads);
    return kMaxThreads;
}

// The devices llama.cpp chooses by itself, without the remote ones: once a server is attached its devices
// are in ggml's registry, and a model that did not name them must not spread over another machine.
std::vector<ggml_backend_dev_t> local_default_devices() {
    std::vector<ggml_backend_dev_t> gpus, igpus;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (device == nullptr || is_remote_device(device)) continue;
        if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_GPU) gpus.push_back(device);
        if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_IGPU) igpus.push_back(device);
    }
    std::vector<ggml_backend_dev_t> devices = !gpus.empty() ? gpus : igpus;
    if (devices.empty()) {
        if (ggml_backend_dev_t cpu = first_device(GGML_BACKEND_DEVICE_TYPE_CPU)) devices.push_back(cpu);
    }
    if (!devices.empty()) devices.push_back(nullptr);
    return devices;
}

// The devices of a list "NAME[=WEIGHT][,NAME[=WEIGHT]...]", each a local device or a remote "RPC[host:port]"
// (all of that server's devices), in the order given, and for a weighted list each device's proportion of
// the layers in `split` (a server's weight shared equally by its devices). The whole list is read before
// any server is attached. ZELKO_SUCCESS or the failure of the first entry that fails (logged).
int named_devices(const ModelRequest& request, std::vector<ggml_backend_dev_t>& devices, std::vector<float>& split) {
    DeviceList list;
    if (const int status = parse_device_list(request.log_prefix, request.device, list); status != ZELKO_SUCCESS) {
        return status;
    }
    std::vector<double> weights;
    for (const DeviceEntry& entry : list.entries) {
        const std::size_t before = devices.size();
        std::string endpoint;
        if (remote_endpoint(entry.name.c_str(), endpoint)) {
            if (const int status = attach_remote_server(request.log_prefix, endpoint, devices); status != ZELKO_SUCCESS) {
                return status;
            }
        } else {
            ggml_backend_dev_t device = entry.name.empty() ? nullptr : ggml_backend_dev_by_name(entry.name.c_str());
            if (device == nullptr) {
                ZELKO_ERROR("{}: device '{}' does not exist", request.log_prefix,
                            entry.name.empty() ? request.device : entry.name);
                return ZELKO_ERROR_UNKNOWN_DEVICE;
            }
            devices.push_back(device);
        }
        const std::size_t added = devices.size() - before;
        for (std::size_t i = 0; i < added; ++i) weights.push_back(entry.weight / static_cast<double>(added));
    }
    split.clear();
    if (!list.weighted) return ZELKO_SUCCESS;
    // Proportions summing to 1, scaled first by the largest weight so that no sum overflows. llama.cpp reads
    // tensor_split by the index of each device in llama_model_params.devices, up to llama_max_devices().
    double largest = 0;
    for (const double weight : weights) largest = std::max(largest, weight);
    if (largest == 0) {
        // Only a server that reported no devices had a weight above 0.
        ZELKO_ERROR("{}: device list '{}': no device of a weighted entry has a share of the layers",
                    request.log_prefix, request.device);
        return ZELKO_ERROR_INVALID_INPUT;
    }
    double total = 0;
    for (const double weight : weights) total += weight / largest;
    split.assign(std::max(weights.size(), llama_max_devices()), 0.0f);
    for (std::size_t i = 0; i < weights.size(); ++i) split[i] = static_cast<float>(weights[i] / largest / total);
    return ZELKO_SUCCESS;
}

}  // namespace

llama_model_params DevicePlan::model_params() const {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = n_gpu_layers;
    params.devices = devices.empty() ? nullptr : const_cast<ggml_backend_dev_t*>(devices.data());
    params.tensor_split = tensor_split.empty() ? nullptr : tensor_split.data();
    return params;
}

void DevicePlan::fall_back_to_cpu(DeviceLabels labels) {
    n_gpu_layers = 0;
    accelerate = false;
    tensor_split.clear();
    if (ggml_backend_dev_t cpu = first_device(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        devices = {cpu, nullptr};
        label = labels == DeviceLabels::Plain ? std::string("cpu") : device_label(cpu, "CPU");
    } else {
        devices.clear();
    }
}

int plan_device(const ModelRequest& request, DevicePlan& plan) {
    plan = DevicePlan{};
    plan.n_gpu_layers = request.n_gpu_layers;
    const bool plain = request.labels == DeviceLabels::Plain;
    if (!non_empty(request.device)) {
        if (plain) {
            plan.label = "default";
            plan.accelerate = request.n_gpu_layers != 0;
        } else if (request.n_gpu_layers != 0) {
            // llama.cpp spreads the layers over every device it knows; the label names the first GPU.
            ggml_backend_dev_t gpu = first_device(GGML_BACKEND_DEVICE_TYPE_GPU);
            if (remote_servers_attached()) {
                plan.devices = local_default_devices();
                gpu = plan.devices.empty() || !offloads_to(plan.devices[0]) ? nullptr : plan.devices[0];
            }
            plan.label = gpu != nullptr ? device_label(gpu, "GPU") : std::string("CPU");
            plan.accelerate = true;
        } else {
            plan.fall_back_to_cpu(request.labels);
        }
        return ZELKO_SUCCESS;
    }
    if (plain && std::strcmp(request.device, "cpu") == 0) {
        plan.fall_back_to_cpu(request.labels);
        plan.named = true;
        return ZELKO_SUCCESS;
    }
    std::vector<ggml_backend_dev_t> devices;
    std::vector<float> split;
    if (const int status = named_devices(request, devices, split); status != ZELKO_SUCCESS) return status;
    plan.named = true;
    plan.label.clear();
    for (ggml_backend_dev_t device : devices) {
        if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_GPU && request.n_gpu_layers != 0) {
            plan.accelerate = true;
        }
        if (!plan.label.empty()) plan.label += ", ";
        if (plain) {
            const char* description = ggml_backend_dev_description(device);
            plan.label += description != nullptr ? description : request.device;
        } else {
            plan.label += device_label(device, request.device);
        }
    }
    plan.devices = std::move(devices);
    plan.devices.push_back(nullptr);
    plan.tensor_split = std::move(split);
    return ZELKO_SUCCESS;
}

llama_context_params context_params(const ContextRequest& request, const DevicePlan& plan) {
    llama_context_params params = llama_context_default_params();
    // 0 makes llama.cpp take the model's training context length, the same length
    // check_context_request assumes.
    params.n_ctx = request.n_ctx > 0 ? static_cast<std::uint32_t>(request.n_ctx) : 0;
    if (request.n_batch > 0) params.n_batch = static_cast<std::uint32_t>(request.n_batch);
    if (request.n_ubatch > 0) params.n_ubatch = static_cast<std::uint32_t>(request.n_ubatch);
    if (request.n_seq_max > 0) params.n_seq_max = static_cast<std::uint32_t>(request.n_seq_max);
    if (request.n_threads > 0) params.n_threads = request.n_threads;
    if (request.n_threads_batch > 0) params.n_threads_batch = request.n_threads_batch;
    params.no_perf = false;
    // The library's defaults may still place the KV cache and operations on a GPU even when no
    // layers are offloaded, so both are switched off.
    if (!plan.accelerate) {
        params.offload_kqv = false;
        params.op_offload = false;
    }
    return params;
}

int load_model(const ModelRequest& request, const DevicePlan& plan, ModelPtr& model) {
    // Releases any earlier model first, so two are never held at once and each failure path
    // returns an empty pointer.
    model.reset();
    if (const int status = precheck_model_file(request.log_prefix, request.model_path); status != ZELKO_SUCCESS) {
        return status;
    }
    model.reset(llama_model_load_from_file(request.model_path, plan.model_params()));
    if (!model) {
        ZELKO_ERROR("{}: {} {}", request.log_prefix, request.load_failure, request.model_path);
        return ZELKO_ERROR_MODEL_LOAD;
    }
    return ZELKO_SUCCESS;
}

int check_context_request(const ModelRequest& request, ContextRequest& sizes, const llama_model* model) {
    sizes.n_threads = clamped_threads(request, "n_threads", sizes.n_threads);
    sizes.n_threads_batch = clamped_threads(request, "n_threads_batch", sizes.n_threads_batch);
    const std::int32_t n_ctx = sizes.n_ctx > 0 ? sizes.n_ctx : llama_model_n_ctx_train(model);
    // llama.cpp aborts the process when a batch cannot hold one output per sequence.
    if (sizes.n_seq_max > 1) {
        const auto default_batch = static_cast<std::int32_t>(llama_context_default_params().n_batch);
        std::int32_t n_batch = sizes.n_batch > 0 ? sizes.n_batch : default_batch;
        if (n_ctx > 0) n_batch = std::min(n_batch, n_ctx);
        if (n_batch < sizes.n_seq_max) {
            ZELKO_ERROR("{}: n_batch {} is smaller than n_seq_max {}", request.log_prefix, n_batch, sizes.n_seq_max);
            return ZELKO_ERROR_INVALID_INPUT;
        }
    }
    const std::uint64_t needed = kv_cache_bytes(model, static_cast<std::uint64_t>(std::max(n_ctx, 0)));
    const std::uint64_t memory = machine_memory_bytes();
    if (memory != 0 && needed > memory) {
        ZELKO_ERROR("{}: n_ctx {} needs {} bytes of KV cache, more than the machine's {} bytes of memory",
                    request.log_prefix, n_ctx, needed, memory);
        return ZELKO_ERROR_CONTEXT_LENGTH;
    }
    return ZELKO_SUCCESS;
}

int make_context(const ModelRequest& request, const ContextRequest& requested, DevicePlan& plan, ModelPtr& model,
                 ContextPtr& context) {
    ContextRequest sizes = requested;
    if (const int status = check_context_request(request, sizes, model.get()); status != ZELKO_SUCCESS) {
        model.reset();
        return status;
    }
    std::uint64_t kv_tensor_bytes = 0;
    std::size_t largest_buffer = 0;
    const std::int32_t n_ctx = sizes.n_ctx > 0 ? sizes.n_ctx : llama_model_n_ctx_train(model.get());
    // One offloaded layer is the output layer; the KV cache goes to the accelerator from the second on.
    const bool kv_offloaded = plan.accelerate && (plan.n_gpu_layers < 0 || plan.n_gpu_layers >= 2);
    ggml_backend_dev_t too_small =
        kv_offloaded ? device_too_small_for_kv(plan, model.get(), static_cast<std::uint64_t>(std::max(n_ctx, 0)),
                                                  kv_tensor_bytes, largest_buffer)
                     : nullptr;
    if (too_small != nullptr) {
        ZELKO_WARN("{}: n_ctx {} needs a KV cache tensor of {} bytes, more than the largest buffer of {} ({} bytes)",
                   request.log_prefix, n_ctx, kv_tensor_bytes, device_label(too_small, "GPU"), largest_buffer);
    } else {
        context.reset(llama_init_from_model(model.get(), context_params(sizes, plan)));
    }
    if (!context && !plan.named && plan.n_gpu_layers != 0) {
        ZELKO_WARN("{}: {}", request.log_prefix, request.retry_warning);
        model.reset();
        plan.fall_back_to_cpu(request.labels);
        if (load_model(request, plan, model) == ZELKO_SUCCESS) {
            context.reset(llama_init_from_model(model.get(), context_params(sizes, plan)));
        }
    }
    if (!context) {
        model.reset();
        ZELKO_ERROR("{}: failed to allocate inference context", request.log_prefix);
        return ZELKO_ERROR_MODEL_LOAD;
    }
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
