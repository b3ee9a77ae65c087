// VLM back-end: loading of text model and projector, capabilities and statistics.
#include "vlm.h"

#include <gguf.h>
#include <mtmd-helper.h>

#include <fstream>
#include <memory>
#include <utility>

#include "plugin.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

struct GgufDeleter {
    void operator()(gguf_context* gguf) const noexcept {
        if (gguf) gguf_free(gguf);
    }
};

// Output width the projector file declares for `modality` ("vision" or "audio"), or -1 when it declares
// none (the encoder is absent or the key is missing or of another type).
std::int64_t declared_width(const gguf_context* gguf, const char* modality) {
    const std::string has_key = std::string("clip.has_") + modality + "_encoder";
    const std::int64_t has = gguf_find_key(gguf, has_key.c_str());
    if (has >= 0 && gguf_get_kv_type(gguf, has) == GGUF_TYPE_BOOL && !gguf_get_val_bool(gguf, has)) return -1;
    const std::string dim_key = std::string("clip.") + modality + ".projection_dim";
    const std::int64_t dim = gguf_find_key(gguf, dim_key.c_str());
    if (dim < 0) return -1;
    switch (gguf_get_kv_type(gguf, dim)) {
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(gguf, dim);
        case GGUF_TYPE_INT32: return gguf_get_val_i32(gguf, dim);
        default: return -1;
    }
}

// mtmd refuses a projector whose output width differs from the text model's input width, but leaks the
// encoder it has already built when it does; the same check made first on the file's metadata avoids that.
// A file it cannot read is left to mtmd.
bool projector_width_matches(const char* mmproj_path, const llama_model* model) {
    const gguf_init_params params{/* .no_alloc = */ true, /* .ctx = */ nullptr};
    const std::unique_ptr<gguf_context, GgufDeleter> gguf(gguf_init_from_file(mmproj_path, params));
    if (!gguf) return true;
    const std::int64_t text_width = llama_model_n_embd_inp(model);
    for (const char* modality : {"vision", "audio"}) {
        const std::int64_t width = declared_width(gguf.get(), modality);
        if (width >= 0 && width != text_width) {
            ZELKO_ERROR("llama_cpp VLM: mmproj width {} does not match the text model width {}", width, text_width);
            return false;
        }
    }
    return true;
}

}  // namespace

bool LlamaCppVlm::readable_file(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::ifstream file(path, std::ios::binary);
    return static_cast<bool>(file);
}

void LlamaCppVlm::clear_model() noexcept {
    // The projector and the context both refer to the model: free them first.
    projector.reset();
    context.reset();
    model.reset();
    vocab = nullptr;
    devices.clear();
    chat_template.clear();
    device_label = "CPU";
    n_ctx = 0;
    n_batch = 0;
    n_past = 0;
}

std::string LlamaCppVlm::marker() const {
    const char* text = mtmd_get_marker(projector.get());
    if (text == nullptr || *text == '\0') text = mtmd_default_marker();
    return text ? std::string(text) : std::string();
}

