// The C entry points of the LLM family.
#include "bridge_support.h"
#include "entry_checks.h"
#include "platform.h"
#include "stream_joiner.h"
#include "zelko/internal/logging.h"

using zelko::LlmBackend;
namespace bridge = zelko::bridge;

namespace {

// What is wrong with the generation settings of an LLM call (null: nothing). The LLM family takes no media
// at all, however well formed the paths are.
const char* llm_config_fault(const zelko_GenerationConfig* config) noexcept {
    // The config is optional: a null one is no fault and is passed on to the back-end as null
    // inside the input record.
    if (config == nullptr) return nullptr;
    // Runs first, so an image_count of -1 is reported as negative and not as unwanted media.
    if (const char* fault = bridge::generation_config_fault(*config)) return fault;
    // Both counts are known to be non-negative by now, so this catches the positive ones: an
    // image_count of 1 with a good path array passes the shared checks and is refused here.
    if (config->image_count != 0 || config->audio_count != 0) return "an LLM takes no images or audio";
    return nullptr;
}

}  // namespace

int zelko_llm_create(const zelko_LlmCreateInput* input, zelko_LLM** out_handle) {
    constexpr const char* kOp = "llm.create";
    if (out_handle == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "out_handle is NULL");
    *out_handle = nullptr;
    // `create_input_fault` tests for a null record itself, so no separate check is needed before
    // it. It lets 0 through for the counts and -1 for n_gpu_layers, while -2 is refused. Unlike
    // the embedding family's create, model_path is not checked here.
    if (const char* fault = bridge::create_input_fault(input)) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, fault);
    ZELKO_TRACE("{}", input);
    return bridge::open_backend<LlmBackend>(kOp, input, out_handle);
}

int zelko_llm_destroy(zelko_LLM* handle) {
    ZELKO_TRACE("llm.destroy");
    return bridge::close_backend<LlmBackend>("llm.destroy", handle);
}

// Has no record to check; the handle goes to `call_backend` untested, and the back-end's own
// status comes back through the lambda.
int zelko_llm_reset(zelko_LLM* handle) {
    ZELKO_TRACE("llm.reset");
    return bridge::call_backend<LlmBackend>("llm.reset", ZELKO_ERROR_UNKNOWN, handle,
                                            [](LlmBackend& backend) { return backend.reset(); });
}

int zelko_llm_save_kv_cache(zelko_LLM* handle, const zelko_KvCacheSaveInput* input,
                            zelko_KvCacheSaveOutput* output) {
    // The output is optional for this call. A null one is not refused but handed on, so
    // `save_kv_cache` in a back-end has to accept a null output.
    if (output != nullptr) output->reserved_u64 = 0;
    if (input == nullptr || !bridge::non_empty(input->path)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "llm.save_kv_cache", "input or its path is NULL or empty");
    }
    // The input has passed its checks by this point, so the trace is given a non-null record with
    // a non-empty path.
    ZELKO_TRACE("{}", input);
    return bridge::call_backend<LlmBackend>("llm.save_kv_cache", ZELKO_ERROR_UNKNOWN, handle,
                                            [&](LlmBackend& backend) { return backend.save_kv_cache(input, output); });
}

int zelko_llm_load_kv_cache(zelko_LLM* handle, const zelko_KvCacheLoadInput* input,
                            zelko_KvCacheLoadOutput* output) {
    // Follows the same contract as saving: the output may be null and reaches the back-end that
    // way. Only the presence of a path is tested here; whether the file exists or can be read is
    // for the back-end to find out.
    if (output != nullptr) output->reserved_u64 = 0;
    if (input == nullptr || !bridge::non_empty(input->path)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "llm.load_kv_cache", "input or its path is NULL or empty");
    }
    ZELKO_TRACE("{}", input);
    return bridge::call_backend<LlmBackend>("llm.load_kv_cache", ZELKO_ERROR_UNKNOWN, handle,
                                            [&](LlmBackend& backend) { return backend.load_kv_cache(input, output); });
}

int zelko_llm_apply_chat_template(zelko_LLM* handle, const zelko_LlmApplyChatTemplateInput* input,
                                  zelko_LlmApplyChatTemplateOutput* output) {
    constexpr const char* kOp = "llm.apply_chat_template";
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    // Nulled before the input checks, so a refused call does not leave the caller with a stale
    // prompt pointer.
    output->prompt = nullptr;
    if (input == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input is NULL");
    // An empty conversation is allowed: a count of 0 passes even with null messages, while a count
    // of 2 needs the array. The messages themselves are not inspected here, so a back-end cannot
    // assume that their fields are set.
    if (input->message_count < 0 || (input->message_count > 0 && input->messages == nullptr)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "message_count is negative or messages is NULL");
    }
    ZELKO_TRACE("{}", input);
    return bridge::call_backend<LlmBackend>(
        kOp, ZELKO_ERROR_UNKNOWN, handle,
        [&](LlmBackend& backend) { return backend.apply_chat_template(input, output); });
}

