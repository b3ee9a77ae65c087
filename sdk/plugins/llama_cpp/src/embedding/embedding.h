// The plug-in's embedding back-end: pooled embedding vectors from token-id rows, and cross-encoder
// reranking scores, on one GGUF model.
//
// One object per embedding handle. The object keeps two llama.cpp contexts, made on demand and sized to
// the work at hand: the encode session and the rerank session. A session is reused while a request fits
// it in both dimensions (tokens per row and rows). The object takes no lock: calls on one object must
// not overlap. Operations on an object without a loaded model answer ZELKO_ERROR_NOT_INITIALIZED (except
// get_runtime_stats).
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/llama_handles.h"
#include "zelko/internal/backend.h"

namespace zelko::llama_plugin {

class LlamaCppEmbedding final : public EmbeddingBackend {
public:
    LlamaCppEmbedding() = default;
    // Members go in reverse order: label, rerank session, encode session, then the model.
    ~LlamaCppEmbedding() override;
    LlamaCppEmbedding(const LlamaCppEmbedding&) = delete;
    LlamaCppEmbedding& operator=(const LlamaCppEmbedding&) = delete;

    // Loads the model. On success the previous model and both sessions are replaced; a failed load keeps
    // them (only the device label may have changed). ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT (no input
    // or path); ZELKO_ERROR_PARAM_NOT_SUPPORTED (non-empty output_name); ZELKO_ERROR_UNKNOWN_DEVICE;
    // ZELKO_ERROR_MODEL_LOAD; ZELKO_ERROR_INVALID_MODEL_FORMAT (no embedding width).
    int create(const zelko_EmbeddingCreateInput* input) override;

    // One vector per row: the pooled output of the row's unmasked tokens (or the mean of their token
    // vectors when the context pools nothing), optionally scaled to unit length. `vectors` is a malloc
    // block for the caller. On failure `output` stays all zero and the encode session stays usable.
    // ZELKO_SUCCESS; ZELKO_ERROR_NOT_INITIALIZED; ZELKO_ERROR_INVALID_INPUT (null pointers, sizes, more
    // than 2147483647 entries, id outside the vocabulary, fully masked row, row longer than the trained
    // context); ZELKO_ERROR_EMBEDDING_INFERENCE; ZELKO_ERROR_OUT_OF_MEMORY;
    // ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID.
    int encode(const zelko_EmbeddingEncodeInput* input, zelko_EmbeddingEncodeOutput* output) override;

    // Everything but resident_bytes (set to -1 for the runtime to fill). device_label points into this
    // object, valid until the next create or the object's destruction. ZELKO_SUCCESS, also without a
    // model; ZELKO_ERROR_INVALID_INPUT (null output).
    int get_runtime_stats(zelko_EmbeddingRuntimeStats* output) override;

    // The raw classifier score of each (query, document) pair, in document order; `scores` is a malloc
    // block for the caller. Only for models with exactly one classifier output. On failure `output`
    // stays all zero and the rerank session stays usable. ZELKO_SUCCESS; ZELKO_ERROR_NOT_INITIALIZED;
    // ZELKO_ERROR_INVALID_INPUT; ZELKO_ERROR_PARAM_NOT_SUPPORTED (no single classifier output);
    // ZELKO_ERROR_EMBEDDING_INFERENCE; ZELKO_ERROR_OUT_OF_MEMORY; ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID.
    int rerank(const zelko_EmbeddingRerankInput* input, zelko_EmbeddingRerankOutput* output) override;

private:
    // Consecutive rows [first, first + count) that go through one evaluation call.
    struct RowGroup {
        std::int64_t first = 0;
        std::int64_t count = 0;
    };

    // Splits rows into consecutive evaluation groups of at most `rows_per_group` rows.
    static std::vector<RowGroup> plan_groups(const std::vector<std::int64_t>& row_tokens,
                                             std::int64_t rows_per_group);
    // Rows per evaluation for requests whose longest row has `tokens_per_row` tokens.
    static std::int64_t rows_per_evaluation(std::int64_t tokens_per_row, std::int64_t rows);
    // Batch slots one row of `tokens_per_row` tokens may take, alignment filler included.
    static std::int64_t row_slot(std::int64_t tokens_per_row);
    // Appends `count` tokens as sequence `sequence` at positions 0, 1, ..., every one an output. The row
    // starts at an aligned batch index, reached with filler tokens of sequence `filler`. Returns the
    // batch index of the row's first token.
    static std::int32_t append_row(llama_batch& batch, const llama_token* tokens, std::int64_t count,
                                   llama_seq_id sequence, llama_seq_id filler);

    // Make sure the encode (rerank) session holds `rows` sequences of `tokens_per_row` tokens in one
    // micro-batch: 0, or ZELKO_ERROR_EMBEDDING_INFERENCE with no session left.
    int ensure_session(std::int32_t tokens_per_row, std::int32_t rows);
    int ensure_rerank_session(std::int32_t tokens_per_row, std::int32_t rows);
    // llama_encode for encoder-only models, llama_decode otherwise; llama.cpp's result.
    int evaluate(llama_context* context, const llama_batch& batch) const;

    std::vector<llama_token> tokenize_rerank_pair(const char* query, const char* document) const;

    ModelPtr model;
    ContextPtr session;
    std::int32_t session_tokens = 0;
    std::int32_t session_rows = 0;
    ContextPtr rerank_session;
    std::int32_t rerank_tokens = 0;
    std::int32_t rerank_rows = 0;
    std::int32_t pooling_type = -1;
    bool normalize = false;
    std::int32_t max_tokens = 0;
    // Classifier outputs counted at load: 0 when the file holds no classifier output tensor, whatever
    // llama.cpp reports (it answers 1 for every BERT-family model).
    std::int64_t classifier_outputs = 0;
    std::string device_label = "cpu";
    // The device list the model was loaded with.
    std::vector<ggml_backend_dev_t> devices;
};

}  // namespace zelko::llama_plugin
