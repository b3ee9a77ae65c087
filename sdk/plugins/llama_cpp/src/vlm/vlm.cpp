// VLM back-end: loading of text model and projector, capabilities and statistics.
#include "vlm/vlm.h"

#include <ggml.h>
#include <gguf.h>
#include <mtmd-helper.h>

#include <fstream>
#include <memory>
#include <utility>

#include "common/caller_text.h"
#include "common/remote_devices.h"
#include "common/model_precheck.h"
#include "common/model_setup.h"
#include "common/projector_shapes.h"
#include "common/runtime_stats.h"
#include "common/text_file.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// Frees the metadata only. The ggml context that gguf_init_from_file creates beside it is a
// separate allocation with its own owner below.
struct GgufDeleter {
    void operator()(gguf_context* gguf) const noexcept {
        if (gguf) gguf_free(gguf);
    }
};

struct GgmlDeleter {
    void operator()(ggml_context* context) const noexcept {
        if (context) ggml_free(context);
    }
};

// Output width of the projector file's encoder for `modality` ("vision" or "audio"): the width of its last
// projection tensor for the types whose graphs are known (what mtmd compares), else the projection_dim key;
// -1 when the encoder is absent or neither is there.
std::int64_t declared_width(const gguf_context* gguf, const ggml_context* tensors, const char* modality) {
    const std::string has_key = std::string("clip.has_") + modality + "_encoder";
    const std::int64_t has = gguf_find_key(gguf, has_key.c_str());
    // Only an explicit false rules the encoder out. When the flag is missing or not a boolean, the
    // search for a width goes on.
    if (has >= 0 && gguf_get_kv_type(gguf, has) == GGUF_TYPE_BOOL && !gguf_get_val_bool(gguf, has)) return -1;
    if (const auto width = projector_output_width(gguf, tensors, modality)) return *width;
    const std::string dim_key = std::string("clip.") + modality + ".projection_dim";
    const std::int64_t dim = gguf_find_key(gguf, dim_key.c_str());
    if (dim < 0) return -1;
    // The typed getters of gguf abort the process on a type mismatch, so the stored type is
    // checked before the value is read.
    switch (gguf_get_kv_type(gguf, dim)) {
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(gguf, dim);
        case GGUF_TYPE_INT32: return gguf_get_val_i32(gguf, dim);
        default: return -1;
    }
}

