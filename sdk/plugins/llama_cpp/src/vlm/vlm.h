// The plug-in's VLM back-end: a llama.cpp text model with a multimodal projector (libmtmd) that generates
// from a prompt plus image and audio files.
//
// One object per VLM handle. Every public operation holds the object's mutex for its whole run, streaming
// callbacks included, so a callback must not call back into the same object. Operations on an object
// without a loaded model answer ZELKO_ERROR_NOT_INITIALIZED. Every generation starts from an empty
// context: no conversation state survives a call.
#pragma once

#include <mtmd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/llama_handles.h"
#include "common/token_tree.h"
#include "zelko/internal/backend.h"

namespace zelko::llama_plugin {

struct ProjectorDeleter {
    void operator()(mtmd_context* projector) const noexcept {
        if (projector) mtmd_free(projector);
    }
};
using ProjectorPtr = std::unique_ptr<mtmd_context, ProjectorDeleter>;

// Kind of one media slot of a prompt.
enum class MediaKind : std::int32_t { Image = 0, Audio = 1 };

// Matches the media slots of a prompt to `image_count` image and `audio_count` audio files, by the prompt
// convention of zelko/vlm.h. A prompt without any `marker` gets one marker per file at its start. Tagged
// markers take the next file of their kind and lose their tag in `text`; bare markers take all images
// first, then all audio. `slots` receives the kind of every slot in prompt order. ZELKO_SUCCESS, or
// ZELKO_ERROR_INVALID_INPUT when the marker count differs from the file count, when typed and bare
// markers are mixed, or when the typed slots do not match the counts of their kinds.
int match_media_slots(std::string& text, const std::string& marker, std::int32_t image_count,
                      std::int32_t audio_count, std::vector<MediaKind>& slots);

class LlamaCppVlm final : public VlmBackend {
public:
    LlamaCppVlm() = default;
    // Members go in reverse order: strings and device list, then projector, context and model.
    ~LlamaCppVlm() override;
    LlamaCppVlm(const LlamaCppVlm&) = delete;
    LlamaCppVlm& operator=(const LlamaCppVlm&) = delete;

    // Loads text model and projector. On success the previous pair is replaced; on any failure the object
    // is exactly as before (a model loaded earlier stays usable). ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT
    // (no input or path); ZELKO_ERROR_FILE_NOT_FOUND (model, projector or template file unreadable);
    // ZELKO_ERROR_UNKNOWN_DEVICE; ZELKO_ERROR_MODEL_LOAD (model, context or projector not created, for
    // instance a projector whose width differs from the text model's); ZELKO_ERROR_INVALID_MODEL_FORMAT
    // (encoder-decoder model, projector without image and audio support).
    int create(const zelko_VlmCreateInput* input) override;

    // Empties the context. ZELKO_SUCCESS; ZELKO_ERROR_NOT_INITIALIZED.
    int reset() override;

    // Formats chat messages with typed content parts; every media part becomes the projector's marker
    // followed by ZELKO_MEDIA_TAG_IMAGE or ZELKO_MEDIA_TAG_AUDIO. The prompt is a malloc block for the
    // caller. ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT; ZELKO_ERROR_PARAM_NOT_SUPPORTED (grounding, tools);
    // ZELKO_ERROR_NOT_SUPPORTED (media kind the projector lacks, unknown part type, template not
    // applicable); ZELKO_ERROR_OUT_OF_MEMORY; ZELKO_ERROR_NOT_INITIALIZED.
    int apply_chat_template(const zelko_VlmApplyChatTemplateInput* input,
                            zelko_VlmApplyChatTemplateOutput* output) override;

    // Generates from the prompt and the media files of `config`. A full context, the callback's stop, a
    // stop string, an end token and max_tokens all end with ZELKO_SUCCESS and their stop reason. Failures
    // leave `output` all zero: ZELKO_ERROR_INVALID_INPUT, ZELKO_ERROR_PARAM_NOT_SUPPORTED,
    // ZELKO_ERROR_NOT_SUPPORTED, ZELKO_ERROR_IMAGE_LOAD / _AUDIO_LOAD (unreadable file),
    // ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT / _AUDIO_FORMAT (undecodable or of the other kind),
    // ZELKO_ERROR_CONTEXT_LENGTH (prompt does not fit), ZELKO_ERROR_MULTIMODAL_GENERATION,
    // ZELKO_ERROR_CANCELLED, ZELKO_ERROR_OUT_OF_MEMORY, the sampler's statuses, ZELKO_ERROR_NOT_INITIALIZED.
    int generate(const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) override;

    // ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT (null output); ZELKO_ERROR_NOT_INITIALIZED.
    int get_capabilities(zelko_VlmCapabilities* output) override;

    // Fills everything but resident_bytes; device_label points into this object and stays valid until
    // the next create or the object's destruction. ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT;
    // ZELKO_ERROR_NOT_INITIALIZED.
    int get_runtime_stats(zelko_VlmRuntimeStats* output) override;

private:
    static bool readable_file(const char* path);
    void clear_model() noexcept;
    std::string marker() const;
    int decode_token(llama_batch& batch, llama_token token, llama_pos position);
    int sample_after_media(const mtmd_input_chunk* last, llama_pos end);

    std::mutex mutex;
    ModelPtr model;
    ContextPtr context;
    ProjectorPtr projector;
    const llama_vocab* vocab = nullptr;
    TokenTreeCache token_trees;  // the vocabulary's prefix forest, for grammar checks
    std::vector<ggml_backend_dev_t> devices;
    std::string chat_template;
    std::string device_label = "CPU";
    std::int32_t n_ctx = 0;
    std::int32_t n_batch = 0;
    std::int32_t n_past = 0;
};

}  // namespace zelko::llama_plugin
