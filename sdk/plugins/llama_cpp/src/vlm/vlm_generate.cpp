// VLM back-end: generation from a prompt with media slots.
#include <mtmd-helper.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sampler_chain.h"
#include "vlm.h"
#include "zelko/internal/logging.h"
#include "zelko/internal/stop_stream.h"
#include "zelko/vlm.h"

namespace zelko::llama_plugin {
namespace {

constexpr std::int32_t kDefaultMaxTokens = 512;
constexpr std::string_view kImageTag = ZELKO_MEDIA_TAG_IMAGE;
constexpr std::string_view kAudioTag = ZELKO_MEDIA_TAG_AUDIO;
static_assert(kImageTag.size() == 17 && kAudioTag.size() == 17);

struct BitmapDeleter {
    void operator()(mtmd_bitmap* bitmap) const noexcept {
        if (bitmap) mtmd_bitmap_free(bitmap);
    }
};
using BitmapPtr = std::unique_ptr<mtmd_bitmap, BitmapDeleter>;

struct ChunksDeleter {
    void operator()(mtmd_input_chunks* chunks) const noexcept {
        if (chunks) mtmd_input_chunks_free(chunks);
    }
};
using ChunksPtr = std::unique_ptr<mtmd_input_chunks, ChunksDeleter>;

std::int64_t now_us() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 1000;
}

bool non_empty(const char* text) { return text != nullptr && *text != '\0'; }

// Non-overlapping occurrences of `marker`, left to right.
std::int64_t count_markers(const std::string& text, const std::string& marker) {
    if (marker.empty()) return 0;
    std::int64_t count = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) {
        ++count;
    }
    return count;
}

}  // namespace

std::string LlamaCppVlm::token_piece(llama_token token) const {
    std::string piece(64, '\0');
    std::int32_t n = llama_token_to_piece(vocab, token, piece.data(), 64, 0, false);
    if (n < 0) {
        if (n == INT32_MIN) return {};
        const std::int32_t needed = -n;
        if (needed > 64) piece.resize(static_cast<std::size_t>(std::max(needed, 128)));
        n = llama_token_to_piece(vocab, token, piece.data(), needed, 0, false);
        if (n < 0) return {};
    }
    piece.resize(static_cast<std::size_t>(n));
    return piece;
}

int LlamaCppVlm::decode_token(llama_batch& batch, llama_token token, llama_pos position) {
    batch.n_tokens = 1;
    batch.token[0] = token;
    batch.pos[0] = position;
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = true;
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
    return llama_decode(context.get(), row.batch) == 0 ? ZELKO_SUCCESS : ZELKO_ERROR_MULTIMODAL_GENERATION;
}

