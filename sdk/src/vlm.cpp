// The C entry points of the vision-language family.
#include "bridge_support.h"
#include "entry_checks.h"
#include "platform.h"
#include "stream_joiner.h"
#include "zelko/internal/logging.h"

using zelko::VlmBackend;
namespace bridge = zelko::bridge;

// The handle is set to null before the input is checked, so a call refused for its input leaves no
// stale pointer behind.
int zelko_vlm_create(const zelko_VlmCreateInput* input, zelko_VLM** out_handle) {
    constexpr const char* kOp = "vlm.create";
    if (out_handle == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "out_handle is NULL");
    *out_handle = nullptr;
    if (const char* fault = bridge::create_input_fault(input)) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, fault);
    ZELKO_TRACE("{}", input);
    return bridge::open_backend<VlmBackend>(kOp, input, out_handle);
}

// Model handles have to be closed here before zelko_deinit, which refuses to unload while any
// remain open.
int zelko_vlm_destroy(zelko_VLM* handle) {
    ZELKO_TRACE("vlm.destroy");
    return bridge::close_backend<VlmBackend>("vlm.destroy", handle);
}

int zelko_vlm_reset(zelko_VLM* handle) {
    ZELKO_TRACE("vlm.reset");
    return bridge::call_backend<VlmBackend>("vlm.reset", ZELKO_ERROR_UNKNOWN, handle,
                                            [](VlmBackend& backend) { return backend.reset(); });
}

int zelko_vlm_apply_chat_template(zelko_VLM* handle, const zelko_VlmApplyChatTemplateInput* input,
                                  zelko_VlmApplyChatTemplateOutput* output) {
    constexpr const char* kOp = "vlm.apply_chat_template";
    // Checked before the input, so that prompt is already null when a bad input is refused.
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    output->prompt = nullptr;
    if (input == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input is NULL");
    // A null array is accepted with a count of 0, but a count of 2 with a null array, or a count
    // of -1, is refused. The loop below relies on this when it indexes messages, and applies the
    // same rule to each message's parts.
    if (input->message_count < 0 || (input->message_count > 0 && input->messages == nullptr)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "message_count is negative or messages is NULL");
    }
    for (std::int32_t i = 0; i < input->message_count; ++i) {
        const zelko_VlmMessage& message = input->messages[i];
        if (message.part_count < 0 || (message.part_count > 0 && message.parts == nullptr)) {
            return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "a message's part_count is negative or parts is NULL");
        }
    }
    // Logged only after the checks, because the formatter is handed the input pointer itself.
    ZELKO_TRACE("{}", input);
    return bridge::call_backend<VlmBackend>(
        kOp, ZELKO_ERROR_UNKNOWN, handle,
        [&](VlmBackend& backend) { return backend.apply_chat_template(input, output); });
}

int zelko_vlm_get_capabilities(zelko_VLM* handle, zelko_VlmCapabilities* output) {
    ZELKO_TRACE("vlm.get_capabilities");
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "vlm.get_capabilities", "output is NULL");
    // Set first, so a call that fails before the back-end answers reads as supporting neither.
    output->supports_vision = false;
    output->supports_audio = false;
    return bridge::call_backend<VlmBackend>("vlm.get_capabilities", ZELKO_ERROR_UNKNOWN, handle,
                                            [&](VlmBackend& backend) { return backend.get_capabilities(output); });
}

int zelko_vlm_generate(zelko_VLM* handle, const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) {
    constexpr const char* kOp = "vlm.generate";
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    *output = zelko_VlmGenerateOutput{};
    if (input == nullptr || input->prompt == nullptr) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input or its prompt is NULL");
    }
    // A null config is accepted and skips these checks; the back-end then receives it as null.
    if (const zelko_GenerationConfig* config = input->config) {
        if (const char* fault = bridge::generation_config_fault(*config)) {
            return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, fault);
        }
        if (!bridge::all_non_empty(config->image_paths, config->image_count) ||
            !bridge::all_non_empty(config->audio_paths, config->audio_count)) {
            return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "an image or audio path is NULL or empty");
        }
    }
    ZELKO_TRACE("{}", input);
    // With an on_token callback, run_generation gives the back-end a copy of the input whose
    // callback is a StreamJoiner: if a piece ends after the first byte of a two-byte character,
    // that byte waits for the next piece. Afterwards the rates are computed whatever the status,
    // so 50 generated tokens in 2,000,000 us give 25 per second, and a time of 0 gives 0.
    return bridge::call_backend<VlmBackend>(
        kOp, ZELKO_ERROR_UNKNOWN, handle,
        [&](VlmBackend& backend) { return bridge::run_generation(backend, input, output); });
}

int zelko_vlm_get_runtime_stats(zelko_VLM* handle, zelko_VlmRuntimeStats* output) {
    ZELKO_TRACE("vlm.get_runtime_stats");
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "vlm.get_runtime_stats", "output is NULL");
    // The three sizes start at -1 and not 0, so a figure the back-end leaves untouched differs
    // from a real size of zero.
    output->model_bytes = -1;
    output->state_bytes = -1;
    output->aux_memory_bytes = -1;
    output->resident_bytes = 0;
    output->device_label = nullptr;
    return bridge::call_backend<VlmBackend>("vlm.get_runtime_stats", ZELKO_ERROR_UNKNOWN, handle,
                                            [&](VlmBackend& backend) {
                                                const int status = backend.get_runtime_stats(output);
                                                // Written after the back-end's call, so it replaces
                                                // anything stored there, and it is filled in even
                                                // when the status is an error. It covers the whole
                                                // process, so two open models report the same kind
                                                // of total and not their own shares; it is -1 when
                                                // the system does not report it.
                                                output->resident_bytes = zelko::resident_set_bytes();
                                                return status;
                                            });
}
