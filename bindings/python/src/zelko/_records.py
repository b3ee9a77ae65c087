"""ctypes mirrors of the records in sdk/include/zelko/*.h, field for field (x86-64 layouts).

The tests compare every size and offset here with the ZELKO_PIN_SIZE / ZELKO_PIN_OFFSET lines of the
headers, which the C compiler checks on its side.
"""
from __future__ import annotations

from ctypes import (CFUNCTYPE, POINTER, Structure, c_bool, c_char_p, c_double, c_float, c_int, c_int32,
                    c_int64, c_uint32, c_uint64, c_void_p)

# ---- Status codes (common.h) --------------------------------------------------------------------------
SUCCESS = 0
STATUS_NAMES: dict[int, str] = {
    0: "ZELKO_SUCCESS",
    -1000: "ZELKO_ERROR_UNKNOWN",
    -1001: "ZELKO_ERROR_INVALID_INPUT",
    -1002: "ZELKO_ERROR_UNKNOWN_DEVICE",
    -1003: "ZELKO_ERROR_OUT_OF_MEMORY",
    -1004: "ZELKO_ERROR_FILE_NOT_FOUND",
    -1005: "ZELKO_ERROR_NOT_INITIALIZED",
    -1006: "ZELKO_ERROR_ALREADY_INITIALIZED",
    -1007: "ZELKO_ERROR_CANCELLED",
    -1008: "ZELKO_ERROR_NOT_SUPPORTED",
    -1009: "ZELKO_ERROR_PARAM_NOT_SUPPORTED",
    -1010: "ZELKO_ERROR_BUSY",
    -1100: "ZELKO_ERROR_NETWORK",
    -1101: "ZELKO_ERROR_HUB_AUTH_REQUIRED",
    -1102: "ZELKO_ERROR_HUB_MODEL_NOT_FOUND",
    -1103: "ZELKO_ERROR_HUB_RATE_LIMITED",
    -1104: "ZELKO_ERROR_HUB_SERVER",
    -1105: "ZELKO_ERROR_MANIFEST_PARSE",
    -1200: "ZELKO_ERROR_MODEL_LOAD",
    -1201: "ZELKO_ERROR_INVALID_MODEL_FORMAT",
    -1210: "ZELKO_ERROR_PLUGIN_LOAD",
    -1211: "ZELKO_ERROR_INVALID_PLUGIN",
    -1300: "ZELKO_ERROR_TOKENIZATION",
    -1301: "ZELKO_ERROR_CONTEXT_LENGTH",
    -1310: "ZELKO_ERROR_GENERATION",
    -1311: "ZELKO_ERROR_PROMPT_TOO_LONG",
    -1400: "ZELKO_ERROR_IMAGE_LOAD",
    -1401: "ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT",
    -1410: "ZELKO_ERROR_AUDIO_LOAD",
    -1411: "ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT",
    -1420: "ZELKO_ERROR_MULTIMODAL_GENERATION",
    -1500: "ZELKO_ERROR_EMBEDDING_INFERENCE",
    -1501: "ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID",
}
STATUS_CODES: dict[str, int] = {name: code for code, name in STATUS_NAMES.items()}

# ---- Logging -------------------------------------------------------------------------------------------
LOG_TRACE, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR = 0, 1, 2, 3, 4
zelko_LogLevel = c_int
zelko_LogSink = CFUNCTYPE(None, c_int, c_char_p)

MODALITY_LLM, MODALITY_VLM, MODALITY_EMBEDDING = 1, 2, 4

POOLING_DEFAULT, POOLING_CLS, POOLING_MEAN, POOLING_LAST = 0, 1, 2, 3

MEDIA_TAG_IMAGE = "<__zelko_image__>"
MEDIA_TAG_AUDIO = "<__zelko_audio__>"


# ---- Runtime-level queries (common.h) ------------------------------------------------------------------
class zelko_GetDeviceListInput(Structure):
    _fields_ = [("plugin_id", c_char_p)]


class zelko_GetDeviceListOutput(Structure):
    _fields_ = [
        ("device_names", POINTER(c_char_p)),
        ("device_descriptions", POINTER(c_char_p)),
        ("device_count", c_uint32),
    ]


class zelko_GetDeviceMemoryInput(Structure):
    _fields_ = [("plugin_id", c_char_p), ("device_name", c_char_p)]


class zelko_GetDeviceMemoryOutput(Structure):
    _fields_ = [("total_bytes", c_uint64), ("free_bytes", c_uint64), ("reserved", c_uint64 * 2)]


class zelko_GetPluginListOutput(Structure):
    _fields_ = [("plugin_ids", POINTER(c_char_p)), ("plugin_count", c_uint32)]


