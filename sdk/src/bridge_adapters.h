// Adapters that turn a plug-in's C tables back into the back-end interfaces. Each owns its table and calls
// the table's destroy(self) exactly once when destroyed; a function the plug-in left out (null, or an
// optional field beyond struct_size) answers with the ABI's fallback instead. Table functions never throw.
//
// Every object made from a plug-in keeps the plug-in itself alive (`keep_alive`, a share of the slot that
// holds the library and package), so the package and library outlive each model table they produced.
#pragma once

#include <cstdint>
#include <memory>

#include "zelko/internal/backend.h"

namespace zelko::bridge {

using KeepAlive = std::shared_ptr<const void>;

class TablePackage final : public BackendPackage {
public:
    // `owner` is handed (as a KeepAlive) to every model adapter made here; it may be empty.
    TablePackage(zelko_PluginTable* table, std::weak_ptr<const void> owner) noexcept;
    ~TablePackage() override;
    TablePackage(const TablePackage&) = delete;
    TablePackage& operator=(const TablePackage&) = delete;

    const char* version() override;
    std::uint32_t modalities() override;
    int get_device_list(const zelko_GetDeviceListInput* input, zelko_GetDeviceListOutput* output) override;
    // ZELKO_ERROR_PARAM_NOT_SUPPORTED when the table's struct_size stops before the slot or it is null.
    int get_device_memory(const zelko_GetDeviceMemoryInput* input, zelko_GetDeviceMemoryOutput* output) override;
    // New adapters owned by the caller, or null when the plug-in offers no such back-end or its table is
    // shorter than the contract's minimum.
    LlmBackend* create_llm() override;
    VlmBackend* create_vlm() override;
    EmbeddingBackend* create_embedding() override;

private:
    zelko_PluginTable* table_;
    std::weak_ptr<const void> owner_;
};

class TableLlm final : public LlmBackend {
public:
    TableLlm(zelko_LlmTable* table, KeepAlive keep_alive) noexcept;
    ~TableLlm() override;
    TableLlm(const TableLlm&) = delete;
    TableLlm& operator=(const TableLlm&) = delete;

    int create(const zelko_LlmCreateInput* input) override;
    int reset() override;
    int save_kv_cache(const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* output) override;
    int load_kv_cache(const zelko_KvCacheLoadInput* input, zelko_KvCacheLoadOutput* output) override;
    int apply_chat_template(const zelko_LlmApplyChatTemplateInput* input,
                            zelko_LlmApplyChatTemplateOutput* output) override;
    int generate(const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) override;
    int get_model_info(zelko_LlmModelInfo* output) override;
    int get_runtime_stats(zelko_LlmRuntimeStats* output) override;
    int render_chat(const zelko_LlmRenderChatInput* input, zelko_LlmRenderChatOutput* output) override;
    int chat(const zelko_LlmChatInput* input, zelko_LlmChatOutput* output) override;
    int tokenize(const zelko_LlmTokenizeInput* input, zelko_LlmTokenizeOutput* output) override;

private:
    zelko_LlmTable* table_;
    KeepAlive keep_alive_;  // released after the table's destroy has run
};

class TableVlm final : public VlmBackend {
public:
    TableVlm(zelko_VlmTable* table, KeepAlive keep_alive) noexcept;
    ~TableVlm() override;
    TableVlm(const TableVlm&) = delete;
    TableVlm& operator=(const TableVlm&) = delete;

    int create(const zelko_VlmCreateInput* input) override;
    int reset() override;
    int apply_chat_template(const zelko_VlmApplyChatTemplateInput* input,
                            zelko_VlmApplyChatTemplateOutput* output) override;
    int generate(const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) override;
    int get_capabilities(zelko_VlmCapabilities* output) override;
    int get_runtime_stats(zelko_VlmRuntimeStats* output) override;

private:
    zelko_VlmTable* table_;
    KeepAlive keep_alive_;
};

class TableEmbedding final : public EmbeddingBackend {
public:
    TableEmbedding(zelko_EmbeddingTable* table, KeepAlive keep_alive) noexcept;
    ~TableEmbedding() override;
    TableEmbedding(const TableEmbedding&) = delete;
    TableEmbedding& operator=(const TableEmbedding&) = delete;

    int create(const zelko_EmbeddingCreateInput* input) override;
    int encode(const zelko_EmbeddingEncodeInput* input, zelko_EmbeddingEncodeOutput* output) override;
    int get_runtime_stats(zelko_EmbeddingRuntimeStats* output) override;
    int rerank(const zelko_EmbeddingRerankInput* input, zelko_EmbeddingRerankOutput* output) override;

private:
    zelko_EmbeddingTable* table_;
    KeepAlive keep_alive_;
};

}  // namespace zelko::bridge
