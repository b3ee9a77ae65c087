// Placeholder until the embedding back-end lands: refuses every operation.
#pragma once

#include "zelko/internal/backend.h"

namespace zelko::llama_plugin {

// Each operation returns ZELKO_ERROR_NOT_SUPPORTED without looking at its arguments, so null
// records are accepted and output records keep whatever they held. No state is kept, and the order
// of calls makes no difference.
class LlamaCppEmbedding final : public EmbeddingBackend {
public:
    int create(const zelko_EmbeddingCreateInput*) override { return ZELKO_ERROR_NOT_SUPPORTED; }
    int encode(const zelko_EmbeddingEncodeInput*, zelko_EmbeddingEncodeOutput*) override {
        return ZELKO_ERROR_NOT_SUPPORTED;
    }
    int get_runtime_stats(zelko_EmbeddingRuntimeStats*) override { return ZELKO_ERROR_NOT_SUPPORTED; }
    int rerank(const zelko_EmbeddingRerankInput*, zelko_EmbeddingRerankOutput*) override {
        return ZELKO_ERROR_NOT_SUPPORTED;
    }
};

}  // namespace zelko::llama_plugin