class zelko_ResolveDeviceInput(Structure):
    _fields_ = [("plugin_id", c_char_p), ("device_alias", c_char_p), ("n_gpu_layers", c_int32)]


class zelko_ResolveDeviceOutput(Structure):
    # Heap strings owned by the caller: kept as raw addresses so they can be handed to zelko_free.
    _fields_ = [("device", c_void_p), ("n_gpu_layers", c_int32), ("note", c_void_p)]


# ---- LLM (llm.h) ---------------------------------------------------------------------------------------
class zelko_LlmCreateInput(Structure):
    _fields_ = [
        ("model_path", c_char_p),
        ("mmproj_path", c_char_p),
        ("n_ctx", c_int32),
        ("n_threads", c_int32),
        ("n_threads_batch", c_int32),
        ("n_batch", c_int32),
        ("n_ubatch", c_int32),
        ("n_seq_max", c_int32),
        ("n_gpu_layers", c_int32),
        ("chat_template_path", c_char_p),
        ("chat_template", c_char_p),
        ("reserved_ptr0", c_void_p),
        ("plugin_id", c_char_p),
        ("device", c_char_p),
    ]


zelko_TokenCallback = CFUNCTYPE(c_bool, c_char_p, c_void_p)


class zelko_SamplerConfig(Structure):
    _fields_ = [
        ("temperature", c_float),
        ("top_p", c_float),
        ("top_k", c_int32),
        ("min_p", c_float),
        ("repeat_penalty", c_float),
        ("presence_penalty", c_float),
        ("frequency_penalty", c_float),
        ("seed", c_int32),
        ("grammar_path", c_char_p),
        ("grammar", c_char_p),
        ("json_mode", c_bool),
        ("json_schema", c_char_p),
    ]


class zelko_GenerationConfig(Structure):
    _fields_ = [
        ("max_tokens", c_int32),
        ("stop", POINTER(c_char_p)),
        ("stop_count", c_int32),
        ("n_past", c_int32),
        ("sampler", POINTER(zelko_SamplerConfig)),
        ("image_paths", POINTER(c_char_p)),
        ("image_count", c_int32),
        ("reserved_i32", c_int32),
        ("audio_paths", POINTER(c_char_p)),
        ("audio_count", c_int32),
        ("reserved_flag1", c_bool),
        ("n_keep", c_int32),
    ]


class zelko_LlmGenerateInput(Structure):
    _fields_ = [
        ("prompt", c_char_p),
        ("config", POINTER(zelko_GenerationConfig)),
        ("on_token", zelko_TokenCallback),
        ("user_data", c_void_p),
        ("tokens", POINTER(c_int32)),
        ("token_count", c_int32),
    ]


class zelko_LlmGenerateOutput(Structure):
    _fields_ = [
        ("text", c_void_p),  # heap block, zelko_free
        ("time_to_first_token_us", c_int64),
        ("prompt_time_us", c_int64),
        ("decode_time_us", c_int64),
        ("prompt_tokens", c_int64),
        ("generated_tokens", c_int64),
        ("reserved_count", c_int64),
        ("prompt_tokens_per_second", c_double),
        ("decode_tokens_per_second", c_double),
        ("decode_us_per_count", c_double),
        ("stop_reason", c_char_p),  # static
    ]


zelko_ChatEventCallback = CFUNCTYPE(c_bool, c_int32, c_char_p, c_void_p)


class zelko_LlmChatInput(Structure):
    _fields_ = [
        ("messages", c_char_p),
        ("tools", c_char_p),
        ("tool_choice", c_char_p),
        ("template_variables", c_char_p),
        ("config", POINTER(zelko_GenerationConfig)),
        ("on_event", zelko_ChatEventCallback),
        ("user_data", c_void_p),
        ("single_tool_call", c_bool),
    ]


class zelko_LlmChatOutput(Structure):
    _fields_ = [
        ("generation", zelko_LlmGenerateOutput),
        ("content", c_void_p),     # heap block, zelko_free
        ("reasoning", c_void_p),   # heap block, zelko_free
        ("tool_calls", c_void_p),  # heap block, zelko_free
        ("tool_call_count", c_int32),
        ("stop_reason", c_char_p),  # static
    ]


class zelko_LlmMessage(Structure):
    _fields_ = [("role", c_char_p), ("content", c_char_p)]


class zelko_LlmApplyChatTemplateInput(Structure):
    _fields_ = [
        ("messages", POINTER(zelko_LlmMessage)),
        ("message_count", c_int32),
        ("tools", c_char_p),
        ("reserved_flag0", c_bool),
        ("add_generation_prompt", c_bool),
    ]


class zelko_LlmApplyChatTemplateOutput(Structure):
    _fields_ = [("prompt", c_void_p)]  # heap block, zelko_free


