/* zelko plug-in ABI. A plug-in library exports three entry points (C linkage, no arguments):
 *
 *   uint32_t           zelko_plugin_abi_version(void);  must return ZELKO_PLUGIN_ABI_VERSION
 *   const char*        zelko_plugin_id(void);           non-empty id owned by the plug-in (copied at once)
 *   zelko_PluginTable* zelko_plugin_open(void);         a new package table, or NULL; the runtime owns it
 *
 * Every table starts with struct_size (the bytes the plug-in filled) and self (passed back as the first
 * argument of each function). Tables grow by appending optional fields; the runtime reads a trailing field
 * only when struct_size covers it and refuses a table shorter than its minimum. A NULL function means
 * "not implemented". No exception may leave a table function or entry point. Tables are released by the
 * runtime calling their destroy(self) exactly once; heap blocks placed in output records come from the C
 * runtime heap shared with the application. */
#ifndef ZELKO_PLUGIN_ABI_H
#define ZELKO_PLUGIN_ABI_H

#include "zelko/zelko.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKO_PLUGIN_ABI_VERSION 4u

#define ZELKO_PLUGIN_TABLE_MIN_SIZE 64u
#define ZELKO_LLM_TABLE_MIN_SIZE 88u
#define ZELKO_VLM_TABLE_MIN_SIZE 64u
#define ZELKO_EMBEDDING_TABLE_MIN_SIZE 48u

typedef struct zelko_LlmTable {
    uint64_t struct_size; /* 112; at least 88 */
    void* self;
    int (*create)(void* self, const zelko_LlmCreateInput* input);
    int (*reset)(void* self);
    int (*save_kv_cache)(void* self, const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* output);
    int (*load_kv_cache)(void* self, const zelko_KvCacheLoadInput* input, zelko_KvCacheLoadOutput* output);
    int (*apply_chat_template)(void* self, const zelko_LlmApplyChatTemplateInput* input,
                               zelko_LlmApplyChatTemplateOutput* output);
    int (*generate)(void* self, const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output);
    int (*get_model_info)(void* self, zelko_LlmModelInfo* output);
    int (*get_runtime_stats)(void* self, zelko_LlmRuntimeStats* output);
    void (*destroy)(void* self);
    /* struct_size >= 96 */
    int (*render_chat)(void* self, const zelko_LlmRenderChatInput* input, zelko_LlmRenderChatOutput* output);
    /* struct_size >= 104 */
    int (*chat)(void* self, const zelko_LlmChatInput* input, zelko_LlmChatOutput* output);
    /* struct_size >= 112; without it zelko_llm_tokenize gives ZELKO_ERROR_NOT_SUPPORTED */
    int (*tokenize)(void* self, const zelko_LlmTokenizeInput* input, zelko_LlmTokenizeOutput* output);
} zelko_LlmTable;

typedef struct zelko_VlmTable {
    uint64_t struct_size; /* 72; at least 64 */
    void* self;
    int (*create)(void* self, const zelko_VlmCreateInput* input);
    int (*reset)(void* self);
    int (*apply_chat_template)(void* self, const zelko_VlmApplyChatTemplateInput* input,
                               zelko_VlmApplyChatTemplateOutput* output);
    int (*generate)(void* self, const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output);
    int (*get_capabilities)(void* self, zelko_VlmCapabilities* output);
    void (*destroy)(void* self);
    /* struct_size >= 72 */
    int (*get_runtime_stats)(void* self, zelko_VlmRuntimeStats* output);
} zelko_VlmTable;

typedef struct zelko_EmbeddingTable {
    uint64_t struct_size; /* 56; at least 48 */
    void* self;
    int (*create)(void* self, const zelko_EmbeddingCreateInput* input);
    int (*encode)(void* self, const zelko_EmbeddingEncodeInput* input, zelko_EmbeddingEncodeOutput* output);
    int (*get_runtime_stats)(void* self, zelko_EmbeddingRuntimeStats* output);
    void (*destroy)(void* self);
    /* struct_size >= 56 */
    int (*rerank)(void* self, const zelko_EmbeddingRerankInput* input, zelko_EmbeddingRerankOutput* output);
} zelko_EmbeddingTable;