int LlamaCppVlm::create(const zelko_VlmCreateInput* input) {
    std::lock_guard lock(mutex);
    if (input == nullptr || input->model_path == nullptr || *input->model_path == '\0' ||
        input->mmproj_path == nullptr || *input->mmproj_path == '\0') {
        ZELKO_ERROR("llama_cpp VLM: model_path and mmproj_path are required");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    if (!readable_file(input->model_path) || !readable_file(input->mmproj_path)) {
        ZELKO_ERROR("llama_cpp VLM: model or mmproj file is not readable");
        return ZELKO_ERROR_FILE_NOT_FOUND;
    }

    std::string template_text;
    if (input->chat_template != nullptr && *input->chat_template != '\0') {
        template_text = input->chat_template;
    } else if (input->chat_template_path != nullptr && *input->chat_template_path != '\0') {
        if (!read_text_file(input->chat_template_path, template_text)) return ZELKO_ERROR_FILE_NOT_FOUND;
    }

    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = input->n_gpu_layers;

    // The device list must outlive the model; it moves into the object on success.
    std::vector<ggml_backend_dev_t> device_list;
    std::string label = "CPU";
    bool accelerate = false;
    const bool named_device = input->device != nullptr && *input->device != '\0';
    const auto use_cpu_device = [&] {
        if (ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
            device_list = {cpu, nullptr};
            model_params.devices = device_list.data();
            label = llama_plugin::device_label(cpu, "CPU");
        } else {
            device_list.clear();
            model_params.devices = nullptr;
        }
    };
    if (named_device) {
        ggml_backend_dev_t device = ggml_backend_dev_by_name(input->device);
        if (device == nullptr) return ZELKO_ERROR_UNKNOWN_DEVICE;
        device_list = {device, nullptr};
        model_params.devices = device_list.data();
        label = llama_plugin::device_label(device, input->device);
        accelerate = ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_GPU && input->n_gpu_layers != 0;
    } else if (input->n_gpu_layers != 0) {
        ggml_backend_dev_t gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
        label = gpu ? llama_plugin::device_label(gpu, "GPU") : std::string("CPU");
        accelerate = true;
    } else {
        use_cpu_device();
    }

    ModelPtr new_model(llama_model_load_from_file(input->model_path, model_params));
    if (!new_model) return ZELKO_ERROR_MODEL_LOAD;
    if (llama_model_has_encoder(new_model.get())) return ZELKO_ERROR_INVALID_MODEL_FORMAT;

    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = input->n_ctx > 0 ? static_cast<std::uint32_t>(input->n_ctx) : 0;
    if (input->n_batch > 0) context_params.n_batch = static_cast<std::uint32_t>(input->n_batch);
    if (input->n_ubatch > 0) context_params.n_ubatch = static_cast<std::uint32_t>(input->n_ubatch);
    if (input->n_seq_max > 0) context_params.n_seq_max = static_cast<std::uint32_t>(input->n_seq_max);
    if (input->n_threads > 0) context_params.n_threads = input->n_threads;
    if (input->n_threads_batch > 0) context_params.n_threads_batch = input->n_threads_batch;
    context_params.no_perf = false;
    if (!accelerate) {
        context_params.offload_kqv = false;
        context_params.op_offload = false;
    }

    ContextPtr new_context(llama_init_from_model(new_model.get(), context_params));
    if (!new_context) {
        if (named_device || input->n_gpu_layers == 0) return ZELKO_ERROR_MODEL_LOAD;
        ZELKO_WARN("llama_cpp VLM: accelerator failed; retrying text model on CPU");
        new_model.reset();
        model_params.n_gpu_layers = 0;
        use_cpu_device();
        context_params.offload_kqv = false;
        context_params.op_offload = false;
        accelerate = false;
        new_model.reset(llama_model_load_from_file(input->model_path, model_params));
        if (!new_model) return ZELKO_ERROR_MODEL_LOAD;
        new_context.reset(llama_init_from_model(new_model.get(), context_params));
        if (!new_context) return ZELKO_ERROR_MODEL_LOAD;
    }

    if (!projector_width_matches(input->mmproj_path, new_model.get())) return ZELKO_ERROR_MODEL_LOAD;
    mtmd_context_params projector_params = mtmd_context_params_default();
    projector_params.use_gpu = accelerate;
    projector_params.print_timings = false;
    if (input->n_threads > 0) projector_params.n_threads = input->n_threads;
    ProjectorPtr new_projector(mtmd_init_from_file(input->mmproj_path, new_model.get(), projector_params));
    if (!new_projector && accelerate) {
        ZELKO_WARN("llama_cpp VLM: mmproj accelerator failed; retrying on CPU");
        projector_params.use_gpu = false;
        new_projector.reset(mtmd_init_from_file(input->mmproj_path, new_model.get(), projector_params));
    }
    if (!new_projector) return ZELKO_ERROR_MODEL_LOAD;
    if (!mtmd_support_vision(new_projector.get()) && !mtmd_support_audio(new_projector.get())) {
        ZELKO_ERROR("llama_cpp VLM: mmproj reports no supported input modality");
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }

    const auto context_length = static_cast<std::int32_t>(llama_n_ctx(new_context.get()));
    const auto batch_size = static_cast<std::int32_t>(llama_n_batch(new_context.get()));
    if (context_length < 1 || batch_size < 1) return ZELKO_ERROR_MODEL_LOAD;

    clear_model();
    model = std::move(new_model);
    context = std::move(new_context);
    projector = std::move(new_projector);
    vocab = llama_model_get_vocab(model.get());
    devices = std::move(device_list);
    chat_template = std::move(template_text);
    device_label = std::move(label);
    n_ctx = context_length;
    n_batch = batch_size;
    ZELKO_INFO("llama_cpp VLM: loaded model={}, mmproj={}, context={}, batch={}, device={}", input->model_path,
               input->mmproj_path, n_ctx, n_batch, device_label);
    return ZELKO_SUCCESS;
}

int LlamaCppVlm::reset() {
    std::lock_guard lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    llama_memory_clear(llama_get_memory(context.get()), true);
    llama_perf_context_reset(context.get());
    n_past = 0;
    return ZELKO_SUCCESS;
}

int LlamaCppVlm::get_capabilities(zelko_VlmCapabilities* output) {
    std::lock_guard lock(mutex);
    if (!projector) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->supports_vision = mtmd_support_vision(projector.get());
    output->supports_audio = mtmd_support_audio(projector.get());
    return ZELKO_SUCCESS;
}

int LlamaCppVlm::get_runtime_stats(zelko_VlmRuntimeStats* output) {
    std::lock_guard lock(mutex);
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->model_bytes = static_cast<std::int64_t>(llama_model_size(model.get()));
    output->state_bytes = context ? static_cast<std::int64_t>(llama_state_get_size(context.get())) : -1;
    output->aux_memory_bytes = -1;
    output->device_label = device_label.c_str();
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
