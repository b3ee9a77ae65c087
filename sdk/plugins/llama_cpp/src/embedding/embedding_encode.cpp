// Embedding back-end: token-id rows to pooled, optionally normalised vectors.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "common/remote_devices.h"
#include "embedding/embedding.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// The vectors leave as a malloc block, so an early return has to give them back with free, not
// delete[].
struct FreeDeleter {
    void operator()(float* block) const noexcept { std::free(block); }
};
using FloatBlock = std::unique_ptr<float[], FreeDeleter>;

// Sums in double to limit rounding: {3, 4} has length 5 and becomes {0.6, 0.8}. The negated test
// also catches NaN, so a zero vector or one with a NaN stays as it is.
void scale_to_unit_length(float* vector, std::int64_t width) {
    double squares = 0.0;
    for (std::int64_t i = 0; i < width; ++i) squares += static_cast<double>(vector[i]) * vector[i];
    const double length = std::sqrt(squares);
    if (!(length > 0.0)) return;
    const auto factor = static_cast<float>(1.0 / length);
    for (std::int64_t i = 0; i < width; ++i) vector[i] *= factor;
}

}  // namespace

// Works in three stages: check the input and pack the unmasked ids, size the session for the
// longest row, then evaluate group by group and write each row's vector at its place in the
// request. `output` is filled in only after the last group succeeded.
int LlamaCppEmbedding::encode(const zelko_EmbeddingEncodeInput* input, zelko_EmbeddingEncodeOutput* output) {
    if (output != nullptr) *output = zelko_EmbeddingEncodeOutput{};
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr || input == nullptr || input->input_ids == nullptr || input->batch_size < 1 ||
        input->seq_len < 1) {
        return ZELKO_ERROR_INVALID_INPUT;
    }
    const std::int64_t rows = input->batch_size;
    const std::int64_t columns = input->seq_len;
    // The limit covers the whole grid, masked positions included.
    if (rows * columns > std::numeric_limits<std::int32_t>::max()) return ZELKO_ERROR_INVALID_INPUT;
    if (const int status = check_remote_devices("llama_cpp embedding", devices); status != ZELKO_SUCCESS) return status;

    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    const std::int64_t vocab_size = llama_vocab_n_tokens(vocab);
    // Unmasked ids of the rows back to back, without padding; row_tokens holds the lengths needed
    // to cut them apart again.
    std::vector<llama_token> kept;
    std::vector<std::int64_t> row_tokens(static_cast<std::size_t>(rows));
    std::int64_t longest = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::size_t before = kept.size();
        for (std::int64_t j = 0; j < columns; ++j) {
            const std::int64_t i = r * columns + j;
            // Dropping masked positions closes the gaps: mask 1, 0, 1 leaves two tokens, later
            // placed at positions 0 and 1. Ids under the mask are not checked against the
            // vocabulary, so padding may hold any value.
            if (input->attention_mask != nullptr && input->attention_mask[i] == 0) continue;
            const std::int64_t id = input->input_ids[i];
            if (id < 0 || id >= vocab_size) {
                ZELKO_ERROR("llama_cpp embedding: token id {} outside vocabulary of {} (wrong tokenizer?)", id,
                            vocab_size);
                return ZELKO_ERROR_INVALID_INPUT;
            }
            kept.push_back(static_cast<llama_token>(id));
        }
        const auto count = static_cast<std::int64_t>(kept.size() - before);
        if (count == 0) {
            ZELKO_ERROR("llama_cpp embedding: row {} has no unmasked tokens", r);
            return ZELKO_ERROR_INVALID_INPUT;
        }
        // A trained length of zero or less turns this limit off.
        if (max_tokens > 0 && count > max_tokens) {
            ZELKO_ERROR("llama_cpp embedding: row {} has {} tokens, model was trained for {}", r, count, max_tokens);
            return ZELKO_ERROR_INVALID_INPUT;
        }
        row_tokens[static_cast<std::size_t>(r)] = count;
        longest = std::max(longest, count);
    }

    // Requests within one evaluation's limits go through a single call; larger ones in consecutive
    // groups of rows, each sequence on its own, so the vectors do not depend on the grouping.
    const std::int64_t group_rows = rows_per_evaluation(longest, rows);
    // With 40 rows and a longest row of 20 tokens, a row takes 32 slots, 512 / 32 allows 16 rows,
    // and the groups hold 16, 16 and 8.
    const std::vector<RowGroup> groups = plan_groups(row_tokens, group_rows);
    if (const int status = ensure_session(static_cast<std::int32_t>(longest), static_cast<std::int32_t>(group_rows));
        status != 0) {
        return status;
    }

    const std::int64_t width = llama_model_n_embd(model.get());
    // Asked of the context, not taken from pooling_type, because an unspecified type is resolved
    // to the model's own when the context is made.
    const auto pooling = llama_pooling_type(session.get());
    // A rank-pooled context keeps only the classifier values of a row; the rest of its vector stays zero.
    const std::int64_t pooled_width =
        pooling == LLAMA_POOLING_TYPE_RANK
            ? std::min<std::int64_t>(width, static_cast<std::int64_t>(llama_model_n_cls_out(model.get())))
            : width;
    // append_row does not check capacity, so the batch must hold a full group of longest rows with
    // filler. Rows of 20 and 5 tokens use indices 0 to 19 and 32 to 36, with filler between them,
    // within 64 slots.
    BatchGuard guard(static_cast<std::int32_t>(row_slot(longest) * group_rows), 0, 1);
    llama_batch& batch = guard.batch;
    FloatBlock vectors;
    std::vector<std::int64_t> first_index(static_cast<std::size_t>(group_rows));
    // Runs on across groups; resetting it per group would feed the first rows' tokens again.
    std::int64_t next_kept = 0;

    for (const RowGroup& group : groups) {
        // Sequence ids and positions start at 0 again in each group, so what the previous group
        // left in memory must go first.
        llama_memory_clear(llama_get_memory(session.get()), true);
        batch.n_tokens = 0;
        for (std::int64_t g = 0; g < group.count; ++g) {
            const std::int64_t count = row_tokens[static_cast<std::size_t>(group.first + g)];
            // Rows take sequence ids 0 to count - 1 and the filler takes count, which the
            // session's one extra sequence allows for. The returned index is kept because filler
            // makes row starts uneven.
            first_index[static_cast<std::size_t>(g)] =
                append_row(batch, kept.data() + next_kept, count, static_cast<llama_seq_id>(g),
                           static_cast<llama_seq_id>(group.count));
            next_kept += count;
        }
        if (const int result = evaluate(session.get(), batch); result != 0) {
            ZELKO_ERROR("llama_cpp embedding: inference failed with status {}", result);
            return ZELKO_ERROR_EMBEDDING_INFERENCE;
        }
        // Allocated once, after the first successful evaluation, and sized for the whole request.
        // Dividing the limit by the width tests for overflow without causing one.
        if (!vectors) {
            const auto limit = static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() / sizeof(float));
            if (rows > limit / width) return ZELKO_ERROR_OUT_OF_MEMORY;
            vectors.reset(static_cast<float*>(std::malloc(static_cast<std::size_t>(rows * width) * sizeof(float))));
            if (!vectors) return ZELKO_ERROR_OUT_OF_MEMORY;
        }

        for (std::int64_t g = 0; g < group.count; ++g) {
            const std::int64_t r = group.first + g;
            float* out = vectors.get() + r * width;
            if (pooling != LLAMA_POOLING_TYPE_NONE) {
                // Looked up by the row's number within the group, while `out` uses its number
                // within the request.
                const float* pooled = llama_get_embeddings_seq(session.get(), static_cast<llama_seq_id>(g));
                if (pooled == nullptr) {
                    ZELKO_ERROR("llama_cpp embedding: model produced no pooled vector for row {}", r);
                    return ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID;
                }
                // Copied now because the context owns the pooled values and the next evaluation
                // replaces them.
                std::memcpy(out, pooled, static_cast<std::size_t>(pooled_width) * sizeof(float));
                std::fill(out + pooled_width, out + width, 0.0f);
            } else {
                // malloc leaves the block uninitialised, so the sum needs a zero start.
                std::fill(out, out + width, 0.0f);
                const std::int64_t count = row_tokens[static_cast<std::size_t>(r)];
                for (std::int64_t k = 0; k < count; ++k) {
                    // Counting from the row's first index leaves the filler tokens out of the
                    // mean.
                    const float* token = llama_get_embeddings_ith(
                        session.get(), static_cast<std::int32_t>(first_index[static_cast<std::size_t>(g)] + k));
                    if (token == nullptr) return ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID;
                    for (std::int64_t e = 0; e < width; ++e) out[e] += token[e];
                }
                // Rows without tokens were refused above, so count is at least 1.
                const float inverse = 1.0f / static_cast<float>(count);
                for (std::int64_t e = 0; e < width; ++e) out[e] *= inverse;
            }
            if (normalize) scale_to_unit_length(out, width);
        }
    }

    // Ownership passes to the caller here; on the earlier returns the block is still held by
    // `vectors` and is freed with it.
    output->vectors = vectors.release();
    output->rows = input->batch_size;
    output->dim = static_cast<std::int32_t>(width);
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