class zelko_LlmRenderChatInput(Structure):
    _fields_ = [
        ("messages_json", c_char_p),
        ("tools_json", c_char_p),
        ("vars_json", c_char_p),
        ("chat_template", c_char_p),
        ("add_generation_prompt", c_bool),
    ]


class zelko_LlmRenderChatOutput(Structure):
    _fields_ = [("prompt", c_void_p)]  # heap block, zelko_free


class zelko_KvCacheSaveInput(Structure):
    _fields_ = [("path", c_char_p)]


class zelko_KvCacheLoadInput(Structure):
    _fields_ = [("path", c_char_p)]


class zelko_KvCacheSaveOutput(Structure):
    _fields_ = [("reserved_u64", c_uint64)]


class zelko_KvCacheLoadOutput(Structure):
    _fields_ = [("reserved_u64", c_uint64)]


class zelko_LlmModelInfo(Structure):
    _fields_ = [("vocab_size", c_int32), ("bos_token", c_int32), ("add_bos", c_int32), ("reserved", c_int32)]


class zelko_LlmRuntimeStats(Structure):
    _fields_ = [
        ("model_bytes", c_int64),
        ("state_bytes", c_int64),
        ("aux_memory_bytes", c_int64),
        ("resident_bytes", c_int64),
        ("device_label", c_char_p),
    ]


class zelko_LlmTokenizeInput(Structure):
    _fields_ = [("text", c_char_p), ("add_special", c_bool), ("parse_special", c_bool)]


class zelko_LlmTokenizeOutput(Structure):
    _fields_ = [("tokens", POINTER(c_int32)), ("count", c_int32)]  # tokens: heap block, zelko_free


# ---- VLM (vlm.h) ---------------------------------------------------------------------------------------
zelko_VlmCreateInput = zelko_LlmCreateInput


class zelko_VlmContentPart(Structure):
    _fields_ = [("type", c_char_p), ("text", c_char_p)]


class zelko_VlmMessage(Structure):
    _fields_ = [("role", c_char_p), ("parts", POINTER(zelko_VlmContentPart)), ("part_count", c_int64)]


class zelko_VlmApplyChatTemplateInput(Structure):
    _fields_ = [
        ("messages", POINTER(zelko_VlmMessage)),
        ("message_count", c_int32),
        ("tools", c_char_p),
        ("reserved_flag0", c_bool),
        ("grounding", c_bool),
    ]


class zelko_VlmApplyChatTemplateOutput(Structure):
    _fields_ = [("prompt", c_void_p)]  # heap block, zelko_free


class zelko_VlmGenerateInput(Structure):
    _fields_ = [
        ("prompt", c_char_p),
        ("config", POINTER(zelko_GenerationConfig)),
        ("on_token", zelko_TokenCallback),
        ("user_data", c_void_p),
    ]


zelko_VlmGenerateOutput = zelko_LlmGenerateOutput


class zelko_VlmCapabilities(Structure):
    _fields_ = [("supports_vision", c_bool), ("supports_audio", c_bool)]


zelko_VlmRuntimeStats = zelko_LlmRuntimeStats


# ---- Embedding (embedding.h) ---------------------------------------------------------------------------
zelko_EmbeddingPooling = c_int


class zelko_EmbeddingCreateInput(Structure):
    _fields_ = [
        ("model_path", c_char_p),
        ("plugin_id", c_char_p),
        ("device", c_char_p),
        ("pooling", c_int32),
        ("normalize", c_bool),
        ("output_name", c_char_p),
    ]


class zelko_EmbeddingEncodeInput(Structure):
    _fields_ = [
        ("input_ids", POINTER(c_int64)),
        ("attention_mask", POINTER(c_int64)),
        ("reserved_ptr0", c_void_p),
        ("batch_size", c_int32),
        ("seq_len", c_int32),
    ]


class zelko_EmbeddingEncodeOutput(Structure):
    _fields_ = [("vectors", POINTER(c_float)), ("rows", c_int32), ("dim", c_int32)]


class zelko_EmbeddingRerankInput(Structure):
    _fields_ = [("query", c_char_p), ("documents", POINTER(c_char_p)), ("document_count", c_int32)]


class zelko_EmbeddingRerankOutput(Structure):
    _fields_ = [("scores", POINTER(c_float)), ("count", c_int32)]


class zelko_EmbeddingRuntimeStats(Structure):
    _fields_ = [
        ("model_bytes", c_int64),
        ("aux_memory_bytes", c_int64),
        ("resident_bytes", c_int64),
        ("device_label", c_char_p),
    ]


