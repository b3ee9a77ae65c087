/* zelko: embedding vectors and reranking scores: records and functions. The encode input takes token ids
 * produced with the model's own tokenizer. Calls on one embedding handle must not overlap. */
#ifndef ZELKO_EMBEDDING_H
#define ZELKO_EMBEDDING_H

#include "zelko/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zelko_EmbeddingPooling {
    ZELKO_POOLING_DEFAULT = 0, /* the model's own pooling type */
    ZELKO_POOLING_CLS = 1,
    ZELKO_POOLING_MEAN = 2,
    ZELKO_POOLING_LAST = 3
} zelko_EmbeddingPooling;

typedef struct zelko_EmbeddingCreateInput {
    const char* model_path;  /* GGUF file, required; llama_cpp checks its metadata as for an LLM */
    const char* plugin_id;   /* required */
    const char* device;      /* empty: default placement; "cpu"; or a device name that must exist, or a
                                list with weights as zelko_LlmCreateInput's device */
    int32_t pooling;         /* zelko_EmbeddingPooling, 0 to 3 */
    bool normalize;          /* scale every vector to unit length */
    const char* output_name; /* the llama.cpp back-end refuses a non-empty value */
} zelko_EmbeddingCreateInput;

typedef struct zelko_EmbeddingEncodeInput {
    const int64_t* input_ids;      /* batch_size x seq_len ids, row after row; required */
    const int64_t* attention_mask; /* optional, same shape; 0 drops the token */
    const void* reserved_ptr0;
    int32_t batch_size;            /* > 0 */
    int32_t seq_len;               /* > 0; batch_size x seq_len <= 2147483647 */
} zelko_EmbeddingEncodeInput;

typedef struct zelko_EmbeddingEncodeOutput {
    float* vectors; /* rows x dim floats, heap block, zelko_free; rows x dim above what a 64-bit size
                       holds, or an allocation that fails, gives ZELKO_ERROR_OUT_OF_MEMORY */
    int32_t rows;
    int32_t dim;
} zelko_EmbeddingEncodeOutput;

/* Query and documents are plain text: special-token text in them ("[SEP]") stays text, and a model's
 * rerank template has its own "{query}" and "{document}" filled in once each, never inside caller text. */
typedef struct zelko_EmbeddingRerankInput {
    const char* query;             /* required, non-empty */
    const char* const* documents;  /* document_count non-empty texts */
    int32_t document_count;        /* > 0 */
} zelko_EmbeddingRerankInput;

typedef struct zelko_EmbeddingRerankOutput {
    float* scores; /* one per document, in order; heap block, zelko_free */
    int32_t count;
} zelko_EmbeddingRerankOutput;

typedef struct zelko_EmbeddingRuntimeStats {
    int64_t model_bytes;      /* -1 without a model */
    int64_t aux_memory_bytes; /* -1: not available */
    int64_t resident_bytes;   /* filled by the runtime */
    const char* device_label; /* owned by the back-end; valid until the next create or destroy */
} zelko_EmbeddingRuntimeStats;

/* Status conventions, and the rules for handles in use, as for the LLM family (llm.h). */
ZELKO_API int zelko_embedding_create(const zelko_EmbeddingCreateInput* input, zelko_Embedding** out_handle);
ZELKO_API int zelko_embedding_destroy(zelko_Embedding* handle);
ZELKO_API int zelko_embedding_encode(zelko_Embedding* handle, const zelko_EmbeddingEncodeInput* input,
                                     zelko_EmbeddingEncodeOutput* output);
ZELKO_API int zelko_embedding_get_runtime_stats(zelko_Embedding* handle, zelko_EmbeddingRuntimeStats* output);
ZELKO_API int zelko_embedding_rerank(zelko_Embedding* handle, const zelko_EmbeddingRerankInput* input,
                                     zelko_EmbeddingRerankOutput* output);

ZELKO_PIN_SIZE(zelko_EmbeddingCreateInput, 40);
ZELKO_PIN_OFFSET(zelko_EmbeddingCreateInput, plugin_id, 8);
ZELKO_PIN_OFFSET(zelko_EmbeddingCreateInput, device, 16);
ZELKO_PIN_OFFSET(zelko_EmbeddingCreateInput, pooling, 24);
ZELKO_PIN_OFFSET(zelko_EmbeddingCreateInput, normalize, 28);
ZELKO_PIN_OFFSET(zelko_EmbeddingCreateInput, output_name, 32);
ZELKO_PIN_SIZE(zelko_EmbeddingEncodeInput, 32);
ZELKO_PIN_OFFSET(zelko_EmbeddingEncodeInput, attention_mask, 8);
ZELKO_PIN_OFFSET(zelko_EmbeddingEncodeInput, reserved_ptr0, 16);
ZELKO_PIN_OFFSET(zelko_EmbeddingEncodeInput, batch_size, 24);
ZELKO_PIN_OFFSET(zelko_EmbeddingEncodeInput, seq_len, 28);
ZELKO_PIN_SIZE(zelko_EmbeddingEncodeOutput, 16);
ZELKO_PIN_OFFSET(zelko_EmbeddingEncodeOutput, rows, 8);
ZELKO_PIN_OFFSET(zelko_EmbeddingEncodeOutput, dim, 12);
ZELKO_PIN_SIZE(zelko_EmbeddingRerankInput, 24);
ZELKO_PIN_OFFSET(zelko_EmbeddingRerankInput, documents, 8);
ZELKO_PIN_OFFSET(zelko_EmbeddingRerankInput, document_count, 16);
ZELKO_PIN_SIZE(zelko_EmbeddingRerankOutput, 16);
ZELKO_PIN_OFFSET(zelko_EmbeddingRerankOutput, count, 8);
ZELKO_PIN_SIZE(zelko_EmbeddingRuntimeStats, 32);
ZELKO_PIN_OFFSET(zelko_EmbeddingRuntimeStats, aux_memory_bytes, 8);
ZELKO_PIN_OFFSET(zelko_EmbeddingRuntimeStats, resident_bytes, 16);
ZELKO_PIN_OFFSET(zelko_EmbeddingRuntimeStats, device_label, 24);

#ifdef __cplusplus
}
#endif
#endif /* ZELKO_EMBEDDING_H */
