// The four interfaces through which both libraries drive the model families. The plug-in implements them
// with its real back-ends and exports them as C tables; the runtime wraps each table it receives in an
// adapter with the same interface. An instance is created empty and becomes usable through `create`.
// Every operation returns a status code of the C interface and never throws.
#pragma once

#include <cstdint>

#include "zelko/plugin_abi.h"

namespace zelko {

class LlmBackend {
public:
    virtual ~LlmBackend() = default;
    virtual int create(const zelko_LlmCreateInput* input) = 0;
    virtual int reset() = 0;
    virtual int save_kv_cache(const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* output) = 0;
    virtual int load_kv_cache(const zelko_KvCacheLoadInput* input, zelko_KvCacheLoadOutput* output) = 0;
    virtual int apply_chat_template(const zelko_LlmApplyChatTemplateInput* input,
                                    zelko_LlmApplyChatTemplateOutput* output) = 0;
    virtual int generate(const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) = 0;
    virtual int get_model_info(zelko_LlmModelInfo* output) = 0;
    virtual int get_runtime_stats(zelko_LlmRuntimeStats* output) = 0;
    // (optional) A chat given as JSON; without it ZELKO_ERROR_PARAM_NOT_SUPPORTED.
    virtual int render_chat(const zelko_LlmRenderChatInput* /*input*/, zelko_LlmRenderChatOutput* /*output*/) {
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    // (optional) Chat with tools; without it ZELKO_ERROR_PARAM_NOT_SUPPORTED, as a table without the slot.
    virtual int chat(const zelko_LlmChatInput* /*input*/, zelko_LlmChatOutput* /*output*/) {
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    virtual int tokenize(const zelko_LlmTokenizeInput* input, zelko_LlmTokenizeOutput* output) = 0;
};

class VlmBackend {
public:
    virtual ~VlmBackend() = default;
    virtual int create(const zelko_VlmCreateInput* input) = 0;
    virtual int reset() = 0;
    virtual int apply_chat_template(const zelko_VlmApplyChatTemplateInput* input,
                                    zelko_VlmApplyChatTemplateOutput* output) = 0;
    virtual int generate(const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) = 0;
    virtual int get_capabilities(zelko_VlmCapabilities* output) = 0;
    virtual int get_runtime_stats(zelko_VlmRuntimeStats* output) = 0;
};

class EmbeddingBackend {
public:
    virtual ~EmbeddingBackend() = default;
    virtual int create(const zelko_EmbeddingCreateInput* input) = 0;
    virtual int encode(const zelko_EmbeddingEncodeInput* input, zelko_EmbeddingEncodeOutput* output) = 0;
    virtual int get_runtime_stats(zelko_EmbeddingRuntimeStats* output) = 0;
    virtual int rerank(const zelko_EmbeddingRerankInput* input, zelko_EmbeddingRerankOutput* output) = 0;
};

// A plug-in's factory of back-ends. The create_* results are new instances owned by the caller, or null
// when the plug-in offers no back-end of that kind.
class BackendPackage {
public:
    virtual ~BackendPackage() = default;
    virtual const char* version() = 0;
    virtual std::uint32_t modalities() = 0;
    virtual int get_device_list(const zelko_GetDeviceListInput* input, zelko_GetDeviceListOutput* output) = 0;
    // Called with both records and both texts checked and the output cleared.
    virtual int get_device_memory(const zelko_GetDeviceMemoryInput* input, zelko_GetDeviceMemoryOutput* output) = 0;
    virtual LlmBackend* create_llm() = 0;
    virtual VlmBackend* create_vlm() = 0;
    virtual EmbeddingBackend* create_embedding() = 0;
};

}  // namespace zelko
