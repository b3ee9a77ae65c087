// Model loading, reset and teardown of the LLM back-end.
#include "llm.h"

#include <array>
#include <utility>

#include "plugin.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

bool non_empty(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

LlamaCppLlm::~LlamaCppLlm() = default;

int LlamaCppLlm::create(const zelko_LlmCreateInput* input) {
    std::lock_guard<std::mutex> lock(mutex);
    if (input == nullptr || !non_empty(input->model_path)) {
        ZELKO_ERROR("llama_cpp: create requires a non-empty model_path");
        return ZELKO_ERROR_INVALID_INPUT;
    }

    std::string template_text;
    if (non_empty(input->chat_template)) {
        template_text = input->chat_template;
    } else if (non_empty(input->chat_template_path)) {
        if (!read_text_file(input->chat_template_path, template_text)) {
            ZELKO_ERROR("llama_cpp: cannot read chat template {}", input->chat_template_path);
            return ZELKO_ERROR_FILE_NOT_FOUND;
        }
    }

    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = input->n_gpu_layers;

    std::vector<ggml_backend_dev_t> device_list;
    std::string label = "CPU";
    if (non_empty(input->device)) {
        ggml_backend_dev_t device = ggml_backend_dev_by_name(input->device);
        if (device == nullptr) {
            ZELKO_ERROR("llama_cpp: device '{}' does not exist", input->device);
            return ZELKO_ERROR_UNKNOWN_DEVICE;
        }
        device_list = {device, nullptr};
        label = device_label(device, input->device);
    } else if (input->n_gpu_layers != 0) {
        // llama.cpp spreads the layers over every device it knows; the label names the first GPU.
        ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
        if (device != nullptr) label = device_label(device, "GPU");
    } else {
        ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (device != nullptr) {
            device_list = {device, nullptr};
            label = device_label(device, "CPU");
        }
    }
    model_params.devices = device_list.empty() ? nullptr : device_list.data();

    ModelPtr new_model(llama_model_load_from_file(input->model_path, model_params));
    if (!new_model) {
        ZELKO_ERROR("llama_cpp: failed to load GGUF model {}", input->model_path);
        return ZELKO_ERROR_MODEL_LOAD;
    }
    if (llama_model_has_encoder(new_model.get()) || !llama_model_has_decoder(new_model.get())) {
        new_model.reset();
        ZELKO_ERROR("llama_cpp: encoder-decoder models are not supported by the LlmBackend API");
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }

    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = input->n_ctx > 0 ? static_cast<std::uint32_t>(input->n_ctx) : 0;
    if (input->n_batch > 0) context_params.n_batch = static_cast<std::uint32_t>(input->n_batch);
    if (input->n_ubatch > 0) context_params.n_ubatch = static_cast<std::uint32_t>(input->n_ubatch);
    if (input->n_seq_max > 0) context_params.n_seq_max = static_cast<std::uint32_t>(input->n_seq_max);
    if (input->n_threads > 0) context_params.n_threads = input->n_threads;
    if (input->n_threads_batch > 0) context_params.n_threads_batch = input->n_threads_batch;
    context_params.no_perf = false;
    if (model_params.n_gpu_layers == 0) {
        context_params.offload_kqv = false;
        context_params.op_offload = false;
    }

    ContextPtr new_context(llama_init_from_model(new_model.get(), context_params));
    if (!new_context && !non_empty(input->device) && model_params.n_gpu_layers != 0) {
        ZELKO_WARN("llama_cpp: accelerator initialization failed; retrying on CPU");
        new_model.reset();
        model_params.n_gpu_layers = 0;
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (cpu != nullptr) {
            device_list = {cpu, nullptr};
            model_params.devices = device_list.data();
            label = device_label(cpu, "CPU");
        } else {
            device_list.clear();
            model_params.devices = nullptr;
        }
        context_params.offload_kqv = false;
        context_params.op_offload = false;
        new_model.reset(llama_model_load_from_file(input->model_path, model_params));
        if (new_model) new_context.reset(llama_init_from_model(new_model.get(), context_params));
    }
    if (!new_context) {
        new_model.reset();
        ZELKO_ERROR("llama_cpp: failed to allocate inference context");
        return ZELKO_ERROR_MODEL_LOAD;
    }

    // llama.cpp reports BERT-style encoders as decoders without an encoder, but gives their contexts no
    // KV memory: they cannot generate either.
    if (llama_get_memory(new_context.get()) == nullptr) {
        new_context.reset();
        new_model.reset();
        ZELKO_ERROR("llama_cpp: encoder-decoder models are not supported by the LlmBackend API");
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }

    const auto context_size = static_cast<std::int32_t>(llama_n_ctx(new_context.get()));
    if (context_size <= 0 || llama_n_batch(new_context.get()) == 0) {
        new_context.reset();
        new_model.reset();
        ZELKO_ERROR("llama_cpp: backend returned an invalid context configuration");
        return ZELKO_ERROR_MODEL_LOAD;
    }

    clear_model();
    model = std::move(new_model);
    context = std::move(new_context);
    devices = std::move(device_list);
    chat_template = std::move(template_text);
    device_label_text = std::move(label);
    vocab = llama_model_get_vocab(model.get());
    n_ctx = context_size;
    // With several sequences the first one owns only its share of the cells.
    const auto per_sequence = static_cast<std::int32_t>(llama_n_ctx_seq(context.get()));
    n_ctx_seq = per_sequence > 0 && per_sequence < n_ctx ? per_sequence : n_ctx;
    can_shift = llama_memory_can_shift(llama_get_memory(context.get())) && !llama_model_is_recurrent(model.get());
    cached_tokens.reserve(static_cast<std::size_t>(n_ctx_seq));

    std::array<char, 256> description{};
    llama_model_desc(model.get(), description.data(), description.size());
    const char* shown = description[0] != '\0' ? description.data() : "GGUF";
    ZELKO_INFO("llama_cpp: loaded {} [{}], context={}, batch={}, device={}", input->model_path, shown, n_ctx,
               llama_n_batch(context.get()), device_label_text);
    return ZELKO_SUCCESS;
}

int LlamaCppLlm::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    llama_memory_clear(llama_get_memory(context.get()), true);
    cached_tokens.clear();
    llama_perf_context_reset(context.get());
    return ZELKO_SUCCESS;
}

void LlamaCppLlm::clear_model() {
    context.reset();
    model.reset();
    vocab = nullptr;
    devices.clear();
    cached_tokens.clear();
    chat_template.clear();
    device_label_text = "CPU";
    n_ctx = 0;
    n_ctx_seq = 0;
}

void LlamaCppLlm::forget_cache() {
    llama_memory_clear(llama_get_memory(context.get()), true);
    cached_tokens.clear();
}

}  // namespace zelko::llama_plugin