// The counterpart of `zelko_llm_apply_chat_template` that takes the conversation as one JSON text
// instead of an array of records.
int zelko_llm_render_chat(zelko_LLM* handle, const zelko_LlmRenderChatInput* input, zelko_LlmRenderChatOutput* output) {
    constexpr const char* kOp = "llm.render_chat";
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    output->prompt = nullptr;
    if (input == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input is NULL");
    // Tests only that there is text. Nothing here parses it, so malformed JSON gets as far as the
    // back-end.
    if (!bridge::non_empty(input->messages_json)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "messages_json is NULL or empty");
    }
    return bridge::call_backend<LlmBackend>(kOp, ZELKO_ERROR_UNKNOWN, handle,
                                            [&](LlmBackend& backend) { return backend.render_chat(input, output); });
}

// Accepts the input in two forms, chosen by token_count: 0 means the text in `prompt`, a positive
// count means the ids in `tokens`.
int zelko_llm_generate(zelko_LLM* handle, const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) {
    constexpr const char* kOp = "llm.generate";
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    *output = zelko_LlmGenerateOutput{};
    if (input == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input is NULL");
    // Has to come before the choice below, where a count of -1 with a non-null `tokens` would pass
    // as token input.
    if (input->token_count < 0) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "token_count is negative");
    // Only the chosen form is tested. With a count of 5, `prompt` may be null; with 0, `tokens`
    // may be. An empty prompt string is accepted, since only null is refused.
    if (input->token_count == 0 ? input->prompt == nullptr : input->tokens == nullptr) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp,
                              input->token_count == 0 ? "prompt is NULL" : "tokens is NULL");
    }
    if (const char* fault = llm_config_fault(input->config)) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, fault);
    ZELKO_TRACE("{}", input);
    // Generation goes through `run_generation`, whereas `zelko_llm_chat` calls its back-end
    // directly and stores the throughput itself.
    return bridge::call_backend<LlmBackend>(
        kOp, ZELKO_ERROR_UNKNOWN, handle,
        [&](LlmBackend& backend) { return bridge::run_generation(backend, input, output); });
}

int zelko_llm_chat(zelko_LLM* handle, const zelko_LlmChatInput* input, zelko_LlmChatOutput* output) {
    constexpr const char* kOp = "llm.chat";
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    *output = zelko_LlmChatOutput{};
    if (input == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input is NULL");
    // Stricter than the prompt of `zelko_llm_generate`: an empty string is refused here as well as
    // null.
    if (!bridge::non_empty(input->messages)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "messages is NULL or empty");
    }
    if (const char* fault = llm_config_fault(input->config)) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, fault);
    ZELKO_TRACE("{}", input);
    // The back-end delivers whole characters itself: it holds text back anyway until no marker can start in it.
    return bridge::call_backend<LlmBackend>(kOp, ZELKO_ERROR_UNKNOWN, handle, [&](LlmBackend& backend) {
        // The status is kept while the throughput is stored, so that step also runs after a failed
        // chat. It then works on whatever the back-end left in the record, which was zeroed before
        // the call.
        const int status = backend.chat(input, output);
        bridge::store_throughput(output->generation);
        return status;
    });
}

int zelko_llm_get_model_info(zelko_LLM* handle, zelko_LlmModelInfo* output) {
    // Traced before the output check, so refused calls show up in the trace too.
    ZELKO_TRACE("llm.get_model_info");
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "llm.get_model_info", "output is NULL");
    *output = zelko_LlmModelInfo{};
    return bridge::call_backend<LlmBackend>("llm.get_model_info", ZELKO_ERROR_UNKNOWN, handle,
                                            [&](LlmBackend& backend) { return backend.get_model_info(output); });
}

int zelko_llm_get_runtime_stats(zelko_LLM* handle, zelko_LlmRuntimeStats* output) {
    ZELKO_TRACE("llm.get_runtime_stats");
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "llm.get_runtime_stats", "output is NULL");
    // Defaults for a call that fails early or a back-end that leaves a field alone; -1 stands
    // apart from a real size of 0 bytes.
    output->model_bytes = -1;
    output->state_bytes = -1;
    output->aux_memory_bytes = -1;
    output->resident_bytes = 0;
    output->device_label = nullptr;
    return bridge::call_backend<LlmBackend>("llm.get_runtime_stats", ZELKO_ERROR_UNKNOWN, handle,
                                            [&](LlmBackend& backend) {
                                                // The resident size is taken after the back-end
                                                // returns, so it overrides any value written there
                                                // and is present even when the status is a failure.
                                                const int status = backend.get_runtime_stats(output);
                                                output->resident_bytes = zelko::resident_set_bytes();
                                                return status;
                                            });
}

int zelko_llm_tokenize(zelko_LLM* handle, const zelko_LlmTokenizeInput* input, zelko_LlmTokenizeOutput* output) {
    constexpr const char* kOp = "llm.tokenize";
    ZELKO_TRACE("llm.tokenize");
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    *output = zelko_LlmTokenizeOutput{};
    if (input == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input is NULL");
    // Empty text is valid input and goes on to the back-end; only a null pointer is refused.
    if (input->text == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "text is NULL");
    return bridge::call_backend<LlmBackend>(kOp, ZELKO_ERROR_UNKNOWN, handle,
                                            [&](LlmBackend& backend) { return backend.tokenize(input, output); });
}
