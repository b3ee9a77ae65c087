// Owning wrappers for the llama.cpp objects every back-end of the plug-in uses.
#pragma once

#include <llama.h>

#include <cstdint>
#include <memory>

namespace zelko::llama_plugin {

struct ModelDeleter {
    void operator()(llama_model* model) const noexcept {
        if (model) llama_model_free(model);
    }
};
struct ContextDeleter {
    void operator()(llama_context* context) const noexcept {
        if (context) llama_free(context);
    }
};
struct SamplerDeleter {
    void operator()(llama_sampler* sampler) const noexcept {
        if (sampler) llama_sampler_free(sampler);
    }
};

using ModelPtr = std::unique_ptr<llama_model, ModelDeleter>;
using ContextPtr = std::unique_ptr<llama_context, ContextDeleter>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// Owns a batch made with llama_batch_init and frees it with llama_batch_free.
class BatchGuard {
public:
    BatchGuard(std::int32_t n_tokens, std::int32_t embd, std::int32_t n_seq_max)
        : batch(llama_batch_init(n_tokens, embd, n_seq_max)) {}
    ~BatchGuard() { llama_batch_free(batch); }
    BatchGuard(const BatchGuard&) = delete;
    BatchGuard& operator=(const BatchGuard&) = delete;

    llama_batch batch;
};

}  // namespace zelko::llama_plugin
