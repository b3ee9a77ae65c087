// VLM back-end: generation from a prompt with media slots.
#include <mtmd-helper.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller_text.h"
#include "common/clock.h"
#include "common/generation_output.h"
#include "common/sampler_chain.h"
#include "common/remote_devices.h"
#include "common/stop_reasons.h"
#include "common/token_piece.h"
#include "vlm/media_format.h"
#include "vlm/vlm.h"
#include "zelko/internal/logging.h"
#include "zelko/internal/stop_stream.h"
#include "zelko/vlm.h"

namespace zelko::llama_plugin {
namespace {

// Applies when there is no config or when its max_tokens is zero or negative.
constexpr std::int32_t kDefaultMaxTokens = 512;

struct BitmapDeleter {
    void operator()(mtmd_bitmap* bitmap) const noexcept {
        if (bitmap) mtmd_bitmap_free(bitmap);
    }
};
using BitmapPtr = std::unique_ptr<mtmd_bitmap, BitmapDeleter>;

// The helper's options with its external decoder programs looked up under a path that is a file, where
// no program can ever be: a file that passed the format check but fails to decode still starts nothing.
mtmd_helper_init_opt no_external_decoder() {
    mtmd_helper_init_opt options = mtmd_helper_init_opt_default();
#ifdef _WIN32
    // The literal has static storage, so the options can keep pointing to it after this function
    // returns.
    options.video_params.ffmpeg_bin_dir = "NUL";
#else
    options.video_params.ffmpeg_bin_dir = "/dev/null";
#endif
    return options;
}

struct ChunksDeleter {
    void operator()(mtmd_input_chunks* chunks) const noexcept {
        if (chunks) mtmd_input_chunks_free(chunks);
    }
};
using ChunksPtr = std::unique_ptr<mtmd_input_chunks, ChunksDeleter>;

}  // namespace

int LlamaCppVlm::decode_token(llama_batch& batch, llama_token token, llama_pos position) {
    batch.n_tokens = 1;
    batch.token[0] = token;
    batch.pos[0] = position;
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = true;
    // ggml's RPC back-end aborts the process on a message to a server that is gone: look first.
    if (const int status = check_remote_devices("llama_cpp VLM", devices); status != ZELKO_SUCCESS) return status;
    switch (llama_decode(context.get(), batch)) {
        case 0: return ZELKO_SUCCESS;
        case 1: return ZELKO_ERROR_CONTEXT_LENGTH;
        case 2: return ZELKO_ERROR_CANCELLED;
        default: return ZELKO_ERROR_MULTIMODAL_GENERATION;
    }
}

// mtmd asks for logits on text only, so a prompt that ends with a media slot leaves nothing to sample
// from. The last embedding is decoded once more, alone and with logits: it attends to every earlier
// position either way, so its output is what the full decode would have given.
int LlamaCppVlm::sample_after_media(const mtmd_input_chunk* last, llama_pos end) {
    if (mtmd_decode_use_mrope(projector.get())) {
        ZELKO_ERROR("llama_cpp VLM: prompt ends with a media slot, which this projector cannot sample after");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    const float* embeddings = mtmd_get_output_embd(projector.get());
    const std::size_t rows = mtmd_input_chunk_get_n_tokens(last);
    const std::int32_t width = llama_model_n_embd_inp(model.get());
    if (embeddings == nullptr || rows == 0 || width <= 0 || end < 1) return ZELKO_ERROR_MULTIMODAL_GENERATION;
    if (!llama_memory_seq_rm(llama_get_memory(context.get()), 0, end - 1, -1)) {
        return ZELKO_ERROR_MULTIMODAL_GENERATION;
    }
    BatchGuard row(1, width, 1);
    if (!row.batch.embd || !row.batch.pos || !row.batch.n_seq_id || !row.batch.seq_id || !row.batch.seq_id[0] ||
        !row.batch.logits) {
        return ZELKO_ERROR_OUT_OF_MEMORY;
    }
    std::memcpy(row.batch.embd, embeddings + (rows - 1) * static_cast<std::size_t>(width),
                static_cast<std::size_t>(width) * sizeof(float));
    row.batch.n_tokens = 1;
    row.batch.pos[0] = end - 1;
    row.batch.n_seq_id[0] = 1;
    row.batch.seq_id[0][0] = 0;
    row.batch.logits[0] = true;
    if (const int status = check_remote_devices("llama_cpp VLM", devices); status != ZELKO_SUCCESS) return status;
    return llama_decode(context.get(), row.batch) == 0 ? ZELKO_SUCCESS : ZELKO_ERROR_MULTIMODAL_GENERATION;
}

int LlamaCppVlm::generate(const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard lock(mutex);
    if (!context || !projector) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr || input->prompt == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    *output = zelko_VlmGenerateOutput{};
    if (const int status = check_remote_devices("llama_cpp VLM", devices); status != ZELKO_SUCCESS) return status;

    const zelko_GenerationConfig* config = input->config;
    std::int32_t max_tokens = kDefaultMaxTokens;
    std::vector<std::string> stops;
    const zelko_SamplerConfig* sampler_config = nullptr;
    std::int32_t image_count = 0;
    std::int32_t audio_count = 0;
    if (config != nullptr) {
        if (config->stop_count < 0 || config->image_count < 0 || config->audio_count < 0 || config->n_past < 0 ||
            (config->stop_count > 0 && config->stop == nullptr) ||
            (config->image_count > 0 && config->image_paths == nullptr) ||
            (config->audio_count > 0 && config->audio_paths == nullptr)) {
            return ZELKO_ERROR_INVALID_INPUT;
        }
        if (config->max_tokens > 0) max_tokens = config->max_tokens;
        if (config->reserved_flag1 || config->n_keep != 0 || config->reserved_i32 != 0) {
            return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
        }
        for (std::int32_t i = 0; i < config->stop_count; ++i) {
            if (config->stop[i] == nullptr) return ZELKO_ERROR_INVALID_INPUT;
            if (*config->stop[i] != '\0') stops.emplace_back(config->stop[i]);
        }
        for (std::int32_t i = 0; i < config->image_count; ++i) {
            if (!non_empty(config->image_paths[i])) return ZELKO_ERROR_INVALID_INPUT;
        }
        for (std::int32_t i = 0; i < config->audio_count; ++i) {
            if (!non_empty(config->audio_paths[i])) return ZELKO_ERROR_INVALID_INPUT;
        }
        if (config->n_past != 0) {
            ZELKO_ERROR("llama_cpp VLM: n_past>0 is not supported for media position state");
            return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
        }
        sampler_config = config->sampler;
        image_count = config->image_count;
        audio_count = config->audio_count;
    }

    // From here on every call starts from an empty context, whatever happens later.
    llama_memory_clear(llama_get_memory(context.get()), true);
    n_past = 0;
    if ((image_count > 0 && !mtmd_support_vision(projector.get())) ||
        (audio_count > 0 && !mtmd_support_audio(projector.get()))) {
        return ZELKO_ERROR_NOT_SUPPORTED;
    }

    std::string text = input->prompt;
    std::vector<MediaKind> slots;
    const int matched = match_media_slots(text, marker(), image_count, audio_count, slots);
    if (matched != ZELKO_SUCCESS) return matched;

    std::vector<BitmapPtr> bitmaps;
    bitmaps.reserve(slots.size());
    std::int32_t next_image = 0;
    std::int32_t next_audio = 0;
    for (const MediaKind kind : slots) {
        const bool is_image = kind == MediaKind::Image;
        const char* path = is_image ? config->image_paths[next_image++] : config->audio_paths[next_audio++];
        const int unsupported = is_image ? ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT : ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT;
        std::string bytes;
        if (!readable_file(path) || !read_media_file(path, bytes)) {
            return is_image ? ZELKO_ERROR_IMAGE_LOAD : ZELKO_ERROR_AUDIO_LOAD;
        }
        // Only bytes of a format the built-in decoders take go on, so no file can reach an external one;
        // decoding the bytes read here, not the path, keeps a file swapped meanwhile from slipping past.
        std::string why;
        const MediaFormat format =
            sniff_media(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), why);
        if (is_image ? !is_image_format(format) : !is_audio_format(format)) {
            ZELKO_ERROR("llama_cpp VLM: {} {} refused: {}", is_image ? "image" : "audio", path,
                        why.empty() ? std::string("not a supported format") : why);
            return unsupported;
        }
        const mtmd_helper_bitmap_wrapper loaded = mtmd_helper_bitmap_init_from_buf(
            projector.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false,
            no_external_decoder());
        BitmapPtr bitmap(loaded.bitmap);
        if (loaded.video_ctx != nullptr) {
            mtmd_helper_video_free(loaded.video_ctx);
            return bitmap ? ZELKO_ERROR_NOT_SUPPORTED : unsupported;
        }
        if (!bitmap || mtmd_bitmap_is_audio(bitmap.get()) == is_image) return unsupported;
        // libmtmd aborts on audio of fewer than two samples at its own rate (a file cut short, or a few
        // samples at a high rate resampled to none).
        if (!is_image && mtmd_bitmap_get_n_bytes(bitmap.get()) < 2 * sizeof(float)) {
            ZELKO_ERROR("llama_cpp VLM: audio {} refused: it holds less than two samples", path);
            return unsupported;
        }
        bitmaps.push_back(std::move(bitmap));
    }

    ChunksPtr chunks(mtmd_input_chunks_init());
    if (!chunks) return ZELKO_ERROR_OUT_OF_MEMORY;
    std::vector<const mtmd_bitmap*> bitmap_views;
    bitmap_views.reserve(bitmaps.size());
    for (const BitmapPtr& bitmap : bitmaps) bitmap_views.push_back(bitmap.get());
    const mtmd_input_text prompt_text{text.c_str(), text.size(), true, true};
    const std::int32_t tokenized = mtmd_tokenize(projector.get(), chunks.get(), &prompt_text,
                                                 bitmap_views.empty() ? nullptr : bitmap_views.data(),
                                                 bitmap_views.size());
    if (tokenized == 1) return ZELKO_ERROR_INVALID_INPUT;
    if (tokenized != 0) {
        return image_count > 0 ? ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT : ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT;
    }
    const std::size_t prompt_tokens = mtmd_helper_get_n_tokens(chunks.get());
    const llama_pos prompt_positions = mtmd_helper_get_n_pos(chunks.get());
    if (prompt_tokens == 0 || prompt_positions < 0 || prompt_positions > n_ctx) return ZELKO_ERROR_CONTEXT_LENGTH;
    // A chunk decoded with non-causal attention (gemma3's images) must fit in one micro-batch: llama.cpp
    // asserts "non-causal attention requires n_ubatch >= n_tokens".
    const std::size_t micro_batch = llama_n_ubatch(context.get());
    for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
        const std::size_t chunk_tokens = mtmd_input_chunk_get_n_tokens(chunk);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT &&
            mtmd_decode_use_non_causal(projector.get(), chunk) && chunk_tokens > micro_batch) {
            ZELKO_ERROR("llama_cpp VLM: an image of {} tokens must be decoded in one batch, larger than the "
                        "context's {}",
                        chunk_tokens, micro_batch);
            return ZELKO_ERROR_MULTIMODAL_GENERATION;
        }
    }

    int status = ZELKO_SUCCESS;
    // The chain is never primed with prompt tokens here.
    SamplerChain sampler = make_sampler_chain(vocab, sampler_config, status, &token_trees);
    if (!sampler) return status != ZELKO_SUCCESS ? status : ZELKO_ERROR_OUT_OF_MEMORY;

    // One batch for every sampled token of this call.
    BatchGuard token_batch(1, 0, 1);
    if (!token_batch.batch.token || !token_batch.batch.pos || !token_batch.batch.n_seq_id ||
        !token_batch.batch.seq_id || !token_batch.batch.seq_id[0] || !token_batch.batch.logits) {
        return ZELKO_ERROR_OUT_OF_MEMORY;
    }

    const std::int64_t t0 = now_us();
    llama_pos new_position = 0;
    const std::int32_t evaluated = mtmd_helper_eval_chunks(projector.get(), context.get(), chunks.get(), 0, 0,
                                                           n_batch, true, &new_position);
    if (evaluated != 0 || new_position < 0) {
        llama_memory_clear(llama_get_memory(context.get()), true);
        n_past = 0;
        return evaluated == 1 ? ZELKO_ERROR_CONTEXT_LENGTH : ZELKO_ERROR_MULTIMODAL_GENERATION;
    }
    const mtmd_input_chunk* last = mtmd_input_chunks_get(chunks.get(), mtmd_input_chunks_size(chunks.get()) - 1);
    if (mtmd_input_chunk_get_type(last) != MTMD_INPUT_CHUNK_TYPE_TEXT) {
        if (const int redecoded = sample_after_media(last, new_position); redecoded != ZELKO_SUCCESS) {
            llama_memory_clear(llama_get_memory(context.get()), true);
            n_past = 0;
            return redecoded;
        }
    }
    n_past = new_position;

    StopStreamState stream;
    std::string piece;
    stream.stops = std::move(stops);
    const zelko_TokenCallback callback = input->on_token;
    void* const user_data = input->user_data;
    std::int64_t t_first = now_us();
    const char* reason = kStopLength;
    std::int32_t generated = 0;
    // Ends the loop for a reason that is not the callback's: the withheld tail is delivered first.
    const auto finish_with = [&](const char* why) {
        reason = stream.emit_safe(callback, user_data, true) ? why : kStopUser;
    };

    while (generated < max_tokens) {
        if (n_past >= n_ctx) {
            finish_with(kStopContextLength);
            break;
        }
        const llama_token token = sampler.sample(context.get(), -1);
        if (grammar_stopped(token, "llama_cpp VLM", ZELKO_ERROR_MULTIMODAL_GENERATION, status)) break;
        if (token == LLAMA_TOKEN_NULL) {
            status = ZELKO_ERROR_MULTIMODAL_GENERATION;
            break;
        }
        if (llama_vocab_is_eog(vocab, token)) {
            finish_with(kStopEos);
            break;
        }
        if (generated == 0) t_first = now_us();
        token_piece_into(vocab, token, piece);
        const int decoded = decode_token(token_batch.batch, token, n_past);
        // Media can fill more cells than they take positions, and sequence 0 may own only part of the
        // cells: a decode without room is the end of the context, not a failure.
        if (decoded == ZELKO_ERROR_CONTEXT_LENGTH) {
            finish_with(kStopContextLength);
            break;
        }
        if (decoded != ZELKO_SUCCESS) {
            status = decoded;
            break;
        }
        ++n_past;
        stream.append(piece);
        const bool stop_found = stream.find_and_trim_stop();
        const bool go_on = stream.emit_safe(callback, user_data, stop_found);
        ++generated;
        if (!go_on) {
            reason = kStopUser;
        } else if (stop_found) {
            reason = kStopSequence;
        } else if (generated < max_tokens) {
            continue;
        } else {
            finish_with(kStopLength);
        }
        break;
    }
    const std::int64_t t_end = now_us();
    if (status != ZELKO_SUCCESS) return status;
    if (reason == kStopUser) stream.text.resize(stream.emitted);

    stream.discard_incomplete_utf8_tail();
    char* result = copy_for_caller(stream.text);
    if (result == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;

    fill_generation_output(*output, result, reason, static_cast<std::int64_t>(prompt_tokens), generated, t0, t_first,
                           t_end);
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
