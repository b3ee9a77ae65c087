// Model loading, reset and teardown of the LLM back-end.
#include "llm/llm.h"

#include <array>
#include <utility>

#include "common/caller_text.h"
#include "common/remote_devices.h"
#include "common/model_setup.h"
#include "common/text_file.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

// Members are destroyed in reverse order of declaration, so the scheduler, the compute thread and
// the cache go before the context they work on, and the context before its model. When remote
// memory is reported lost, the two handles are given up here without being freed, and their own
// destructors then find nothing to do.
LlamaCppLlm::~LlamaCppLlm() {
    if (remote_memory_lost("llama_cpp", devices)) {
        (void)context.release();
        (void)model.release();
    }
}

int LlamaCppLlm::create(const zelko_LlmCreateInput* input) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (input == nullptr || !non_empty(input->model_path)) {
        ZELKO_ERROR("llama_cpp: create requires a non-empty model_path");
        return ZELKO_ERROR_INVALID_INPUT;
    }

    std::string template_text;
    if (const int status = read_chat_template("llama_cpp", *input, template_text); status != ZELKO_SUCCESS)
        return status;

    const ModelRequest request = ModelRequest::of("llama_cpp", *input);
    DevicePlan plan;
    ModelPtr new_model;
    ContextPtr new_context;
    // The callback judges the loaded model: a decoder without an encoder passes, while a model
    // with both, or with an encoder alone, is refused. The results land in locals, so a failure
    // here leaves the object's present model untouched.
    const int made = set_up_model(request, ContextRequest::of(*input), plan, new_model, new_context,
                                  [](const llama_model* loaded) {
                                      if (!llama_model_has_encoder(loaded) && llama_model_has_decoder(loaded))
                                          return ZELKO_SUCCESS;
                                      ZELKO_ERROR("llama_cpp: encoder-decoder models are not supported by the "
                                                  "LlmBackend API");
                                      return ZELKO_ERROR_INVALID_MODEL_FORMAT;
                                  });
    if (made != ZELKO_SUCCESS) return made;

    // llama.cpp reports BERT-style encoders as decoders without an encoder, but gives their contexts no
    // KV memory: they cannot generate either.
    if (llama_get_memory(new_context.get()) == nullptr) {
        // The context refers to the model, so it is freed first.
        new_context.reset();
        new_model.reset();
        ZELKO_ERROR("llama_cpp: encoder-decoder models are not supported by the LlmBackend API");
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }

    // llama_n_ctx is unsigned: a size beyond the int32 range turns negative in the cast and is
    // refused below together with zero.
    const auto context_size = static_cast<std::int32_t>(llama_n_ctx(new_context.get()));
    if (context_size <= 0 || llama_n_batch(new_context.get()) == 0) {
        new_context.reset();
        new_model.reset();
        ZELKO_ERROR("llama_cpp: backend returned an invalid context configuration");
        return ZELKO_ERROR_MODEL_LOAD;
    }

    // No step from here on returns an error. The old model stays loaded up to this point, so a
    // failed create keeps it, but both models take memory while the new one loads. The clearing
    // must come before the moves, because the old scheduler and cache still point to the old
    // context.
    clear_model();
    model = std::move(new_model);
    context = std::move(new_context);
    devices = std::move(plan.devices);
    chat_template = std::move(template_text);
    device_label_text = std::move(plan.label);
    vocab = llama_model_get_vocab(model.get());
    n_ctx = context_size;
    // With several sequences the first one owns only its share of the cells.
    const auto per_sequence = static_cast<std::int32_t>(llama_n_ctx_seq(context.get()));
    // A share of zero, or one not below the whole, falls back to the whole context. With n_ctx
    // 8192 and a reported share of 2048, the capacity checks use 2048.
    n_ctx_seq = per_sequence > 0 && per_sequence < n_ctx ? per_sequence : n_ctx;
    can_shift = llama_memory_can_shift(llama_get_memory(context.get())) && !llama_model_is_recurrent(model.get());
    // Either the scheduler exists or own_cache and compute do, never both. The other methods test
    // the scheduler pointer to tell which, so this split must hold.
    if (const auto sequences = static_cast<std::int32_t>(llama_n_seq_max(context.get())); sequences > 1) {
        scheduler = std::make_unique<SequenceScheduler>(context.get(), sequences, n_ctx_seq, can_shift, devices);
    } else {
        own_cache = std::make_unique<SequenceCache>(context.get(), 0, n_ctx_seq, can_shift, true);
        compute = std::make_unique<ComputeThread>();
    }

    // The zero fill makes a missing description read as an empty string, which is logged as
    // "GGUF".
    std::array<char, 256> description{};
    llama_model_desc(model.get(), description.data(), description.size());
    const char* shown = description[0] != '\0' ? description.data() : "GGUF";
    ZELKO_INFO("llama_cpp: loaded {} [{}], context={}, batch={}, device={}", input->model_path, shown, n_ctx,
               llama_n_batch(context.get()), device_label_text);
    return ZELKO_SUCCESS;
}

int LlamaCppLlm::reset() {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(mutex);
    if (!context) return ZELKO_ERROR_NOT_INITIALIZED;
    // The pause lasts until the return, so the caches and the counters are cleared with no
    // scheduled generation in between. With one sequence the pointer is null and the mutex alone
    // keeps generate out.
    const SequenceScheduler::Pause pause(scheduler.get());
    if (scheduler) {
        scheduler->forget_all();
    } else {
        own_cache->forget();
    }
    llama_perf_context_reset(context.get());
    return ZELKO_SUCCESS;
}

void LlamaCppLlm::clear_model() {
    scheduler.reset();
    compute.reset();
    own_cache.reset();
    // This reads the device list, so it must run before devices is cleared. After a release the
    // two resets below act on null handles and free nothing.
    if (remote_memory_lost("llama_cpp", devices)) {
        (void)context.release();
        (void)model.release();
    }
    context.reset();
    model.reset();
    vocab = nullptr;
    token_trees.clear();
    devices.clear();
    chat_template.clear();
    device_label_text = "CPU";
    n_ctx = 0;
    n_ctx_seq = 0;
}

}  // namespace zelko::llama_plugin