// mtmd refuses a projector whose output width differs from the text model's input width, but leaks the
// encoder it has already built when it does; the same check made first on the file avoids that.
// A file it cannot read is left to mtmd.
bool projector_width_matches(const char* mmproj_path, const llama_model* model) {
    ggml_context* shapes = nullptr;
    // no_alloc builds tensor descriptions without loading their data, so the check needs shapes
    // only and stays cheap even for a large projector.
    const gguf_init_params params{/* .no_alloc = */ true, /* .ctx = */ &shapes};
    const std::unique_ptr<gguf_context, GgufDeleter> gguf(gguf_init_from_file(mmproj_path, params));
    // shapes is filled by the call above, so ownership can be taken only after it.
    const std::unique_ptr<ggml_context, GgmlDeleter> tensors(shapes);
    if (!gguf || !tensors) return true;
    const std::int64_t text_width = llama_model_n_embd_inp(model);
    for (const char* modality : {"vision", "audio"}) {
        const std::int64_t width = declared_width(gguf.get(), tensors.get(), modality);
        // A negative width means unknown and is passed over. With a text width of 4096, vision
        // 4096 and audio -1 pass, while audio 1280 is refused even though vision fits.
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
    std::ifstream file(path_from_utf8(path), std::ios::binary);
    return static_cast<bool>(file);
}

// Plain member destruction would also free projector, context and model in that order, but it
// would skip the check for lost remote memory. The mutex is not taken, so no other call may still
// be running on the object.
LlamaCppVlm::~LlamaCppVlm() { clear_model(); }

void LlamaCppVlm::clear_model() noexcept {
    // When the devices' memory is reported lost, the handles are given up without being freed, and
    // the resets below then find null and do nothing. The check needs the device list, so devices
    // may be emptied only afterwards.
    if (remote_memory_lost("llama_cpp VLM", devices)) {
        (void)projector.release();
        (void)context.release();
        (void)model.release();
    }
    // The projector and the context both refer to the model: free them first.
    projector.reset();
    context.reset();
    model.reset();
    // vocab points into the model just freed, and the token trees were built for that vocabulary;
    // either one would be stale with the next model.
    vocab = nullptr;
    token_trees.clear();
    devices.clear();
    chat_template.clear();
    device_label = "CPU";
    n_ctx = 0;
    n_batch = 0;
    n_past = 0;
}

std::string LlamaCppVlm::marker() const {
    const char* text = mtmd_get_marker(projector.get());
    // Falls back to the library's default marker when the projector supplies none.
    if (text == nullptr || *text == '\0') text = mtmd_default_marker();
    return text ? std::string(text) : std::string();
}

// Everything is loaded into locals and moved into the members only after the last check that can
// fail, which is how an earlier model survives a failed call. The price is that the old and the
// new model are both in memory while the new one loads.
int LlamaCppVlm::create(const zelko_VlmCreateInput* input) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex);
    if (input == nullptr || !non_empty(input->model_path) || !non_empty(input->mmproj_path)) {
        ZELKO_ERROR("llama_cpp VLM: model_path and mmproj_path are required");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    if (!readable_file(input->model_path) || !readable_file(input->mmproj_path)) {
        ZELKO_ERROR("llama_cpp VLM: model or mmproj file is not readable");
        return ZELKO_ERROR_FILE_NOT_FOUND;
    }

    // Read before the model, so that an unreadable template fails without the cost of loading the
    // weights.
    std::string template_text;
    if (const int status = read_chat_template("llama_cpp VLM", *input, template_text); status != ZELKO_SUCCESS)
        return status;

    ModelRequest request = ModelRequest::of("llama_cpp VLM", *input);
    request.retry_warning = "accelerator failed; retrying text model on CPU";
    DevicePlan plan;
    // The declaration order matters on early returns: locals are destroyed in reverse, so
    // new_projector goes first, then the context, then the model that both refer to.
    ModelPtr new_model;
    ContextPtr new_context;
    const int made = set_up_model(request, ContextRequest::of(*input), plan, new_model, new_context,
                                  [](const llama_model* loaded) {
                                      // A model with an encoder, T5 for instance, needs an encode
                                      // pass before decoding, so it is turned away here.
                                      if (!llama_model_has_encoder(loaded)) return ZELKO_SUCCESS;
                                      ZELKO_ERROR("llama_cpp VLM: encoder-decoder models are not supported");
                                      return ZELKO_ERROR_INVALID_MODEL_FORMAT;
                                  });
    if (made != ZELKO_SUCCESS) return made;
    const bool accelerate = plan.accelerate;

    // Both checks of the projector file come before mtmd_init_from_file, so a file they refuse is
    // never handed to mtmd.
    if (const int status = precheck_projector_file("llama_cpp VLM", input->mmproj_path); status != ZELKO_SUCCESS) {
        return status;
    }
    if (!projector_width_matches(input->mmproj_path, new_model.get())) return ZELKO_ERROR_MODEL_LOAD;
    mtmd_context_params projector_params = mtmd_context_params_default();
    projector_params.use_gpu = accelerate;
    projector_params.print_timings = false;
    // Zero or a negative count keeps the library's default.
    if (input->n_threads > 0) projector_params.n_threads = input->n_threads;
    ProjectorPtr new_projector(mtmd_init_from_file(input->mmproj_path, new_model.get(), projector_params));
    // The second attempt changes only use_gpu and leaves the text model where it is, so a
    // projector on the CPU can serve a model on an accelerator. If the first attempt already ran
    // without the GPU, there is nothing to retry.
    if (!new_projector && accelerate) {
        ZELKO_WARN("llama_cpp VLM: mmproj accelerator failed; retrying on CPU");
        projector_params.use_gpu = false;
        new_projector.reset(mtmd_init_from_file(input->mmproj_path, new_model.get(), projector_params));
    }
    if (!new_projector) {
        ZELKO_ERROR("llama_cpp VLM: failed to load mmproj {}", input->mmproj_path);
        return ZELKO_ERROR_MODEL_LOAD;
    }
    if (!mtmd_support_vision(new_projector.get()) && !mtmd_support_audio(new_projector.get())) {
        ZELKO_ERROR("llama_cpp VLM: mmproj reports no supported input modality");
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }

    // Read back from the context, because llama.cpp may settle on other sizes than those
    // requested. A value too large for int32 turns negative in the cast and is caught by the test
    // below.
    const auto context_length = static_cast<std::int32_t>(llama_n_ctx(new_context.get()));
    const auto batch_size = static_cast<std::int32_t>(llama_n_batch(new_context.get()));
    if (context_length < 1 || batch_size < 1) {
        ZELKO_ERROR("llama_cpp VLM: backend returned an invalid context configuration");
        return ZELKO_ERROR_MODEL_LOAD;
    }

    // From here on nothing returns an error. The old state must be cleared before the moves, since
    // clear_model also empties devices, chat_template and the sizes, and it needs the old device
    // list for its check.
    clear_model();
    model = std::move(new_model);
    context = std::move(new_context);
    projector = std::move(new_projector);
    vocab = llama_model_get_vocab(model.get());
    devices = std::move(plan.devices);
    chat_template = std::move(template_text);
    device_label = std::move(plan.label);
    n_ctx = context_length;
    n_batch = batch_size;
    ZELKO_INFO("llama_cpp VLM: loaded model={}, mmproj={}, context={}, batch={}, device={}", input->model_path,
               input->mmproj_path, n_ctx, n_batch, device_label);
    return ZELKO_SUCCESS;
}

int LlamaCppVlm::reset() {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    // The true also clears the data buffers and not just the cell bookkeeping. n_past has to go
    // back to zero with it, or positions would no longer match the empty context.
    llama_memory_clear(llama_get_memory(context.get()), true);
    llama_perf_context_reset(context.get());
    n_past = 0;
    return ZELKO_SUCCESS;
}

int LlamaCppVlm::get_capabilities(zelko_VlmCapabilities* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex);
    // create sets model, context and projector together and clear_model drops them together, so
    // testing any one of them tells whether a model is loaded. This test comes first, so a null
    // output on an unloaded object reports the missing model.
    if (!projector) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->supports_vision = mtmd_support_vision(projector.get());
    output->supports_audio = mtmd_support_audio(projector.get());
    return ZELKO_SUCCESS;
}

int LlamaCppVlm::get_runtime_stats(zelko_VlmRuntimeStats* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex);
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    // The label is the member itself and not a local copy, because the caller's pointer to it has
    // to outlive this call.
    fill_runtime_stats(model.get(), context.get(), device_label, *output);
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
