/* zelko: generation from text, images and audio (VLM): records and functions.
 *
 * Prompt convention: the projector's media marker marks a media slot, optionally followed at once by the
 * tag "<__zelko_image__>" or "<__zelko_audio__>". Tagged slots take the next file of their kind; bare
 * markers take all images first, then all audio; a prompt never mixes both.
 *
 * Media files (llama_cpp): each file is read whole (at most 256 MiB; an unreadable or larger file gives
 * ZELKO_ERROR_IMAGE_LOAD / ZELKO_ERROR_AUDIO_LOAD) and recognised from its bytes before any decoder runs:
 * images PNG, JPEG, BMP or GIF of 1 to 16384 pixels a side and at most 2^27 pixels; audio WAV (PCM or
 * float), MP3 or FLAC of 8000 to 384000 Hz and 1 to 8 channels, whose header declares at most 2^27
 * samples (frames x channels) when it declares a length. Anything else, including a file of a
 * known format whose declared sizes are out of bounds, gives ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT /
 * ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT with an ERROR line saying why. No media file ever makes the process
 * start an external decoder program. */
#ifndef ZELKO_VLM_H
#define ZELKO_VLM_H

#include "zelko/llm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKO_MEDIA_TAG_IMAGE "<__zelko_image__>"
#define ZELKO_MEDIA_TAG_AUDIO "<__zelko_audio__>"

/* Same layout as zelko_LlmCreateInput (device lists and weights too); mmproj_path (the projector file) is
 * required. */
typedef zelko_LlmCreateInput zelko_VlmCreateInput;

typedef struct zelko_VlmContentPart {
    const char* type; /* "text"; "image" or "image_url"; "audio" or "input_audio" */
    const char* text; /* text parts only; NULL = no text */
} zelko_VlmContentPart;

typedef struct zelko_VlmMessage {
    const char* role; /* NULL = "user" */
    const zelko_VlmContentPart* parts;
    int64_t part_count;
} zelko_VlmMessage;

typedef struct zelko_VlmApplyChatTemplateInput {
    const zelko_VlmMessage* messages;
    int32_t message_count;
    const char* tools;   /* the llama.cpp back-end refuses a non-empty value */
    bool reserved_flag0;
    bool grounding;      /* the llama.cpp back-end refuses true */
} zelko_VlmApplyChatTemplateInput;

typedef struct zelko_VlmApplyChatTemplateOutput {
    char* prompt; /* heap block, zelko_free; NULL on failure */
} zelko_VlmApplyChatTemplateOutput;

typedef struct zelko_VlmGenerateInput {
    const char* prompt;                   /* required; may hold media markers */
    const zelko_GenerationConfig* config; /* NULL = defaults, no media */
    zelko_TokenCallback on_token;
    void* user_data;
} zelko_VlmGenerateInput;

typedef zelko_LlmGenerateOutput zelko_VlmGenerateOutput;

typedef struct zelko_VlmCapabilities {
    bool supports_vision;
    bool supports_audio;
} zelko_VlmCapabilities;

typedef zelko_LlmRuntimeStats zelko_VlmRuntimeStats;

/* Status conventions, and the rules for handles in use, as for the LLM family (llm.h). */
ZELKO_API int zelko_vlm_create(const zelko_VlmCreateInput* input, zelko_VLM** out_handle);
ZELKO_API int zelko_vlm_destroy(zelko_VLM* handle);
ZELKO_API int zelko_vlm_reset(zelko_VLM* handle);
ZELKO_API int zelko_vlm_apply_chat_template(zelko_VLM* handle, const zelko_VlmApplyChatTemplateInput* input,
                                            zelko_VlmApplyChatTemplateOutput* output);
ZELKO_API int zelko_vlm_get_capabilities(zelko_VLM* handle, zelko_VlmCapabilities* output);
ZELKO_API int zelko_vlm_generate(zelko_VLM* handle, const zelko_VlmGenerateInput* input,
                                 zelko_VlmGenerateOutput* output);
ZELKO_API int zelko_vlm_get_runtime_stats(zelko_VLM* handle, zelko_VlmRuntimeStats* output);

ZELKO_PIN_SIZE(zelko_VlmContentPart, 16);
ZELKO_PIN_OFFSET(zelko_VlmContentPart, text, 8);
ZELKO_PIN_SIZE(zelko_VlmMessage, 24);
ZELKO_PIN_OFFSET(zelko_VlmMessage, parts, 8);
ZELKO_PIN_OFFSET(zelko_VlmMessage, part_count, 16);
ZELKO_PIN_SIZE(zelko_VlmApplyChatTemplateInput, 32);
ZELKO_PIN_OFFSET(zelko_VlmApplyChatTemplateInput, message_count, 8);
ZELKO_PIN_OFFSET(zelko_VlmApplyChatTemplateInput, tools, 16);
ZELKO_PIN_OFFSET(zelko_VlmApplyChatTemplateInput, reserved_flag0, 24);
ZELKO_PIN_OFFSET(zelko_VlmApplyChatTemplateInput, grounding, 25);
ZELKO_PIN_SIZE(zelko_VlmApplyChatTemplateOutput, 8);
ZELKO_PIN_SIZE(zelko_VlmGenerateInput, 32);
ZELKO_PIN_OFFSET(zelko_VlmGenerateInput, config, 8);
ZELKO_PIN_OFFSET(zelko_VlmGenerateInput, on_token, 16);
ZELKO_PIN_OFFSET(zelko_VlmGenerateInput, user_data, 24);
ZELKO_PIN_SIZE(zelko_VlmCapabilities, 2);
ZELKO_PIN_OFFSET(zelko_VlmCapabilities, supports_audio, 1);

#ifdef __cplusplus
}
#endif
#endif /* ZELKO_VLM_H */
