// Placeholder until the VLM back-end lands: refuses every operation.
#pragma once

#include "zelko/internal/backend.h"

namespace zelko::llama_plugin {

// Each override returns ZELKO_ERROR_NOT_SUPPORTED at once, without reading its input or writing
// its output. Null pointers are therefore accepted, and an output struct keeps whatever the caller
// had in it, so a caller must test the status before using one.
class LlamaCppVlm final : public VlmBackend {
public:
    int create(const zelko_VlmCreateInput*) override { return ZELKO_ERROR_NOT_SUPPORTED; }
    int reset() override { return ZELKO_ERROR_NOT_SUPPORTED; }
    int apply_chat_template(const zelko_VlmApplyChatTemplateInput*, zelko_VlmApplyChatTemplateOutput*) override {
        return ZELKO_ERROR_NOT_SUPPORTED;
    }
    int generate(const zelko_VlmGenerateInput*, zelko_VlmGenerateOutput*) override {
        return ZELKO_ERROR_NOT_SUPPORTED;
    }
    int get_capabilities(zelko_VlmCapabilities*) override { return ZELKO_ERROR_NOT_SUPPORTED; }
    int get_runtime_stats(zelko_VlmRuntimeStats*) override { return ZELKO_ERROR_NOT_SUPPORTED; }
};

}  // namespace zelko::llama_plugin