typedef struct zelko_PluginTable {
    uint64_t struct_size; /* 80; at least 64 */
    void* self;
    const char* (*version)(void* self);
    int (*get_device_list)(void* self, const zelko_GetDeviceListInput* input, zelko_GetDeviceListOutput* output);
    zelko_LlmTable* (*create_llm)(void* self);
    zelko_VlmTable* (*create_vlm)(void* self);
    zelko_EmbeddingTable* (*create_embedding)(void* self);
    void (*destroy)(void* self);
    /* struct_size >= 68 */
    uint32_t modalities;
    /* struct_size >= 80 (optional; without it zelko_get_device_memory gives ZELKO_ERROR_PARAM_NOT_SUPPORTED).
     * The runtime has checked both records and both texts and cleared the output. ZELKO_ERROR_INVALID_INPUT
     * means that the plug-in has no device of that name. */
    int (*get_device_memory)(void* self, const zelko_GetDeviceMemoryInput* input,
                             zelko_GetDeviceMemoryOutput* output);
} zelko_PluginTable;

typedef uint32_t (*zelko_PluginAbiVersionFn)(void);

ZELKO_PIN_SIZE(zelko_PluginTable, 80);
ZELKO_PIN_OFFSET(zelko_PluginTable, self, 8);
ZELKO_PIN_OFFSET(zelko_PluginTable, version, 16);
ZELKO_PIN_OFFSET(zelko_PluginTable, get_device_list, 24);
ZELKO_PIN_OFFSET(zelko_PluginTable, create_llm, 32);
ZELKO_PIN_OFFSET(zelko_PluginTable, create_vlm, 40);
ZELKO_PIN_OFFSET(zelko_PluginTable, create_embedding, 48);
ZELKO_PIN_OFFSET(zelko_PluginTable, destroy, 56);
ZELKO_PIN_OFFSET(zelko_PluginTable, modalities, 64);
ZELKO_PIN_OFFSET(zelko_PluginTable, get_device_memory, 72);
ZELKO_PIN_SIZE(zelko_LlmTable, 112);
ZELKO_PIN_OFFSET(zelko_LlmTable, create, 16);
ZELKO_PIN_OFFSET(zelko_LlmTable, reset, 24);
ZELKO_PIN_OFFSET(zelko_LlmTable, save_kv_cache, 32);
ZELKO_PIN_OFFSET(zelko_LlmTable, load_kv_cache, 40);
ZELKO_PIN_OFFSET(zelko_LlmTable, apply_chat_template, 48);
ZELKO_PIN_OFFSET(zelko_LlmTable, generate, 56);
ZELKO_PIN_OFFSET(zelko_LlmTable, get_model_info, 64);
ZELKO_PIN_OFFSET(zelko_LlmTable, get_runtime_stats, 72);
ZELKO_PIN_OFFSET(zelko_LlmTable, destroy, 80);
ZELKO_PIN_OFFSET(zelko_LlmTable, render_chat, 88);
ZELKO_PIN_OFFSET(zelko_LlmTable, chat, 96);
ZELKO_PIN_OFFSET(zelko_LlmTable, tokenize, 104);
ZELKO_PIN_SIZE(zelko_VlmTable, 72);
ZELKO_PIN_OFFSET(zelko_VlmTable, create, 16);
ZELKO_PIN_OFFSET(zelko_VlmTable, reset, 24);
ZELKO_PIN_OFFSET(zelko_VlmTable, apply_chat_template, 32);
ZELKO_PIN_OFFSET(zelko_VlmTable, generate, 40);
ZELKO_PIN_OFFSET(zelko_VlmTable, get_capabilities, 48);
ZELKO_PIN_OFFSET(zelko_VlmTable, destroy, 56);
ZELKO_PIN_OFFSET(zelko_VlmTable, get_runtime_stats, 64);
ZELKO_PIN_SIZE(zelko_EmbeddingTable, 56);
ZELKO_PIN_OFFSET(zelko_EmbeddingTable, create, 16);
ZELKO_PIN_OFFSET(zelko_EmbeddingTable, encode, 24);
ZELKO_PIN_OFFSET(zelko_EmbeddingTable, get_runtime_stats, 32);
ZELKO_PIN_OFFSET(zelko_EmbeddingTable, destroy, 40);
ZELKO_PIN_OFFSET(zelko_EmbeddingTable, rerank, 48);

#ifdef __cplusplus
}
#endif
#endif /* ZELKO_PLUGIN_ABI_H */
