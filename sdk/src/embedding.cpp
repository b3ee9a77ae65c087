// The C entry points of the embedding family.
#include <cstdint>

#include "bridge_support.h"
#include "entry_checks.h"
#include "platform.h"
#include "zelko/internal/logging.h"

using zelko::EmbeddingBackend;
namespace bridge = zelko::bridge;

// Checks run from the outside in: the out pointer, the record, then its fields. The handle is
// nulled as soon as it can be written, so a refused call cannot leave an old value in it.
int zelko_embedding_create(const zelko_EmbeddingCreateInput* input, zelko_Embedding** out_handle) {
    constexpr const char* kOp = "embedding.create";
    if (out_handle == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "out_handle is NULL");
    *out_handle = nullptr;
    if (input == nullptr || !bridge::non_empty(input->model_path) || !bridge::non_empty(input->plugin_id)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input, model_path or plugin_id is NULL or empty");
    }
    // Read unsigned, so negative values fail the same test.
    if (static_cast<std::uint32_t>(input->pooling) > ZELKO_POOLING_LAST) {
        // For example, a pooling of -1 reads as 4294967295 and ends up here, just like a value one
        // past the last.
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "pooling is not a zelko_EmbeddingPooling value");
    }
    // Traced only after the checks, so the record is known to be non-null here.
    ZELKO_TRACE("{}", input);
    return bridge::open_backend<EmbeddingBackend>(kOp, input, out_handle);
}

int zelko_embedding_destroy(zelko_Embedding* handle) {
    ZELKO_TRACE("embedding.destroy");
    return bridge::close_backend<EmbeddingBackend>("embedding.destroy", handle);
}

// The output is zeroed before the input is looked at, so a caller that ignores the status of a
// refused call reads zeros and not leftovers.
int zelko_embedding_encode(zelko_Embedding* handle, const zelko_EmbeddingEncodeInput* input,
                           zelko_EmbeddingEncodeOutput* output) {
    constexpr const char* kOp = "embedding.encode";
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    *output = zelko_EmbeddingEncodeOutput{};
    // Only the pointer and the signs can be tested here; the record's array length is taken on the
    // caller's word. A batch of 1 with a sequence of 1 is the smallest accepted shape.
    if (input == nullptr || input->input_ids == nullptr || input->batch_size <= 0 || input->seq_len <= 0) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp,
                              "input or input_ids is NULL, or batch_size or seq_len is not positive");
    }
    return bridge::call_backend<EmbeddingBackend>(
        "embedding.encode", ZELKO_ERROR_EMBEDDING_INFERENCE, handle,
        [&](EmbeddingBackend& backend) { return backend.encode(input, output); });
}

int zelko_embedding_get_runtime_stats(zelko_Embedding* handle, zelko_EmbeddingRuntimeStats* output) {
    if (output == nullptr) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "embedding.get_runtime_stats", "output is NULL");
    }
    // Preset for a call that fails before the back-end fills the record. The -1 marks a size as
    // unknown, which a 0 could not do.
    output->model_bytes = -1;
    output->aux_memory_bytes = -1;
    output->resident_bytes = 0;
    output->device_label = nullptr;
    return bridge::call_backend<EmbeddingBackend>("embedding.get_runtime_stats", ZELKO_ERROR_UNKNOWN, handle,
                                                  [&](EmbeddingBackend& backend) {
                                                      // The status is held back so that the resident size
                                                      // is filled in even when the back-end reports a
                                                      // failure. Being written last, it also replaces
                                                      // whatever the back-end put in that field.
                                                      // `resident_set_bytes` takes no handle, so the
                                                      // figure is not specific to this model.
                                                      const int status = backend.get_runtime_stats(output);
                                                      output->resident_bytes = zelko::resident_set_bytes();
                                                      return status;
                                                  });
}

int zelko_embedding_rerank(zelko_Embedding* handle, const zelko_EmbeddingRerankInput* input,
                           zelko_EmbeddingRerankOutput* output) {
    constexpr const char* kOp = "embedding.rerank";
    if (output == nullptr) return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "output is NULL");
    // Cleared first, so the pair is consistent on a refused call: no array and a count of 0.
    output->scores = nullptr;
    output->count = 0;
    if (input == nullptr || !bridge::non_empty(input->query)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp, "input or its query is NULL or empty");
    }
    // The order matters: `all_non_empty` reads the array without testing the pointer, and it
    // returns true for a count of 0, so the two tests before it are what reject a null array and
    // an empty list. One bad text refuses the whole call: with "a", "" and "b" nothing is scored.
    if (input->documents == nullptr || input->document_count <= 0 ||
        !bridge::all_non_empty(input->documents, input->document_count)) {
        return bridge::refuse(ZELKO_ERROR_INVALID_INPUT, kOp,
                              "documents is NULL, document_count is not positive, or a document is NULL or empty");
    }
    ZELKO_TRACE("embedding.rerank");
    return bridge::call_backend<EmbeddingBackend>(
        "embedding.rerank", ZELKO_ERROR_EMBEDDING_INFERENCE, handle,
        [&](EmbeddingBackend& backend) { return backend.rerank(input, output); });
}