int match_media_slots(std::string& text, const std::string& media_marker, std::int32_t image_count,
                      std::int32_t audio_count, std::vector<MediaKind>& slots) {
    slots.clear();
    const std::int64_t files = std::int64_t{image_count} + audio_count;
    std::int64_t markers = count_markers(text, media_marker);
    if (markers == 0 && files > 0) {
        std::string head;
        head.reserve(media_marker.size() * static_cast<std::size_t>(files));
        for (std::int64_t i = 0; i < files; ++i) head += media_marker;
        text.insert(0, head);
        markers = files;
    } else if (markers != files) {
        ZELKO_ERROR("llama_cpp VLM: prompt has {} media markers but {} files were supplied", markers, files);
        return ZELKO_ERROR_INVALID_INPUT;
    }

    std::int64_t typed = 0;
    for (std::size_t at = text.find(media_marker); at != std::string::npos && !media_marker.empty();
         at = text.find(media_marker, at)) {
        at += media_marker.size();
        const std::string_view after = std::string_view(text).substr(at, kImageTag.size());
        if (after == kImageTag) {
            text.erase(at, kImageTag.size());
            slots.push_back(MediaKind::Image);
            ++typed;
        } else if (after == kAudioTag) {
            text.erase(at, kAudioTag.size());
            slots.push_back(MediaKind::Audio);
            ++typed;
        }
    }
    if (typed > 0 && typed < markers) {
        ZELKO_ERROR("llama_cpp VLM: prompt mixes typed and untyped media markers");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    if (typed == 0) {
        slots.assign(static_cast<std::size_t>(image_count), MediaKind::Image);
        slots.insert(slots.end(), static_cast<std::size_t>(audio_count), MediaKind::Audio);
    }
    std::int64_t images = 0;
    for (const MediaKind kind : slots) images += kind == MediaKind::Image ? 1 : 0;
    if (images != image_count || static_cast<std::int64_t>(slots.size()) - images != audio_count) {
        return ZELKO_ERROR_INVALID_INPUT;
    }
    return ZELKO_SUCCESS;
}

int LlamaCppVlm::generate(const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) {
    std::lock_guard lock(mutex);
    if (!context || !projector) return ZELKO_ERROR_NOT_INITIALIZED;
    if (input == nullptr || output == nullptr || input->prompt == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    *output = zelko_VlmGenerateOutput{};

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
        if (!readable_file(path)) return is_image ? ZELKO_ERROR_IMAGE_LOAD : ZELKO_ERROR_AUDIO_LOAD;
        const mtmd_helper_bitmap_wrapper loaded =
            mtmd_helper_bitmap_init_from_file(projector.get(), path, false, mtmd_helper_init_opt_default());
        BitmapPtr bitmap(loaded.bitmap);
        if (loaded.video_ctx != nullptr) {
            mtmd_helper_video_free(loaded.video_ctx);
            return bitmap ? ZELKO_ERROR_NOT_SUPPORTED : unsupported;
        }
        if (!bitmap || mtmd_bitmap_is_audio(bitmap.get()) == is_image) return unsupported;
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

    int status = ZELKO_SUCCESS;
    bool has_grammar = false;  // the chain is never primed with prompt tokens here
    SamplerPtr sampler = make_sampler_chain(vocab, sampler_config, status, has_grammar);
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
    stream.stops = std::move(stops);
    const zelko_TokenCallback callback = input->on_token;
    void* const user_data = input->user_data;
    std::int64_t t_first = now_us();
    const char* reason = "length";
    std::int32_t generated = 0;
    // Ends the loop for a reason that is not the callback's: the withheld tail is delivered first.
    const auto finish_with = [&](const char* why) {
        reason = stream.emit_safe(callback, user_data, true) ? why : "user";
    };

    while (generated < max_tokens) {
        if (n_past >= n_ctx) {
            finish_with("context_length");
            break;
        }
        const llama_token token = llama_sampler_sample(sampler.get(), context.get(), -1);
        if (token == LLAMA_TOKEN_NULL) {
            status = ZELKO_ERROR_MULTIMODAL_GENERATION;
            break;
        }
        if (llama_vocab_is_eog(vocab, token)) {
            finish_with("eos");
            break;
        }
        if (generated == 0) t_first = now_us();
        const std::string piece = token_piece(token);
        const int decoded = decode_token(token_batch.batch, token, n_past);
        // Media can fill more cells than they take positions, and sequence 0 may own only part of the
        // cells: a decode without room is the end of the context, not a failure.
        if (decoded == ZELKO_ERROR_CONTEXT_LENGTH) {
            finish_with("context_length");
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
            reason = "user";
        } else if (stop_found) {
            reason = "stop_sequence";
        } else if (generated < max_tokens) {
            continue;
        } else {
            finish_with("length");
        }
        break;
    }
    const std::int64_t t_end = now_us();
    if (status != ZELKO_SUCCESS) return status;
    if (std::strcmp(reason, "user") == 0) stream.text.resize(stream.emitted);

    stream.discard_incomplete_utf8_tail();
    auto* result = static_cast<char*>(std::malloc(stream.text.size() + 1));
    if (result == nullptr) return ZELKO_ERROR_OUT_OF_MEMORY;
    std::memcpy(result, stream.text.data(), stream.text.size());
    result[stream.text.size()] = '\0';

    const std::int64_t prompt_time = t_first - t0;
    const std::int64_t decode_time = t_end - t_first;
    output->text = result;
    output->time_to_first_token_us = prompt_time;
    output->prompt_time_us = prompt_time;
    output->decode_time_us = decode_time;
    output->prompt_tokens = static_cast<std::int64_t>(prompt_tokens);
    output->generated_tokens = generated;
    output->prompt_tokens_per_second =
        prompt_time > 0 ? static_cast<double>(prompt_tokens) * 1e6 / static_cast<double>(prompt_time) : 0.0;
    output->decode_tokens_per_second =
        decode_time > 0 ? static_cast<double>(generated) * 1e6 / static_cast<double>(decode_time) : 0.0;
    output->stop_reason = reason;
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