# Every record of the public headers that this package mirrors, by its C name.
RECORDS: dict[str, type] = {
    name: value for name, value in dict(globals()).items()
    if name.startswith("zelko_") and isinstance(value, type) and issubclass(value, Structure)
}
RECORDS["zelko_LogLevel"] = c_int
RECORDS["zelko_EmbeddingPooling"] = c_int

# ---- Function prototypes: name -> (restype, argtypes) --------------------------------------------------
_H = c_void_p  # opaque handles
PROTOTYPES: dict[str, tuple] = {
    "zelko_init": (c_int, []),
    "zelko_deinit": (c_int, []),
    "zelko_version": (c_char_p, []),
    "zelko_set_log": (c_int, [zelko_LogSink]),
    "zelko_free": (None, [c_void_p]),
    "zelko_get_error_message": (c_char_p, [c_int]),
    "zelko_last_error_message": (c_char_p, []),
    "zelko_get_plugin_list": (c_int, [POINTER(zelko_GetPluginListOutput)]),
    "zelko_get_plugin_version": (c_char_p, [c_char_p]),
    "zelko_get_plugin_modalities": (c_int, [c_char_p, POINTER(c_uint32)]),
    "zelko_get_device_list": (c_int, [POINTER(zelko_GetDeviceListInput), POINTER(zelko_GetDeviceListOutput)]),
    "zelko_get_device_memory": (c_int, [POINTER(zelko_GetDeviceMemoryInput), POINTER(zelko_GetDeviceMemoryOutput)]),
    "zelko_resolve_device": (c_int, [POINTER(zelko_ResolveDeviceInput), POINTER(zelko_ResolveDeviceOutput)]),
    "zelko_llm_create": (c_int, [POINTER(zelko_LlmCreateInput), POINTER(_H)]),
    "zelko_llm_destroy": (c_int, [_H]),
    "zelko_llm_reset": (c_int, [_H]),
    "zelko_llm_save_kv_cache": (c_int, [_H, POINTER(zelko_KvCacheSaveInput), POINTER(zelko_KvCacheSaveOutput)]),
    "zelko_llm_load_kv_cache": (c_int, [_H, POINTER(zelko_KvCacheLoadInput), POINTER(zelko_KvCacheLoadOutput)]),
    "zelko_llm_apply_chat_template": (
        c_int, [_H, POINTER(zelko_LlmApplyChatTemplateInput), POINTER(zelko_LlmApplyChatTemplateOutput)]),
    "zelko_llm_generate": (c_int, [_H, POINTER(zelko_LlmGenerateInput), POINTER(zelko_LlmGenerateOutput)]),
    "zelko_llm_render_chat": (c_int, [_H, POINTER(zelko_LlmRenderChatInput), POINTER(zelko_LlmRenderChatOutput)]),
    "zelko_llm_chat": (c_int, [_H, POINTER(zelko_LlmChatInput), POINTER(zelko_LlmChatOutput)]),
    "zelko_llm_get_model_info": (c_int, [_H, POINTER(zelko_LlmModelInfo)]),
    "zelko_llm_get_runtime_stats": (c_int, [_H, POINTER(zelko_LlmRuntimeStats)]),
    "zelko_llm_tokenize": (c_int, [_H, POINTER(zelko_LlmTokenizeInput), POINTER(zelko_LlmTokenizeOutput)]),
    "zelko_vlm_create": (c_int, [POINTER(zelko_VlmCreateInput), POINTER(_H)]),
    "zelko_vlm_destroy": (c_int, [_H]),
    "zelko_vlm_reset": (c_int, [_H]),
    "zelko_vlm_apply_chat_template": (
        c_int, [_H, POINTER(zelko_VlmApplyChatTemplateInput), POINTER(zelko_VlmApplyChatTemplateOutput)]),
    "zelko_vlm_get_capabilities": (c_int, [_H, POINTER(zelko_VlmCapabilities)]),
    "zelko_vlm_generate": (c_int, [_H, POINTER(zelko_VlmGenerateInput), POINTER(zelko_VlmGenerateOutput)]),
    "zelko_vlm_get_runtime_stats": (c_int, [_H, POINTER(zelko_VlmRuntimeStats)]),
    "zelko_embedding_create": (c_int, [POINTER(zelko_EmbeddingCreateInput), POINTER(_H)]),
    "zelko_embedding_destroy": (c_int, [_H]),
    "zelko_embedding_encode": (
        c_int, [_H, POINTER(zelko_EmbeddingEncodeInput), POINTER(zelko_EmbeddingEncodeOutput)]),
    "zelko_embedding_get_runtime_stats": (c_int, [_H, POINTER(zelko_EmbeddingRuntimeStats)]),
    "zelko_embedding_rerank": (
        c_int, [_H, POINTER(zelko_EmbeddingRerankInput), POINTER(zelko_EmbeddingRerankOutput)]),
}
